#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The files a run reads. No output of the run may be written onto one of
// them, whatever name it is reached by: files are told apart by device and
// inode, after links are followed.
class RunInputs
{
public:
  // An existing file; a name that names no file adds nothing.
  void Add(const std::string& path);
  // A DWI: its file and, for a detached header, every data file it names.
  void AddDwi(const std::string& path);
  void Clear() { files.clear(); }

  bool Holds(const std::string& path) const;

  // Why an output of the run may not be written under the name (empty when
  // it may): the name, or for a detached NRRD header the data file that goes
  // with it, is too long for the system or the toolkit, or is an input.
  std::string RefusalOf(const std::string& outputName) const;

private:
  std::vector<std::pair<dev_t, ino_t>> files;
};

// The files that a write under the name makes: a detached NRRD header writes
// its data file beside it.
std::vector<std::string> FilesWrittenFor(const std::string& outputName);

// The data files that a detached NRRD header names, relative names taken
// from the header's folder; none for attached data, a header that does not
// read or one that is not a regular file.
std::vector<std::string> DetachedDataFiles(const std::string& headerPath);
