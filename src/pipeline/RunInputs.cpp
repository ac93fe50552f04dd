/*
 * Keeps a run's outputs off its inputs by comparing device and inode, not names. Add and AddDwi
 * fill the list; RefusalOf then tests each file that a write under a name would make. An input
 * must exist when it is added, and be added before output names are asked about.
 */
#include "RunInputs.h"

#include "FileNameLimits.h"
#include "FileNames.h"
#include "NrrdHeaderText.h"

#include <sys/stat.h>

namespace
{
// A device (as /dev/null) is no file that a run reads: outputs written into
// it change nothing.
bool Identity(const std::string& path, std::pair<dev_t, ino_t>& identity)
{
  struct stat status
  {
  };
  // stat follows links, so a link to an input has the input's identity.
  if (stat(path.c_str(), &status) != 0 || S_ISCHR(status.st_mode))
    return false;
  identity = {status.st_dev, status.st_ino};
  return true;
}

} // namespace

void RunInputs::Add(const std::string& path)
{
  std::pair<dev_t, ino_t> identity;
  if (Identity(path, identity))
    files.push_back(identity);
}

void RunInputs::AddDwi(const std::string& path)
{
  Add(path);
  for (const std::string& data : DetachedDataFiles(path))
    Add(data);
}

std::string RunInputs::RefusalOf(const std::string& outputName) const
{
  for (const std::string& file : FilesWrittenFor(outputName))
  {
    std::string why;
    if (!FileNameFitsTheSystem(file, why))
      return why;
    if (Holds(file))
      return "it is an input of this run";
  }
  return std::string();
}

bool RunInputs::Holds(const std::string& path) const
{
  std::pair<dev_t, ino_t> identity;
  // A file that does not exist yet has no identity and cannot be an input.
  if (!Identity(path, identity))
    return false;
  for (const auto& file : files)
    if (file == identity)
      return true;
  return false;
}

std::vector<std::string> FilesWrittenFor(const std::string& outputName)
{
  // The given name stays first: RunOutputs takes the front as the header and the rest as data
  // files. For dwi.nhdr the list is dwi.nhdr, dwi.raw, dwi.raw.gz.
  std::vector<std::string> files{outputName};
  if (FileNames::extension(outputName) == "nhdr")
    for (const char* data : {".raw", ".raw.gz"})
      files.push_back(FileNames::stem(outputName) + data);
  return files;
}

std::vector<std::string> DetachedDataFiles(const std::string& headerPath)
{
  // A FIFO or a device would be read for ever.
  struct stat status
  {
  };
  if (stat(headerPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return {};
  DwiFile::NrrdHeaderText header;
  std::string why;
  std::vector<std::string> paths;
  // An unreadable header gives an empty list, so AddDwi then guards the header file alone.
  if (DwiFile::ReadNrrdHeaderText(headerPath, header, why) != DwiFile::HeaderReading::Read ||
      !DwiFile::DataFilePaths(header, headerPath, paths, why))
    return {};
  return paths;
}
