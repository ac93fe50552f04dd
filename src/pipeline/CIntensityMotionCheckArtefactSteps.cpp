/*
 * Runs the slice-wise, interlace-wise and gradient-wise checks on a DWI through one shared
 * routine. Each public step turns its protocol section into a CheckStep, whose two callbacks
 * configure the checker and copy its records, and hands it to RunCheckStep. That routine runs the
 * checker, replaces the working DWI by the volumes kept, and shrinks the mapping to match, so a
 * following step can still name volumes by their number in the run's input. The protocol and the
 * QC result are borrowed pointers that are used without a null test, so both must be set first.
 */
#include "CIntensityMotionCheck.h"

#include "GradientRegistrationsAhead.h"
#include "RigidMotion.h"
#include "WithoutAddresses.h"
#include "itkDWIQCGradientChecker.h"
#include "itkDWIQCInterlaceChecker.h"
#include "itkDWIQCSliceChecker.h"

#include <functional>
#include <iostream>
#include <memory>

// The slice-wise, interlace-wise and gradient-wise check steps.

namespace
{
using DwiImageType = CIntensityMotionCheck::DwiImageType;
} // namespace

// What one check step takes from its protocol section and gives its checker.
template <typename Checker> struct CIntensityMotionCheck::CheckStep
{
  bool on;
  const char* offLine;
  std::string reportSuffix;
  int reportMode;
  // An empty suffix here or in excludedSuffix means that the step writes no such DWI.
  std::string outputSuffix;
  std::string excludedSuffix;
  const char* outputProgress;
  const char* excludedProgress;
  // Written to the processing code of each volume the check drops, subject to
  // keepsEarlierExclusions.
  ProcessingCode droppedCode;
  // The gradient-wise check marks only volumes that no earlier step excluded.
  bool keepsEarlierExclusions;
  bool printsExcludedIds;
  std::function<void(Checker*)> configure;
  // Copies the checker's records into the QC result; originals[p] is the
  // original gradient of the checker's input volume p.
  std::function<void(Checker*, const std::vector<int>& originals)> copyResults;
};

// Returns true when the step is off or what is left passes the limits at the end. False has two
// meanings: the checker failed and the DWI and mapping are unchanged, or the check finished but
// too little is left, in which case both are already updated. The mapping must hold one entry,
// with at least one original index, for each volume of dwi.
template <typename Checker>
bool CIntensityMotionCheck::RunCheckStep(const CheckStep<Checker>& step, DwiImagePointer dwi)
{
  if (!step.on)
  {
    std::cout << step.offLine << std::endl;
    return true;
  }
  const std::string reportFileName = m_Outputs.ReportFileName(step.reportSuffix);

  // The checker's volumes by their number in the run's input DWI; an averaged
  // baseline by the first of the baselines it stands for.
  std::vector<int> originals;
  // This copy is taken before entries are erased below, because the checker's records keep
  // counting by input volume to the end.
  for (const Original_ForcedConformance_Mapping& entry : m_Original_ForcedConformance_Mapping)
    originals.push_back(entry.index_original.front());

  auto checker = Checker::New();
  checker->SetInput(dwi);
  checker->SetReportVolumeNumbers(originals);
  step.configure(checker);
  checker->SetReportFileMode(m_Outputs.ReportFileModeFor(reportFileName, step.reportMode));
  checker->SetReportFileName(m_Outputs.BeginReport(reportFileName));
  checker->SetReportType(protocol->GetReportType());
  bool noVolumeKept = false;
  try
  {
    checker->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    // A check that keeps no volume has its verdicts, but no DWI to output.
    noVolumeKept = checker->GetCheckDone() && checker->GetKeptCount() == 0;
    // With no volume kept the exception is not passed on: the verdicts are still needed below to
    // set the codes, empty the mapping and copy the results.
    if (!noVolumeKept)
    {
      // The check has no verdict: the step fails and the DWI stays as it was.
      m_Outputs.EndReport(reportFileName, checker->GetReportWriteFailed());
      std::cout << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
      return false;
    }
  }
  m_Outputs.EndReport(reportFileName, checker->GetReportWriteFailed());

  DwiImagePointer kept;
  if (!noVolumeKept)
  {
    kept = checker->GetOutput();
    // Detaches the image from the checker, so that it stands alone as the working DWI once the
    // checker is gone.
    kept->DisconnectPipeline();
  }
  // Null when no volume was kept; code that uses the working DWI after a check must allow for
  // that.
  m_DwiForcedConformanceImage = kept;

  const std::vector<std::string>& reasons = checker->GetExclusionReasons();
  for (std::size_t v = 0; v < reasons.size(); ++v)
    if (!reasons[v].empty())
      std::cout << "Gradient " << originals.at(v) << " excluded: " << reasons[v] << std::endl;

  const std::vector<bool> flags = checker->getQCResults();
  auto& gradients = qcResult->GetIntensityMotionCheckResult();
  std::size_t p = 0;
  // There is one flag per input volume, while p is a position in the shrinking mapping. It
  // advances only past kept entries, since an erase moves the next entry into place p. With flags
  // keep, drop, drop, keep, p goes 0, 1, 1, 1 and ends at 2, the number of entries left.
  for (bool keep : flags)
  {
    if (keep)
    {
      ++p;
      continue;
    }
    const int o = m_Original_ForcedConformance_Mapping[p].index_original.front();
    int& code = gradients.at(o).processing;
    // For a step that keeps earlier exclusions, a code of QC_EXCLUDE_SLICECHECK or above stands;
    // this depends on the numeric order of the codes.
    if (!step.keepsEarlierExclusions || code < QC_EXCLUDE_SLICECHECK)
      code = step.droppedCode;
    if (step.printsExcludedIds)
      std::cout << "Original Excluded id: " << o << "id: " << p << std::endl;
    m_Original_ForcedConformance_Mapping.erase(m_Original_ForcedConformance_Mapping.begin() +
                                               static_cast<std::ptrdiff_t>(p));
  }
  step.copyResults(checker, originals);

  if (!step.outputSuffix.empty() && m_DwiForcedConformanceImage)
  {
    const std::string name = m_Outputs.OutputFileName(step.outputSuffix);
    std::cout << step.outputProgress << name << " ... ";
    m_Outputs.WriteDwi(m_DwiForcedConformanceImage, name);
    std::cout << "DONE" << std::endl;
  }
  // Null when the checker built no image of dropped volumes.
  DwiImagePointer excluded = checker->GetExcludedGradients();
  if (!excluded)
    std::cout << "No excluded gradient file created." << std::endl;
  else if (!step.excludedSuffix.empty())
  {
    const std::string name = m_Outputs.OutputFileName(step.excludedSuffix);
    std::cout << step.excludedProgress << name << " ... ";
    m_Outputs.WriteDwi(excluded, name);
    std::cout << "DONE" << std::endl;
  }

  std::vector<std::string> lines;
  // A diffusion tensor has six unknowns, so fewer than six directions cannot determine it.
  if (checker->getGradientDirLeftNumber() < 6)
    lines.push_back("  Gradient direction # is less than 6!");
  if (checker->getBaselineLeftNumber() == 0 && checker->getBValueLeftNumber() == 1)
    lines.push_back("  Single b-value DWI without a b0/baseline!");
  // The tolerance is a fraction, not a percentage, and the limit itself still passes: of 40
  // directions at 0.25, losing 10 is accepted and losing 11 is not.
  if (static_cast<double>(checker->getGradientDirNumber() - checker->getGradientDirLeftNumber()) >
      checker->getGradientDirNumber() * protocol->GetBadGradientPercentageTolerance())
    lines.push_back("  Too many bad gradient directions found!");
  for (const std::string& line : lines)
    std::cout << line << std::endl;
  // Appended only after EndReport above, so these lines follow the checker's own text.
  if (!reportFileName.empty() && !lines.empty())
    m_Outputs.AppendLinesToReport(reportFileName, lines);
  return lines.empty();
}

bool CIntensityMotionCheck::SliceWiseCheck(DwiImagePointer dwi)
{
  using Checker = itk::DWIQCSliceChecker<DwiImageType>;
  const SliceCheckProtocol& section = protocol->GetSliceCheckProtocol();
  // The values are positional and must follow the field order of CheckStep; the two booleans after
  // the code are keepsEarlierExclusions and printsExcludedIds.
  CheckStep<Checker> step{
      section.bCheck,
      "Slice-wise check NOT set.",
      section.reportFileNameSuffix,
      section.reportFileMode,
      section.outputDWIFileNameSuffix,
      section.excludedDWINrrdFileNameSuffix,
      "Saving output of slice check: ",
      "Saving excluded gradients of slice check: ",
      QC_EXCLUDE_SLICECHECK,
      false,
      false,
      [&section](Checker* checker)
      {
        checker->SetCheckTimes(section.checkTimes);
        checker->SetHeadSkipRatio(static_cast<float>(section.headSkipSlicePercentage));
        checker->SetTailSkipRatio(static_cast<float>(section.tailSkipSlicePercentage));
        checker->SetBaselineStdevTimes(
            static_cast<float>(section.correlationDeviationThresholdbaseline));
        checker->SetGradientStdevTimes(
            static_cast<float>(section.correlationDeviationThresholdgradient));
        // Fixed here rather than taken from the protocol.
        checker->SetQuadFit(false);
        checker->SetSubRegionalCheck(section.bSubregionalCheck);
        checker->SetSubregionalCheckRelaxationFactor(section.subregionalCheckRelaxationFactor);
      },
      [this](Checker* checker, const std::vector<int>& originals)
      {
        // GradientNum counts the checker's input volumes, so originals turns it into the run's
        // input number. Records are appended to those already in the result.
        for (const auto& record : checker->GetSliceWiseCheckResult())
          qcResult->GetSliceWiseCheckResult().push_back(
              {originals.at(record.GradientNum), record.SliceNum, record.Correlation});
      }};
  return RunCheckStep(step, dwi);
}

bool CIntensityMotionCheck::InterlaceWiseCheck(DwiImagePointer dwi)
{
  using Checker = itk::DWIQCInterlaceChecker<DwiImageType>;
  const InterlaceCheckProtocol& section = protocol->GetInterlaceCheckProtocol();
  CheckStep<Checker> step{
      section.bCheck,
      "Interlace-wise check NOT set.",
      section.reportFileNameSuffix,
      section.reportFileMode,
      section.outputDWIFileNameSuffix,
      section.excludedDWINrrdFileNameSuffix,
      "Saving output of interlace check: ",
      "Saving excluded gradients of interlace check: ",
      QC_EXCLUDE_INTERLACECHECK,
      false,
      true,
      [&section](Checker* checker)
      {
        checker->SetCorrelationThresholdBaseline(
            static_cast<float>(section.correlationThresholdBaseline));
        checker->SetCorrelationThresholdGradient(
            static_cast<float>(section.correlationThresholdGradient));
        checker->SetCorrelationStedvTimesBaseline(
            static_cast<float>(section.correlationDeviationBaseline));
        checker->SetCorrelationStdevTimesGradient(
            static_cast<float>(section.correlationDeviationGradient));
        checker->SetTranslationThreshold(static_cast<float>(section.translationThreshold));
        checker->SetRotationThreshold(static_cast<float>(section.rotationThreshold));
      },
      [this](Checker* checker, const std::vector<int>& originals)
      {
        const auto records = checker->GetResultsContainer();
        // Position p in the records is the checker's input volume p, dropped volumes included,
        // which is why originals is used and not the shortened mapping.
        for (std::size_t p = 0; p < records.size(); ++p)
        {
          const auto& r = records[p];
          InterlaceWiseCheckResult copy;
          copy.GradientNum = originals.at(p);
          CopyMotion(r, copy);
          copy.Metric = r.Metric;
          copy.Correlation = r.Correlation;
          qcResult->GetInterlaceWiseCheckResult().push_back(copy);
        }
      }};
  return RunCheckStep(step, dwi);
}

bool CIntensityMotionCheck::GradientWiseCheck(DwiImagePointer dwi)
{
  using Checker = itk::DWIQCGradientChecker<DwiImageType>;
  const GradientCheckProtocol& section = protocol->GetGradientCheckProtocol();
  // Taken for this check alone; whatever the check leaves of them ends with it.
  const std::unique_ptr<zentrel::GradientRegistrationsAhead> ahead =
      std::move(m_RegistrationsAhead);
  // Reset before the step runs, so a check that is off or fails reports zero for both counts.
  m_GradientCheckRegistrations = {};
  CheckStep<Checker> step{
      section.bCheck,
      "Gradient-wise check NOT set.",
      section.reportFileNameSuffix,
      section.reportFileMode,
      section.outputDWIFileNameSuffix,
      section.excludedDWINrrdFileNameSuffix,
      "Saving output of gradient check: ",
      "Saving excluded gradients of gradient check: ",
      QC_EXCLUDE_GRADIENTCHECK,
      true,
      false,
      [&section, &ahead](Checker* checker)
      {
        checker->SetTranslationThreshold(static_cast<float>(section.translationThreshold));
        checker->SetRotationThreshold(static_cast<float>(section.rotationThreshold));
        // The pointer is borrowed, and null when no registrations were started. The owner is a
        // local of this method and so outlives the checker, which exists only inside RunCheckStep.
        checker->SetRegistrationsAhead(ahead.get());
      },
      [this](Checker* checker, const std::vector<int>& originals)
      {
        m_GradientCheckRegistrations = {checker->GetRegistrationsTakenAhead(),
                                        checker->GetRegistrationsMadeByCheck()};
        const auto records = checker->GetResultsContainer();
        for (std::size_t p = 0; p < records.size(); ++p)
        {
          const auto& r = records[p];
          GradientWiseCheckResult copy;
          copy.GradientNum = originals.at(p);
          CopyMotion(r, copy);
          copy.MutualInformation = r.MutualInformation;
          qcResult->GetGradientWiseCheckResult().push_back(copy);
        }
      }};
  return RunCheckStep(step, dwi);
}
