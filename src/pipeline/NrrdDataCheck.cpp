/*
 * Checks that the data behind a NRRD header have the length its sizes need, before an image is
 * allocated. DataMatchesSizes leads: it compares the size with the memory, reads the encoding, has
 * LocateData find where each file's data begin, and then tests every source by its encoding. Raw
 * and text data are judged by file length alone, while gzip data are inflated in full, block by
 * block, without being kept. Line skips are already part of a source's offset, but the byte skip
 * travels separately to each test. The first failure ends the check with its reason in why.
 */
#include "NrrdDataCheck.h"

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

namespace DwiFile
{
namespace
{
enum class Encoding
{
  Raw,
  Text,
  Hex,
  Gzip,
  Bzip2,
  Unknown
};

// The names are compared in lower case and include the short forms, so "GZ" and "gzip" are the
// same. Any other name gives Unknown, which DataMatchesSizes refuses.
Encoding EncodingOf(const NrrdHeaderText& header)
{
  std::string name = header.Field("encoding");
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "raw")
    return Encoding::Raw;
  if (name == "txt" || name == "text" || name == "ascii")
    return Encoding::Text;
  if (name == "hex")
    return Encoding::Hex;
  if (name == "gz" || name == "gzip")
    return Encoding::Gzip;
  if (name == "bz2" || name == "bzip2")
    return Encoding::Bzip2;
  return Encoding::Unknown;
}

bool Skip(const NrrdHeaderText& header, const char* field, long long lowest, long long& skip,
          std::string& why)
{
  skip = 0;
  if (!header.Has(field))
    return true;
  const std::string text = header.Field(field);
  // The whole text must be one integer: "12x" is refused because parsing stops before the end. The
  // caller's lowest value lets "-1" pass as a byte skip but not as a line skip.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), skip);
  if (error == std::errc() && end == text.data() + text.size() && skip >= lowest)
    return true;
  why = std::string("its ") + (std::strcmp(field, "byteskip") == 0 ? "byte" : "line") + " skip \"" +
        Abbreviated(text) + "\" cannot be used";
  return false;
}

std::uint64_t FileLength(const std::string& file)
{
  struct stat status;
  // An empty file and one that cannot be examined both give 0, so LocateData asks for read access
  // to tell them apart.
  return stat(file.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Moves the source past its skipped lines; false when the file ends first.
bool SkipLines(DataSource& source, long long lines)
{
  if (lines == 0)
    return true;
  // Reads from the present offset and moves it on with each byte taken, so after the last line it
  // points at the first byte of the data. The bytes are read in binary mode because the offset
  // must count them exactly.
  std::ifstream file(source.file, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(source.offset));
  std::streambuf& in = *file.rdbuf();
  for (long long line = 0; line < lines; ++line)
  {
    int c = in.sbumpc();
    for (; c != std::char_traits<char>::eof(); c = in.sbumpc())
      if (EndsLine(c, in, ++source.offset))
        break;
    if (c == std::char_traits<char>::eof())
      return false;
  }
  return true;
}

std::string Bytes(std::uint64_t count)
{
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string Named(const DataSource& source)
{
  return "\"" + Abbreviated(source.file) + "\"";
}

bool RawMatches(const DataSource& source, std::uint64_t needed, long long byteSkip,
                std::string& why)
{
  // For a file of 1000 bytes with data from offset 200, held is 800. With a byte skip of 100,
  // exactly 700 bytes must be needed. Taking 0 when the offset lies past the end keeps the
  // unsigned subtraction from wrapping.
  const std::uint64_t length = FileLength(source.file);
  const std::uint64_t held = length > source.offset ? length - source.offset : 0;
  // A byte skip of -1 puts the data at the end of the file.
  const std::uint64_t skipped = byteSkip < 0 ? 0 : static_cast<std::uint64_t>(byteSkip);
  if (held < skipped + needed)
  {
    why = "its data in " + Named(source) + " hold " + Bytes(held > skipped ? held - skipped : 0) +
          " where its sizes need " + Bytes(needed);
    return false;
  }
  // With a byte skip of -1 extra bytes are allowed, because the data are then counted back from
  // the end of the file.
  if (byteSkip >= 0 && held > skipped + needed)
  {
    why = "its data in " + Named(source) + " hold " + Bytes(held - skipped) + ", more than the " +
          Bytes(needed) + " its sizes need";
    return false;
  }
  return true;
}

// Text data take at least the given number of characters.
bool TextLongEnough(const DataSource& source, std::uint64_t characters, long long byteSkip,
                    std::string& why)
{
  // Only a lower bound is tested, since numbers may have more digits and more blanks between them.
  // Longer text is therefore accepted.
  const std::uint64_t length = FileLength(source.file);
  const std::uint64_t skipped = source.offset + static_cast<std::uint64_t>(std::max(0LL, byteSkip));
  const std::uint64_t held = length > skipped ? length - skipped : 0;
  if (held >= characters)
    return true;
  why = "its text data in " + Named(source) + " are " + Bytes(held) +
        " long, too short for the numbers its sizes need";
  return false;
}

// Owns the zlib state, so that every return from InflatedLength frees it. Adding 16 to the window
// bits makes zlib expect a gzip header and trailer instead of its own format. The open flag keeps
// inflateEnd away from a stream that was never set up.
struct InflateStream
{
  z_stream stream{};
  bool open = false;
  InflateStream() { open = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
  ~InflateStream()
  {
    if (open)
      inflateEnd(&stream);
  }
};

// Inflates every gzip member from the source's offset on, checking each
// member's CRC-32 and length trailer, and counts the bytes; stops once there
// are more than `most`.
bool InflatedLength(const DataSource& source, std::uint64_t most, std::uint64_t& inflated,
                    std::string& why)
{
  std::ifstream file(source.file, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(source.offset));
  InflateStream inflater;
  if (!file || !inflater.open)
  {
    why = "its gzip data in " + Named(source) + " cannot be read";
    return false;
  }
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  z_stream& z = inflater.stream;
  inflated = 0;
  bool memberEnded = false;
  while (true)
  {
    // Refilled only when zlib has used everything, because input left over from the last call may
    // hold the rest of a member or the start of the next. Reading nothing means the end of the
    // file, and memberEnded then tells a complete stream from a cut one.
    if (z.avail_in == 0)
    {
      file.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(file.gcount());
      if (z.avail_in == 0)
        break;
    }
    if (memberEnded)
    {
      // Only another gzip member may follow a member.
      if (z.next_in[0] != 0x1f)
      {
        why = "its gzip data in " + Named(source) + " are followed by other bytes";
        return false;
      }
      // Starts the next member with the same buffers. The input position is kept, so bytes already
      // read are not lost.
      inflateReset(&z);
      memberEnded = false;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    inflated += out.size() - z.avail_out;
    // zlib reports the end of a stream only after the trailer's check sum and length have matched;
    // a mismatch arrives as an error below. Z_BUF_ERROR only means that no progress was possible
    // with the present buffers, so the loop goes on.
    if (status == Z_STREAM_END)
      memberEnded = true;
    else if (status != Z_OK && status != Z_BUF_ERROR)
    {
      why = "its gzip data in " + Named(source) + " are damaged (" +
            (z.msg ? std::string(z.msg) : "error " + std::to_string(status)) + ")";
      return false;
    }
    // Bounds the work for a small file that inflates to a huge one: the count passes the limit by
    // at most one output block of 65536 bytes. True is returned although there is too much, so the
    // caller must compare the count with its limit.
    if (inflated > most)
      return true;
  }
  if (!memberEnded)
  {
    why = "its gzip data in " + Named(source) + " end before their gzip trailer";
    return false;
  }
  return true;
}

bool GzipMatches(const DataSource& source, std::uint64_t needed, long long byteSkip,
                 std::string& why)
{
  // The byte skip counts inflated bytes here, not bytes of the file. With a skip of 16 and 1000
  // bytes needed, the stream must inflate to exactly 1016 bytes.
  const std::uint64_t skipped = byteSkip < 0 ? 0 : static_cast<std::uint64_t>(byteSkip);
  std::uint64_t inflated = 0;
  // With a byte skip of -1 the data end the stream, which may be longer.
  const std::uint64_t most = byteSkip < 0 ? std::max(needed, PhysicalMemory()) : skipped + needed;
  if (!InflatedLength(source, most, inflated, why))
    return false;
  if (inflated < skipped + needed)
  {
    why = "its gzip data in " + Named(source) + " hold " +
          Bytes(inflated > skipped ? inflated - skipped : 0) + " where its sizes need " +
          Bytes(needed);
    return false;
  }
  if (inflated > most)
  {
    why = "its gzip data in " + Named(source) + " hold more than the " +
          Bytes(byteSkip < 0 ? most : needed) + (byteSkip < 0 ? " of memory" : " its sizes need");
    return false;
  }
  return true;
}

bool SourceMatches(Encoding encoding, const DataSource& source, std::uint64_t needed,
                   std::uint64_t componentSize, long long byteSkip, std::string& why)
{
  switch (encoding)
  {
  case Encoding::Raw:
    return RawMatches(source, needed, byteSkip, why);
  case Encoding::Gzip:
    return GzipMatches(source, needed, byteSkip, why);
  case Encoding::Text: // n numbers and the blanks between them
    // Ten numbers of two bytes each need 20 bytes as raw data, so as text they take at least 2 *
    // 10 - 1 = 19 characters: ten digits and nine blanks.
    return TextLongEnough(source, 2 * (needed / componentSize) - 1, byteSkip, why);
  case Encoding::Hex: // two digits per byte
    return TextLongEnough(source, 2 * needed, byteSkip, why);
  case Encoding::Bzip2: // only the memory bound: the toolkit reads no bzip2
  case Encoding::Unknown:
    break;
  }
  return true;
}
} // namespace

bool IsRegularWhereItExists(const std::string& path, std::string& why)
{
  // A path that stat cannot examine passes, so a file still to be written is accepted. Links are
  // followed, so a link to a regular file passes too.
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode))
    return true;
  why = "it is not a regular file";
  return false;
}

std::uint64_t PhysicalMemory()
{
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // When the system does not tell its memory, the largest value is returned, so the size test in
  // DataMatchesSizes refuses nothing.
  if (pages <= 0 || pageSize <= 0)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool LocateData(const NrrdHeaderText& header, const std::string& headerFile,
                const std::vector<std::string>& dataFiles, std::vector<DataSource>& sources,
                long long& byteSkip, std::string& why)
{
  long long lineSkip = 0;
  if (!Skip(header, "lineskip", 0, lineSkip, why) || !Skip(header, "byteskip", -1, byteSkip, why))
    return false;
  // No data files means attached data, which start after the header in the header's own file.
  // Detached files start at byte 0. Either way sources ends up with at least one entry, which the
  // division in DataMatchesSizes depends on.
  if (dataFiles.empty())
    sources.push_back({headerFile, header.attachedDataOffset});
  for (const std::string& file : dataFiles)
    sources.push_back({file, 0});
  for (DataSource& source : sources)
  {
    if (FileLength(source.file) == 0 && access(source.file.c_str(), R_OK) != 0)
    {
      why = "its data file " + Named(source) + " cannot be opened";
      return false;
    }
    if (!SkipLines(source, lineSkip))
    {
      why = "its data in " + Named(source) + " end within the " + std::to_string(lineSkip) +
            " lines it skips";
      return false;
    }
  }
  return true;
}

bool HasTextData(const NrrdHeaderText& header)
{
  return EncodingOf(header) == Encoding::Text;
}

bool DataMatchesSizes(const NrrdHeaderText& header, const std::string& headerFile,
                      const std::vector<std::string>& dataFiles, const DataSize& size,
                      std::string& why)
{
  // Tested first because it opens no file, and because GzipMatches later uses the needed size as a
  // bound for its inflating.
  if (size.bytes > PhysicalMemory())
  {
    why = "its sizes need " + Bytes(size.bytes) + " of data, more than the " +
          Bytes(PhysicalMemory()) + " of memory of this machine";
    return false;
  }
  const Encoding encoding = EncodingOf(header);
  if (encoding == Encoding::Unknown)
  {
    why = "its encoding \"" + Abbreviated(header.Field("encoding")) + "\" is unknown";
    return false;
  }
  long long byteSkip = 0;
  std::vector<DataSource> sources;
  if (!LocateData(header, headerFile, dataFiles, sources, byteSkip, why))
    return false;
  // The files share the data equally.
  const std::uint64_t needed = size.bytes / sources.size();
  // Every file must hold its own share: 4000 bytes in four files means 1000 in each, and a long
  // file does not make up for a short one.
  for (const DataSource& source : sources)
    if (!SourceMatches(encoding, source, needed, size.componentSize, byteSkip, why))
      return false;
  return true;
}
} // namespace DwiFile
