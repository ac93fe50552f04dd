/*
 * Averages the baseline volumes of the working DWI and registers its volumes to one reference
 * volume, replacing m_DwiForcedConformanceImage when a step succeeds. The steps share that image,
 * the mapping from each current volume to the originals it stands for, and the results kept per
 * original in qcResult. Mapping entry p describes volume p, so a step compares the two lengths
 * before it starts, and merging baselines changes the mapping to follow the new image. A step that
 * fails reports it and leaves both image and mapping as they were.
 */
#include "CIntensityMotionCheck.h"

#include "DWIRigidRegistration.h"
#include "DWIVolumeCopy.h"
#include "GradientRegistrationsAhead.h"
#include "StepDirections.h"
#include "VolumeTaskPool.h"
#include "WithoutAddresses.h"
#include "itkDWIBaselineAverager.h"
#include "itkVectorImageRegisterAffineFilter.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkVectorIndexSelectionCastImageFilter.h>

#include <algorithm>
#include <iostream>

// The baseline-averaging and the eddy-current and head-motion correction steps.

namespace
{
using DwiImageType = CIntensityMotionCheck::DwiImageType;
using GradientDirection = CIntensityMotionCheck::GradientDirectionType;
using FixedImageType = itk::Image<unsigned short, 3>;
using stepdirections::HeaderDirections;
using stepdirections::IsBaseline;

// Each voxel the mean of the baseline volumes, summed in double and truncated.
FixedImageType::Pointer MeanOfBaselines(const DwiImageType* dwi,
                                        const std::vector<GradientDirection>& directions)
{
  std::vector<unsigned int> baselines;
  for (unsigned int i = 0; i < directions.size(); ++i)
    if (IsBaseline(directions[i]))
      baselines.push_back(i);
  auto mean = FixedImageType::New();
  // Origin, spacing and direction come from the DWI, so the mean lies in the same physical space
  // as the volumes registered to it.
  mean->CopyInformation(dwi);
  mean->SetRegions(dwi->GetLargestPossibleRegion());
  mean->Allocate();
  mean->FillBuffer(0);
  const double count = static_cast<double>(baselines.size());
  itk::ImageRegionConstIterator<DwiImageType> in(dwi, dwi->GetLargestPossibleRegion());
  itk::ImageRegionIterator<FixedImageType> out(mean, mean->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    const DwiImageType::PixelType pixel = in.Get();
    double sum = 0.0;
    // Each term is divided before it is added: baselines of 100 and 103 give 50 + 51.5 = 101.5,
    // stored as 101. With no baseline the loop does not run, so nothing is divided by zero and the
    // voxel stays 0.
    for (unsigned int i : baselines)
      sum += pixel[i] / count;
    out.Set(static_cast<unsigned short>(sum));
  }
  return mean;
}

// The volume of the smallest squared gradient length, the first of equal
// ones; a blank volume is passed over, as nothing registers to it.
FixedImageType::Pointer SmallestGradientVolume(const DwiImageType* dwi,
                                               const std::vector<GradientDirection>& directions)
{
  // Volume 0 is the answer when no volume passes the test below, for instance when all are blank.
  unsigned int smallestGradient = 0;
  double smallest = 1e16;
  for (unsigned int i = 0; i < directions.size(); ++i)
  {
    const GradientDirection& d = directions[i];
    const double squared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // The length is compared first, so the pixels are looked at just for a volume that would
    // replace the best so far. Squared lengths 1.0, 0.25 and 0.25 select volume 1, or volume 2 if
    // volume 1 is blank.
    if (squared < smallest && !zentrel::dwivolumes::IsBlankComponent(dwi, i))
    {
      smallest = squared;
      smallestGradient = i;
    }
  }
  auto extractor = itk::VectorIndexSelectionCastImageFilter<DwiImageType, FixedImageType>::New();
  extractor->SetInput(dwi);
  extractor->SetIndex(smallestGradient);
  extractor->Update();
  FixedImageType::Pointer volume = extractor->GetOutput();
  // Once detached, the volume no longer depends on the extractor, which goes away on return, and a
  // later update of it cannot reach back into that filter.
  volume->DisconnectPipeline();
  return volume;
}

using Corrector = itk::VectorImageRegisterAffineFilter<DwiImageType, DwiImageType>;

// Why the correction left each of its volumes as it was, in the checks'
// words, one line each.
std::vector<std::pair<unsigned int, std::string>>
UncorrectedReasons(const std::vector<Corrector::UncorrectedVolume>& volumes)
{
  std::vector<std::pair<unsigned int, std::string>> reasons;
  for (const Corrector::UncorrectedVolume& v : volumes)
  {
    std::string reason = v.blank ? "blank volume" : zentrel::RegistrationFailureReason(v.failure);
    // A failure text may hold line breaks or tabs; as blanks they cannot split the entry in the
    // report.
    std::replace_if(
        reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; },
        ' ');
    reasons.emplace_back(v.volume, reason);
  }
  return reasons;
}

// One flag per volume: true for those the correction left as they were.
std::vector<bool> LeftAsTheyWere(const std::vector<Corrector::UncorrectedVolume>& volumes,
                                 std::size_t count)
{
  std::vector<bool> flags(count, false);
  // The checked access throws on a volume number of count or more instead of writing past the
  // flags.
  for (const Corrector::UncorrectedVolume& v : volumes)
    flags.at(v.volume) = true;
  return flags;
}
} // namespace

// Guards the steps that use one index for both a volume and its mapping entry. A mismatch goes to
// the console and not to the run's report, and the caller decides what it means: averaging returns
// true, the corrections return false.
bool CIntensityMotionCheck::MappingMatches(const DwiImageType* dwi, const char* step) const
{
  if (m_Original_ForcedConformance_Mapping.size() == dwi->GetVectorLength())
    return true;
  std::cout << step << ": the gradient mapping has " << m_Original_ForcedConformance_Mapping.size()
            << " entries for " << dwi->GetVectorLength() << " volumes; the step is passed over."
            << std::endl;
  return false;
}

// Gives each current volume the first original number of its mapping entry: a baseline merged from
// originals 0 and 5 is reported as 0. Every entry must hold at least one original, as front() on
// an empty list is undefined.
std::vector<int> CIntensityMotionCheck::CurrentVolumeNumbers() const
{
  std::vector<int> numbers;
  for (const Original_ForcedConformance_Mapping& entry : m_Original_ForcedConformance_Mapping)
    numbers.push_back(entry.index_original.front());
  return numbers;
}

// Prints the failure and, once a run has set its report name, adds the same description and
// consequence to that report. It changes neither the image nor the mapping, so callers return
// right after it.
void CIntensityMotionCheck::ReportStepFailure(const std::string& step,
                                              const std::string& description,
                                              const std::string& consequence)
{
  std::cout << description << std::endl;
  std::cout << step << " failed: " << consequence << std::endl;
  if (!m_RunReportFileName.empty())
    m_Outputs.AppendLinesToReport(m_RunReportFileName,
                                  {"", step + ": FAILED", description, consequence});
}

// Joins the mapping entries of all baselines into one at the front. It needs one flag per entry,
// in the order before the merge. With flags true, false, true for originals 0, 1, 2, entry 0 is
// taken and erased, original 1 moves to p = 0 and is stepped over, and original 2 is taken at p =
// 1. The result is {0, 2} followed by {1}.
void CIntensityMotionCheck::MergeBaselineEntries(const std::vector<bool>& isBaseline)
{
  auto& gradients = qcResult->GetIntensityMotionCheckResult();
  auto& mapping = m_Original_ForcedConformance_Mapping;
  std::vector<int> merged;
  std::size_t p = 0;
  for (bool baseline : isBaseline)
  {
    if (!baseline)
    {
      ++p;
      continue;
    }
    // Every original the volume stands for joins the averaged baseline.
    for (int o : mapping.at(p).index_original)
    {
      // An original that already carries a code other than QC_INCLUDE keeps it, though it still
      // joins the merged entry.
      int& code = gradients.at(o).processing;
      if (code == QC_INCLUDE)
        code = QC_BASELINE_AVERAGED;
      merged.push_back(o);
    }
    // The next entry slides into place p, so p must not advance here.
    mapping.erase(mapping.begin() + static_cast<std::ptrdiff_t>(p));
  }
  mapping.insert(mapping.begin(), {merged, -1});
}

// Returns true on every path, a failed averaging included, so the return value does not tell
// whether the baselines were averaged. Success shows in the replaced image and, with several
// baselines, in the shortened mapping.
bool CIntensityMotionCheck::BaselineAverage(DwiImagePointer dwi)
{
  using Averager = itk::DWIBaselineAverager<DwiImageType>;
  const BaselineAverageProtocol& section = protocol->GetBaselineAverageProtocol();
  if (!section.bAverage)
  {
    std::cout << "Baseline average NOT set." << std::endl;
    return true;
  }
  if (!MappingMatches(dwi, "Baseline averaging"))
    return true;
  const std::string reportFileName = m_Outputs.ReportFileName(section.reportFileNameSuffix);

  auto averager = Averager::New();
  averager->SetInput(dwi);
  // Positions in the working DWI may differ from those of the input once volumes are dropped, so
  // the averager is given the original numbers for its report.
  averager->SetReportVolumeNumbers(CurrentVolumeNumbers());
  averager->SetReportFileMode(m_Outputs.ReportFileModeFor(reportFileName, section.reportFileMode));
  averager->SetReportFileName(m_Outputs.BeginReport(reportFileName));
  averager->SetAverageMethod(section.averageMethod);
  averager->SetStopThreshold(static_cast<float>(section.stopThreshold));
  averager->SetMaxIteration(15);
  averager->SetReportType(protocol->GetReportType());
  try
  {
    averager->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    // BeginReport has already been called, so the report is ended on this path as well as after a
    // success.
    m_Outputs.EndReport(reportFileName, averager->GetReportWriteFailed());
    ReportStepFailure("Baseline averaging", zentrel::WithoutAddresses(error.GetDescription()),
                      "the DWI goes on with its baselines as they were.");
    return true;
  }
  m_Outputs.EndReport(reportFileName, averager->GetReportWriteFailed());

  qcResult->GetBaselineAverageFallback() = QString::fromStdString(averager->GetFallbackReason());
  DwiImagePointer averaged = averager->GetOutput();
  // Detached, the averaged DWI can serve as input to later steps without an update running the
  // averager again.
  averaged->DisconnectPipeline();
  m_DwiForcedConformanceImage = averaged;
  // A single baseline has no other entry to join, so the mapping keeps its length and the original
  // keeps its code.
  if (averager->getBaselineNumber() > 1)
    MergeBaselineEntries(averager->getGradient_indx_Baselines());

  if (!section.outputDWIFileNameSuffix.empty())
  {
    const std::string name = m_Outputs.OutputFileName(section.outputDWIFileNameSuffix);
    std::cout << "Saving output of baseline average: " << name << " ... ";
    if (m_Outputs.WriteDwi(m_DwiForcedConformanceImage, name))
      std::cout << "DONE" << std::endl;
  }
  return true;
}

// Records the outcome for every original behind each volume. Both direction lists are indexed like
// the mapping, so any merging of baseline entries has to be done before this call.
void CIntensityMotionCheck::AssignCorrectionCodes(const std::vector<GradientDirectionType>& before,
                                                  const std::vector<GradientDirectionType>& after,
                                                  const std::vector<bool>& leftAsTheyWere)
{
  // Volume p of the working DWI stands for the originals of mapping entry p;
  // entries that earlier steps dropped are not among them.
  auto& gradients = qcResult->GetIntensityMotionCheckResult();
  for (std::size_t p = 0; p < m_Original_ForcedConformance_Mapping.size(); ++p)
    for (int o : m_Original_ForcedConformance_Mapping[p].index_original)
    {
      GradientIntensityMotionCheckResult& entry = gradients.at(o);
      if (IsBaseline(before[p]))
      {
        entry.processing = QC_BASELINE_AVERAGED;
        continue;
      }
      // A volume left alone keeps the code and direction it had. If the flag list is shorter than
      // the mapping, or empty, the volumes beyond its end count as corrected.
      if (p < leftAsTheyWere.size() && leftAsTheyWere[p])
        continue;
      entry.processing = QC_EDDY_MOTION_CORRECTED;
      entry.CorrectedDir = {after[p][0], after[p][1], after[p][2]};
    }
}

// Turns volume positions into original numbers through the mapping, so it has to run while the
// mapping still matches the correction's input. If volume 3 stands for original 7, the line names
// gradient 7.
void CIntensityMotionCheck::ReportUncorrectedVolumes(
    const std::vector<std::pair<unsigned int, std::string>>& reasons)
{
  if (reasons.empty())
    return;
  const std::vector<int> numbers = CurrentVolumeNumbers();
  std::vector<std::string> lines{
      "", "Eddy-current and head motion correction: volumes left as they were"};
  for (const auto& [volume, reason] : reasons)
  {
    const std::string number = std::to_string(numbers.at(volume));
    std::cout << "Gradient " << number << " left uncorrected: " << reason << std::endl;
    lines.push_back("  Gradient " + number + ": " + reason);
  }
  if (!m_RunReportFileName.empty())
    m_Outputs.AppendLinesToReport(m_RunReportFileName, lines);
}

// Prepares registrations for the later gradient-wise check that can begin while the correction is
// still running. Results held from an earlier run are dropped first, even when no new ones are
// started.
template <typename Corrector>
void CIntensityMotionCheck::StartGradientRegistrationsAhead(Corrector& corrector,
                                                            unsigned int budget)
{
  // The correction runs its volumes one after another and leaves cores
  // idle; the gradient-wise check that follows can start on them.
  m_RegistrationsAhead.reset();
  const unsigned int workers = zentrel::GradientRegistrationsAhead::WorkersBesideCorrection(budget);
  if (!m_GradientCheckBesideCorrection || !protocol->GetGradientCheckProtocol().bCheck ||
      workers == 0)
    return;
  m_RegistrationsAhead = std::make_unique<zentrel::GradientRegistrationsAhead>(workers);
  // The callback holds a bare pointer, so m_RegistrationsAhead must not be reset or replaced while
  // the corrector is still updating.
  corrector.SetVolumeCorrectedCallback(
      [ahead = m_RegistrationsAhead.get()](const DwiImageType* output, unsigned int volume)
      { ahead->VolumeCorrected(output, volume); });
}

// Registers the volumes to the mean baseline or, without a baseline, to the volume with the
// smallest gradient. The result must have as many volumes as the input, so the mapping stays as it
// is. Returns true when the step is switched off or done, and false when the DWI goes on
// uncorrected.
bool CIntensityMotionCheck::EddyMotionCorrectVarnok(DwiImagePointer dwi)
{
  const char* const step = "Eddy-current and head motion correction";
  const EddyMotionCorrectionProtocol& section = protocol->GetEddyMotionCorrectionProtocol();
  if (!section.bCorrect)
  {
    std::cout << "Eddy-current and head motion correction NOT set." << std::endl;
    return true;
  }
  std::cout << "Eddy-current and head motion correction using VARNOK tool." << std::endl;
  const std::string uncorrected = "the DWI goes on uncorrected.";
  const std::vector<GradientDirection> inputDirections = HeaderDirections(dwi);
  if (!MappingMatches(dwi, step))
    return false;
  if (inputDirections.size() != dwi->GetVectorLength())
  {
    ReportStepFailure(step, "The DWI header does not give one gradient per volume.", uncorrected);
    return false;
  }
  const bool hasBaseline = std::any_of(inputDirections.begin(), inputDirections.end(), IsBaseline);

  auto corrector = Corrector::New();
  corrector->SetInput(dwi);
  // Every tuning value stays the filter's own: the section's are those of
  // the corrector-based step.
  if (m_CorrectionIterationsForTests > 0)
    corrector->SetNumberOfIterations(m_CorrectionIterationsForTests);
  const unsigned int budget = zentrel::volumetasks::ThreadBudget();
  // The callback has to be in place before Update, or volumes corrected early would not be passed
  // on.
  StartGradientRegistrationsAhead(*corrector, budget);
  try
  {
    // The reference is built inside the try block because the extraction filter can throw an ITK
    // exception too.
    corrector->SetFixedImage(hasBaseline ? MeanOfBaselines(dwi, inputDirections)
                                         : SmallestGradientVolume(dwi, inputDirections));
    corrector->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    // Registrations begun on this output are of no use once the step fails and the working DWI
    // stays uncorrected.
    m_RegistrationsAhead.reset();
    ReportStepFailure(step, zentrel::WithoutAddresses(error.GetDescription()), uncorrected);
    return false;
  }

  DwiImagePointer corrected = corrector->GetOutput();
  // The null test comes first because the other two read the image.
  if (!corrected || !stepdirections::IsWholeOnGrid(corrected, dwi, dwi->GetVectorLength()) ||
      HeaderDirections(corrected).size() != inputDirections.size())
  {
    m_RegistrationsAhead.reset();
    std::cout << "error: Gradient number mismatch between input and output." << std::endl;
    ReportStepFailure(step, "The correction gave no complete DWI.", uncorrected);
    return false;
  }
  // Update has returned by now, so the full thread budget is passed on, not the share that was
  // left beside the correction.
  if (m_RegistrationsAhead)
    m_RegistrationsAhead->CorrectionDone(budget);
  m_DwiForcedConformanceImage = corrected;
  const std::vector<Corrector::UncorrectedVolume>& uncorrectedVolumes =
      corrector->GetUncorrectedVolumes();
  ReportUncorrectedVolumes(UncorrectedReasons(uncorrectedVolumes));
  AssignCorrectionCodes(inputDirections, HeaderDirections(corrected),
                        LeftAsTheyWere(uncorrectedVolumes, inputDirections.size()));
  WriteCorrectedDwi(section.outputDWIFileNameSuffix);
  return true;
}

// Shared by both correction steps. It writes the member image, so it has to be called after the
// corrected DWI has been stored there; an empty suffix means that no file is wanted.
void CIntensityMotionCheck::WriteCorrectedDwi(const std::string& suffix)
{
  if (suffix.empty())
    return;
  const std::string name = m_Outputs.OutputFileName(suffix);
  std::cout << "Saving output of eddy current motion correction: " << name << " ... ";
  m_Outputs.WriteDwi(m_DwiForcedConformanceImage, name);
  std::cout << "DONE" << std::endl;
}
