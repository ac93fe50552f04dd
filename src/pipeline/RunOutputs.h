#pragma once

#include <string>
#include <vector>

// The files that one run writes, each with what it is. No two of them may be
// one file, whatever names or links reach it, or one would replace the
// other; only the reports are shared, as the steps append their sections to
// one another.
class RunOutputs
{
public:
  // An output and, for a detached NRRD header, its data file. The role names
  // it in a message ("the QC'ed DWI").
  void Add(const std::string& role, const std::string& fileName);
  void AddReport(const std::string& fileName);

  // Why the run may not start: the later of the first two outputs that are
  // one file, as "Cannot write file <name>: the <role> would be the same
  // file as the <role> <name>"; empty when there are none.
  std::string Collision() const;

private:
  struct Output
  {
    std::string role;
    std::string fileName;
    bool report = false;
  };
  std::vector<Output> outputs;
};
