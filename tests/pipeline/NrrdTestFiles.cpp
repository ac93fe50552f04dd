/*
 * Builds NRRD headers as text and writes them with their data, in one file or as a header beside a
 * data file. The setters only collect strings, and header() fixes their order. Nothing checks the
 * fields against each other or the data, so a test can describe a file that contradicts itself,
 * for instance by altering what smallDwiFile() returns.
 */
#include "NrrdTestFiles.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace zentrel::testing
{
NrrdFile& NrrdFile::set(const std::string& field, const std::string& description)
{
  // A replaced field keeps its place, so changing a value does not reorder the header.
  for (auto& entry : fields)
    if (entry.first == field)
    {
      entry.second = description;
      return *this;
    }
  fields.emplace_back(field, description);
  return *this;
}

NrrdFile& NrrdFile::remove(const std::string& field)
{
  for (auto entry = fields.begin(); entry != fields.end(); ++entry)
    if (entry->first == field)
    {
      fields.erase(entry);
      break;
    }
  return *this;
}

NrrdFile& NrrdFile::addLine(const std::string& line)
{
  lines.push_back(line);
  return *this;
}

NrrdFile& NrrdFile::addListed(const std::string& name)
{
  listed.push_back(name);
  return *this;
}

std::string NrrdFile::field(const std::string& name) const
{
  for (const auto& entry : fields)
    if (entry.first == name)
      return entry.second;
  return {};
}

std::string NrrdFile::header() const
{
  std::string text = "NRRD0004\n";
  for (const auto& [name, description] : fields)
    if (name != "data file")
      text += name + ": " + description + "\n";
  for (const std::string& line : lines)
    text += line + "\n";
  // This field comes last because the names after "data file: LIST" run to the end of the header.
  if (!field("data file").empty())
    text += "data file: " + field("data file") + "\n";
  for (const std::string& name : listed)
    text += name + "\n";
  return text;
}

namespace
{
void writeFile(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}
} // namespace

void NrrdFile::writeAttached(const std::string& path) const
{
  writeFile(path, header() + "\n" + data);
}

void NrrdFile::writeDetached(const std::string& headerPath, const std::string& dataName) const
{
  NrrdFile detached = *this;
  detached.set("data file", dataName);
  writeFile(headerPath, detached.header());
  const std::size_t slash = headerPath.rfind('/');
  // The slash stays: "/a/b.nhdr" gives "/a/", and a bare header name gives "", the working
  // directory.
  const std::string folder = slash == std::string::npos ? "" : headerPath.substr(0, slash + 1);
  writeFile(dataName[0] == '/' ? dataName : folder + dataName, data);
}

std::string gzipped(const std::string& bytes)
{
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("no deflate");
  // The bound covers the worst case, so one call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  // The state is freed before the status is tested, so a failure that throws does not leak it.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END)
    throw std::runtime_error("deflate failed");
  return out;
}

std::vector<unsigned short> smallDwiValues()
{
  std::vector<unsigned short> values(SmallDwiValues);
  // The largest value is 7 * 959 = 6713, which fits the type.
  for (unsigned i = 0; i < values.size(); ++i)
    values[i] = static_cast<unsigned short>(7 * i);
  return values;
}

NrrdFile smallDwiFile()
{
  NrrdFile file;
  file.set("type", "unsigned short")
      .set("dimension", "4")
      .set("space", "left-posterior-superior")
      .set("sizes", "8 6 5 4")
      .set("space directions", "none (2,0,0) (0,2,0) (0,0,2.5)")
      .set("kinds", "vector space space space")
      .set("endian", "little")
      .set("encoding", "raw")
      .set("space origin", "(-5,-4,-3)")
      .set("measurement frame", "(1,0,0) (0,1,0) (0,0,1)");
  file.addLine("modality:=DWMRI").addLine("DWMRI_b-value:=1000");
  const char* gradients[8] = {"0 0 0",         "1 0 0",         "0 1 0",         "0 0 1",
                              "0.707 0.707 0", "0 0.707 0.707", "0.707 0 0.707", "0 0 0"};
  for (unsigned g = 0; g < 8; ++g)
    file.addLine("DWMRI_gradient_000" + std::to_string(g) + ":=" + gradients[g]);
  // The bytes keep the machine's own order, which agrees with "endian: little" on a little-endian
  // host.
  file.data = bytesOf(smallDwiValues());
  return file;
}
} // namespace zentrel::testing
