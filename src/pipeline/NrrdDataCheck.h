#pragma once

#include "NrrdHeaderText.h"

#include <cstdint>
#include <string>
#include <vector>

// Checks of a NRRD file's data against its header, made before the toolkit
// allocates the image or reads a byte of it.
namespace DwiFile
{
// False, with the reason ("it is ..."), when a file that exists is not a regular file (a
// folder, a device such as /dev/zero, a FIFO): the toolkit would read it
// forever or fail on it.
bool IsRegularWhereItExists(const std::string& path, std::string& why);

// The bytes of data that a header's sizes imply, in its own component type.
struct DataSize
{
  std::uint64_t bytes = 0;
  std::uint64_t componentSize = 1;
};

// The size of the physical memory of this machine.
std::uint64_t PhysicalMemory();

// One file of a header's data from the byte where its data begin: just after
// the header for attached data, past the lines that the header skips.
struct DataSource
{
  std::string file;
  std::uint64_t offset = 0;
};

// The header's data files (or the header file itself for attached data) in
// order, and its byte skip (-1: the data end the file); false, with the
// reason, when a skip is no number, a file cannot be opened or ends within
// the skipped lines.
bool LocateData(const NrrdHeaderText& header, const std::string& headerFile,
                const std::vector<std::string>& dataFiles, std::vector<DataSource>& sources,
                long long& byteSkip, std::string& why);

// Whether the header's encoding gives the voxels as text.
bool HasTextData(const NrrdHeaderText& header);

// False, with the reason, when the data cannot fit the memory, or when the
// data that the header gives (attached after the header in headerFile, or in
// the data files) do not match the sizes: raw data shorter or longer, gzip
// data whose check sum or length trailer is wrong, text too short.
bool DataMatchesSizes(const NrrdHeaderText& header, const std::string& headerFile,
                      const std::vector<std::string>& dataFiles, const DataSize& size,
                      std::string& why);
} // namespace DwiFile
