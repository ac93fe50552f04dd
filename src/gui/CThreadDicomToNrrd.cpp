#include "CThreadDicomToNrrd.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <libgen.h>

#include <iostream>

namespace
{
// POSIX basename and dirname work on a copy, since they may change their
// argument; the bytes are the file system's, so any name survives.
QString lastPathComponent(const QByteArray& path)
{
  QByteArray copy = path;
  return QFile::decodeName(basename(copy.data()));
}

QString directoryPart(const QByteArray& path)
{
  QByteArray copy = path;
  return QFile::decodeName(dirname(copy.data()));
}

// The output's modification time, or an invalid time when it does not exist.
QDateTime modificationTime(const QString& fileName)
{
  const QFileInfo info(fileName);
  return info.exists() ? info.lastModified() : QDateTime();
}

QString failureText(int exitCode, const QString& program, const QString& output)
{
  const QString head = QStringLiteral("DicomToNrrd Transform failed: ");
  if (exitCode == -2)
    return head + QStringLiteral("the converter %1 could not be started").arg(program);
  if (exitCode == -1)
    return head + QStringLiteral("the converter %1 crashed").arg(program);
  if (exitCode != 0)
    return head + QStringLiteral("the converter %1 exited with code %2").arg(program).arg(exitCode);
  return head + QStringLiteral("the converter %1 wrote no file %2").arg(program, output);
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

void CThreadDicomToNrrd::run()
{
  emit allDone(QStringLiteral("DicomToNrrd transforming ..."));
  const QStringList arguments = ConverterArguments(DicomDir, NrrdFileName);
  // An output left by an earlier conversion must not pass for this one's.
  const QDateTime before = modificationTime(NrrdFileName);
  emit StartProgressSignal_D2N();
  // The program and each argument go to the system as they are: no shell
  // splits or interprets them.
  const int exitCode = QProcess::execute(DicomToNrrdCmd, arguments);
  emit StopProgressSignal_D2N();

  const QDateTime after = modificationTime(NrrdFileName);
  const bool written = after.isValid() && (!before.isValid() || after != before);
  if (exitCode == 0 && written)
  {
    emit allDone(QStringLiteral("DicomToNrrd Transform ended"));
    return;
  }
  const QString failure = failureText(exitCode, DicomToNrrdCmd, NrrdFileName);
  std::cerr << failure.toLocal8Bit().constData() << std::endl;
  emit allDone(failure);
}
