#include "ExternalProgram.h"

#include <QFile>
#include <QProcess>

QString LocalPath(const std::string& fileName)
{
  return QFile::decodeName(fileName.c_str());
}

int RunExternalProgram(const std::string& program, const QStringList& arguments)
{
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.start(LocalPath(program), arguments);
  if (!process.waitForFinished(-1))
    return process.error() == QProcess::FailedToStart ? kProgramNotStarted : kProgramCrashed;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : kProgramCrashed;
}
