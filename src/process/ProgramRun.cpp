/*
 * Runs a program to its end with its standard error held in memory, then replays that text and
 * takes the reason from it.
 */
#include "ProgramRun.h"

#include <QProcess>

#include <iostream>

namespace
{
// Searches from the end, so "Error: no file\n\n" gives "no file"; blank text gives a null string.
QString lastLine(const QByteArray& text)
{
  const QStringList lines = QString::fromLocal8Bit(text).split(QLatin1Char('\n'));
  for (auto line = lines.crbegin(); line != lines.crend(); ++line)
  {
    QString trimmed = line->trimmed();
    if (trimmed.isEmpty())
      continue;
    if (trimmed.startsWith(QLatin1String("Error: ")))
      trimmed.remove(0, 7);
    return trimmed.left(500);
  }
  return QString();
}
} // namespace

ProgramRun RunProgramKeepingErrors(const QString& program, const QStringList& arguments)
{
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
  process.start(program, arguments);
  ProgramRun run;
  if (!process.waitForStarted(-1))
  {
    run.exitCode = ProgramRun::NotStarted;
    return run;
  }
  // QProcess buffers standard error during this wait, so a full pipe cannot stall the program.
  process.waitForFinished(-1);
  const QByteArray errors = process.readAllStandardError();
  std::cerr.write(errors.constData(), errors.size());
  std::cerr.flush();
  // exitCode() means something only after a normal exit, so a crash is tested first.
  run.exitCode =
      process.exitStatus() == QProcess::CrashExit ? ProgramRun::Crashed : process.exitCode();
  run.reason = lastLine(errors);
  return run;
}
