/*
 * Merges the baseline volumes of a DWI, those with a near-zero gradient direction, into one mean
 * that leads the output, followed by the gradient volumes in input order. The work is done in
 * GenerateOutputInformation: directions are counted, the average and the idwi image are computed,
 * then the report and the output header are written. The threads only copy voxels, reading
 * m_averagedBaseline and the flags in Gradient_indx_Baselines. The order matters: the counts steer
 * the averaging, and the flags it fills decide the layout of pixels, header and report tables
 * alike.
 */
#pragma once

#include "itkDWIBaselineAverager.h"

#include "DWIQCReportFormat.h"
#include "GradientStatistics.h"
#include "WithoutAddresses.h"
#include "itkBaselineOptimizedAverage.hxx"
#include "itkMultiImageRegistrationFilter.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkMetaDataObject.h>
#include <itkProgressReporter.h>
#include <itkVectorIndexSelectionCastImageFilter.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>

namespace zentrel::baselineaveraging
{
// An absolute limit per component, shared by both tests below: a component of 5e-8 counts as zero,
// one of 1e-6 does not.
constexpr double kBaselineTolerance = 1e-7;

// Each component is tested on its own, not the length of the vector. A NaN component fails the
// comparison, so such a direction is taken as a gradient.
inline bool IsBaselineDirection(const vnl_vector_fixed<double, 3>& d)
{
  return std::fabs(d[0]) < kBaselineTolerance && std::fabs(d[1]) < kBaselineTolerance &&
         std::fabs(d[2]) < kBaselineTolerance;
}

// Closeness does not carry over: with x components 0, 0.6e-7 and 1.2e-7 the first matches the
// second and the second the third, but not the first the third. Opposite directions d and -d count
// as different.
inline bool WithinTolerance(const vnl_vector_fixed<double, 3>& a,
                            const vnl_vector_fixed<double, 3>& b)
{
  return std::fabs(a[0] - b[0]) < kBaselineTolerance &&
         std::fabs(a[1] - b[1]) < kBaselineTolerance && std::fabs(a[2] - b[2]) < kBaselineTolerance;
}
} // namespace zentrel::baselineaveraging

namespace itk
{
// The same i numbers the direction and the component of a pixel. It must be below the container's
// size, which GenerateOutputInformation compares with the number of volumes before averaging
// begins.
template <typename TImage>
bool DWIBaselineAverager<TImage>::GradientDirectionIsB0Image(unsigned int i) const
{
  return zentrel::baselineaveraging::IsBaselineDirection(
      this->m_GradientDirectionContainer->ElementAt(i));
}

template <typename TImage> void DWIBaselineAverager<TImage>::GenerateOutputInformation()
{
  // The superclass goes first, so that the vector length and header set at the end are the ones
  // that stay.
  Superclass::GenerateOutputInformation();
  const InputImageType* input = this->GetInput();
  OutputImageType* output = this->GetOutput();
  if (!input || !output)
    return;

  // A second update starts afresh.
  this->b0 = -1.0;
  // Without clearing, average() would append the new flags behind those of the last update, and a
  // flag's index would no longer be its volume's number. A stale fallback reason would also turn
  // up in the new report.
  this->bValues.clear();
  Gradient_indx_Baselines.clear();
  m_FallbackReason.clear();
  this->parseGradientDirections();
  // From here on, directions and pixel components are addressed by one index, so 65 volumes with
  // 64 directions must stop the update.
  if (this->m_GradientDirectionContainer->Size() != input->GetVectorLength())
  {
    itkExceptionMacro(<< "The DWI header gives " << this->m_GradientDirectionContainer->Size()
                      << " gradient directions for " << input->GetVectorLength()
                      << " volumes; every volume needs exactly one.");
  }
  // average() chooses its path by baselineNumber and checks its own findings against it, so the
  // counting must be finished first.
  collectDiffusionStatistics();
  average();
  AverageDoneOn();
  // The report waits for average(), which settles the fallback reason and the flags that the
  // output table is built from.
  this->writeReport();

  // One component for the mean plus one for each gradient volume: 70 volumes with 6 baselines have
  // gradientNumber 64 and give 65 components.
  output->SetVectorLength(MergesBaselines() ? static_cast<unsigned int>(this->gradientNumber + 1)
                                            : input->GetVectorLength());
  output->SetMetaDataDictionary(OutputHeader());
}

// Groups the directions by closeness, then derives the counts from the groups. For (0,0,0),
// (0,0,0), (1,0,0), (1,0,0), (0,1,0) the groups hold 2, 2 and 1 volumes, which gives
// baselineNumber 2, gradientDirNumber 2 and gradientNumber 3.
template <typename TImage> void DWIBaselineAverager<TImage>::collectDiffusionStatistics()
{
  // A group of close directions, represented by the first one met; later directions are compared
  // with that one and not with each other.
  struct Entry
  {
    GradientDirectionType direction;
    int count;
  };
  std::vector<Entry> entries;
  for (const GradientDirectionType& d : *this->m_GradientDirectionContainer)
  {
    const auto same = [&d](const Entry& e)
    { return zentrel::baselineaveraging::WithinTolerance(d, e.direction); };
    // The first group that matches takes the volume, so where two groups lie within reach the
    // header order decides.
    const auto found = std::find_if(entries.begin(), entries.end(), same);
    if (found != entries.end())
      ++found->count;
    else
      entries.push_back({d, 1});
  }

  this->baselineNumber = 0;
  this->gradientDirNumber = 0;
  std::vector<double> shells;
  bool baselineEntrySeen = false;
  for (const Entry& e : entries)
  {
    // Just the first baseline group gives baselineNumber. Two near-zero directions more than the
    // tolerance apart, such as 0.9e-7 and -0.9e-7 in x, form two groups; the second is counted as
    // a gradient here, and DirectAverage then throws because it finds more baselines.
    if (!baselineEntrySeen && zentrel::baselineaveraging::IsBaselineDirection(e.direction))
    {
      baselineEntrySeen = true;
      this->baselineNumber = e.count;
      continue;
    }
    ++this->gradientDirNumber;
    const double shell = gradients::ShellValue(e.direction);
    // Shell values less than 0.001 from one already listed are the same shell: after 1.0, a value
    // of 0.9995 adds nothing while 0.998 is listed as new.
    const auto near = [shell](double listed) { return std::fabs(listed - shell) < 0.001; };
    if (std::none_of(shells.begin(), shells.end(), near))
      shells.push_back(shell);
  }
  this->bValueNumber = static_cast<int>(shells.size());
  // Counts volumes, repeated directions included, unlike gradientDirNumber, which counts distinct
  // directions.
  this->gradientNumber =
      static_cast<int>(this->m_GradientDirectionContainer->Size()) - this->baselineNumber;
}

// Makes a new zero-filled image on the input's full grid for each update with a baseline.
// DirectAverage writes into this image and does not allocate it, so this must run before it.
template <typename TImage> void DWIBaselineAverager<TImage>::AllocateAverage()
{
  const InputImageType* input = this->GetInput();
  m_averagedBaseline = AverageImageType::New();
  m_averagedBaseline->CopyInformation(input);
  m_averagedBaseline->SetRegions(input->GetLargestPossibleRegion());
  m_averagedBaseline->Allocate();
  m_averagedBaseline->FillBuffer(0.0f);
}

// Chooses the averaging by the number of baselines first and by the method second. Each path that
// returns normally has also computed the idwi image.
template <typename TImage> void DWIBaselineAverager<TImage>::average()
{
  if (this->baselineNumber == 0)
  {
    std::cout << "No baseline included." << std::endl;
    // Drops the average of an earlier update, so that it cannot be taken for a result of this
    // input.
    m_averagedBaseline = nullptr;
    computeIDWI();
    return;
  }
  AllocateAverage();
  // The mean of one baseline is that volume itself, so the chosen method plays no part. The flags
  // in Gradient_indx_Baselines stay empty on this path; they are filled only for two or more
  // baselines.
  if (this->baselineNumber == 1)
  {
    DirectAverage();
    computeIDWI();
    return;
  }

  // One flag per volume, in volume order. ExtractBaselines, FallbackReason, OutputGradients and
  // the merging threads index them by volume number.
  const unsigned int volumes = this->GetInput()->GetVectorLength();
  for (unsigned int i = 0; i < volumes; ++i)
    Gradient_indx_Baselines.push_back(GradientDirectionIsB0Image(i));

  if (m_AverageMethod == BaselineOptimized)
  {
    std::cout << "Staring Direct Averaging." << std::endl;
    // The direct mean is in place before the optimized averaging receives the image, and it is
    // what the message below names as written when the outcome has not settled.
    DirectAverage();
    std::cout << "Finishing Direct Averaging." << std::endl;
    const auto baselines = ExtractBaselines<UIntImageType>();
    std::cout << "BaselineOptimized" << std::endl;
    const BaselineOptimizedOutcome outcome = BaselineOptimizedAverage<UIntImageType>(
        baselines, m_averagedBaseline, m_StopCriteria, m_StopThreshold, this->GetMaxIteration());
    m_FallbackReason = FallbackReason(outcome);
    if (!m_FallbackReason.empty())
      std::cout << "Baseline averaging wrote the direct mean of the baselines: " << m_FallbackReason
                << std::endl;
  }
  else if (m_AverageMethod == BSplineOptimized)
  {
    std::cout << "Staring Direct Averaging." << std::endl;
    DirectAverage();
    std::cout << "Finishing Direct Averaging." << std::endl;
    // Replaces the direct mean by the group-wise one. There is no fallback here: a mean on the
    // wrong grid throws.
    GroupwiseAverage();
  }
  else
  {
    // Method values without a branch of their own, GradientOptamized among them, also end in the
    // direct mean.
    std::cout << "Direct" << std::endl;
    DirectAverage();
  }
  computeIDWI();
}

// Turns the outcome into text for the console and the reports. An empty string means the average
// settled, and callers use emptiness as the test for a fallback, so each unsettled outcome must
// yield some text.
template <typename TImage>
std::string
DWIBaselineAverager<TImage>::FallbackReason(const BaselineOptimizedOutcome& outcome) const
{
  if (outcome.settled)
    return std::string();
  std::ostringstream reason;
  // The classic locale keeps the decimal point and leaves out digit grouping, whatever global
  // locale the program has set.
  reason.imbue(std::locale::classic());
  if (outcome.failedBaseline >= 0)
  {
    // The failed baseline by its volume's number.
    int k = -1;
    // failedBaseline counts baselines from 0, not volumes, so k advances only on set flags. With
    // flags 1, 0, 0, 1 and failedBaseline 1, volume 0 raises k to 0 and volume 3 raises it to 1,
    // so volume 3 is named.
    for (unsigned int i = 0; i < Gradient_indx_Baselines.size(); ++i)
      if (Gradient_indx_Baselines[i] && ++k == outcome.failedBaseline)
        reason << "the registration of baseline " << this->ReportVolumeNumber(i)
               << " failed: " << outcome.failure;
    return reason.str();
  }
  reason << "the registered average did not settle after " << outcome.passes
         << (outcome.passes == 1 ? " pass" : " passes");
  // An infinite or NaN change says nothing beside the threshold, so the bracket is left out and
  // the sentence ends with the passes.
  if (std::isfinite(outcome.lastChange))
    reason << " (its last change " << outcome.lastChange << " is not below the stop threshold "
           << m_StopThreshold << ")";
  return reason.str();
}

// Copies each flagged volume into an image of its own, in volume order, which is the order
// FallbackReason assumes when it maps a baseline's number back to its volume. The flags must be
// filled beforehand.
template <typename TImage>
template <typename TBaselineImage>
std::vector<typename TBaselineImage::Pointer> DWIBaselineAverager<TImage>::ExtractBaselines()
{
  std::vector<typename TBaselineImage::Pointer> baselines;
  for (unsigned int i = 0; i < Gradient_indx_Baselines.size(); ++i)
  {
    if (!Gradient_indx_Baselines[i])
      continue;
    std::cout << "Extracting element " << this->ReportVolumeNumber(i) << std::endl;
    auto extractor = VectorIndexSelectionCastImageFilter<InputImageType, TBaselineImage>::New();
    extractor->SetInput(this->GetInput());
    extractor->SetIndex(i);
    try
    {
      extractor->Update();
    }
    catch (const ExceptionObject& error)
    {
      // The error is printed and passed on, so a volume that cannot be extracted ends the update
      // and is not silently missing from the mean.
      std::cout << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
      throw;
    }
    typename TBaselineImage::Pointer baseline = extractor->GetOutput();
    // Cuts the image from its extractor, which goes out of scope with this pass of the loop, so
    // later pipeline updates no longer reach back to it.
    baseline->DisconnectPipeline();
    baselines.push_back(baseline);
  }
  // The flags test each direction against zero, while baselineNumber comes from grouping
  // directions with each other; the two ways of counting must agree.
  if (baselines.size() != static_cast<std::size_t>(this->baselineNumber))
  {
    itkExceptionMacro(<< "WRONG NUMBER OF BASELINES FOUND: " << this->baselineNumber
                      << " != " << baselines.size());
  }
  return baselines;
}

// Hands the baselines to the group-wise registration as images of the average's own type and takes
// over its mean if the grid fits.
template <typename TImage> void DWIBaselineAverager<TImage>::GroupwiseAverage()
{
  const auto baselines = ExtractBaselines<AverageImageType>();
  std::cout << "BSplineOptimized" << std::endl;
  auto groupwise = MultiImageRegistrationFilter::New();
  groupwise->SetImages(baselines);
  groupwise->Update();
  typename AverageImageType::Pointer mean = groupwise->GetOutput();
  // The threads read the average on the input's grid.
  if (!mean || mean->GetLargestPossibleRegion() != this->GetInput()->GetLargestPossibleRegion() ||
      mean->GetBufferedRegion() != mean->GetLargestPossibleRegion())
  {
    itkExceptionMacro(<< "The group-wise registration gave no mean on the DWI's grid.");
  }
  // Assigned only after the grid check, since the threads walk this image and the input side by
  // side over the same region.
  m_averagedBaseline = mean;
}

// Writes the plain mean of the baselines at each voxel: values 100, 103 and 104 give about 102.33,
// kept as a float. m_averagedBaseline must already be allocated on the input's region.
template <typename TImage> void DWIBaselineAverager<TImage>::DirectAverage()
{
  m_averagedBaseline->FillBuffer(0.0f);
  const InputImageType* input = this->GetInput();
  const unsigned int volumes = input->GetVectorLength();
  // The baseline components are listed once, so the voxel loop does not test directions again.
  std::vector<unsigned int> baselines;
  for (unsigned int i = 0; i < volumes; ++i)
    if (GradientDirectionIsB0Image(i))
      baselines.push_back(i);
  // Callers come here with at least one baseline counted, so a matching list is not empty and the
  // weight below does not divide by zero.
  if (baselines.size() != static_cast<std::size_t>(this->baselineNumber))
  {
    itkExceptionMacro(<< "ERROR:  Number of baselines found does not match previous estimates!"
                      << this->baselineNumber << " != " << baselines.size());
  }

  const auto region = input->GetLargestPossibleRegion();
  // Both iterators cover the same region in the same order, so advancing them together keeps them
  // on the same voxel.
  ImageRegionConstIterator<InputImageType> in(input, region);
  ImageRegionIterator<AverageImageType> out(m_averagedBaseline, region);
  const float weight = 1.0f / static_cast<float>(baselines.size());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    const typename InputImageType::PixelType pixel = in.Get();
    float sum = 0.0f;
    for (unsigned int i : baselines)
      sum += static_cast<float>(pixel[i]);
    out.Set(sum * weight);
  }
}

// Fills idwi with the geometric mean of each voxel, telling GeometricMean which components are
// baselines and how many gradients there are. It does not depend on the averaged baseline, so it
// also runs when there is none.
template <typename TImage> void DWIBaselineAverager<TImage>::computeIDWI()
{
  const InputImageType* input = this->GetInput();
  idwi = IdwiImageType::New();
  idwi->CopyInformation(input);
  idwi->SetRegions(input->GetLargestPossibleRegion());
  idwi->Allocate();
  idwi->FillBuffer(0);

  // A local list, because Gradient_indx_Baselines is empty when there are fewer than two
  // baselines.
  std::vector<bool> isBaseline(input->GetVectorLength());
  for (unsigned int i = 0; i < isBaseline.size(); ++i)
    isBaseline[i] = GradientDirectionIsB0Image(i);
  // Held at zero before the conversion, as a negative count would become a huge unsigned one.
  const auto gradients = static_cast<unsigned int>(std::max(this->gradientNumber, 0));
  ImageRegionConstIterator<InputImageType> in(input, input->GetLargestPossibleRegion());
  ImageRegionIterator<IdwiImageType> out(idwi, idwi->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
    out.Set(zentrel::baselineaveraging::GeometricMean(in.Get(), isBaseline, gradients));
}

// Fills one thread's part of the output from results that are complete before the threads start.
// The shared average and flags are only read here, so the threads need no lock.
template <typename TImage>
void DWIBaselineAverager<TImage>::ThreadedGenerateData(const OutputImageRegionType& region,
                                                       ThreadIdType threadId)
{
  const InputImageType* input = this->GetInput();
  OutputImageType* output = this->GetOutput();
  ImageRegionConstIterator<InputImageType> in(input, region);
  ImageRegionIterator<OutputImageType> out(output, region);
  ProgressReporter progress(this, threadId, region.GetNumberOfPixels(), 100);
  // Without merging, the output has the input's vector length and each pixel is passed on whole.
  if (!MergesBaselines())
  {
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      out.Set(in.Get());
      progress.CompletedPixel();
    }
    return;
  }

  ImageRegionConstIterator<AverageImageType> mean(m_averagedBaseline, region);
  // One buffer serves the whole region. That works because each voxel overwrites the mean in
  // component 0 and the gradients in the components behind it.
  typename OutputImageType::PixelType pixel(output->GetVectorLength());
  for (; !in.IsAtEnd(); ++in, ++out, ++mean)
  {
    // Truncated toward zero, as a stored value.
    const float average = std::clamp(mean.Get(), 0.0f, 65535.0f);
    pixel[0] = static_cast<unsigned short>(average);
    const typename InputImageType::PixelType source = in.Get();
    // Component 0 holds the mean, so gradients start at 1 and close the gaps left by baselines:
    // with flags 1, 0, 1, 0, source 1 goes to component 1 and source 3 to component 2.
    unsigned int k = 1;
    for (unsigned int c = 0; c < source.GetSize(); ++c)
      if (!Gradient_indx_Baselines[c])
        pixel[k++] = source[c];
    out.Set(pixel);
    progress.CompletedPixel();
  }
}

// Lists the directions as they came in, baselines included, under the volume numbers used in the
// report.
template <typename TImage>
auto DWIBaselineAverager<TImage>::InputGradients() const -> std::vector<NumberedDirection>
{
  std::vector<NumberedDirection> rows;
  for (unsigned int i = 0; i < this->m_GradientDirectionContainer->Size(); ++i)
    rows.push_back({this->ReportVolumeNumber(i), this->m_GradientDirectionContainer->ElementAt(i)});
  return rows;
}

// Gives one row per output volume in the order ThreadedGenerateData stores the components. The
// header and the reports both use it, so a change of order there must be made here too. With flags
// 0, 1, 0, 1, 0 the rows stand for input volumes 1, 0, 2, 4, and without report numbers they are
// named 0, 1, 2, 3.
template <typename TImage>
auto DWIBaselineAverager<TImage>::OutputGradients() const -> std::vector<NumberedDirection>
{
  // Named by the pipeline's numbers of their volumes (the averaged baseline
  // by its first baseline's), else by their place in the output.
  const bool numbered = !this->m_ReportVolumeNumbers.empty();
  std::vector<NumberedDirection> rows;
  const auto add = [&](unsigned int input, const GradientDirectionType& direction)
  {
    // Taken before the row is added, so the list's size is the new row's place, counted from 0.
    const int place = static_cast<int>(rows.size());
    rows.push_back({numbered ? this->ReportVolumeNumber(input) : place, direction});
  };
  const unsigned int volumes = this->m_GradientDirectionContainer->Size();
  if (!MergesBaselines())
  {
    for (unsigned int i = 0; i < volumes; ++i)
      add(i, this->m_GradientDirectionContainer->ElementAt(i));
    return rows;
  }
  const auto first =
      std::find(Gradient_indx_Baselines.begin(), Gradient_indx_Baselines.end(), true);
  // The merged baseline gets an exact zero direction, not the near-zero one its first volume may
  // have had.
  add(static_cast<unsigned int>(first - Gradient_indx_Baselines.begin()),
      GradientDirectionType(0.0));
  for (unsigned int i = 0; i < volumes; ++i)
    if (!Gradient_indx_Baselines[i])
      add(i, this->m_GradientDirectionContainer->ElementAt(i));
  return rows;
}

template <typename TImage> MetaDataDictionary DWIBaselineAverager<TImage>::OutputHeader() const
{
  // The family's header without gradients, then this filter's gradient table.
  MetaDataDictionary header =
      this->BuildHeader(std::vector<bool>(this->m_GradientDirectionContainer->Size(), false));
  // Keys follow the place in the output and not row.number, which can have gaps or start
  // elsewhere. The first key is DWMRI_gradient_0000, and it belongs to the mean when baselines are
  // merged.
  unsigned int number = 0;
  for (const NumberedDirection& row : OutputGradients())
  {
    std::ostringstream key;
    key << "DWMRI_gradient_" << std::setw(4) << std::setfill('0') << number++;
    EncapsulateMetaData<std::string>(header, key.str(), this->FormatGradient(row.direction));
  }
  return header;
}

// The text depends on the method setting alone, so a run that fell back to the direct mean still
// shows the requested method; WriteSectionHeading adds the fallback in a line of its own.
template <typename TImage> std::string DWIBaselineAverager<TImage>::MethodLine() const
{
  switch (m_AverageMethod)
  {
  case Direct:
    return "Average Method: [DWIBaselineAverager::Direct]--Direct arithmetic averaging ";
  case BaselineOptimized:
    return "Average Method: [DWIBaselineAverager::BaselineOptimized]--Averaging Optimized "
           "based on baseline images";
  case GradientOptamized:
    return "Average Method: [DWIBaselineAverager::GradientOptamized]--Averaging Optimized "
           "based on DW gradients images ";
  default:
    return "Average Method: UNKNOWN--Using direct arithmetic averaging ";
  }
}

// The shorter wording for the machine-readable report, likewise chosen by the setting and not by
// the outcome.
template <typename TImage> std::string DWIBaselineAverager<TImage>::MethodText() const
{
  switch (m_AverageMethod)
  {
  case Direct:
    return "Average Method Direct ";
  case BaselineOptimized:
    return "Average Method BaselineOptimized";
  case GradientOptamized:
    return "Average Method GradientOptamized";
  default:
    return "Average Method UNKNOWN";
  }
}

// Shared by the short and the full report, so both tell of a fallback in the same words.
template <typename TImage>
void DWIBaselineAverager<TImage>::WriteSectionHeading(std::ostream& report) const
{
  report << std::endl;
  report << "================================" << std::endl;
  report << "       Baseline averaging       " << std::endl;
  report << "================================" << std::endl;
  report << std::endl;
  report << MethodLine() << std::endl;
  if (!m_FallbackReason.empty())
    report << "Average written: Direct, the mean of the baselines, because " << m_FallbackReason
           << std::endl;
  report << "Stop threshold: " << m_StopThreshold << std::endl;
  report << std::endl;
  report << "======" << std::endl;
}

template <typename TImage>
void DWIBaselineAverager<TImage>::WriteGradientTable(
    std::ostream& report, const std::vector<NumberedDirection>& rows) const
{
  report << "\t# "
         << "\tDirVector" << std::endl;
  for (const NumberedDirection& row : rows)
  {
    const GradientDirectionType& d = row.direction;
    report << "\t" << row.number << zentrel::dwiqcreport::directionTriple(d[0], d[1], d[2])
           << std::endl;
  }
}

template <typename TImage>
void DWIBaselineAverager<TImage>::WriteOutputGradients(std::ostream& report) const
{
  report << "Output Diffusion Gradient direction information:" << std::endl;
  report << std::endl;
  WriteGradientTable(report, OutputGradients());
}

// Leaves out the counts and the input table, which only the full report gives.
template <typename TImage> void DWIBaselineAverager<TImage>::WriteShortReport(std::ostream& report)
{
  WriteSectionHeading(report);
  WriteOutputGradients(report);
}

// The counts and both tables are read from members, so this must run after the averaging of the
// same update.
template <typename TImage> void DWIBaselineAverager<TImage>::WriteFullReport(std::ostream& report)
{
  WriteSectionHeading(report);
  report << "Input Diffusion Gradient information:" << std::endl;
  report << "\tbValueNumber: " << this->bValueNumber << std::endl;
  report << "\tbaselineNumber: " << this->baselineNumber << std::endl;
  report << "\tgradientDirNumber: " << this->gradientDirNumber << std::endl;
  report << std::endl;
  WriteGradientTable(report, InputGradients());
  report << std::endl;
  report << "======" << std::endl;
  WriteOutputGradients(report);
}

template <typename TImage>
void DWIBaselineAverager<TImage>::WriteMachineReadableReport(std::ostream& report)
{
  using zentrel::dwiqcreport::fixedValue;
  // The prefix opens the column heading as well as each row, so the tables before and after
  // averaging can be told apart line by line.
  const auto table = [&report](const char* prefix, const std::vector<NumberedDirection>& rows)
  {
    report << prefix << "\tGradientNum "
           << "\tx\ty\tz" << std::endl;
    for (const NumberedDirection& row : rows)
    {
      const GradientDirectionType& d = row.direction;
      report << prefix << "\t" << row.number << "\t" << fixedValue(d[0]) << "\t" << fixedValue(d[1])
             << "\t" << fixedValue(d[2]) << std::endl;
    }
  };
  report << std::endl;
  report << "Baseline_Avg\t" << MethodText() << std::endl;
  if (!m_FallbackReason.empty())
    report << "Baseline_Avg\tAverage written Direct, because " << m_FallbackReason << std::endl;
  report << "Baseline_Avg\tStop threshold " << m_StopThreshold << std::endl;
  report << "Baseline_Avg\tbValueNumber " << this->bValueNumber << std::endl;
  report << "Baseline_Avg\tbaselineNumber " << this->baselineNumber << std::endl;
  report << "Baseline_Avg\tgradientDirNumber " << this->gradientDirNumber << std::endl;
  report << std::endl;
  table("Pre_baseline_avg", InputGradients());
  report << std::endl;
  table("Post_baseline_avg", OutputGradients());
}

template <typename TImage>
void DWIBaselineAverager<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DWI baseline average filter: " << std::endl;
}
} // namespace itk
