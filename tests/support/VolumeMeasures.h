#pragma once

#include "DwiFixture.h"

#include <cmath>
#include <cstddef>

namespace zentrel::testing
{
// Pearson correlation of two volumes on one grid over the voxels inside the
// head of either (a voxel above zero in one of them).
inline double headCorrelation(const VolumeImage* a, const VolumeImage* b)
{
  const std::size_t n = a->GetLargestPossibleRegion().GetNumberOfPixels();
  const float* x = a->GetBufferPointer();
  const float* y = b->GetBufferPointer();
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    if (x[i] <= 0.0f && y[i] <= 0.0f)
      continue;
    sx += x[i];
    sy += y[i];
    sxx += double(x[i]) * x[i];
    syy += double(y[i]) * y[i];
    sxy += double(x[i]) * y[i];
    ++count;
  }
  const double mx = sx / count, my = sy / count;
  const double cov = sxy / count - mx * my;
  return cov / std::sqrt((sxx / count - mx * mx) * (syy / count - my * my));
}
} // namespace zentrel::testing
