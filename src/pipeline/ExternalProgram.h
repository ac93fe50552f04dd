#pragma once

#include <QString>
#include <QStringList>

#include <string>

// Exit status of a program that could not be started, and of one that crashed.
constexpr int kProgramNotStarted = -2;
constexpr int kProgramCrashed = -1;

// A file name in the local 8-bit encoding as a Qt path.
QString LocalPath(const std::string& fileName);

// The same as a program's argument: a relative name that begins with "-"
// gets "./" before it, or it would be read as an option.
QString ProgramArgument(const std::string& fileName);

// Starts the program from its path with the arguments as they are (no shell,
// so blanks stay inside their argument), forwards its output and waits for it
// without a time-out. Returns its exit status, kProgramNotStarted or
// kProgramCrashed.
int RunExternalProgram(const std::string& program, const QStringList& arguments);
