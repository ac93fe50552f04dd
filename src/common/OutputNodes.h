#pragma once

#include <string>

// Output names that are not regular files. Nothing is ever renamed over
// them: a character device (as /dev/null or a terminal) takes an output's
// bytes in place, as any program writes into it; a FIFO takes them only
// while a program reads it, and a run never waits for one to come. A
// folder, a socket or a block device takes no output.
namespace zentrel::OutputNodes
{
enum class Kind
{
  Absent, // nothing under the name, or a link that leads nowhere
  Regular,
  InPlace, // a character device or a FIFO
  Other
};

// What the name reaches, links followed.
Kind KindOf(const std::string& name);

// Whether an output under the name is written into what the name reaches
// instead of put in place beside it: a character device, a FIFO, or a file
// that the program holds open (/dev/stdout, /dev/fd/1 or /proc/self/fd/1 of
// a standard output that goes into a file, which a rename would take away
// from it).
bool WrittenInPlace(const std::string& name);

// Why no output may be written under the name (empty when one may): it is a
// folder, a socket, a block device or a FIFO that no program reads. The
// write end of a FIFO that is read stays open until the output is written
// (OpenForWriting), so that its reader does not see the end before the
// output.
std::string Refusal(const std::string& name);

// A descriptor to write the output into the device, FIFO or open file, the
// caller's to close: the program's own (after what it wrote there) for a
// name that reaches one, the end Refusal kept open, or a new one (a FIFO only
// when a program reads it). -1, with the reason, when it does not open.
int OpenForWriting(const std::string& name, std::string& why);

// Writes every byte; a reader that went away is a failed write, not the
// end of the program.
bool WriteAll(int file, const char* bytes, std::size_t count);
} // namespace zentrel::OutputNodes
