#pragma once

#include "DwiFixture.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkMetaDataObject.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

// Small helpers of the averaging and correction tests.
namespace zentrel::testing
{
using FixedVolume = itk::Image<unsigned short, 3>;

inline std::string gradientKey(unsigned volume)
{
  std::ostringstream key;
  key << "DWMRI_gradient_" << std::setw(4) << std::setfill('0') << volume;
  return key.str();
}

// The text of a header key; "<missing>" when there is none.
inline std::string headerText(const itk::MetaDataDictionary& header, const std::string& key)
{
  std::string text;
  return itk::ExposeMetaData<std::string>(header, key, text) ? text : "<missing>";
}

inline Gradient gradientOf(const std::string& text)
{
  std::istringstream numbers(text);
  numbers.imbue(std::locale::classic());
  Gradient g;
  numbers >> g[0] >> g[1] >> g[2];
  return g;
}

// A table with the baselines at the given places, unit directions elsewhere.
inline GradientTable tableWithBaselinesAt(unsigned volumes, const std::vector<unsigned>& baselines)
{
  const GradientTable directions =
      spreadDirections(volumes - static_cast<unsigned>(baselines.size()));
  GradientTable table;
  unsigned next = 0;
  for (unsigned v = 0; v < volumes; ++v)
  {
    const bool baseline = std::find(baselines.begin(), baselines.end(), v) != baselines.end();
    table.push_back(baseline ? makeGradient(0, 0, 0) : directions[next++]);
  }
  return table;
}

// Pearson correlation of two volumes on one grid, over every voxel.
template <typename TA, typename TB> double correlation(const TA* a, const TB* b)
{
  itk::ImageRegionConstIterator<TA> i(a, a->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<TB> j(b, b->GetLargestPossibleRegion());
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (; !i.IsAtEnd(); ++i, ++j)
  {
    const double x = i.Get();
    const double y = j.Get();
    n += 1;
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  const double cov = sab - sa * sb / n;
  return cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

// The mean of the baseline volumes, summed in double and truncated: the
// reference that the correction step builds.
inline FixedVolume::Pointer baselineMean(const DwiImage* dwi)
{
  const GradientTable table = gradientsFromHeader(dwi->GetMetaDataDictionary());
  std::vector<unsigned> baselines;
  for (unsigned v = 0; v < table.size(); ++v)
    if (table[v].GetNorm() == 0.0)
      baselines.push_back(v);
  auto mean = FixedVolume::New();
  mean->CopyInformation(dwi);
  mean->SetRegions(dwi->GetLargestPossibleRegion());
  mean->Allocate();
  itk::ImageRegionConstIterator<DwiImage> in(dwi, dwi->GetLargestPossibleRegion());
  itk::ImageRegionIterator<FixedVolume> out(mean, mean->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    double sum = 0;
    for (unsigned v : baselines)
      sum += in.Get()[v] / double(baselines.size());
    out.Set(static_cast<unsigned short>(sum));
  }
  return mean;
}

// Degrees between two directions, a direction and its opposite not being the same.
inline double degreesBetween(const Gradient& a, const Gradient& b)
{
  const double cosine = (a * b) / (a.GetNorm() * b.GetNorm());
  return std::acos(std::max(-1.0, std::min(1.0, cosine))) * 180.0 / M_PI;
}
} // namespace zentrel::testing
