#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// NRRD files written line by line, for tests that need headers the toolkit's
// writer would never write.
namespace zentrel::testing
{
class NrrdFile
{
public:
  // Replaces the field's description, or adds the field at the end.
  NrrdFile& set(const std::string& field, const std::string& description);
  NrrdFile& remove(const std::string& field);
  // Lines added after the fields as they are (key/value pairs, comments).
  NrrdFile& addLine(const std::string& line);
  // Names after "data file: LIST".
  NrrdFile& addListed(const std::string& name);
  std::string field(const std::string& name) const;

  // Magic, fields, lines, then the data file field and its list, each line
  // ending in "\n".
  std::string header() const;

  // Header, blank line, data.
  void writeAttached(const std::string& path) const;
  // Header with "data file: " dataName, the data in a file of that name in the
  // header's folder.
  void writeDetached(const std::string& headerPath, const std::string& dataName) const;

  std::string data; // as it is written: raw bytes, or compressed ones

private:
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> lines;
  std::vector<std::string> listed;
};

template <typename T> std::string bytesOf(const std::vector<T>& values)
{
  std::string bytes(values.size() * sizeof(T), '\0');
  if (!values.empty())
    std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A gzip stream of the bytes, as the toolkit writes one.
std::string gzipped(const std::string& bytes);

// A DWI of 6 x 5 x 4 voxels and 8 volumes (vector axis first, as the
// toolkit's writer puts it), of unsigned short values 0, 7, 14, ...; 960 values.
constexpr unsigned SmallDwiValues = 6 * 5 * 4 * 8;
NrrdFile smallDwiFile();
std::vector<unsigned short> smallDwiValues();
} // namespace zentrel::testing
