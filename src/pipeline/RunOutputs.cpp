#include "RunOutputs.h"

#include "RunInputs.h"

#include <sys/stat.h>

#include <tuple>

namespace
{
// What tells files apart: an existing file by its device and inode, one
// still to be made by its folder's and its name in it.
using Identity = std::tuple<dev_t, ino_t, std::string>;

Identity IdentityOf(const std::string& fileName)
{
  struct stat status
  {
  };
  if (stat(fileName.c_str(), &status) == 0)
    return {status.st_dev, status.st_ino, std::string()};
  const auto slash = fileName.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  if (stat(folder.c_str(), &status) == 0)
    return {status.st_dev, status.st_ino, name};
  return {0, 0, fileName};
}
} // namespace

void RunOutputs::Add(const std::string& role, const std::string& fileName)
{
  const std::vector<std::string> files = FilesWrittenFor(fileName);
  outputs.push_back({role, files.front(), false});
  for (std::size_t i = 1; i < files.size(); ++i)
    outputs.push_back({"data file of the " + role, files[i], false});
}

void RunOutputs::AddReport(const std::string& fileName)
{
  outputs.push_back({"report", fileName, true});
}

std::string RunOutputs::Collision() const
{
  std::vector<Identity> identities;
  for (const Output& output : outputs)
    identities.push_back(IdentityOf(output.fileName));
  for (std::size_t later = 1; later < outputs.size(); ++later)
    for (std::size_t earlier = 0; earlier < later; ++earlier)
    {
      const Output& a = outputs[earlier];
      const Output& b = outputs[later];
      if (identities[earlier] != identities[later] || (a.report && b.report))
        continue;
      return "Cannot write file " + b.fileName + ": the " + b.role +
             " would be the same file as the " + a.role + " " + a.fileName;
    }
  return std::string();
}
