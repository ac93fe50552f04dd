#pragma once

#include <itkVectorContainer.h>
#include <itkVectorImage.h>
#include <vnl/vnl_vector_fixed.h>

#include <vector>

// Correlation figures of a DWI from which a default protocol takes its
// thresholds. A volume counts as a baseline when its gradient direction is
// exactly (0, 0, 0); every other volume, and one without a direction, is a
// gradient volume.
namespace ProtocolEstimates
{
using DwiImageType = itk::VectorImage<unsigned short, 3>;
using DirectionContainer = itk::VectorContainer<unsigned int, vnl_vector_fixed<double, 3>>;

// Minimum, mean and population deviation of a list of correlations. The
// minimum starts at 1 and only a strictly smaller value replaces it, so a
// value that is not a number never becomes it.
struct Statistics
{
  double minimum = 1.0;
  double mean = 0.0;
  double deviation = 0.0;
  // (mean - minimum) / deviation: how many deviations the minimum lies below the mean.
  double DeviationTimes() const { return (mean - minimum) / deviation; }
};
Statistics StatisticsOf(const std::vector<double>& values);

struct Correlations
{
  std::vector<double> baselines;
  std::vector<double> gradients;
};

// Per volume, the uncentred correlation of its even slices 2k with its odd
// slices 2k + 1, voxel by voxel; the last slice of an odd count takes no part.
Correlations InterlaceCorrelations(const DwiImageType& dwi, const DirectionContainer& directions);

bool IsBaseline(const DirectionContainer& directions, unsigned int volume);

struct SliceThresholds
{
  double baselineMinimum = 1.0;
  double gradientMinimum = 1.0;
  double baselineDeviation = 0.0;
  double gradientDeviation = 0.0;
  double baselineDeviationTimes = 0.0;
  double gradientDeviationTimes = 0.0;
};

// Correlates every slice with the next one in every volume, gathers the
// statistics of each slice pair over the baselines and over the gradients,
// and keeps, over the pairs left after skipping the fractions beginSkip and
// endSkip of the slices (as the slice check skips them), the smallest
// minima and the largest deviations and deviation ratios.
SliceThresholds SliceCorrelationThresholds(const DwiImageType& dwi,
                                           const DirectionContainer& directions, double beginSkip,
                                           double endSkip);
} // namespace ProtocolEstimates
