/*
 * Turns file names into Qt strings and runs a program to its end through QProcess, reducing a
 * failed start or a crash to a negative code.
 */
#include "ExternalProgram.h"

#include <QFile>
#include <QProcess>

QString LocalPath(const std::string& fileName)
{
  return QFile::decodeName(fileName.c_str());
}

QString ProgramArgument(const std::string& fileName)
{
  return LocalPath(fileName.rfind('-', 0) == 0 ? "./" + fileName : fileName);
}

int RunExternalProgram(const std::string& program, const QStringList& arguments)
{
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.start(LocalPath(program), arguments);
  // With no time-out, false here means a failed start or another process error.
  if (!process.waitForFinished(-1))
    return process.error() == QProcess::FailedToStart ? kProgramNotStarted : kProgramCrashed;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : kProgramCrashed;
}
