/*
 * Converts one DICOM directory by running an external converter program, and judges success by its
 * exit code and the file it leaves. run() builds the arguments, notes the output's modification
 * time, finds the program, runs it between the two progress signals and then compares the time
 * again. The start and the outcome both go out as text through allDone. The three public fields
 * are read without a lock, so they must be set before start() and left alone until the run ends.
 */
#include "CThreadDicomToNrrd.h"

#include "ProgramRun.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <libgen.h>

#include <iostream>

namespace
{
// POSIX basename and dirname work on a copy, since they may change their
// argument; the bytes are the file system's, so any name survives.
QString lastPathComponent(const QByteArray& path)
{
  QByteArray copy = path;
  // basename may return a pointer into copy, so the name is decoded while copy still lives.
  return QFile::decodeName(basename(copy.data()));
}

QString directoryPart(const QByteArray& path)
{
  // The name /data/a.nhdr gives /data, and a bare a.nhdr gives ".", the current directory.
  QByteArray copy = path;
  return QFile::decodeName(dirname(copy.data()));
}

// The output's modification time, or an invalid time when it does not exist.
QDateTime modificationTime(const QString& fileName)
{
  const QFileInfo info(fileName);
  return info.exists() ? info.lastModified() : QDateTime();
}

// Takes the first case that fits. Exit code 0 reaches the last one: the converter ended normally,
// but the output is absent or its time has not changed.
QString failureText(const ProgramRun& run, const QString& command, const QString& program,
                    const QString& output)
{
  const QString head = QStringLiteral("DicomToNrrd Transform failed: ");
  QString text;
  if (run.exitCode == ProgramRun::NotStarted)
  {
    text = QStringLiteral("the converter %1 could not be started").arg(program);
    // A command with a slash was never searched for, so the hint about folders is for bare names
    // only.
    if (!command.contains(QLatin1Char('/')))
      text += QStringLiteral(" (it is neither beside %1 nor on the search path)")
                  .arg(QCoreApplication::applicationDirPath());
  }
  else if (run.exitCode == ProgramRun::Crashed)
    text = QStringLiteral("the converter %1 crashed").arg(program);
  else if (run.exitCode != 0)
    text = QStringLiteral("the converter %1 exited with code %2").arg(program).arg(run.exitCode);
  else
    text = QStringLiteral("the converter %1 wrote no file %2").arg(program, output);
  if (!run.reason.isEmpty())
    text += QStringLiteral(": ") + run.reason;
  return head + text;
}
} // namespace

CThreadDicomToNrrd::CThreadDicomToNrrd(QObject* parent) : QThread(parent) {}

CThreadDicomToNrrd::~CThreadDicomToNrrd()
{
  wait();
}

QStringList CThreadDicomToNrrd::ConverterArguments(const QString& dicomDir,
                                                   const QString& nrrdFileName)
{
  const QByteArray path = QFile::encodeName(nrrdFileName);
  return {QStringLiteral("--inputDicomDirectory"), dicomDir,
          QStringLiteral("--outputVolume"),        lastPathComponent(path),
          QStringLiteral("--outputDirectory"),     directoryPart(path)};
}

QString CThreadDicomToNrrd::ConverterProgram(const QString& command, const QString& programFolder)
{
  if (command.contains(QLatin1Char('/')))
    return command;
  const QFileInfo beside(QDir(programFolder).filePath(command));
  // QDir takes an empty folder as the current directory, so that case is ruled out here.
  if (!programFolder.isEmpty() && beside.isFile() && beside.isExecutable())
    return beside.filePath();
  const QString onPath = QStandardPaths::findExecutable(command);
  return onPath.isEmpty() ? command : onPath;
}

void CThreadDicomToNrrd::run()
{
  emit allDone(QStringLiteral("DicomToNrrd transforming ..."));
  const QStringList arguments = ConverterArguments(DicomDir, NrrdFileName);
  // An output left by an earlier conversion must not pass for this one's.
  const QDateTime before = modificationTime(NrrdFileName);
  const QString program = ConverterProgram(DicomToNrrdCmd, QCoreApplication::applicationDirPath());
  emit StartProgressSignal_D2N();
  // The program and each argument go to the system as they are: no shell
  // splits or interprets them.
  const ProgramRun converter = RunProgramKeepingErrors(program, arguments);
  emit StopProgressSignal_D2N();

  const QDateTime after = modificationTime(NrrdFileName);
  // An output that was absent before only has to exist now; one that was there must have a
  // different time, later or not.
  const bool written = after.isValid() && (!before.isValid() || after != before);
  if (converter.exitCode == 0 && written)
  {
    emit allDone(QStringLiteral("DicomToNrrd Transform ended"));
    return;
  }
  const QString failure = failureText(converter, DicomToNrrdCmd, program, NrrdFileName);
  std::cerr << failure.toLocal8Bit().constData() << std::endl;
  emit allDone(failure);
}
