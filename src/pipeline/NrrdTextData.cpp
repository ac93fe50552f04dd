#include "NrrdTextData.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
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

template <typename T> bool Within(long long value)
{
  return value >= static_cast<long long>(std::numeric_limits<T>::min()) &&
         value <= static_cast<long long>(std::numeric_limits<T>::max());
}

template <typename T> bool Within(unsigned long long value)
{
  return value <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
}

// Whether an integer type holds the number.
template <typename Number> bool TypeHolds(itk::IOComponentEnum type, Number value)
{
  using C = itk::IOComponentEnum;
  switch (type)
  {
  case C::UCHAR:
    return Within<unsigned char>(value);
  case C::CHAR:
    return Within<signed char>(value);
  case C::USHORT:
    return Within<unsigned short>(value);
  case C::SHORT:
    return Within<short>(value);
  case C::UINT:
    return Within<unsigned int>(value);
  case C::INT:
    return Within<int>(value);
  case C::ULONG:
    return Within<unsigned long>(value);
  case C::LONG:
    return Within<long>(value);
  case C::ULONGLONG:
    return Within<unsigned long long>(value);
  case C::LONGLONG:
    return Within<long long>(value);
  default:
    return false;
  }
}

// A whole decimal number that the integer type holds: "12.5", "1e3", "-5"
// for an unsigned type or "300" for unsigned char are not numbers of it.
bool WholeNumberOfType(const std::string& word, itk::IOComponentEnum type, double& value)
{
  const char* first = word.data();
  const char* last = first + word.size();
  if (first != last && *first == '+')
    ++first;
  const bool negative = first != last && *first == '-';
  const char* digits = first + (negative ? 1 : 0);
  if (digits == last || !std::all_of(digits, last, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (negative)
  {
    long long number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    value = static_cast<double>(number);
    return error == std::errc() && end == last && TypeHolds(type, number);
  }
  unsigned long long number = 0;
  const auto [end, error] = std::from_chars(digits, last, number);
  value = static_cast<double>(number);
  return error == std::errc() && end == last && TypeHolds(type, number);
}

// A decimal number of the header's type, in the C locale whatever the
// process's locale is: for an integer type a whole number it holds; for a
// floating-point type any decimal number, "nan" and "inf" included (beyond
// double it is infinite or zero, as C reads it).
bool DecimalNumber(const std::string& word, itk::IOComponentEnum type, double& value)
{
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  if (word.size() > LongestNumber || word.find_first_of("xX") != std::string::npos)
    return false;
  if (!IsFloatType(type))
    return WholeNumberOfType(word, type, value);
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
