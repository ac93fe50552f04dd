/*
 * Checks a path against the system's limits and the toolkit's before it is used, cheapest tests
 * first. The first limit broken ends the check and puts its reason in why, which stays untouched
 * when the path passes.
 */
#include "FileNameLimits.h"

#include <climits>
#include <filesystem>
#include <system_error>

namespace
{
std::string characters(std::size_t count)
{
  return std::to_string(count) + " characters";
}

// The longest folder or file name in the path.
std::size_t longestComponent(const std::string& path)
{
  std::size_t longest = 0;
  std::size_t start = 0;
  // Each pass measures the text between two slashes. "/data/scan.nrrd" gives 0, 4 and 9, so the
  // result is 9. After the last part, start is size + 1 and the loop ends.
  while (start <= path.size())
  {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

std::size_t absoluteLength(const std::string& path)
{
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // Without a current folder the name is as long as it is.
  return error ? path.size() : absolute.lexically_normal().native().size();
}
} // namespace

bool FileNameFitsTheSystem(const std::string& path, std::size_t toolkitLimit, std::string& why)
{
  if (path.empty())
  {
    why = "the file name is empty";
    return false;
  }
  // A C string ends at its first null, so the system would open a shorter name than the one
  // checked here.
  if (path.find('\0') != std::string::npos)
  {
    why = "the file name holds a null character";
    return false;
  }
  const std::size_t component = longestComponent(path);
  if (component > NAME_MAX)
  {
    why = "a folder or file name in it is " + characters(component) + " long, more than the " +
          std::to_string(NAME_MAX) + " the system allows";
    return false;
  }
  const std::size_t absolute = absoluteLength(path);
  // PATH_MAX counts the terminating null, so a length equal to it is already one too long.
  if (absolute >= PATH_MAX)
  {
    why = "its full path is " + characters(absolute) + " long, more than the " +
          std::to_string(PATH_MAX - 1) + " the system allows";
    return false;
  }
  if (path.size() > toolkitLimit)
  {
    why = "its name is " + characters(path.size()) + " long, more than the " +
          std::to_string(toolkitLimit) + " the NRRD reader can handle";
    return false;
  }
  return true;
}

bool FileNameFitsTheSystem(const std::string& path, std::string& why)
{
  return FileNameFitsTheSystem(path, ToolkitPathLimit, why);
}
