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

namespace itk
{
namespace slicecheck
{
using dwiqcmeasures::Correlation;
using dwiqcmeasures::ProductSums;

template <typename TSlice>
ProductSums SumProducts(const TSlice* a, const TSlice* b, const typename TSlice::RegionType& region)
{
  ProductSums sums;
  ImageRegionConstIterator<TSlice> ia(a, region);
  ImageRegionConstIterator<TSlice> ib(b, region);
  for (; !ia.IsAtEnd(); ++ia, ++ib)
    sums.Add(ia.Get(), ib.Get());
  return sums;
}

// Quarters of the slice and its centre, each half the slice's size; with an
// odd size the last column or row belongs to no quarter.
inline std::array<ImageRegion<2>, 5> RegionWindows(const ImageRegion<2>& slice)
{
  const auto part = [](SizeValueType n, double fraction)
  { return static_cast<SizeValueType>(fraction * static_cast<double>(n)); };
  const SizeValueType hx = part(slice.GetSize(0), 0.5);
  const SizeValueType hy = part(slice.GetSize(1), 0.5);
  const SizeValueType qx = part(slice.GetSize(0), 0.25);
  const SizeValueType qy = part(slice.GetSize(1), 0.25);
  const auto window = [&](SizeValueType x, SizeValueType y)
  {
    const Index<2> index = {{slice.GetIndex(0) + static_cast<IndexValueType>(x),
                             slice.GetIndex(1) + static_cast<IndexValueType>(y)}};
    const Size<2> size = {{hx, hy}};
    return ImageRegion<2>(index, size);
  };
  return {window(0, 0), window(hx, 0), window(qx, qy), window(0, hy), window(hx, hy)};
}

// The larger of the pair's own deviation and the mean deviation of pairs
// j - 3 to j + 2 (no window before pair 3), so that one quiet pair in a noisy
// stretch does not get a tight threshold.
inline double SmoothedDeviation(const std::vector<double>& deviations, std::size_t j)
{
  if (j < 3)
    return deviations[j];
  const std::size_t last = std::min(j + 2, deviations.size() - 1);
  double sum = 0.0;
  for (std::size_t i = j - 3; i <= last; ++i)
    sum += deviations[i];
  return std::max(sum / static_cast<double>(last - j + 4), deviations[j]);
}

struct Moments
{
  double mean = 0.0;
  double deviation = 0.0;
};

// Mean and population deviation over count volumes (each value divided by
// count before it is added); no values give 0 and 0.
inline Moments PopulationMoments(const std::vector<double>& values, double count)
{
  Moments moments;
  for (double value : values)
    moments.mean += value / count;
  double variance = 0.0;
  for (double value : values)
    variance += (value - moments.mean) * (value - moments.mean) / count;
  moments.deviation = std::sqrt(variance);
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
    const double threshold = means[j] - (multiple * SmoothedDeviation(deviations, j)) * relaxation;
    if (tested[j] < threshold)
    {
      entries[j] = -entries[j];
      flags[j] = true;
      bad = true;
    }
  }
  return bad;
}

// The x-y extent of a volume's slices.
inline ImageRegion<2> SliceRegion(const ImageRegion<3>& volume)
{
  const Index<2> index = {{volume.GetIndex(0), volume.GetIndex(1)}};
  const Size<2> size = {{volume.GetSize(0), volume.GetSize(1)}};
  return ImageRegion<2>(index, size);
}

// For each window of the slices (absolute indices) a table of one row per
// volume and one correlation per pair of neighbouring slices, read in one
// pass over the DWI's buffer. The products are added in the order of the
// window's voxels, x fastest, as the toolkit's iterators visit them.
template <typename TImage>
std::vector<std::vector<std::vector<double>>>
SlicePairCorrelations(const TImage* dwi, const std::vector<ImageRegion<2>>& windows)
{
  const ImageRegion<3> buffered = dwi->GetBufferedRegion();
  const std::size_t nx = buffered.GetSize(0);
  const std::size_t sliceVoxels = nx * buffered.GetSize(1);
  const std::size_t slices = buffered.GetSize(2);
  const std::size_t volumes = dwi->GetNumberOfComponentsPerPixel();
  const typename TImage::InternalPixelType* buffer = dwi->GetBufferPointer();

  std::vector<std::vector<std::vector<double>>> tables(windows.size(),
                                                       std::vector<std::vector<double>>(volumes));
  std::vector<ProductSums> sums(volumes);
  for (std::size_t z = 0; z + 1 < slices; ++z)
  {
    for (std::size_t w = 0; w < windows.size(); ++w)
    {
      const std::size_t x0 =
          static_cast<std::size_t>(windows[w].GetIndex(0) - buffered.GetIndex(0));
      const std::size_t y0 =
          static_cast<std::size_t>(windows[w].GetIndex(1) - buffered.GetIndex(1));
      std::fill(sums.begin(), sums.end(), ProductSums());
      for (std::size_t y = y0; y < y0 + windows[w].GetSize(1); ++y)
      {
        const std::size_t row = z * sliceVoxels + y * nx + x0;
        const auto* lower = buffer + row * volumes;
        const auto* upper = lower + sliceVoxels * volumes;
        for (std::size_t x = 0; x < windows[w].GetSize(0); ++x)
          for (std::size_t v = 0; v < volumes; ++v, ++lower, ++upper)
            sums[v].Add(*lower, *upper);
      }
      for (std::size_t v = 0; v < volumes; ++v)
        tables[w][v].push_back(Correlation(sums[v]));
    }
  }
  return tables;
}

template <typename TVolume, typename TSlice>
typename TSlice::Pointer ExtractSlice(const TVolume* volume, IndexValueType z)
{
  typename TVolume::RegionType region = volume->GetLargestPossibleRegion();
  region.SetIndex(2, z);
  region.SetSize(2, 0);
  auto extractor = ExtractImageFilter<TVolume, TSlice>::New();
  extractor->SetInput(volume);
  extractor->SetExtractionRegion(region);
  // Only the voxel values matter here, and an identity direction works for
  // any slice orientation.
  extractor->SetDirectionCollapseToIdentity();
  extractor->Update();
  typename TSlice::Pointer slice = extractor->GetOutput();
  slice->DisconnectPipeline();
  return slice;
}

template <typename TSlice>
typename TSlice::Pointer SmoothSlice(const TSlice* slice, double variance, double maxKernelWidth)
{
  using RealSlice = Image<double, 2>;
  auto gaussian = DiscreteGaussianImageFilter<TSlice, RealSlice>::New();
  gaussian->SetInput(slice);
  gaussian->SetVariance(variance);
  gaussian->SetMaximumKernelWidth(static_cast<unsigned int>(std::ceil(maxKernelWidth)));
  // Smoothed in double and clamped to the voxel type, so that bright voxels
  // keep their values instead of wrapping.
  auto clamp = ClampImageFilter<RealSlice, TSlice>::New();
  clamp->SetInput(gaussian->GetOutput());
  clamp->Update();
  typename TSlice::Pointer smoothed = clamp->GetOutput();
  smoothed->DisconnectPipeline();
  return smoothed;
}

inline std::ostringstream ClassicStream()
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  return text;
}

inline std::string PositionField(std::size_t value)
{
  std::ostringstream text = ClassicStream();
  text << std::setw(9) << value;
  return text.str();
}

inline std::string ValueField(double value)
{
  return "\t" + dwiqcreport::fixedValue(value);
}

inline std::string TwoDigits(std::size_t value)
{
  std::ostringstream text = ClassicStream();
  text << std::setw(2) << std::setfill('0') << value;
  return text.str();
}

inline std::string ArtifactHeader()
{
  return "Region\t" + dwiqcreport::rightAligned("Gradient#", 10) + "\t" +
         dwiqcreport::rightAligned("Slice#", 10) + "\t" +
         dwiqcreport::rightAligned("Correlation", 10);
}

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
  const std::size_t pairs = table.empty() ? 0 : table.front().size();
  for (std::size_t k = 0; k < pairs; ++k)
  {
    for (const auto& row : table)
      report << ValueField(signedValues ? row[k] : std::fabs(row[k]));
    report << "\n";
  }
}
} // namespace slicecheck

template <typename TImage>
void DWIQCSliceChecker<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DWI QC slice-wise check filter: " << std::endl;
}

template <typename TImage> void DWIQCSliceChecker<TImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();
  if (!this->GetInput() || !this->GetOutput())
    return;
  this->PrepareGradientBookkeeping();
  calculateCorrelations(m_Smoothing);
  if (m_SubRegionalCheck)
    calculateSubRegionalCorrelations();
  iterativeCheck();
  CollectSliceWiseCheckResults();
  this->writeReport();
  this->FinishOutputInformation();
}

template <typename TImage> void DWIQCSliceChecker<TImage>::calculateCorrelations(bool smoothing)
{
  std::cout << "Slice correlation calculating .";
  ResultsContainer.clear(); // a second update measures afresh
  const TImage* input = this->GetInput();
  if (smoothing)
    calculateSmoothedCorrelations();
  else
  {
    const ImageRegion<2> slice = slicecheck::SliceRegion(input->GetBufferedRegion());
    ResultsContainer = slicecheck::SlicePairCorrelations(input, {slice})[0];
  }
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
    typename SliceType::Pointer slice = slicecheck::ExtractSlice<VolumeType, SliceType>(volume, z);
    return slicecheck::SmoothSlice<SliceType>(slice, m_GaussianVariance, m_MaxKernelWidth);
  };

  const TImage* input = this->GetInput();
  for (unsigned int j = 0; j < input->GetVectorLength(); ++j)
  {
    const typename VolumeType::Pointer volume = dwivolumes::CopyComponent(input, j);
    const typename VolumeType::RegionType region = volume->GetLargestPossibleRegion();
    std::vector<double> row;
    if (region.GetSize(2) > 1)
    {
      typename SliceType::Pointer lower = sliceOf(volume, region.GetIndex(2));
      for (SizeValueType k = 0; k + 1 < region.GetSize(2); ++k)
      {
        typename SliceType::Pointer upper =
            sliceOf(volume, region.GetIndex(2) + static_cast<IndexValueType>(k + 1));
        row.push_back(slicecheck::Correlation(
            slicecheck::SumProducts<SliceType>(lower, upper, lower->GetLargestPossibleRegion())));
        lower = upper;
      }
    }
    ResultsContainer.push_back(row);
  }
}

template <typename TImage> void DWIQCSliceChecker<TImage>::calculateSubRegionalCorrelations()
{
  const std::array<RegionStatistics, 5> regions = Regions();

  std::cout << "SubRegional calculating .";
  const TImage* input = this->GetInput();
  const auto windows =
      slicecheck::RegionWindows(slicecheck::SliceRegion(input->GetBufferedRegion()));
  std::vector<CorrelationTable> tables = slicecheck::SlicePairCorrelations(
      input, std::vector<ImageRegion<2>>(windows.begin(), windows.end()));
  for (std::size_t w = 0; w < regions.size(); ++w)
    regions[w].table = std::move(tables[w]);
  for (unsigned int j = 0; j < input->GetVectorLength(); ++j)
    std::cout << ".";
  std::cout << " DONE" << std::endl;
}

template <typename TImage>
auto DWIQCSliceChecker<TImage>::Regions() -> std::array<RegionStatistics, 5>
{
  return {{{ResultsContainer0, m_BadRegionEntries[0], gradientMeans0, gradientDeviations0},
           {ResultsContainer1, m_BadRegionEntries[1], gradientMeans1, gradientDeviations1},
           {ResultsContainer2, m_BadRegionEntries[2], gradientMeans2, gradientDeviations2},
           {ResultsContainer3, m_BadRegionEntries[3], gradientMeans3, gradientDeviations3},
           {ResultsContainer4, m_BadRegionEntries[4], gradientMeans4, gradientDeviations4}}};
}

template <typename TImage>
auto DWIQCSliceChecker<TImage>::RegionTables() const -> std::array<const CorrelationTable*, 5>
{
  return {&ResultsContainer0, &ResultsContainer1, &ResultsContainer2, &ResultsContainer3,
          &ResultsContainer4};
}

template <typename TImage>
auto DWIQCSliceChecker<TImage>::TestedPairs(std::size_t pairs) const -> PairRange
{
  // Single precision on purpose: 10 slices with a ratio of 0.7 skip 7.
  const float slices = static_cast<float>(this->GetInput()->GetLargestPossibleRegion().GetSize(2));
  const long head = static_cast<int>(slices * m_HeadSkipRatio);
  const long tail = static_cast<int>(slices * m_TailSkipRatio);
  const long count = static_cast<long>(pairs);
  const long end = std::min(count, count - tail);
  if (head < 0 || end <= head)
    return {};
  return {static_cast<std::size_t>(head), static_cast<std::size_t>(end)};
}

template <typename TImage> void DWIQCSliceChecker<TImage>::iterativeCheck()
{
  ShapeBadEntryFlags();
  const auto pass = [this]
  {
    DoCheck();
    if (m_SubRegionalCheck)
      SubRegionalcheck();
  };

  std::cout << "slice checking ... ";
  if (m_CheckTimes > 0)
  {
    for (int p = 1; p <= m_CheckTimes; ++p)
    {
      std::cout << " count: " << p << "...";
      pass();
    }
    this->collectLeftDiffusionStatistics();
  }
  else
  {
    this->collectLeftDiffusionStatistics();
    bool dropped = true;
    for (int p = 1; dropped; ++p)
    {
      std::cout << "  count: " << p << "...";
      const int baselines = this->baselineLeftNumber;
      const int gradients = this->gradientLeftNumber;
      pass();
      this->collectLeftDiffusionStatistics();
      dropped = baselines != this->baselineLeftNumber || gradients != this->gradientLeftNumber;
    }
  }
  std::cout << " DONE " << std::endl;
}

template <typename TImage> void DWIQCSliceChecker<TImage>::ShapeBadEntryFlags()
{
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

template <typename TImage> auto DWIQCSliceChecker<TImage>::ChooseCheckMode() const -> CheckMode
{
  if (!m_QuadFit)
    return CheckMode::Plain;
  const bool enoughShells =
      this->bValueLeftNumber > 2 || (this->bValueLeftNumber == 2 && this->baselineLeftNumber > 0);
  // Without a b-value per volume (none in the header) there is nothing to fit.
  const bool bValuePerVolume = this->bValues.size() == ResultsContainer.size();
  return enoughShells && bValuePerVolume ? CheckMode::QuadraticFit : CheckMode::Plain;
}

template <typename TImage> void DWIQCSliceChecker<TImage>::DoCheck()
{
  this->collectLeftDiffusionStatistics();
  for (std::vector<double>* list :
       {&gradientMeans, &gradientDeviations, &baselineMeans, &baselineDeviations,
        &quardraticFittedMeans, &quardraticFittedDeviations})
    list->clear();
  const std::size_t pairs = ResultsContainer.empty() ? 0 : ResultsContainer.front().size();
  normalizedMetric.assign(ResultsContainer.size(), std::vector<double>(pairs, -1.0));

  const CheckMode mode = ChooseCheckMode();
  if (mode == CheckMode::Plain)
    CollectPlainStatistics(pairs);
  else
    CollectQuadraticFitStatistics(pairs);

  // The statistics stand for the whole pass: drops count from the next one.
  const PairRange range = TestedPairs(pairs);
  for (std::size_t v = 0; v < ResultsContainer.size(); ++v)
    if (this->qcResults[v] && TestVolume(v, mode, range))
      this->qcResults[v] = false;
}

template <typename TImage> void DWIQCSliceChecker<TImage>::CollectPlainStatistics(std::size_t pairs)
{
  for (std::size_t i = 0; i < pairs; ++i)
  {
    std::vector<double> baselines;
    std::vector<double> gradients;
    for (std::size_t v = 0; v < ResultsContainer.size(); ++v)
      if (this->qcResults[v])
        (Superclass::IsZeroDirection(this->m_GradientDirectionContainer->ElementAt(v)) ? baselines
                                                                                       : gradients)
            .push_back(ResultsContainer[v][i]);
    const auto baseline = slicecheck::PopulationMoments(baselines, this->baselineLeftNumber);
    const auto gradient = slicecheck::PopulationMoments(gradients, this->gradientLeftNumber);
    baselineMeans.push_back(baseline.mean);
    baselineDeviations.push_back(baseline.deviation);
    gradientMeans.push_back(gradient.mean);
    gradientDeviations.push_back(gradient.deviation);
  }
}

template <typename TImage>
void DWIQCSliceChecker<TImage>::CollectQuadraticFitStatistics(std::size_t pairs)
{
  std::vector<std::size_t> kept;
  for (std::size_t v = 0; v < ResultsContainer.size(); ++v)
    if (this->qcResults[v])
      kept.push_back(v);
  const std::size_t n = kept.size();

  std::vector<double> keptBValues;
  for (std::size_t v : kept)
    keptBValues.push_back(this->bValues[v]);
  const dwiqcmeasures::QuadraticFitInB fit(keptBValues);

  for (std::size_t i = 0; i < pairs; ++i)
  {
    vnl_vector<double> y(static_cast<unsigned int>(n));
    for (std::size_t r = 0; r < n; ++r)
      y[r] = ResultsContainer[kept[r]][i];
    const vnl_vector<double> c = fit.Coefficients(y);

    double sum = 0.0;
    for (std::size_t r = 0; r < n; ++r)
    {
      const double residual =
          dwiqcmeasures::QuadraticFitInB::Residual(y[r], this->bValues[kept[r]], c);
      normalizedMetric[kept[r]][i] = residual;
      sum += residual;
    }
    const double mean = sum / static_cast<double>(n);
    double variance = 0.0;
    if (n >= 2)
    {
      for (std::size_t r = 0; r < n; ++r)
        variance += std::pow(normalizedMetric[kept[r]][i] - mean, 2);
      variance /= static_cast<double>(n - 1);
    }
    quardraticFittedMeans.push_back(mean);
    quardraticFittedDeviations.push_back(std::sqrt(variance));
  }
}

template <typename TImage>
bool DWIQCSliceChecker<TImage>::TestVolume(std::size_t v, CheckMode mode, const PairRange& range)
{
  if (mode == CheckMode::QuadraticFit)
    return slicecheck::MarkBadEntries(normalizedMetric[v], ResultsContainer[v], m_BadEntries[v],
                                      quardraticFittedMeans, quardraticFittedDeviations,
                                      m_GradientStdevTimes, 1.0, range.begin, range.end);
  const bool baseline =
      Superclass::IsZeroDirection(this->m_GradientDirectionContainer->ElementAt(v));
  return slicecheck::MarkBadEntries(
      ResultsContainer[v], ResultsContainer[v], m_BadEntries[v],
      baseline ? baselineMeans : gradientMeans, baseline ? baselineDeviations : gradientDeviations,
      baseline ? m_BaselineStdevTimes : m_GradientStdevTimes, 1.0, range.begin, range.end);
}

template <typename TImage> void DWIQCSliceChecker<TImage>::SubRegionalcheck()
{
  this->collectLeftDiffusionStatistics();
  const double gradientCount = this->gradientLeftNumber;
  const std::array<RegionStatistics, 5> regions = Regions();
  const auto isGradient = [this](std::size_t v)
  { return !Superclass::IsZeroDirection(this->m_GradientDirectionContainer->ElementAt(v)); };

  for (const RegionStatistics& region : regions)
  {
    region.means.clear();
    region.deviations.clear();
    const std::size_t pairs = region.table.empty() ? 0 : region.table.front().size();
    for (std::size_t i = 0; i < pairs; ++i)
    {
      std::vector<double> values;
      for (std::size_t v = 0; v < region.table.size(); ++v)
        if (this->qcResults[v] && isGradient(v))
          values.push_back(region.table[v][i]);
      const auto moments = slicecheck::PopulationMoments(values, gradientCount);
      region.means.push_back(moments.mean);
      region.deviations.push_back(moments.deviation);
    }
  }

  // Baselines are never tested in the regions.
  for (const RegionStatistics& region : regions)
  {
    if (region.table.empty())
      continue;
    const PairRange range = TestedPairs(region.table.front().size());
    for (std::size_t v = 0; v < region.table.size(); ++v)
      if (this->qcResults[v] && isGradient(v) &&
          slicecheck::MarkBadEntries(region.table[v], region.table[v], region.flags[v],
                                     region.means, region.deviations, m_GradientStdevTimes,
                                     m_SubregionalCheckRelaxationFactor, range.begin, range.end))
        this->qcResults[v] = false;
  }
}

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

template <typename TImage>
void DWIQCSliceChecker<TImage>::WriteArtifacts(std::ostream& report, const char* prefix) const
{
  const auto rows =
      [&](const std::string& label, const CorrelationTable& table, const FlagTable& flags)
  {
    for (std::size_t v = 0; v < flags.size(); ++v)
      for (std::size_t k = 0; k < flags[v].size(); ++k)
        if (flags[v][k])
          report << prefix << label << "\t"
                 << slicecheck::PositionField(this->ReportVolumeNumber(v)) << "\t"
                 << slicecheck::PositionField(k + 1)
                 << slicecheck::ValueField(std::fabs(table[v][k])) << "\n";
  };
  rows("whole", ResultsContainer, m_BadEntries);
  if (!m_SubRegionalCheck)
    return;
  const auto tables = RegionTables();
  for (std::size_t w = 0; w < tables.size(); ++w)
    rows("region" + std::to_string(w), *tables[w], m_BadRegionEntries[w]);
}

template <typename TImage> void DWIQCSliceChecker<TImage>::WriteShortReport(std::ostream& report)
{
  WriteParameters(report);
  report << "\n"
         << "======\n"
         << "Slice-wise Check Artifacts:\n"
         << slicecheck::ArtifactHeader() << "\n";
  WriteArtifacts(report, "");
}

template <typename TImage> void DWIQCSliceChecker<TImage>::WriteFullReport(std::ostream& report)
{
  this->collectLeftDiffusionStatistics();
  WriteParameters(report);
  report << "  SubRegionalCheck: " << slicecheck::Flag(m_SubRegionalCheck) << "\n"
         << "  SubregionalCheckRelaxationFactor: " << m_SubregionalCheckRelaxationFactor << "\n";

  const auto section = [&](const char* title, const CorrelationTable& table, bool signedValues)
  {
    report << "\n"
           << "======\n"
           << title << "\n"
           << "\n";
    slicecheck::WriteTable(report, table, signedValues,
                           [this](std::size_t v) { return this->ReportVolumeNumber(v); });
  };
  section("Slice-wise correlations: ", ResultsContainer, false);
  if (m_QuadFit)
    section("Slice-wise Quadratic correlations: ", normalizedMetric, true);
  if (m_SubRegionalCheck)
  {
    const char* titles[] = {
        "Slice-wise correlations of region 0: ", "Slice-wise correlations of region 1: ",
        "Slice-wise correlations of region 2: ", "Slice-wise correlations of region 3: ",
        "Slice-wise correlations region of 4: "};
    const auto tables = RegionTables();
    for (std::size_t w = 0; w < tables.size(); ++w)
      section(titles[w], *tables[w], false);
  }

  report << "\n"
         << "======\n"
         << "Slice-wise Check Artifacts:\n"
         << slicecheck::ArtifactHeader() << "\n";
  WriteArtifacts(report, "");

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
         << "Slicewise_checking_SubRegionalCheck " << slicecheck::Flag(m_SubRegionalCheck) << "\n"
         << "Slicewise_checking_SubregionalCheckRelaxationFactor "
         << m_SubregionalCheckRelaxationFactor << "\n"
         << "\n";

  report << "Slicewise_checking_gradient_numbers";
  const std::size_t pairs = ResultsContainer.empty() ? 0 : ResultsContainer.front().size();
  for (std::size_t k = 0; k < pairs; ++k)
    report << " " << slicecheck::TwoDigits(k) << "_" << slicecheck::TwoDigits(k + 1);
  report << "\n";

  const auto rows = [&](const std::string& prefix, const CorrelationTable& table)
  {
    for (std::size_t v = 0; v < table.size(); ++v)
    {
      report << prefix << slicecheck::TwoDigits(this->ReportVolumeNumber(v));
      for (double entry : table[v])
        report << slicecheck::ValueField(std::fabs(entry));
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
  WriteArtifacts(report, "Slicewise_artifacts\t");

  report << "\n";
  typename Superclass::MachineLeftSectionLayout left;
  left.countsPrefix = "Post_slicewise  ";
  left.tablePrefix = "Post_slicewise";
  left.histogramNumberCell = "\tGradientNum ";
  this->WriteMachineReadableLeftInformation(report, left);
}
} // namespace itk
