/*
 * Splits paths at their last separator and last dot, and joins folder, stem and suffix into output
 * names. Both '/' and '\' count as separators on every platform.
 */
#include "FileNames.h"

namespace FileNames
{
std::string::size_type lastSeparator(const std::string& path)
{
  return path.find_last_of("/\\");
}

std::string fileName(const std::string& path)
{
  const auto separator = lastSeparator(path);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

static std::string::size_type extensionDot(const std::string& path)
{
  const auto dot = path.rfind('.');
  const auto separator = lastSeparator(path);
  // In "/data/v1.2/dwi" the dot is at 8 and the last separator at 10, so the dot belongs to a
  // folder.
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
    return std::string::npos;
  return dot;
}

std::string stem(const std::string& path)
{
  // Without an extension the count is npos, which keeps the whole path.
  return path.substr(0, extensionDot(path));
}

std::string extension(const std::string& path)
{
  const auto dot = extensionDot(path);
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string derived(const std::string& outputDirectory, const std::string& dwiFileName,
                    const std::string& suffix)
{
  const std::string dwiStem = stem(dwiFileName);
  // Handled apart because inFolder would turn an empty folder into "/name".
  if (outputDirectory.empty())
    return dwiStem + suffix;
  return inFolder(outputDirectory, fileName(dwiStem) + suffix);
}

std::string inFolder(const std::string& folder, const std::string& name)
{
  std::string directory = folder;
  if (!directory.empty() && (directory.back() == '/' || directory.back() == '\\'))
    directory.erase(lastSeparator(directory));
  return directory + "/" + name;
}
} // namespace FileNames
