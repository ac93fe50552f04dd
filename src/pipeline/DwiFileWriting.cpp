#include "DwiFileWriting.h"

#include "FileNameLimits.h"
#include "FileNames.h"
#include "NrrdDataCheck.h"
#include "NrrdHeaderText.h"
#include "StagedFile.h"

#include <itkImageFileWriter.h>
#include <itkNrrdImageIO.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>

namespace DwiFile
{
namespace
{
using DwiImageType = itk::VectorImage<unsigned short, 3>;

// The header lines the toolkit wrote, without their line ends, and where its
// data start: after the empty line that ends an attached header, at the end
// of a detached one.
struct WrittenHeader
{
  std::vector<std::string> lines;
  std::uint64_t dataOffset = 0;
  bool endsWithLineEnd = false;
};

bool ReadWrittenHeader(const std::string& file, WrittenHeader& header)
{
  std::ifstream in(file, std::ios::binary);
  std::uint64_t offset = 0;
  for (std::string line; in && std::getline(in, line);)
  {
    const bool ended = !in.eof();
    offset += line.size() + (ended ? 1 : 0);
    header.endsWithLineEnd = ended;
    if (line.empty() && ended)
      break;
    header.lines.push_back(line);
  }
  header.dataOffset = offset;
  return !header.lines.empty();
}

bool IsKeyValueLine(const std::string& line)
{
  const auto pair = line.find(":=");
  return pair != std::string::npos && pair < line.find(": ");
}

// Every key of the header that is no NRRD field becomes one key/value line.
bool HoldsEveryKey(const WrittenHeader& header, const DwiImageType* image)
{
  std::size_t keys = 0;
  for (const std::string& key : image->GetMetaDataDictionary().GetKeys())
    if (key.rfind("NRRD_", 0) != 0)
      ++keys;
  const auto lines = static_cast<std::size_t>(
      std::count_if(header.lines.begin(), header.lines.end(), IsKeyValueLine));
  return lines >= keys;
}

std::vector<std::uint64_t> SizesOf(const DwiImageType* image)
{
  std::vector<std::uint64_t> sizes;
  if (image->GetNumberOfComponentsPerPixel() > 1)
    sizes.push_back(image->GetNumberOfComponentsPerPixel());
  for (unsigned axis = 0; axis < 3; ++axis)
    sizes.push_back(image->GetLargestPossibleRegion().GetSize()[axis]);
  return sizes;
}

// A full disk may cut off the end of the header or of the data without the
// toolkit noticing.
bool ReadsBackWhole(const DwiImageType* image, const std::string& file,
                    const WrittenHeader& written, std::string& why)
{
  const auto cutShort = [&why](const std::string& what)
  {
    why = "it did not reach the disk whole (" + what + ")";
    return false;
  };
  if (!written.endsWithLineEnd || !HoldsEveryKey(written, image))
    return cutShort("its header is cut short");
  NrrdHeaderText header;
  std::string reason;
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> dataFiles;
  if (ReadNrrdHeaderText(file, header, reason) != HeaderReading::Read ||
      !HeaderSizes(header, sizes, reason) || !DataFilePaths(header, file, dataFiles, reason))
    return cutShort(reason.empty() ? "its header does not read" : reason);
  if (sizes != SizesOf(image))
    return cutShort("its header gives other sizes");
  DataSize size;
  size.componentSize = sizeof(unsigned short);
  size.bytes = size.componentSize;
  for (std::uint64_t axis : sizes)
    size.bytes *= axis;
  if (!DataMatchesSizes(header, file, dataFiles, size, reason))
    return cutShort(reason);
  return true;
}

std::string::size_type FieldEnd(const std::string& line)
{
  if (line.empty() || line[0] == '#' || IsKeyValueLine(line))
    return std::string::npos;
  return line.find(": ");
}

// The toolkit writes a DWI of one volume as a 3-D image; other readers then
// see no DWI. The volume axis comes first, as the toolkit writes it for more
// volumes, and the data stay as they are.
void AddVolumeAxis(WrittenHeader& header)
{
  static const std::map<std::string, std::string> volumeAxis = {
      {"sizes", "1"},       {"spacings", "nan"}, {"thicknesses", "nan"},      {"axis mins", "nan"},
      {"axis maxs", "nan"}, {"centers", "???"},  {"centerings", "???"},       {"labels", "\"\""},
      {"units", "\"\""},    {"kinds", "vector"}, {"space directions", "none"}};
  for (std::string& line : header.lines)
  {
    const auto end = FieldEnd(line);
    if (end == std::string::npos)
      continue;
    const std::string field = line.substr(0, end);
    if (field == "dimension")
      line = "dimension: 4";
    else if (const auto axis = volumeAxis.find(field); axis != volumeAxis.end())
      line.insert(end + 2, axis->second + " ");
  }
}

// A detached header names its data file as the toolkit wrote it, under its
// temporary name.
void NameDataFile(WrittenHeader& header, const std::string& dataFile)
{
  for (std::string& line : header.lines)
    if (FieldEnd(line) != std::string::npos && line.rfind("data file: ", 0) == 0)
      line = "data file: " + dataFile;
}

std::string HeaderText(const WrittenHeader& header)
{
  std::string text;
  for (const std::string& line : header.lines)
    text += line + '\n';
  return text;
}

bool RewriteHeader(const std::string& file, const WrittenHeader& header, bool attached,
                   std::string& why)
{
  std::string data;
  if (attached)
  {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(header.dataOffset));
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
    {
      why = "its data cannot be read back";
      return false;
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << HeaderText(header);
  if (attached)
    out << '\n' << data;
  out.close();
  if (!out.fail())
    return true;
  why = "its header cannot be written";
  return false;
}

struct StagedDwi
{
  StagedFile header;
  std::optional<StagedFile> data;
};

// A detached header's data file goes beside it under the toolkit's name: the
// header's stem and ".raw.gz".
std::optional<StagedDwi> Stage(const std::string& fileName, std::string& why)
{
  const bool detached = FileNames::extension(fileName) == "nhdr";
  for (int attempt = 0; attempt < 10; ++attempt)
  {
    StagedDwi staged{StagedFile(fileName), {}};
    if (!staged.header.IsReserved())
    {
      why = staged.header.Why();
      return std::nullopt;
    }
    if (!detached)
      return staged;
    staged.data.emplace(
        StagedFile::WithTemporaryName(FileNames::stem(staged.header.FinalName()) + ".raw.gz",
                                      FileNames::stem(staged.header.TemporaryName()) + ".raw.gz"));
    if (staged.data->IsReserved())
      return staged;
    why = staged.data->Why();
  }
  return std::nullopt;
}

bool FitsTheToolkit(const StagedDwi& staged, std::string& why)
{
  return FileNameFitsTheSystem(staged.header.TemporaryName(), why) &&
         (!staged.data || FileNameFitsTheSystem(staged.data->TemporaryName(), why));
}

bool Failed(const StagedFile& file, std::string& why)
{
  why = file.Why();
  return false;
}

// With no earlier header, or where the folder takes no second name: the data
// first, so that a header never names data that are not there yet. A kill
// between the two leaves an earlier header with the new data.
bool PutInPlaceDataFirst(StagedDwi& staged, std::string& why)
{
  if (!staged.data->Commit())
    return Failed(*staged.data, why);
  return staged.header.Commit() || Failed(staged.header, why);
}

// The data file's name is the same for the earlier DWI and the new one, so
// no order of two renames keeps the pair whole. Instead the header's name
// first gets the new header naming the new data under its temporary name;
// then the data and the header are put in place, and at every moment of a
// kill the header's name reads as the earlier DWI or the new one (after a
// kill it may name the data's temporary name, until the next write).
bool PutPairInPlace(StagedDwi& staged, WrittenHeader written, std::string& why)
{
  StagedFile& header = staged.header;
  StagedFile& data = *staged.data;
  // A full disk shows before anything is put in place.
  if (!header.Sync())
    return Failed(header, why);
  if (!data.Sync())
    return Failed(data, why);
  if (!header.FinalExisted() || !data.KeepTemporaryName())
    return PutInPlaceDataFirst(staged, why);
  StagedFile interim(header.FinalName());
  NameDataFile(written, FileNames::fileName(data.TemporaryName()));
  if (!interim.IsReserved() || !interim.Append(HeaderText(written)) || !interim.Commit())
    return Failed(interim, why);
  // From here on the header in place names the data's temporary name.
  if (!data.MoveIntoPlace() || !header.Commit())
  {
    data.Release();
    return Failed(data.Why().empty() ? header : data, why);
  }
  data.Discard();
  // Data that an earlier header named under a temporary name after a kill
  // belong to no header now.
  StagedFile::RemoveStale(StagedFile::TemporaryFolder(data.FinalName()),
                          StagedFile::TemporaryEnding(data.FinalName()), {});
  return true;
}

bool PutInPlace(StagedDwi& staged, const WrittenHeader& written, std::string& why)
{
  if (staged.data)
    return PutPairInPlace(staged, written, why);
  return staged.header.Commit() || Failed(staged.header, why);
}
} // namespace

bool WriteDwiFile(const DwiImageType* image, const std::string& fileName, std::string& why)
{
  std::optional<StagedDwi> staged = Stage(fileName, why);
  if (!staged || !FitsTheToolkit(*staged, why))
    return false;
  auto writer = itk::ImageFileWriter<DwiImageType>::New();
  writer->SetImageIO(itk::NrrdImageIO::New());
  writer->SetFileName(staged->header.TemporaryName());
  writer->UseCompressionOn();
  writer->SetInput(image);
  writer->Update();

  WrittenHeader written;
  const std::string& file = staged->header.TemporaryName();
  if (!ReadWrittenHeader(file, written) || !ReadsBackWhole(image, file, written, why))
  {
    if (why.empty())
      why = "it did not reach the disk whole (its header is missing)";
    return false;
  }
  const bool oneVolume = image->GetNumberOfComponentsPerPixel() == 1;
  if (oneVolume)
    AddVolumeAxis(written);
  if (staged->data)
    NameDataFile(written, FileNames::fileName(staged->data->FinalName()));
  if ((oneVolume || staged->data) && !RewriteHeader(file, written, !staged->data, why))
    return false;
  return PutInPlace(*staged, written, why);
}
} // namespace DwiFile
