/*
 * Collects the files a run is going to write and tells whether two of them are one file or one
 * cannot be written, giving the first problem found as a message. The adding methods feed one
 * list, in which a detached header has an entry of its own and one for each possible data file.
 * The checks and the clean-up walk that list, so outputs must be added before they are called.
 * Only the clean-up changes anything on disk.
 */
#include "RunOutputs.h"

#include "FileNames.h"
#include "OutputNodes.h"
#include "RunInputs.h"
#include "StagedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

namespace Nodes = zentrel::OutputNodes;

namespace
{
// What tells files apart: an existing file by its device and inode, one
// still to be made by its folder's and its name in it.
using Identity = std::tuple<dev_t, ino_t, std::string>;

std::string FolderOf(const std::string& fileName)
{
  const auto slash = fileName.rfind('/');
  // The slash is kept so that "/a" gives the root folder "/" and not an empty name.
  return slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
}

Identity IdentityOf(const std::string& fileName)
{
  const std::string target = LinkTarget(fileName);
  struct stat status
  {
  };
  // The name part stays empty for an existing file, so two hard links to it compare equal.
  if (stat(target.c_str(), &status) == 0)
    return {status.st_dev, status.st_ino, std::string()};
  // For a file still to be made, "out/a.nrrd" and "./out/a.nrrd" both give the folder's inode and
  // "a.nrrd". When the folder is missing too, only the spelling of the target is left to compare.
  if (stat(FolderOf(target).c_str(), &status) == 0)
    return {status.st_dev, status.st_ino, FileNames::fileName(target)};
  return {0, 0, target};
}

// A device (as /dev/null) or a file that the program holds open (its own
// standard output) takes each output at its end and replaces nothing; a
// FIFO's reader sees its end after the first.
bool TakesOutputsInTurn(const std::string& fileName)
{
  struct stat status
  {
  };
  return Nodes::WrittenInPlace(fileName) && stat(fileName.c_str(), &status) == 0 &&
         !S_ISFIFO(status.st_mode);
}

std::string FolderRefusal(const std::string& target)
{
  const std::string folder = FolderOf(target);
  struct stat status
  {
  };
  std::string why;
  // errno is read straight after the failed stat, before another call can change it. Making a file
  // in a folder takes both write and search permission, hence the two access flags.
  if (stat(folder.c_str(), &status) != 0)
    why = errno == ENOENT    ? "does not exist"
          : errno == ENOTDIR ? "is not a folder"
                             : "cannot be reached (" + std::string(std::strerror(errno)) + ")";
  else if (!S_ISDIR(status.st_mode))
    why = "is not a folder";
  else if (access(folder.c_str(), W_OK | X_OK) != 0)
    why = "cannot be written";
  return why.empty() ? why : "its folder " + folder + " " + why;
}
} // namespace

void RunOutputs::AddWithDataFile(const std::string& role, const std::string& fileName, bool program)
{
  const std::vector<std::string> files = FilesWrittenFor(fileName);
  outputs.push_back({role, files.front(), false, false, program});
  for (std::size_t i = 1; i < files.size(); ++i)
    outputs.push_back({"data file of the " + role, files[i], false, true, program});
}

void RunOutputs::Add(const std::string& role, const std::string& fileName)
{
  AddWithDataFile(role, fileName, false);
}

void RunOutputs::AddProgramFile(const std::string& role, const std::string& fileName)
{
  AddWithDataFile(role, fileName, true);
}

void RunOutputs::AddReport(const std::string& fileName)
{
  outputs.push_back({"report", fileName, true, false, false});
}

void RunOutputs::AddAppended(const std::string& role, const std::string& fileName)
{
  outputs.push_back({role, fileName, false, false, false, true});
}

std::string RunOutputs::Collision() const
{
  // Worked out once per output and in the same order, so one index serves both lists.
  std::vector<Identity> identities;
  for (const Output& output : outputs)
    identities.push_back(IdentityOf(output.fileName));
  // The pair reported is the one whose later member comes first: if outputs 0 and 3 are one file
  // and 1 and 2 another, the message names 2 and 1.
  for (std::size_t later = 1; later < outputs.size(); ++later)
    for (std::size_t earlier = 0; earlier < later; ++earlier)
    {
      const Output& a = outputs[earlier];
      const Output& b = outputs[later];
      // The identities are equal by the time the last test runs, so asking it of the earlier
      // output is enough.
      if (identities[earlier] != identities[later] || (a.report && b.report) ||
          TakesOutputsInTurn(a.fileName))
        continue;
      return "Cannot write file " + b.fileName + ": the " + b.role +
             " would be the same file as the " + a.role + " " + a.fileName;
    }
  return std::string();
}

std::string RunOutputs::RefusalOf(const Output& output)
{
  const std::string target = LinkTarget(output.fileName);
  if (std::string why = Nodes::Refusal(target); !why.empty())
    return why;
  // Such a target is written directly, so its own permission counts and its folder's does not.
  if (Nodes::WrittenInPlace(output.fileName))
  {
    if (output.program)
      return "it is not a regular file, and another program writes it";
    if (output.dataFile || FilesWrittenFor(output.fileName).size() > 1)
      return "it is not a regular file, and a detached header and its data go into files";
    return access(target.c_str(), W_OK) == 0 ? std::string() : "it cannot be written";
  }
  // An appended file that does not exist yet falls through to the folder test, because it has to
  // be made first.
  if (output.appended && Nodes::KindOf(target) == Nodes::Kind::Regular)
    return access(target.c_str(), W_OK) == 0 ? std::string() : "it cannot be written";
  return FolderRefusal(target);
}

std::string RunOutputs::Refusal() const
{
  for (const Output& output : outputs)
    if (const std::string why = RefusalOf(output); !why.empty())
      return "Cannot write file " + output.fileName + ": " + why;
  return std::string();
}

std::vector<std::string> RunOutputs::RemoveStaleTemporaries() const
{
  // Data that a header in place names stay, whatever their names.
  std::vector<std::string> named;
  // Gathered over all outputs before the first search, since a search for one output may meet data
  // that another output's header names.
  for (const Output& output : outputs)
    for (const std::string& data : DetachedDataFiles(output.fileName))
      named.push_back(data);
  std::set<std::pair<std::string, std::string>> searched;
  std::vector<std::string> removed;
  const auto search = [&](const std::string& folder, const std::string& ending)
  {
    // Outputs that share a folder and an ending are searched for once; the insertion fails for a
    // pair already done.
    if (!searched.insert({folder, ending}).second)
      return;
    for (const std::string& name : StagedFile::RemoveStale(folder, ending, named))
      removed.push_back(name);
  };
  for (const Output& output : outputs)
  {
    const std::string folder = StagedFile::TemporaryFolder(output.fileName);
    search(folder, StagedFile::TemporaryEnding(output.fileName));
    // The toolkit names a detached header's data after the header's temporary.
    if (FilesWrittenFor(output.fileName).size() > 1)
      search(folder, FileNames::stem(StagedFile::TemporaryEnding(output.fileName)) + ".raw.gz");
  }
  return removed;
}
