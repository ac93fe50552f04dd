/*
 * Turns the voxels of a DWI into correlation figures by two routes, which share VoxelLayout's view
 * of the buffer and IsBaseline's split of the volumes. InterlaceCorrelations makes a single pass
 * over the voxels and yields one value per volume. SliceCorrelationThresholds registers
 * neighbouring slices volume by volume and files each correlation under its slice pair. Only then
 * does it reduce the lists of the tested pairs with StatisticsOf and fold them together with
 * gather.
 */
#include "ProtocolEstimates.h"

#include "CIntraGradientRigidRegistration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ProtocolEstimates
{
namespace
{
// The DWI's voxels: volume c of voxel v stands at data[v * components + c].
struct VoxelLayout
{
  // Keeps a bare pointer into the image's buffer, so the image must outlive the layout.
  explicit VoxelLayout(const DwiImageType& dwi)
      : data(dwi.GetBufferPointer()), components(dwi.GetNumberOfComponentsPerPixel())
  {
    const auto size = dwi.GetBufferedRegion().GetSize();
    sliceVoxels = static_cast<std::size_t>(size[0]) * size[1];
    slices = static_cast<std::size_t>(size[2]);
  }

  unsigned short at(std::size_t slice, std::size_t voxel, unsigned int volume) const
  {
    return data[(slice * sliceVoxels + voxel) * components + volume];
  }

  const unsigned short* data;
  unsigned int components;
  std::size_t sliceVoxels = 0;
  std::size_t slices = 0;
};

// Sums of the voxel pairs of two slices, each product formed exactly.
struct PairSums
{
  void add(unsigned short a, unsigned short b)
  {
    // Widened before multiplying: 65535 * 65535 = 4294836225 does not fit the 32-bit int that
    // unsigned short operands are promoted to.
    ab += static_cast<double>(std::uint64_t{a} * b);
    a2 += static_cast<double>(std::uint64_t{a} * a);
    b2 += static_cast<double>(std::uint64_t{b} * b);
  }
  // If either side is all zeros this is 0 / 0, not a number.
  double correlation() const { return ab / std::sqrt(a2 * b2); }

  double ab = 0.0;
  double a2 = 0.0;
  double b2 = 0.0;
};

// Every volume's sums in one pass over the voxels, in storage order.
std::vector<PairSums> interlaceSums(const VoxelLayout& layout)
{
  std::vector<PairSums> sums(layout.components);
  // Testing even + 1 rather than slices - 1 keeps the unsigned count from wrapping at zero slices.
  // Five slices give the pairs (0, 1) and (2, 3).
  for (std::size_t even = 0; even + 1 < layout.slices; even += 2)
    for (std::size_t v = 0; v < layout.sliceVoxels; ++v)
    {
      const unsigned short* evenVoxel =
          &layout.data[(even * layout.sliceVoxels + v) * layout.components];
      const unsigned short* oddVoxel = evenVoxel + layout.sliceVoxels * layout.components;
      for (unsigned int volume = 0; volume < layout.components; ++volume)
        sums[volume].add(oddVoxel[volume], evenVoxel[volume]);
    }
  return sums;
}

using SliceType = CIntraGradientRigidRegistration::SliceType;

// Makes a 2-D image with the DWI's in-plane size, spacing and origin. Its pixels are unset until
// copySlice fills them.
SliceType::Pointer newSlice(const DwiImageType& dwi)
{
  const auto size3 = dwi.GetBufferedRegion().GetSize();
  SliceType::SizeType size;
  size[0] = size3[0];
  size[1] = size3[1];
  SliceType::Pointer slice = SliceType::New();
  slice->SetRegions(size);
  SliceType::SpacingType spacing;
  SliceType::PointType origin;
  for (unsigned int i = 0; i < 2; ++i)
  {
    spacing[i] = dwi.GetSpacing()[i];
    origin[i] = dwi.GetOrigin()[i];
  }
  slice->SetSpacing(spacing);
  slice->SetOrigin(origin);
  slice->Allocate();
  return slice;
}

void copySlice(const VoxelLayout& layout, std::size_t z, unsigned int volume, SliceType& slice)
{
  unsigned short* pixels = slice.GetBufferPointer();
  for (std::size_t v = 0; v < layout.sliceVoxels; ++v)
    pixels[v] = layout.at(z, v, volume);
}

// The correlations of one slice pair, by kind of volume.
struct PairStatistics
{
  std::vector<double> baselines;
  std::vector<double> gradients;
};

// The slice pairs the slice check looks at: it skips its fractions of the
// slices, counted in single precision, at both ends.
std::pair<std::size_t, std::size_t> testedPairs(std::size_t slices, double beginSkip,
                                                double endSkip)
{
  // With 60 slices and 0.1 skipped at both ends, head and tail are 6 and there are 59 pairs, so
  // the result is [6, 53): pairs 6 to 52.
  const float count = static_cast<float>(slices);
  const long head = static_cast<long>(count * static_cast<float>(beginSkip));
  const long tail = static_cast<long>(count * static_cast<float>(endSkip));
  const long pairs = slices > 0 ? static_cast<long>(slices) - 1 : 0;
  // The min keeps a negative endSkip from moving the end past the last pair.
  const long end = std::min(pairs, pairs - tail);
  // Skips that meet or overlap give an empty range, which leaves the caller's thresholds at their
  // starting values.
  if (head < 0 || end <= head)
    return {0, 0};
  return {static_cast<std::size_t>(head), static_cast<std::size_t>(end)};
}

// Keeps the smallest minimum and the largest deviation and ratio.
void gather(const Statistics& s, double& minimum, double& deviation, double& deviationTimes)
{
  if (s.minimum < minimum)
    minimum = s.minimum;
  if (s.deviation > deviation)
    deviation = s.deviation;
  // A zero deviation does no harm here: an empty list gives (0 - 1) / 0, minus infinity, and a
  // single value r below 1 gives 0 / 0; neither is greater than the running ratio.
  const double times = s.DeviationTimes();
  if (times > deviationTimes)
    deviationTimes = times;
}
} // namespace

Statistics StatisticsOf(const std::vector<double>& values)
{
  Statistics s;
  const double n = static_cast<double>(values.size());
  for (double r : values)
  {
    if (r < s.minimum)
      s.minimum = r;
    s.mean += r / n;
  }
  // The deviation needs the finished mean, hence a second pass. For 0.8, 0.9 and 1.0 the mean is
  // 0.9, the squares sum to 0.02 and the deviation is sqrt(0.02 / 3), about 0.082.
  double squares = 0.0;
  for (double r : values)
    squares += (r - s.mean) * (r - s.mean);
  s.deviation = values.empty() ? 0.0 : std::sqrt(squares / n);
  return s;
}

bool IsBaseline(const DirectionContainer& directions, unsigned int volume)
{
  // ElementAt does not check its index, so the size has to be tested first.
  if (volume >= directions.Size())
    return false;
  const auto& d = directions.ElementAt(volume);
  return d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0;
}

Correlations InterlaceCorrelations(const DwiImageType& dwi, const DirectionContainer& directions)
{
  const VoxelLayout layout(dwi);
  const std::vector<PairSums> sums = interlaceSums(layout);
  Correlations correlations;
  for (unsigned int volume = 0; volume < layout.components; ++volume)
  {
    const double r = sums[volume].correlation();
    (IsBaseline(directions, volume) ? correlations.baselines : correlations.gradients).push_back(r);
  }
  return correlations;
}

SliceThresholds SliceCorrelationThresholds(const DwiImageType& dwi,
                                           const DirectionContainer& directions, double beginSkip,
                                           double endSkip)
{
  const VoxelLayout layout(dwi);
  const std::size_t pairs = layout.slices > 0 ? layout.slices - 1 : 0;
  // Indexed by the lower slice of the pair: entry z holds the correlations of slices z and z + 1,
  // one per volume.
  std::vector<PairStatistics> perPair(pairs);

  SliceType::Pointer fixed = newSlice(dwi);
  SliceType::Pointer moving = newSlice(dwi);
  for (unsigned int volume = 0; volume < layout.components; ++volume)
  {
    const bool baseline = IsBaseline(directions, volume);
    for (std::size_t z = 0; z < pairs; ++z)
    {
      // The two images are reused, so each pair overwrites the pixels of the one before and its
      // correlation must be taken before the next copy.
      copySlice(layout, z, volume, *fixed);
      copySlice(layout, z + 1, volume, *moving);
      CIntraGradientRigidRegistration registration(fixed, moving);
      const double r = registration.Run(false).Correlation;
      (baseline ? perPair[z].baselines : perPair[z].gradients).push_back(r);
    }
  }

  SliceThresholds thresholds;
  // The skips apply only here; the loop above has filled the lists of all pairs.
  const auto [first, end] = testedPairs(layout.slices, beginSkip, endSkip);
  for (std::size_t z = first; z < end; ++z)
  {
    // Each figure is kept on its own, so the minimum, deviation and ratio may come from different
    // slice pairs.
    gather(StatisticsOf(perPair[z].baselines), thresholds.baselineMinimum,
           thresholds.baselineDeviation, thresholds.baselineDeviationTimes);
    gather(StatisticsOf(perPair[z].gradients), thresholds.gradientMinimum,
           thresholds.gradientDeviation, thresholds.gradientDeviationTimes);
  }
  return thresholds;
}
} // namespace ProtocolEstimates
