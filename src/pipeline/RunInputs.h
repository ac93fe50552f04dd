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

private:
  std::vector<std::pair<dev_t, ino_t>> files;
};

// The data files that a detached NRRD header names ("data file:" with one
// name, a LIST of names, or a numbered name pattern), relative names taken
// from the header's folder. None for a header with attached data.
std::vector<std::string> DetachedDataFiles(const std::string& headerPath);
