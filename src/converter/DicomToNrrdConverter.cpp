// DicomToNrrdConverter: converts one DICOM series into an NRRD DWI (a .nhdr
// header and its .raw.gz data) with Debian's dcm2niix, for the desktop's
// DICOM panel.
//
//   DicomToNrrdConverter --inputDicomDirectory DIR --outputVolume NAME.nhdr
//                        --outputDirectory OUTDIR
//
// Exit code 0 when OUTDIR/NAME.nhdr was written by this run; 1 with a message
// on standard error when an option is missing or wrong, when dcm2niix cannot
// be started or fails, or when it wrote no such file.
#include "ProgramRun.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <iostream>

namespace
{
const QString suffix = QStringLiteral(".nhdr");

int fail(const QString& text)
{
  std::cerr << "DicomToNrrdConverter: " << text.toLocal8Bit().constData() << std::endl;
  return 1;
}

// The reason the output name cannot be written as named, or empty.
QString outputNameProblem(const QString& name)
{
  if (!name.endsWith(suffix) || name.size() == suffix.size())
    return QStringLiteral("the output volume %1 is not a name ending in %2").arg(name, suffix);
  if (name.contains(QLatin1Char('/')))
    return QStringLiteral("the output volume %1 names a folder; give it in --outputDirectory")
        .arg(name);
  // dcm2niix takes '%' for its name placeholders.
  if (name.contains(QLatin1Char('%')))
    return QStringLiteral("the output volume %1 holds a '%', which the converter would replace")
        .arg(name);
  return QString();
}

QDateTime modificationTime(const QString& fileName)
{
  const QFileInfo info(fileName);
  return info.exists() ? info.lastModified() : QDateTime();
}

QString withReason(const QString& text, const QString& reason)
{
  return reason.isEmpty() ? text : text + QStringLiteral(": ") + reason;
}
} // namespace

int main(int argc, char** argv)
{
  QCoreApplication application(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Converts a DICOM series into an NRRD DWI (.nhdr and .raw.gz)."));
  parser.addHelpOption();
  const QCommandLineOption input(QStringLiteral("inputDicomDirectory"),
                                 QStringLiteral("Folder of the DICOM files."),
                                 QStringLiteral("directory"));
  const QCommandLineOption volume(QStringLiteral("outputVolume"),
                                  QStringLiteral("Name of the output file, ending in .nhdr."),
                                  QStringLiteral("name"));
  const QCommandLineOption outputDirectory(QStringLiteral("outputDirectory"),
                                           QStringLiteral("Folder of the output file."),
                                           QStringLiteral("directory"));
  parser.addOptions({input, volume, outputDirectory});
  if (!parser.parse(application.arguments()))
    return fail(parser.errorText());
  if (parser.isSet(QStringLiteral("help")))
  {
    std::cout << parser.helpText().toLocal8Bit().constData();
    return 0;
  }
  for (const QCommandLineOption* option : {&input, &volume, &outputDirectory})
    if (parser.value(*option).isEmpty())
      return fail(QStringLiteral("--%1 is missing").arg(option->names().first()));

  const QString dicomDir = parser.value(input);
  const QString name = parser.value(volume);
  const QString outDir = parser.value(outputDirectory);
  const QString problem = outputNameProblem(name);
  if (!problem.isEmpty())
    return fail(problem);
  if (!QFileInfo(dicomDir).isDir())
    return fail(QStringLiteral("the DICOM directory %1 is not a folder").arg(dicomDir));
  if (!QFileInfo(outDir).isDir())
    return fail(QStringLiteral("the output directory %1 is not a folder").arg(outDir));

  const QString outputFile = QDir(outDir).filePath(name);
  const QDateTime before = modificationTime(outputFile);
  const QString stem = name.left(name.size() - suffix.size());
  // NRRD, gzip-compressed data, no sidecar; a file of the same name is replaced
  // (dcm2niix would otherwise write beside it under another name).
  const QStringList arguments{QStringLiteral("-e"),
                              QStringLiteral("y"),
                              QStringLiteral("-z"),
                              QStringLiteral("y"),
                              QStringLiteral("-b"),
                              QStringLiteral("n"),
                              QStringLiteral("-w"),
                              QStringLiteral("1"),
                              QStringLiteral("-f"),
                              stem,
                              QStringLiteral("-o"),
                              outDir,
                              dicomDir};
  // Its standard error comes after its end, with the reason kept.
  const ProgramRun run = RunProgramKeepingErrors(QStringLiteral("dcm2niix"), arguments);
  if (run.exitCode == ProgramRun::NotStarted)
    return fail(QStringLiteral("dcm2niix could not be started (is it installed?)"));
  if (run.exitCode == ProgramRun::Crashed)
    return fail(withReason(QStringLiteral("dcm2niix crashed"), run.reason));
  if (run.exitCode != 0)
    return fail(withReason(QStringLiteral("dcm2niix failed with exit code %1").arg(run.exitCode),
                           run.reason));
  const QDateTime after = modificationTime(outputFile);
  if (!after.isValid() || (before.isValid() && after == before))
    return fail(
        withReason(QStringLiteral("dcm2niix wrote no file %1").arg(outputFile), run.reason));
  std::cout << "DicomToNrrdConverter: wrote " << outputFile.toLocal8Bit().constData() << std::endl;
  return 0;
}
