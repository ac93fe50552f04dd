#pragma once

#include <QString>
#include <QStringList>

// How a run of an outside program ended, and the last line it wrote on
// standard error: its own reason for a failure.
struct ProgramRun
{
  static constexpr int NotStarted = -2;
  static constexpr int Crashed = -1;

  int exitCode = 0; // or NotStarted, Crashed
  QString reason;
};

// Starts the program with the arguments as they are (no shell), passes its
// standard output on as it comes and its standard error once it has ended,
// and waits for it without a time-out. A leading "Error: " of the reason is
// dropped.
ProgramRun RunProgramKeepingErrors(const QString& program, const QStringList& arguments);
