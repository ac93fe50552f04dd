#include "RunInputs.h"

#include "FileNames.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{
bool Identity(const std::string& path, std::pair<dev_t, ino_t>& identity)
{
  struct stat status
  {
  };
  if (stat(path.c_str(), &status) != 0)
    return false;
  identity = {status.st_dev, status.st_ino};
  return true;
}

std::string Trimmed(const std::string& text)
{
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string BesideHeader(const std::string& headerPath, const std::string& name)
{
  if (!name.empty() && name.front() == '/')
    return name;
  const auto separator = FileNames::lastSeparator(headerPath);
  return separator == std::string::npos ? name : headerPath.substr(0, separator + 1) + name;
}

// The pattern of a numbered data file name holds one integer conversion,
// as "%03d"; it is filled here, never handed to printf.
bool FillPattern(const std::string& pattern, long number, std::string& name)
{
  const auto at = pattern.find('%');
  if (at == std::string::npos || pattern.find('%', at + 1) != std::string::npos)
    return false;
  std::size_t k = at + 1;
  const bool zeros = k < pattern.size() && pattern[k] == '0';
  std::size_t width = 0;
  while (k < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[k])) && width < 100)
    width = width * 10 + static_cast<std::size_t>(pattern[k++] - '0');
  if (k >= pattern.size() || (pattern[k] != 'd' && pattern[k] != 'i' && pattern[k] != 'u'))
    return false;
  std::string digits = std::to_string(number);
  if (digits.size() < width)
    digits.insert(0, width - digits.size(), zeros ? '0' : ' ');
  name = pattern.substr(0, at) + digits + pattern.substr(k + 1);
  return true;
}

// "pattern min max step [subdim]": the pattern filled with each number.
std::vector<std::string> NumberedNames(const std::string& field)
{
  std::istringstream parts(field);
  std::string pattern;
  long first = 0;
  long last = 0;
  long step = 0;
  if (!(parts >> pattern >> first >> last >> step) || step == 0 ||
      (last - first) / step < 0 || (last - first) / step > 100000)
    return {};
  std::vector<std::string> names;
  std::string name;
  for (long number = first; step > 0 ? number <= last : number >= last; number += step)
    if (FillPattern(pattern, number, name))
      names.push_back(name);
  return names;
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

bool RunInputs::Holds(const std::string& path) const
{
  std::pair<dev_t, ino_t> identity;
  if (!Identity(path, identity))
    return false;
  for (const auto& file : files)
    if (file == identity)
      return true;
  return false;
}

std::vector<std::string> DetachedDataFiles(const std::string& headerPath)
{
  std::ifstream header(headerPath);
  std::string line;
  if (!std::getline(header, line) || line.rfind("NRRD", 0) != 0)
    return {};
  std::vector<std::string> names;
  while (std::getline(header, line) && !Trimmed(line).empty())
  {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.compare(colon, 2, ":=") == 0)
      continue;
    const std::string field = line.substr(0, colon);
    if (field != "data file" && field != "datafile")
      continue;
    const std::string value = Trimmed(line.substr(colon + 1));
    if (value.rfind("LIST", 0) == 0)
    {
      // The names fill the rest of the header file, one per line.
      while (std::getline(header, line))
        if (!Trimmed(line).empty())
          names.push_back(BesideHeader(headerPath, Trimmed(line)));
      break;
    }
    if (value.find('%') != std::string::npos)
      for (const std::string& name : NumberedNames(value))
        names.push_back(BesideHeader(headerPath, name));
    else
      names.push_back(BesideHeader(headerPath, value));
  }
  return names;
}
