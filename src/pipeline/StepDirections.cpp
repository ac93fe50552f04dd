/*
 * Reads the gradient directions from a DWI's header, flags the zero ones as baselines and compares
 * a corrected DWI with its input; flags keep the order of the directions, so flag i belongs to
 * direction i.
 */
#include "StepDirections.h"

#include "DWIGradientTable.h"

namespace stepdirections
{
std::vector<Direction> HeaderDirections(const DwiImageType* dwi)
{
  auto table = zentrel::dwigradients::DirectionContainer::New();
  zentrel::dwigradients::ReadGradientTable(dwi->GetMetaDataDictionary(), table);
  return std::vector<Direction>(table->begin(), table->end());
}

bool IsBaseline(const Direction& d)
{
  // No tolerance: a direction of (0, 0, 1e-9) is not a baseline.
  return d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0;
}

std::vector<bool> BaselineFlags(const std::vector<Direction>& directions)
{
  std::vector<bool> flags;
  for (const Direction& d : directions)
    flags.push_back(IsBaseline(d));
  return flags;
}

bool IsWholeOnGrid(const DwiImageType* corrected, const DwiImageType* input, unsigned int volumes)
{
  // The buffered region is compared too, so an image only partly in memory does not pass.
  return corrected->GetLargestPossibleRegion() == input->GetLargestPossibleRegion() &&
         corrected->GetBufferedRegion() == corrected->GetLargestPossibleRegion() &&
         corrected->GetVectorLength() == volumes;
}
} // namespace stepdirections
