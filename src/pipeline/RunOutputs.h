#pragma once

#include <string>
#include <vector>

// The files that one run writes, each with what it is. No two of them may be
// one file, whatever names or links reach it, or one would replace the
// other; only the reports are shared, as the steps append their sections to
// one another, and a character device (as /dev/null) or the program's own
// standard output, which take each output in turn.
class RunOutputs
{
public:
  // An output and, for a detached NRRD header, its data file. The role names
  // it in a message ("the QC'ed DWI").
  void Add(const std::string& role, const std::string& fileName);
  void AddReport(const std::string& fileName);
  // A file that another program (a denoiser, a tensor tool) writes.
  void AddProgramFile(const std::string& role, const std::string& fileName);
  // A file that the run appends to in place (the notes file): an existing one
  // needs no folder that can be written, only a file that can.
  void AddAppended(const std::string& role, const std::string& fileName);

  // Why the run may not start: the later of the first two outputs that are
  // one file, as "Cannot write file <name>: the <role> would be the same
  // file as the <role> <name>"; empty when there are none. Links are
  // followed, also those that lead to a file still to be made.
  std::string Collision() const;

  // Why the run may not start, as "Cannot write file <name>: <reason>": an
  // output that is a folder, socket, block device or FIFO that no program
  // reads, a detached header or another program's file that would go into a
  // device or FIFO, or one whose folder does not exist, is no folder or
  // cannot be written. Empty when every output can be written.
  std::string Refusal() const;

  // Removes the temporary files that runs which were stopped (killed) left
  // for these outputs; a temporary that a run still writes, and data that a
  // header in place names, stay. Returns the names removed.
  std::vector<std::string> RemoveStaleTemporaries() const;

private:
  struct Output
  {
    std::string role;
    std::string fileName;
    bool report = false;
    bool dataFile = false;
    bool program = false;
    bool appended = false;
  };
  void AddWithDataFile(const std::string& role, const std::string& fileName, bool program);
  static std::string RefusalOf(const Output& output);
  std::vector<Output> outputs;
};
