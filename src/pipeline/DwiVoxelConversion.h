#pragma once

#include <itkImageIOBase.h>
#include <itkVectorImage.h>

#include <cstdint>
#include <string>

// Reading a DWI in its file's own voxel type and bringing the values into
// unsigned short.
namespace DwiFile
{
struct ConversionCounts
{
  std::uint64_t clamped = 0; // outside 0..65535 (or not a number)
  std::uint64_t rounded = 0; // not a whole number, within the range
};

// Reads the file that io has read the information of; values outside
// 0..65535 become the nearest bound, others are rounded to the nearest whole
// number. An unsigned short file is read as it is. Throws the toolkit's
// exceptions.
itk::VectorImage<unsigned short, 3>::Pointer
ReadAsUnsignedShort(itk::ImageIOBase* io, const std::string& fileName, ConversionCounts& counts);

// A number of text data as the file's type holds it (an integer type rounds
// it and keeps it within its range, float keeps single precision), brought
// into unsigned short as values of that type are. The text reader gives an
// integer type only whole numbers within its range.
unsigned short TextValueToUnsignedShort(double value, itk::IOComponentEnum type,
                                        ConversionCounts& counts);

// "Converting ... : ..." for standard output; empty when no value changed.
std::string ConversionLine(const std::string& fileName, const itk::ImageIOBase* io,
                           const ConversionCounts& counts);
} // namespace DwiFile
