#include "DWIGradientTable.h"

#include <itkMetaDataObject.h>

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <system_error>

namespace itk::dwigradients
{
BValueReading ReadGradientTable(const MetaDataDictionary& header, DirectionContainer* table)
{
  BValueReading bValue;
  std::string text;
  for (const std::string& key : header.GetKeys())
  {
    ExposeMetaData<std::string>(header, key, text);
    if (key.find("DWMRI_gradient") != std::string::npos)
    {
      std::istringstream numbers(text);
      numbers.imbue(std::locale::classic());
      Direction direction(0.0, 0.0, 0.0);
      numbers >> direction[0] >> direction[1] >> direction[2];
      table->InsertElement(table->Size(), direction);
    }
    else if (key.find("DWMRI_b-value") != std::string::npos)
    {
      std::istringstream number(text);
      number.imbue(std::locale::classic());
      bValue.found = true;
      if (!(number >> bValue.value))
        bValue.value = 0.0;
    }
  }
  return bValue;
}

namespace
{
// The numbers of a text of blank-separated decimals; false when any part is
// no finite number.
bool DecimalNumbers(const std::string& text, std::vector<double>& numbers)
{
  std::istringstream parts(text);
  std::string part;
  while (parts >> part)
  {
    double value = 0.0;
    const char* end = part.data() + part.size();
    const auto [stop, error] = std::from_chars(part.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value))
      return false;
    numbers.push_back(value);
  }
  return true;
}
} // namespace

MalformedKey FindMalformedDiffusionKey(const MetaDataDictionary& header)
{
  for (const std::string& key : header.GetKeys())
  {
    const bool gradient = key.find("DWMRI_gradient") != std::string::npos;
    const bool bValue = key.find("DWMRI_b-value") != std::string::npos;
    if (!gradient && !bValue)
      continue;
    std::string text;
    ExposeMetaData<std::string>(header, key, text);
    std::vector<double> numbers;
    const std::size_t wanted = gradient ? 3 : 1;
    if (!DecimalNumbers(text, numbers) || numbers.size() != wanted)
      return {key, text, gradient ? "three numbers" : "a number"};
  }
  return {};
}

unsigned int CountGradientKeys(const MetaDataDictionary& header)
{
  unsigned int count = 0;
  for (const std::string& key : header.GetKeys())
    if (key.find("DWMRI_gradient") != std::string::npos)
      ++count;
  return count;
}

std::vector<gradients::DirectionGroup> GroupDirections(const DirectionContainer& table,
                                                       const std::vector<bool>* kept)
{
  return gradients::GroupDirections(table.CastToSTLConstContainer(), kept);
}
FrameReading ReadMeasurementFrame(const MetaDataDictionary& header, FrameMatrix& frame)
{
  frame.set_identity();
  std::vector<std::vector<double>> vectors;
  if (!ExposeMetaData(header, "NRRD_measurement frame", vectors))
    return FrameReading::Absent;
  bool square = vectors.size() == 3;
  for (const std::vector<double>& v : vectors)
    square = square && v.size() == 3;
  if (!square)
    return FrameReading::Malformed;
  for (unsigned int column = 0; column < 3; ++column)
    for (unsigned int row = 0; row < 3; ++row)
      frame(row, column) = vectors[column][row];
  return FrameReading::Read;
}
} // namespace itk::dwigradients
