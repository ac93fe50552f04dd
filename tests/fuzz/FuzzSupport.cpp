/*
 * Draws numbers below a bound, splits text into lines and joins it again, and provides the folder
 * that cases are written to.
 */
#include "FuzzSupport.h"

#include <stdlib.h>

#include <sstream>
#include <stdexcept>

namespace zentrel::fuzz
{
// count must be at least 1: at 0, count - 1 wraps round to the largest size_t.
std::size_t Pick(Random& random, std::size_t count)
{
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
}

std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

std::filesystem::path ScratchFolder(const std::string& keep, const std::string& prefix)
{
  namespace fs = std::filesystem;
  if (!keep.empty())
  {
    fs::create_directories(keep);
    return fs::absolute(keep);
  }
  // mkdtemp writes the new folder's name over the six X in place, so the pattern has to be a
  // writable string.
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("no scratch folder");
  return pattern;
}
} // namespace zentrel::fuzz
