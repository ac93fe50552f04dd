#include "NrrdTextData.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <locale.h>
#include <stdlib.h>

namespace DwiFile
{
namespace
{
// Longer texts are no number anyone writes.
constexpr std::size_t LongestNumber = 256;

// The texts of one file between white space, one after another.
class Words
{
public:
  Words(const DataSource& source, long long byteSkip) : file(source.file, std::ios::binary)
  {
    file.seekg(static_cast<std::streamoff>(source.offset + std::max(0LL, byteSkip)));
  }

  bool Next(std::string& word)
  {
    word.clear();
    std::streambuf& in = *file.rdbuf();
    int c = in.sbumpc();
    while (c != End && std::isspace(c))
      c = in.sbumpc();
    for (; c != End && !std::isspace(c); c = in.sbumpc())
      if (word.size() <= LongestNumber)
        word.push_back(static_cast<char>(c));
    return !word.empty();
  }

private:
  static constexpr int End = std::char_traits<char>::eof();
  std::ifstream file;
};

bool IsFloatType(itk::IOComponentEnum type)
{
  return type == itk::IOComponentEnum::FLOAT || type == itk::IOComponentEnum::DOUBLE;
}

// A decimal number, in the C locale whatever the process's locale is; "nan"
// and "inf" only for a type that holds them. Beyond double it is infinite or
// zero, as C reads it.
bool DecimalNumber(const std::string& word, itk::IOComponentEnum type, double& value)
{
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  if (word.size() > LongestNumber || word.find_first_of("xX") != std::string::npos)
    return false;
  const bool named =
      std::any_of(word.begin(), word.end(),
                  [](char ch) {
                    return std::isalpha(static_cast<unsigned char>(ch)) && ch != 'e' && ch != 'E';
                  });
  if (named && !IsFloatType(type))
    return false;
  char* end = nullptr;
  value = strtod_l(word.c_str(), &end, c);
  return end == word.c_str() + word.size();
}

// Where the k-th number of the file goes in the image's buffer: the toolkit
// puts the volumes' axis first and keeps the order of the other axes.
class BufferOrder
{
public:
  BufferOrder(const std::vector<std::uint64_t>& sizes, std::size_t volumesAxis) : sizes(sizes)
  {
    std::uint64_t stride = volumesAxis < sizes.size() ? sizes[volumesAxis] : 1;
    for (std::size_t axis = 0; axis < sizes.size(); ++axis)
    {
      if (axis == volumesAxis)
        strides.push_back(1);
      else
      {
        strides.push_back(stride);
        stride *= sizes[axis];
      }
    }
    index.assign(sizes.size(), 0);
  }

  std::uint64_t Position() const { return position; }

  void Advance()
  {
    for (std::size_t axis = 0; axis < sizes.size(); ++axis)
    {
      position += strides[axis];
      if (++index[axis] < sizes[axis])
        return;
      position -= strides[axis] * sizes[axis];
      index[axis] = 0;
    }
  }

private:
  std::vector<std::uint64_t> sizes, strides, index;
  std::uint64_t position = 0;
};

// The one axis the toolkit takes as the volumes: of a kind that is none of
// its kinds of space ("???" is one of those). A 3-D file has none.
bool VolumesAxis(const NrrdHeaderText& header, std::size_t axes, std::size_t& axis,
                 std::string& why)
{
  axis = axes;
  if (axes == 3)
    return true;
  const std::vector<HeaderItem> kinds = HeaderItems(header.Field("kinds"));
  std::size_t found = 0;
  for (std::size_t k = 0; k < kinds.size() && k < axes; ++k)
  {
    std::string kind = kinds[k].word;
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (kind != "domain" && kind != "space" && kind != "time" && kind != "???" && kind != "none")
    {
      axis = k;
      ++found;
    }
  }
  if (found == 1)
    return true;
  why = "its text data cannot be placed: no single axis of its kinds holds the volumes";
  return false;
}

std::string Quoted(const DataSource& source)
{
  return "\"" + Abbreviated(source.file) + "\"";
}
} // namespace

bool ReadTextData(const NrrdHeaderText& header, const std::vector<DataSource>& sources,
                  long long byteSkip, itk::IOComponentEnum type,
                  itk::VectorImage<unsigned short, 3>* image, ConversionCounts& counts,
                  std::string& why)
{
  std::vector<std::uint64_t> sizes;
  std::size_t volumesAxis = 0;
  if (!HeaderSizes(header, sizes, why) || !VolumesAxis(header, sizes.size(), volumesAxis, why))
    return false;
  std::uint64_t values = 1;
  for (std::uint64_t size : sizes)
    values *= size; // HeaderSizes has checked the product
  if (sources.empty() || values != image->GetPixelContainer()->Size() ||
      values % sources.size() != 0)
  {
    why = "its text data cannot be placed in the image the NRRD reader describes";
    return false;
  }

  unsigned short* buffer = image->GetBufferPointer();
  BufferOrder order(sizes, volumesAxis);
  const std::uint64_t share = values / sources.size(); // the files share the data equally
  for (const DataSource& source : sources)
  {
    Words words(source, byteSkip);
    std::string word;
    for (std::uint64_t k = 0; k < share; ++k, order.Advance())
    {
      double value = 0.0;
      if (!words.Next(word))
      {
        why = "its text data in " + Quoted(source) + " hold " + std::to_string(k) +
              " numbers where its sizes need " + std::to_string(share);
        return false;
      }
      if (!DecimalNumber(word, type, value))
      {
        why = "its text data in " + Quoted(source) + " hold \"" + Abbreviated(word) +
              "\" as number " + std::to_string(k + 1) + ", which is no decimal number of type " +
              itk::ImageIOBase::GetComponentTypeAsString(type);
        return false;
      }
      buffer[order.Position()] = TextValueToUnsignedShort(value, type, counts);
    }
    if (words.Next(word))
    {
      why = "its text data in " + Quoted(source) + " hold more than the " + std::to_string(share) +
            " numbers its sizes need";
      return false;
    }
  }
  return true;
}
} // namespace DwiFile
