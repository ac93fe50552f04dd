#pragma once

#include <cmath>
#include <limits>

namespace itk
{
/** Truncates value toward zero into TInteger, saturating at the type's
 * bounds; NaN gives 0. A plain conversion of an out-of-range value is
 * undefined. */
template <typename TInteger> TInteger ClampedTruncation(double value)
{
  constexpr TInteger lowest = std::numeric_limits<TInteger>::lowest();
  constexpr TInteger highest = std::numeric_limits<TInteger>::max();
  if (std::isnan(value))
  {
    return 0;
  }
  if (value <= static_cast<double>(lowest))
  {
    return lowest;
  }
  if (value >= static_cast<double>(highest))
  {
    return highest;
  }
  return static_cast<TInteger>(value);
}
} // namespace itk
