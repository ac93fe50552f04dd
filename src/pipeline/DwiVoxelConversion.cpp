/*
 * Turns the voxels of a DWI file, whatever number type they are stored in, into unsigned short and
 * counts what the conversion altered. ReadAsUnsignedShort picks the C++ type from the component
 * type that the image IO reports, reads the file in that type and passes each value through
 * ToUnsignedShort. Numbers from text data take a separate entry, TextValueToUnsignedShort, which
 * ends in the same rounding code. The caller's ConversionCounts runs through all of it and is only
 * added to, so it has to start at zero for each file; ConversionLine then turns it into the
 * message.
 */
#include "DwiVoxelConversion.h"

#include <itkImageFileReader.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace DwiFile
{
namespace
{
using DwiImageType = itk::VectorImage<unsigned short, 3>;
constexpr double Largest = std::numeric_limits<unsigned short>::max();

// The nearest whole number within 0..high; NaN counts as clamped to 0.
unsigned short RoundedWithin(double value, double high, ConversionCounts& counts)
{
  // NaN has to be caught first: both range comparisons below are false for it, and casting it to
  // an integer is undefined.
  if (std::isnan(value))
  {
    ++counts.clamped;
    return 0;
  }
  // The range is tested after rounding, so -0.4 gives 0 and 65535.4 gives 65535, both counted as
  // rounded, while 65535.5 becomes 65536 and counts as clamped. Halves go away from zero: 2.5
  // gives 3. A value is counted once, as clamped or as rounded, not as both.
  const double whole = std::round(value);
  if (whole < 0 || whole > high)
  {
    ++counts.clamped;
    return whole < 0 ? 0 : static_cast<unsigned short>(high);
  }
  counts.rounded += whole != value ? 1 : 0;
  return static_cast<unsigned short>(whole);
}

template <typename T> unsigned short ToUnsignedShort(T value, ConversionCounts& counts)
{
  if constexpr (std::is_floating_point_v<T>)
    return RoundedWithin(value, Largest, counts);
  else
  {
    // Negative values must go before the unsigned cast below, which would turn -1 into the largest
    // 64-bit number and so into 65535 instead of 0.
    if constexpr (std::is_signed_v<T>)
      if (value < 0)
      {
        ++counts.clamped;
        return 0;
      }
    if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(Largest))
    {
      ++counts.clamped;
      return static_cast<unsigned short>(Largest);
    }
    return static_cast<unsigned short>(value);
  }
}

// Of an integer type: the nearest whole number, within the type's range.
template <typename T> unsigned short WholeToUnsignedShort(double value, ConversionCounts& counts)
{
  // The upper bound is the smaller of the two maxima: 127 for signed char, so 300 gives 127 and
  // counts as clamped. The lower bound is 0 for signed types too.
  return RoundedWithin(value, std::min<double>(Largest, std::numeric_limits<T>::max()), counts);
}

template <typename T>
typename itk::VectorImage<T, 3>::Pointer ReadIn(itk::ImageIOBase* io, const std::string& fileName)
{
  auto reader = itk::ImageFileReader<itk::VectorImage<T, 3>>::New();
  reader->SetImageIO(io);
  reader->SetFileName(fileName);
  reader->Update();
  typename itk::VectorImage<T, 3>::Pointer image = reader->GetOutput();
  // Cut off from the reader, the image outlives it and no later update can refill it.
  image->DisconnectPipeline();
  return image;
}

template <typename T>
DwiImageType::Pointer Converted(const itk::VectorImage<T, 3>* read, ConversionCounts& counts)
{
  auto image = DwiImageType::New();
  // Takes over the geometry only; the header's keys, gradient directions among them, are in the
  // dictionary copied below.
  image->CopyInformation(read);
  image->SetRegions(read->GetBufferedRegion());
  // Allocate sizes the buffer from the regions and the number of components, so both must be set
  // before it.
  image->SetNumberOfComponentsPerPixel(read->GetNumberOfComponentsPerPixel());
  image->Allocate();
  image->SetMetaDataDictionary(read->GetMetaDataDictionary());
  const T* in = read->GetBufferPointer();
  unsigned short* out = image->GetBufferPointer();
  // Counts components, not voxels: 10 x 10 x 10 voxels of 7 volumes make 7000 values.
  const std::size_t values = read->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < values; ++i)
    out[i] = ToUnsignedShort(in[i], counts);
  return image;
}

template <typename T>
DwiImageType::Pointer ReadConverted(itk::ImageIOBase* io, const std::string& fileName,
                                    ConversionCounts& counts)
{
  if constexpr (std::is_same_v<T, unsigned short>)
    return ReadIn<unsigned short>(io, fileName);
  else
  {
    // The file's own values, converted with a free hand on each.
    const typename itk::VectorImage<T, 3>::Pointer read = ReadIn<T>(io, fileName);
    return Converted<T>(read, counts);
  }
}
} // namespace

DwiImageType::Pointer ReadAsUnsignedShort(itk::ImageIOBase* io, const std::string& fileName,
                                          ConversionCounts& counts)
{
  using Component = itk::IOComponentEnum;
  // The component type is known only once io has read the header, which the caller must have done.
  switch (io->GetComponentType())
  {
  case Component::UCHAR:
    return ReadConverted<unsigned char>(io, fileName, counts);
  case Component::CHAR:
    return ReadConverted<signed char>(io, fileName, counts);
  case Component::USHORT:
    return ReadConverted<unsigned short>(io, fileName, counts);
  case Component::SHORT:
    return ReadConverted<short>(io, fileName, counts);
  case Component::UINT:
    return ReadConverted<unsigned int>(io, fileName, counts);
  case Component::INT:
    return ReadConverted<int>(io, fileName, counts);
  case Component::ULONG:
    return ReadConverted<unsigned long>(io, fileName, counts);
  case Component::LONG:
    return ReadConverted<long>(io, fileName, counts);
  case Component::ULONGLONG:
    return ReadConverted<unsigned long long>(io, fileName, counts);
  case Component::LONGLONG:
    return ReadConverted<long long>(io, fileName, counts);
  case Component::FLOAT:
    return ReadConverted<float>(io, fileName, counts);
  case Component::DOUBLE:
    return ReadConverted<double>(io, fileName, counts);
  default:
    break;
  }
  // Reached for a component type outside the list, before any voxel is read.
  itkGenericExceptionMacro(<< fileName << " holds voxels that are no numbers");
}

unsigned short TextValueToUnsignedShort(double value, itk::IOComponentEnum type,
                                        ConversionCounts& counts)
{
  using Component = itk::IOComponentEnum;
  switch (type)
  {
  case Component::FLOAT:
    // The cast to float can change the result: 2.4999999999 becomes 2.5 and rounds to 3, where the
    // double would round to 2.
    return ToUnsignedShort(static_cast<float>(value), counts);
  case Component::DOUBLE:
    return ToUnsignedShort(value, counts);
  case Component::UCHAR:
    return WholeToUnsignedShort<unsigned char>(value, counts);
  case Component::CHAR:
    return WholeToUnsignedShort<signed char>(value, counts);
  case Component::SHORT:
    return WholeToUnsignedShort<short>(value, counts);
  default: // the other integer types hold all of 0..65535
    return WholeToUnsignedShort<unsigned short>(value, counts);
  }
}

std::string ConversionLine(const std::string& fileName, const itk::ImageIOBase* io,
                           const ConversionCounts& counts)
{
  // Values that fitted unchanged leave both counts at 0, and an unsigned short file read as it is
  // does not touch them.
  if (counts.clamped == 0 && counts.rounded == 0)
    return {};
  return "Converting " + fileName + " from " +
         itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType()) +
         " to unsigned short: " + std::to_string(counts.clamped) +
         " voxel values clamped to 0..65535, " + std::to_string(counts.rounded) +
         " rounded to the nearest whole number";
}
} // namespace DwiFile
