#include "DWIGradientTable.h"

#include <itkMetaDataObject.h>

#include <locale>
#include <sstream>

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
} // namespace itk::dwigradients
