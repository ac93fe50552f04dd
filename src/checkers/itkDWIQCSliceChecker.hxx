/*
 * Finds volumes in which two neighbouring slices correlate unusually badly and clears their mark
 * in qcResults. An update first fills the correlation tables, then excludes blank volumes, runs
 * the check passes and finally collects the records and writes the report. The passes share the
 * tables, flag tables of the same shape and qcResults: a bad entry is negated in its table and
 * flagged, and its volume is left out of later passes. The helpers in zentrel::slicecheck hold no
 * state; the class methods choose the rows and the range of pairs they work on.
 */
#pragma once

#include "itkDWIQCFilterBase.hxx"
#include "itkDWIQCSliceChecker.h"

#include "DWIQCMeasures.h"
#include "DWIQCReportFormat.h"
#include "DWIVolumeCopy.h"

#include <itkClampImageFilter.h>
// GCC 12 sees an out-of-bounds index in ITK's 2-D Gaussian operator that
// cannot happen (the direction is always below the dimension).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <itkDiscreteGaussianImageFilter.h>
#pragma GCC diagnostic pop
#include <itkExtractImageFilter.h>
#include <itkImageRegionConstIterator.h>
#include <vnl/vnl_vector.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>

namespace zentrel::slicecheck
{
using zentrel::dwiqcmeasures::Correlation;
using zentrel::dwiqcmeasures::ProductSums;

// Pairs the voxels of two slices by position, so the region must lie inside both. Only the
// smoothed measurement uses it; the plain one reads the DWI's buffer directly.
template <typename TSlice>
ProductSums SumProducts(const TSlice* a, const TSlice* b, const typename TSlice::RegionType& region)
{
  ProductSums sums;
  itk::ImageRegionConstIterator<TSlice> ia(a, region);
  itk::ImageRegionConstIterator<TSlice> ib(b, region);
  for (; !ia.IsAtEnd(); ++ia, ++ib)
    sums.Add(ia.Get(), ib.Get());
  return sums;
}

// Quarters of the slice and its centre, each half the slice's size; with an
// odd size the last column or row belongs to no quarter.
inline std::array<itk::ImageRegion<2>, 5> RegionWindows(const itk::ImageRegion<2>& slice)
{
  // The cast truncates: of 9 columns the half is 4 and the quarter is 2.
  const auto part = [](itk::SizeValueType n, double fraction)
  { return static_cast<itk::SizeValueType>(fraction * static_cast<double>(n)); };
  const itk::SizeValueType hx = part(slice.GetSize(0), 0.5);
  const itk::SizeValueType hy = part(slice.GetSize(1), 0.5);
  const itk::SizeValueType qx = part(slice.GetSize(0), 0.25);
  const itk::SizeValueType qy = part(slice.GetSize(1), 0.25);
  // With 9 columns the windows start at column 0, 4 or 2 and are 4 wide, so the centre covers
  // columns 2 to 5 and column 8 lies in no window.
  const auto window = [&](itk::SizeValueType x, itk::SizeValueType y)
  {
    // The slice's own start index is added, which makes the windows absolute.
    // SlicePairCorrelations relies on that and subtracts the buffer's start again.
    const itk::Index<2> index = {{slice.GetIndex(0) + static_cast<itk::IndexValueType>(x),
                                  slice.GetIndex(1) + static_cast<itk::IndexValueType>(y)}};
    const itk::Size<2> size = {{hx, hy}};
    return itk::ImageRegion<2>(index, size);
  };
  // This order fixes the region numbers of the tables, flags and reports: 0 and 1 are the windows
  // at low y, 2 is the centre, 3 and 4 are those at high y.
  return {window(0, 0), window(hx, 0), window(qx, qy), window(0, hy), window(hx, hy)};
}

// The larger of the pair's own deviation and the mean deviation of pairs
// j - 3 to j + 2 (no window before pair 3), so that one quiet pair in a noisy
// stretch does not get a tight threshold.
inline double SmoothedDeviation(const std::vector<double>& deviations, std::size_t j)
{
  if (j < 3)
    return deviations[j];
  // Clamped to the last pair, so the window shrinks near the end instead of reading past it.
  const std::size_t last = std::min(j + 2, deviations.size() - 1);
  double sum = 0.0;
  for (std::size_t i = j - 3; i <= last; ++i)
    sum += deviations[i];
  // The divisor is the number of values summed. With 10 pairs and j = 8, pairs 5 to 9 are added
  // and 9 - 8 + 4 = 5; away from the end it is 6.
  return std::max(sum / static_cast<double>(last - j + 4), deviations[j]);
}

struct Moments
{
  double mean = 0.0;
  double deviation = 0.0;
};

// Mean and population deviation of the values but the one at skip, each
// value divided by the count before it is added.
inline Moments MomentsOfOthers(const std::vector<double>& values, std::size_t skip)
{
  // At least two values are needed, or this is zero and the divisions fail; BadMembers ensures it
  // by refusing groups below three. For 0.9, 0.8 and 0.2 with the last one skipped, the mean is
  // 0.85 and the deviation 0.05.
  const double count = static_cast<double>(values.size() - 1);
  Moments moments;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (i != skip)
      moments.mean += values[i] / count;
  // A second loop is needed because the squared distances are taken from the finished mean.
  double variance = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (i != skip)
      variance += (values[i] - moments.mean) * (values[i] - moments.mean) / count;
  moments.deviation = std::sqrt(variance);
  return moments;
}

// Per slice pair, the moments of the other members of a group (volumes, as
// rows of the table) than the one at member.
struct PairMoments
{
  std::vector<double> means;
  std::vector<double> deviations;
};

// The member is a position in rows, not a volume number. Each listed row must exist in the table
// and hold at least the given number of pairs.
template <typename TTable>
PairMoments MomentsOfOthersPerPair(const TTable& table, const std::vector<std::size_t>& rows,
                                   std::size_t member, std::size_t pairs)
{
  PairMoments moments;
  std::vector<double> values(rows.size());
  for (std::size_t j = 0; j < pairs; ++j)
  {
    // Gathers one column of the table in the order of rows, so the position of the member in the
    // group is also the position to skip in values.
    for (std::size_t r = 0; r < rows.size(); ++r)
      values[r] = table[rows[r]][j];
    const Moments pair = MomentsOfOthers(values, member);
    moments.means.push_back(pair.mean);
    moments.deviations.push_back(pair.deviation);
  }
  return moments;
}

// Negates and flags the entries of [begin, end) whose tested value lies below
// mean - multiple * s(j) * relaxation; true when any did.
inline bool MarkBadEntries(const std::vector<double>& tested, std::vector<double>& entries,
                           std::vector<bool>& flags, const std::vector<double>& means,
                           const std::vector<double>& deviations, double multiple,
                           double relaxation, std::size_t begin, std::size_t end)
{
  bool bad = false;
  for (std::size_t j = begin; j < end; ++j)
  {
    // For a mean of 0.95, a smoothed deviation of 0.01, a multiple of 3.5 and a relaxation of 1.1
    // the threshold is 0.95 - 0.0385 = 0.9115. A relaxation above 1 thus tolerates more.
    const double threshold = means[j] - (multiple * SmoothedDeviation(deviations, j)) * relaxation;
    // Only low values are bad; one equal to the threshold passes, and so does a NaN, since the
    // comparison is then false.
    if (tested[j] < threshold)
    {
      // The tested values and the entries may be the same row. The sign is turned after the
      // entry's own test, and the loop does not come back to it. In quadratic-fit mode they
      // differ: the residual is tested, the correlation is marked.
      entries[j] = -entries[j];
      flags[j] = true;
      bad = true;
    }
  }
  return bad;
}

// Judges each member of a group (rows of the table of tested values) against
// the others alone: with itself among them a lone outlier lies at most
// sqrt(n - 1) deviations below the mean, which a small DWI never reaches.
// The multiple widens for the few others of a small group. Returns the
// members with a bad entry; their entries are negated and flagged.
template <typename TTable>
std::vector<std::size_t> BadMembers(const TTable& tested, std::vector<std::vector<double>>& entries,
                                    std::vector<std::vector<bool>>& flags,
                                    const std::vector<std::size_t>& group, double multiple,
                                    double relaxation, std::size_t pairs, std::size_t begin,
                                    std::size_t end, const std::vector<bool>& testable)
{
  std::vector<std::size_t> bad;
  // Leaving the member out of a group of two would leave a single other volume, whose deviation is
  // zero, so any lower value would count as bad.
  if (group.size() < 3)
    return bad;
  // The group size less one is passed because the judged member is not part of its own statistics.
  const double widened = zentrel::dwiqcmeasures::WidenedMultiple(multiple, group.size() - 1);
  for (std::size_t member = 0; member < group.size(); ++member)
  {
    const std::size_t v = group[member];
    // An untestable volume is only spared the judgement; its row still counts in the moments of
    // the other members, because the group itself is not changed.
    if (!testable[v])
      continue;
    // The moments are found by the position in the group, whereas the tables and flags below are
    // indexed by the volume number v.
    const PairMoments others = MomentsOfOthersPerPair(tested, group, member, pairs);
    if (MarkBadEntries(tested[v], entries[v], flags[v], others.means, others.deviations, widened,
                       relaxation, begin, end))
      bad.push_back(v);
  }
  return bad;
}

// The x-y extent of a volume's slices.
inline itk::ImageRegion<2> SliceRegion(const itk::ImageRegion<3>& volume)
{
  // The start index is kept along with the size, so a volume whose region does not begin at zero
  // still yields matching windows.
  const itk::Index<2> index = {{volume.GetIndex(0), volume.GetIndex(1)}};
  const itk::Size<2> size = {{volume.GetSize(0), volume.GetSize(1)}};
  return itk::ImageRegion<2>(index, size);
}

// For each window of the slices (absolute indices) a table of one row per
// volume and one correlation per pair of neighbouring slices, read in one
// pass over the DWI's buffer. The products are added in the order of the
// window's voxels, x fastest, as the toolkit's iterators visit them.
template <typename TImage>
std::vector<std::vector<std::vector<double>>>
SlicePairCorrelations(const TImage* dwi, const std::vector<itk::ImageRegion<2>>& windows)
{
  const itk::ImageRegion<3> buffered = dwi->GetBufferedRegion();
  const std::size_t nx = buffered.GetSize(0);
  const std::size_t sliceVoxels = nx * buffered.GetSize(1);
  const std::size_t slices = buffered.GetSize(2);
  // The components of one voxel lie next to each other in the buffer, so component v of voxel n is
  // element n * volumes + v.
  const std::size_t volumes = dwi->GetNumberOfComponentsPerPixel();
  const typename TImage::InternalPixelType* buffer = dwi->GetBufferPointer();

  // Indexed by window, then volume, then slice pair; the innermost rows start empty and grow with
  // z.
  std::vector<std::vector<std::vector<double>>> tables(windows.size(),
                                                       std::vector<std::vector<double>>(volumes));
  std::vector<ProductSums> sums(volumes);
  // Written as z + 1 < slices because slices - 1 would wrap round for zero slices. A volume of N
  // slices gets N - 1 entries, and one with a single slice gets empty rows.
  for (std::size_t z = 0; z + 1 < slices; ++z)
  {
    for (std::size_t w = 0; w < windows.size(); ++w)
    {
      // Turns the absolute window start into an offset from the first buffered voxel.
      const std::size_t x0 =
          static_cast<std::size_t>(windows[w].GetIndex(0) - buffered.GetIndex(0));
      const std::size_t y0 =
          static_cast<std::size_t>(windows[w].GetIndex(1) - buffered.GetIndex(1));
      // The sums are reused for every window and slice pair, so they must start from zero each
      // time.
      std::fill(sums.begin(), sums.end(), ProductSums());
      for (std::size_t y = y0; y < y0 + windows[w].GetSize(1); ++y)
      {
        // Counted in voxels and scaled by the number of volumes below. With 4 x 3 slices, 2
        // volumes, z = 1, y = 2 and x0 = 1 it is 12 + 8 + 1 = 21, so lower starts at element 42
        // and upper at 42 + 24 = 66.
        const std::size_t row = z * sliceVoxels + y * nx + x0;
        const auto* lower = buffer + row * volumes;
        const auto* upper = lower + sliceVoxels * volumes;
        // Both pointers simply step through memory, which is right only while the volumes form the
        // inner loop and x the outer one.
        for (std::size_t x = 0; x < windows[w].GetSize(0); ++x)
          for (std::size_t v = 0; v < volumes; ++v, ++lower, ++upper)
            sums[v].Add(*lower, *upper);
      }
      // One entry per volume is added for each z, so the index of an entry equals the offset of
      // the pair's lower slice.
      for (std::size_t v = 0; v < volumes; ++v)
        tables[w][v].push_back(Correlation(sums[v]));
    }
  }
  return tables;
}

// Takes z as an absolute index of the volume, not as a count from its first slice.
template <typename TVolume, typename TSlice>
typename TSlice::Pointer ExtractSlice(const TVolume* volume, itk::IndexValueType z)
{
  typename TVolume::RegionType region = volume->GetLargestPossibleRegion();
  region.SetIndex(2, z);
  // A size of zero is how the extraction filter is told to collapse this dimension and return a
  // 2-D image.
  region.SetSize(2, 0);
  auto extractor = itk::ExtractImageFilter<TVolume, TSlice>::New();
  extractor->SetInput(volume);
  extractor->SetExtractionRegion(region);
  // Only the voxel values matter here, and an identity direction works for
  // any slice orientation.
  extractor->SetDirectionCollapseToIdentity();
  extractor->Update();
  typename TSlice::Pointer slice = extractor->GetOutput();
  // Detaches the slice from the local extractor, so that it stands alone once the filter is gone.
  slice->DisconnectPipeline();
  return slice;
}

// Returns a new slice of the same voxel type and leaves the given one unchanged.
template <typename TSlice>
typename TSlice::Pointer SmoothSlice(const TSlice* slice, double variance, double maxKernelWidth)
{
  using RealSlice = itk::Image<double, 2>;
  auto gaussian = itk::DiscreteGaussianImageFilter<TSlice, RealSlice>::New();
  gaussian->SetInput(slice);
  gaussian->SetVariance(variance);
  // The filter takes a whole number of pixels, so a fractional limit is rounded up: 6.0 stays 6
  // and 6.2 becomes 7.
  gaussian->SetMaximumKernelWidth(static_cast<unsigned int>(std::ceil(maxKernelWidth)));
  // Smoothed in double and clamped to the voxel type, so that bright voxels
  // keep their values instead of wrapping.
  auto clamp = itk::ClampImageFilter<RealSlice, TSlice>::New();
  clamp->SetInput(gaussian->GetOutput());
  // Updating the last filter also runs the Gaussian before it.
  clamp->Update();
  typename TSlice::Pointer smoothed = clamp->GetOutput();
  smoothed->DisconnectPipeline();
  return smoothed;
}

// The classic locale keeps the numbers independent of the global one, which might otherwise group
// digits and print 1000 as 1,000.
inline std::ostringstream ClassicStream()
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  return text;
}

// Right-aligned in nine characters; a longer number is printed in full and widens the column.
inline std::string PositionField(std::size_t value)
{
  std::ostringstream text = ClassicStream();
  text << std::setw(9) << value;
  return text.str();
}

// Brings its own leading tab, so callers append values one after another without a separator.
inline std::string ValueField(double value)
{
  return "\t" + zentrel::dwiqcreport::fixedValue(value);
}

// Pads to at least two digits: 7 gives 07, while 123 stays 123.
inline std::string TwoDigits(std::size_t value)
{
  std::ostringstream text = ClassicStream();
  text << std::setw(2) << std::setfill('0') << value;
  return text.str();
}

// The column order must match the fields that WriteArtifacts puts out: region, volume, slice,
// correlation.
inline std::string ArtifactHeader()
{
  return "Region\t" + zentrel::dwiqcreport::rightAligned("Gradient#", 10) + "\t" +
         zentrel::dwiqcreport::rightAligned("Slice#", 10) + "\t" +
         zentrel::dwiqcreport::rightAligned("Correlation", 10);
}

// Gives a number, so the output does not depend on the stream's setting for printing booleans.
inline int Flag(bool value)
{
  return value ? 1 : 0;
}

// A header of one column per row (each named by its volume's number), then
// one line per slice pair.
template <typename TTable, typename TNumber>
void WriteTable(std::ostream& report, const TTable& table, bool signedValues,
                const TNumber& volumeNumber)
{
  for (std::size_t v = 0; v < table.size(); ++v)
    report << "\tGradient" << volumeNumber(v);
  report << "\n";
  // The first row sets the number of lines, so each other row must be at least as long. An empty
  // table leaves only the line break of the header.
  const std::size_t pairs = table.empty() ? 0 : table.front().size();
  for (std::size_t k = 0; k < pairs; ++k)
  {
    // The absolute value undoes the negation of bad entries. Residuals have a sign of their own
    // and are printed with it.
    for (const auto& row : table)
      report << ValueField(signedValues ? row[k] : std::fabs(row[k]));
    report << "\n";
  }
}
} // namespace zentrel::slicecheck

namespace itk
{
template <typename TImage>
void DWIQCSliceChecker<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DWI QC slice-wise check filter: " << std::endl;
}

// The check runs in the pipeline's information stage and reads voxels there, so the input's buffer
// must already be filled. The order matters: the flags take their shape from the measured tables,
// and the records and the report read what the passes left in both.
template <typename TImage> void DWIQCSliceChecker<TImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();
  if (!this->GetInput() || !this->GetOutput())
    return;
  this->PrepareGradientBookkeeping();
  calculateCorrelations(m_Smoothing);
  if (m_SubRegionalCheck)
    calculateSubRegionalCorrelations();
  // Must precede the passes, whose groups are formed from the volumes still marked as kept.
  ExcludeBlankVolumes();
  iterativeCheck();
  // Taken after the last pass, since each pass may add flags.
  CollectSliceWiseCheckResults();
  this->writeReport();
  this->FinishOutputInformation();
}

template <typename TImage> void DWIQCSliceChecker<TImage>::calculateCorrelations(bool smoothing)
{
  std::cout << "Slice correlation calculating .";
  // Needed because the smoothed measurement appends its rows; without it a second update would
  // double the table.
  ResultsContainer.clear(); // a second update measures afresh
  const TImage* input = this->GetInput();
  if (smoothing)
    calculateSmoothedCorrelations();
  else
  {
    const ImageRegion<2> slice = zentrel::slicecheck::SliceRegion(input->GetBufferedRegion());
    // A single window covering the whole slice is asked for, hence the first and only table.
    ResultsContainer = zentrel::slicecheck::SlicePairCorrelations(input, {slice})[0];
  }
  // Prints one dot per volume after the work is done; the dots do not show progress.
  for (unsigned int j = 0; j < input->GetVectorLength(); ++j)
    std::cout << ".";
  std::cout << " DONE" << std::endl;
}

// The smoothing dominates here: slice by slice through the toolkit.
template <typename TImage> void DWIQCSliceChecker<TImage>::calculateSmoothedCorrelations()
{
  using VolumeType = Image<typename TImage::InternalPixelType, 3>;
  using SliceType = Image<typename TImage::InternalPixelType, 2>;
  const auto sliceOf = [&](const VolumeType* volume, IndexValueType z)
  {
    typename SliceType::Pointer slice =
        zentrel::slicecheck::ExtractSlice<VolumeType, SliceType>(volume, z);
    return zentrel::slicecheck::SmoothSlice<SliceType>(slice, m_GaussianVariance, m_MaxKernelWidth);
  };

  const TImage* input = this->GetInput();
  for (unsigned int j = 0; j < input->GetVectorLength(); ++j)
  {
    // One component is copied at a time, so only a single extra volume is held in memory.
    const typename VolumeType::Pointer volume = zentrel::dwivolumes::CopyComponent(input, j);
    const typename VolumeType::RegionType region = volume->GetLargestPossibleRegion();
    std::vector<double> row;
    // With fewer than two slices there is no pair, and the row stays empty.
    if (region.GetSize(2) > 1)
    {
      typename SliceType::Pointer lower = sliceOf(volume, region.GetIndex(2));
      for (SizeValueType k = 0; k + 1 < region.GetSize(2); ++k)
      {
        typename SliceType::Pointer upper =
            sliceOf(volume, region.GetIndex(2) + static_cast<IndexValueType>(k + 1));
        row.push_back(zentrel::slicecheck::Correlation(zentrel::slicecheck::SumProducts<SliceType>(
            lower, upper, lower->GetLargestPossibleRegion())));
        // The upper slice becomes the lower one of the next pair, so each slice is smoothed once:
        // 10 slices take 10 smoothings instead of 18.
        lower = upper;
      }
    }
    // Added even when empty, because the row index serves as the volume number everywhere else.
    ResultsContainer.push_back(row);
  }
}

// Measures the input's own voxels, also when the whole-slice table comes from smoothed slices.
template <typename TImage> void DWIQCSliceChecker<TImage>::calculateSubRegionalCorrelations()
{
  const std::array<RegionStatistics, 5> regions = Regions();

  std::cout << "SubRegional calculating .";
  const TImage* input = this->GetInput();
  const auto windows = zentrel::slicecheck::RegionWindows(
      zentrel::slicecheck::SliceRegion(input->GetBufferedRegion()));
  std::vector<CorrelationTable> tables = zentrel::slicecheck::SlicePairCorrelations(
      input, std::vector<ImageRegion<2>>(windows.begin(), windows.end()));
  // The entries of regions hold references, so moving a table in replaces the member itself, and
  // an earlier update's values with it.
  for (std::size_t w = 0; w < regions.size(); ++w)
    regions[w].table = std::move(tables[w]);
  for (unsigned int j = 0; j < input->GetVectorLength(); ++j)
    std::cout << ".";
  std::cout << " DONE" << std::endl;
}

// Pairs each region's table with its flags. The references let callers change the members even
// through a const array or a temporary one; the order is that of RegionWindows.
template <typename TImage>
auto DWIQCSliceChecker<TImage>::Regions() -> std::array<RegionStatistics, 5>
{
  return {{{ResultsContainer0, m_BadRegionEntries[0]},
           {ResultsContainer1, m_BadRegionEntries[1]},
           {ResultsContainer2, m_BadRegionEntries[2]},
           {ResultsContainer3, m_BadRegionEntries[3]},
           {ResultsContainer4, m_BadRegionEntries[4]}}};
}

// The read-only counterpart of Regions for the reports, in the same order.
template <typename TImage>
auto DWIQCSliceChecker<TImage>::RegionTables() const -> std::array<const CorrelationTable*, 5>
{
  return {&ResultsContainer0, &ResultsContainer1, &ResultsContainer2, &ResultsContainer3,
          &ResultsContainer4};
}

// Gives the half-open range of pairs that may be judged. With 60 slices, 59 pairs and both ratios
// 0.1 it is [6, 53): pair 52 joins slices 52 and 53, so the first six and the last six slices take
// no part.
template <typename TImage>
auto DWIQCSliceChecker<TImage>::TestedPairs(std::size_t pairs) const -> PairRange
{
  // Single precision on purpose: 10 slices with a ratio of 0.7 skip 7.
  const float slices = static_cast<float>(this->GetInput()->GetLargestPossibleRegion().GetSize(2));
  const long head = static_cast<int>(slices * m_HeadSkipRatio);
  const long tail = static_cast<int>(slices * m_TailSkipRatio);
  const long count = static_cast<long>(pairs);
  // The minimum keeps a negative tail ratio from moving the end past the last pair.
  const long end = std::min(count, count - tail);
  // A negative head, or skips that meet or overlap, give an empty range: nothing is tested and no
  // volume is dropped.
  if (head < 0 || end <= head)
    return {};
  return {static_cast<std::size_t>(head), static_cast<std::size_t>(end)};
}

template <typename TImage> void DWIQCSliceChecker<TImage>::iterativeCheck()
{
  // Done once before the first pass, not in each, so the flags of all passes add up.
  ShapeBadEntryFlags();
  // True when the pass dropped a volume. A pass that drops none leaves the
  // statistics of the next one as they were, so no later pass can drop one.
  const auto pass = [this]
  {
    // The statistics are collected before the kept count is read and again after the tests, so
    // that the two counts compared below belong to the states before and after the pass.
    this->collectLeftDiffusionStatistics();
    const int kept = this->GetKeptCount();
    DoCheck();
    // Runs after the whole-slice test, whose drops it then leaves out of its groups.
    if (m_SubRegionalCheck)
      SubRegionalcheck();
    this->collectLeftDiffusionStatistics();
    return this->GetKeptCount() != kept;
  };

  std::cout << "slice checking ... ";
  const bool fixedCount = m_CheckTimes > 0;
  bool dropped = true;
  // With a positive count this is an upper limit: 3 means at most three passes, fewer if one drops
  // nothing. Without one the loop still ends, because passes only ever drop volumes and each
  // further pass needs a drop before it.
  for (int p = 1; dropped && (!fixedCount || p <= m_CheckTimes); ++p)
  {
    std::cout << (fixedCount ? " count: " : "  count: ") << p << "...";
    dropped = pass();
  }
  std::cout << " DONE " << std::endl;
}

template <typename TImage> void DWIQCSliceChecker<TImage>::ExcludeBlankVolumes()
{
  const std::vector<bool> blank = zentrel::dwivolumes::BlankComponents(this->GetInput());
  for (std::size_t v = 0; v < blank.size(); ++v)
    if (blank[v])
      this->ExcludeWithReason(v, "blank volume");
}

template <typename TImage> void DWIQCSliceChecker<TImage>::ShapeBadEntryFlags()
{
  // Builds an all-false table with the same row lengths, so that a flag can be read with the
  // indices of its correlation.
  const auto shapeOf = [](const CorrelationTable& table)
  {
    FlagTable flags;
    for (const std::vector<double>& row : table)
      flags.emplace_back(row.size(), false);
    return flags;
  };
  m_BadEntries = shapeOf(ResultsContainer);
  for (const RegionStatistics& region : Regions())
    region.flags = shapeOf(region.table);
}

// Asked anew in every pass: as volumes are dropped, a check that began with the quadratic fit can
// go on in plain mode.
template <typename TImage> auto DWIQCSliceChecker<TImage>::ChooseCheckMode() const -> CheckMode
{
  if (!m_QuadFit)
    return CheckMode::Plain;
  // A quadratic has three coefficients and needs as many supports: more than two remaining
  // b-values, or two together with a kept baseline.
  const bool enoughShells =
      this->bValueLeftNumber > 2 || (this->bValueLeftNumber == 2 && this->baselineLeftNumber > 0);
  // Without a b-value per volume (none in the header) there is nothing to fit.
  const bool bValuePerVolume = this->bValues.size() == ResultsContainer.size();
  return enoughShells && bValuePerVolume ? CheckMode::QuadraticFit : CheckMode::Plain;
}

// Decided by the gradient direction being zero, not by the b-value.
template <typename TImage> bool DWIQCSliceChecker<TImage>::IsBaselineVolume(std::size_t v) const
{
  return Superclass::IsZeroDirection(this->m_GradientDirectionContainer->ElementAt(v));
}

// Each kept volume enters the list of all and exactly one of the other two, in ascending order.
// The lists are copies, so later drops do not change them.
template <typename TImage>
auto DWIQCSliceChecker<TImage>::KeptGroups(std::size_t rows) const -> KeptVolumeGroups
{
  KeptVolumeGroups groups;
  for (std::size_t v = 0; v < rows; ++v)
    if (this->qcResults[v])
    {
      groups.all.push_back(v);
      (IsBaselineVolume(v) ? groups.baselines : groups.gradients).push_back(v);
    }
  return groups;
}

template <typename TImage> void DWIQCSliceChecker<TImage>::DoCheck()
{
  this->collectLeftDiffusionStatistics();
  const std::size_t pairs = ResultsContainer.empty() ? 0 : ResultsContainer.front().size();
  // Reset in every pass, so the report shows the residuals of the last one. Volumes dropped before
  // it keep -1.0, and so does the whole table after a plain pass.
  normalizedMetric.assign(ResultsContainer.size(), std::vector<double>(pairs, -1.0));

  const CheckMode mode = ChooseCheckMode();
  // The groups stand for the whole pass: drops count from the next one.
  const KeptVolumeGroups groups = KeptGroups(ResultsContainer.size());
  if (mode == CheckMode::QuadraticFit)
    CollectQuadraticFitResiduals(groups.all, pairs);

  const PairRange range = TestedPairs(pairs);
  // The statistics come from the tested table, but the marks always go to the whole-slice
  // correlations and their flags.
  const auto test =
      [&](const std::vector<std::size_t>& group, const CorrelationTable& tested, float multiple)
  {
    return zentrel::slicecheck::BadMembers(tested, ResultsContainer, m_BadEntries, group, multiple,
                                           1.0, pairs, range.begin, range.end, this->qcResults);
  };
  std::vector<std::size_t> bad;
  // Here baselines and gradient volumes form one group under the gradient multiple, since the fit
  // takes up the dependence on the b-value that otherwise keeps them apart.
  if (mode == CheckMode::QuadraticFit)
    bad = test(groups.all, normalizedMetric, m_GradientStdevTimes);
  else
  {
    bad = test(groups.baselines, ResultsContainer, m_BaselineStdevTimes);
    const std::vector<std::size_t> gradients =
        test(groups.gradients, ResultsContainer, m_GradientStdevTimes);
    bad.insert(bad.end(), gradients.begin(), gradients.end());
  }
  // Applied only when both groups have been judged, so qcResults stays unchanged while the tests
  // read it.
  for (std::size_t v : bad)
    this->qcResults[v] = false;
}

template <typename TImage>
void DWIQCSliceChecker<TImage>::CollectQuadraticFitResiduals(const std::vector<std::size_t>& kept,
                                                             std::size_t pairs)
{
  // Listed in the order of kept; y below must follow the same order for each value to meet its own
  // b-value.
  std::vector<double> keptBValues;
  for (std::size_t v : kept)
    keptBValues.push_back(this->bValues[v]);
  // The b-values are the same for all pairs, so one fit object serves the whole loop.
  const zentrel::dwiqcmeasures::QuadraticFitInB fit(keptBValues);

  // Fits one curve per slice pair across the volumes, not along the slices of a volume.
  for (std::size_t i = 0; i < pairs; ++i)
  {
    vnl_vector<double> y(static_cast<unsigned int>(kept.size()));
    for (std::size_t r = 0; r < kept.size(); ++r)
      y[r] = ResultsContainer[kept[r]][i];
    const vnl_vector<double> c = fit.Coefficients(y);
    // Only kept volumes get a residual, stored under their volume number so that the table lines
    // up with the correlations.
    for (std::size_t r = 0; r < kept.size(); ++r)
      normalizedMetric[kept[r]][i] =
          zentrel::dwiqcmeasures::QuadraticFitInB::Residual(y[r], this->bValues[kept[r]], c);
  }
}

template <typename TImage> void DWIQCSliceChecker<TImage>::SubRegionalcheck()
{
  // Baselines are never tested in the regions and count in no region's
  // statistics; a volume that the whole-slice test of this pass dropped
  // counts in neither.
  const std::vector<std::size_t> gradients = KeptGroups(ResultsContainer.size()).gradients;
  for (const RegionStatistics& region : Regions())
  {
    // Also protects the call of front() below, which needs at least one row.
    if (region.table.empty())
      continue;
    // A failed measurement leaves rows out: only the volumes with a row count.
    std::vector<std::size_t> group;
    for (std::size_t v : gradients)
      if (v < region.table.size())
        group.push_back(v);
    // Taken from this region's own table; the skipped slices are then worked out as in the
    // whole-slice test.
    const std::size_t pairs = region.table.front().size();
    const PairRange range = TestedPairs(pairs);
    // A volume dropped in an earlier region is not tested again.
    for (std::size_t v : zentrel::slicecheck::BadMembers(
             region.table, region.table, region.flags, group, m_GradientStdevTimes,
             m_SubregionalCheckRelaxationFactor, pairs, range.begin, range.end, this->qcResults))
      this->qcResults[v] = false;
  }
}

// Lists the whole-slice pairs only, by volume and then by pair; bad region entries appear in the
// report but not here. The absolute value takes back the negation.
template <typename TImage> void DWIQCSliceChecker<TImage>::CollectSliceWiseCheckResults()
{
  sliceWiseCheckResult.clear();
  for (std::size_t v = 0; v < m_BadEntries.size(); ++v)
    for (std::size_t k = 0; k < m_BadEntries[v].size(); ++k)
      if (m_BadEntries[v][k])
        sliceWiseCheckResult.push_back(
            {static_cast<int>(v), static_cast<int>(k + 1), std::fabs(ResultsContainer[v][k])});
}

template <typename TImage>
void DWIQCSliceChecker<TImage>::WriteParameters(std::ostream& report) const
{
  report << "\n"
         << "================================\n"
         << "       Slice-wise checking      \n"
         << "================================\n"
         << "Parameters:\n"
         << "  CheckTimes: " << m_CheckTimes << "\n"
         << "  HeadSkipRatio: " << m_HeadSkipRatio << "\n"
         << "  TailSkipRatio: " << m_TailSkipRatio << "\n"
         << "  BaselineStdevTimes: " << m_BaselineStdevTimes << "\n"
         << "  GradientStdevTimes: " << m_GradientStdevTimes << "\n";
}

// Prints one line per flagged entry. The prefix starts each line, which lets the machine-readable
// report label them while the other two pass an empty one.
template <typename TImage>
void DWIQCSliceChecker<TImage>::WriteArtifacts(std::ostream& report, const char* prefix) const
{
  const auto rows =
      [&](const std::string& label, const CorrelationTable& table, const FlagTable& flags)
  {
    // The flags drive the loops, so a table must have at least their shape. Volumes excluded as
    // blank have no flags and yield no line.
    for (std::size_t v = 0; v < flags.size(); ++v)
      for (std::size_t k = 0; k < flags[v].size(); ++k)
        if (flags[v][k])
          report << prefix << label << "\t"
                 << zentrel::slicecheck::PositionField(this->ReportVolumeNumber(v)) << "\t"
                 << zentrel::slicecheck::PositionField(k + 1)
                 << zentrel::slicecheck::ValueField(std::fabs(table[v][k])) << "\n";
  };
  rows("whole", ResultsContainer, m_BadEntries);
  if (!m_SubRegionalCheck)
    return;
  const auto tables = RegionTables();
  // The label is built from the array position, so region2 is the centre window.
  for (std::size_t w = 0; w < tables.size(); ++w)
    rows("region" + std::to_string(w), *tables[w], m_BadRegionEntries[w]);
}

// Gives only the parameters, the flagged entries and the reasons, without the correlation tables.
template <typename TImage> void DWIQCSliceChecker<TImage>::WriteShortReport(std::ostream& report)
{
  WriteParameters(report);
  report << "\n"
         << "======\n"
         << "Slice-wise Check Artifacts:\n"
         << zentrel::slicecheck::ArtifactHeader() << "\n";
  WriteArtifacts(report, "");
  this->WriteExclusionReasons(report);
}

template <typename TImage> void DWIQCSliceChecker<TImage>::WriteFullReport(std::ostream& report)
{
  // Brings the statistics up to date for the section on the remaining gradients at the end.
  this->collectLeftDiffusionStatistics();
  WriteParameters(report);
  report << "  SubRegionalCheck: " << zentrel::slicecheck::Flag(m_SubRegionalCheck) << "\n"
         << "  SubregionalCheckRelaxationFactor: " << m_SubregionalCheckRelaxationFactor << "\n";

  const auto section = [&](const char* title, const CorrelationTable& table, bool signedValues)
  {
    report << "\n"
           << "======\n"
           << title << "\n"
           << "\n";
    zentrel::slicecheck::WriteTable(report, table, signedValues,
                                    [this](std::size_t v) { return this->ReportVolumeNumber(v); });
  };
  section("Slice-wise correlations: ", ResultsContainer, false);
  // Follows the setting, not the mode that was used: if the last pass fell back to the plain test,
  // the section consists of -1.0 entries.
  if (m_QuadFit)
    section("Slice-wise Quadratic correlations: ", normalizedMetric, true);
  if (m_SubRegionalCheck)
  {
    const char* titles[] = {
        "Slice-wise correlations of region 0: ", "Slice-wise correlations of region 1: ",
        "Slice-wise correlations of region 2: ", "Slice-wise correlations of region 3: ",
        "Slice-wise correlations region of 4: "};
    const auto tables = RegionTables();
    // The titles are matched to the tables by position, so both must keep the same order.
    for (std::size_t w = 0; w < tables.size(); ++w)
      section(titles[w], *tables[w], false);
  }

  report << "\n"
         << "======\n"
         << "Slice-wise Check Artifacts:\n"
         << zentrel::slicecheck::ArtifactHeader() << "\n";
  WriteArtifacts(report, "");
  this->WriteExclusionReasons(report);

  report << "\n"
         << "======\n";
  this->WriteLeftGradientInformation(report);
}

template <typename TImage>
void DWIQCSliceChecker<TImage>::WriteMachineReadableReport(std::ostream& report)
{
  this->collectLeftDiffusionStatistics();
  report << "\n"
         << "Slicewise_checking_CheckTimes " << m_CheckTimes << "\n"
         << "Slicewise_checking_HeadSkipRatio " << m_HeadSkipRatio << "\n"
         << "Slicewise_checking_TailSkipRatio " << m_TailSkipRatio << "\n"
         << "Slicewise_checking_BaselineStdevTimes " << m_BaselineStdevTimes << "\n"
         << "Slicewise_checking_GradientStdevTimes " << m_GradientStdevTimes << "\n"
         << "Slicewise_checking_SubRegionalCheck " << zentrel::slicecheck::Flag(m_SubRegionalCheck)
         << "\n"
         << "Slicewise_checking_SubregionalCheckRelaxationFactor "
         << m_SubregionalCheckRelaxationFactor << "\n"
         << "\n";

  report << "Slicewise_checking_gradient_numbers";
  const std::size_t pairs = ResultsContainer.empty() ? 0 : ResultsContainer.front().size();
  // Names each pair by its two slices counted from zero: three slices give 00_01 and 01_02. The
  // artefact lines count the same slices from one less, as they print only the upper index.
  for (std::size_t k = 0; k < pairs; ++k)
    report << " " << zentrel::slicecheck::TwoDigits(k) << "_"
           << zentrel::slicecheck::TwoDigits(k + 1);
  report << "\n";

  // Writes one line per volume with the pairs as columns, the other way round from WriteTable, so
  // the values line up with the pair names above.
  const auto rows = [&](const std::string& prefix, const CorrelationTable& table)
  {
    for (std::size_t v = 0; v < table.size(); ++v)
    {
      report << prefix << zentrel::slicecheck::TwoDigits(this->ReportVolumeNumber(v));
      for (double entry : table[v])
        report << zentrel::slicecheck::ValueField(std::fabs(entry));
      report << "\n";
    }
  };
  rows("Slicewise_gradient_whole_", ResultsContainer);
  if (m_SubRegionalCheck)
  {
    const auto tables = RegionTables();
    for (std::size_t w = 0; w < tables.size(); ++w)
      rows("Slicewise_gradient_region" + std::to_string(w) + "_", *tables[w]);
  }

  report << "\n"
         << "Slicewise_artifacts"
         << "\tRegion"
         << "\tGradientNum"
         << "\tSlice"
         << "\tCorrelation"
         << "\n";
  // Each line repeats the name of the header line, so the rows can be picked out by their first
  // column.
  WriteArtifacts(report, "Slicewise_artifacts\t");
  this->WriteExclusionReasons(report, "Slicewise_reason", 9);

  report << "\n";
  typename Superclass::MachineLeftSectionLayout left;
  left.countsPrefix = "Post_slicewise  ";
  left.tablePrefix = "Post_slicewise";
  left.histogramNumberCell = "\tGradientNum ";
  this->WriteMachineReadableLeftInformation(report, left);
}
} // namespace itk
