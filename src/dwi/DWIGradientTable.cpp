#include "DWIGradientTable.h"

#include <itkMetaDataObject.h>

#include <cmath>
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

bool IsZeroDirection(const Direction& d)
{
  return d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0;
}

double ShellValue(const Direction& d)
{
  return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

std::vector<DirectionGroup> GroupDirections(const DirectionContainer& table,
                                            const std::vector<bool>* kept)
{
  std::vector<DirectionGroup> groups;
  for (unsigned int i = 0; i < table.Size(); ++i)
  {
    const Direction& d = table.ElementAt(i);
    const int weight = !kept || (*kept)[i] ? 1 : 0;
    bool found = false;
    for (DirectionGroup& group : groups)
      if (group.direction[0] == d[0] && group.direction[1] == d[1] && group.direction[2] == d[2])
      {
        group.count += weight;
        found = true;
        break;
      }
    if (!found)
      groups.push_back({d, weight});
  }
  return groups;
}

int CountShells(const std::vector<DirectionGroup>& groups, int minimumCount)
{
  std::vector<double> shells;
  for (const DirectionGroup& group : groups)
  {
    if (IsZeroDirection(group.direction))
      continue;
    const double value = ShellValue(group.direction);
    bool known = false;
    for (double shell : shells)
      if (std::fabs(shell - value) < 0.001)
        known = true;
    if (!known && group.count >= minimumCount)
      shells.push_back(value);
  }
  return static_cast<int>(shells.size());
}
} // namespace itk::dwigradients
