/*
 * Corrects the DWI with a corrector that puts one mean baseline first and the gradient volumes
 * after it, so the output can have fewer volumes than the input. The result is checked against
 * that expected count before it replaces the working DWI. The mapping is then merged to the same
 * layout, and the result codes are assigned last because they rely on it.
 */
#include "CIntensityMotionCheck.h"

#include "StepDirections.h"
#include "WithoutAddresses.h"
#include "itkDWIEddyCurrentHeadMotionCorrector.h"

#include <algorithm>
#include <iostream>

// The correction step through the ten-parameter eddy-current corrector.

bool CIntensityMotionCheck::EddyMotionCorrect(DwiImagePointer dwi)
{
  using Corrector = itk::DWIEddyCurrentHeadMotionCorrector<DwiImageType>;
  using stepdirections::IsBaseline;
  const char* const step = "Eddy-current and head motion correction";
  const EddyMotionCorrectionProtocol& section = protocol->GetEddyMotionCorrectionProtocol();
  if (!section.bCorrect)
  {
    std::cout << "Eddy-current and head motion correction NOT set." << std::endl;
    return true;
  }
  const std::string uncorrected = "the DWI goes on uncorrected.";
  if (!MappingMatches(dwi, step))
    return false;
  const std::vector<GradientDirectionType> inputDirections = stepdirections::HeaderDirections(dwi);
  if (inputDirections.size() != dwi->GetVectorLength())
  {
    ReportStepFailure(step, "The DWI header does not give one gradient per volume.", uncorrected);
    return false;
  }
  // The flags describe the input order and are kept for the merge, which runs after the working
  // DWI has been replaced.
  const std::vector<bool> isBaseline = stepdirections::BaselineFlags(inputDirections);
  const auto baselines = std::count(isBaseline.begin(), isBaseline.end(), true);
  // Without a baseline the corrector would put a copy of a gradient volume
  // first and label it a baseline.
  if (baselines == 0)
  {
    ReportStepFailure(step, "The DWI has no baseline to register its gradients to.", uncorrected);
    return false;
  }

  const std::string reportFileName = m_Outputs.ReportFileName(section.reportFileNameSuffix);
  auto corrector = Corrector::New();
  corrector->SetInput(dwi);
  corrector->SetReportFileMode(m_Outputs.ReportFileModeFor(reportFileName, section.reportFileMode));
  corrector->SetReportFileName(m_Outputs.BeginReport(reportFileName));
  corrector->SetNumberOfBins(section.numberOfBins);
  corrector->SetSamples(section.numberOfSamples);
  corrector->SetTranslationScale(static_cast<float>(section.translationScale));
  corrector->SetStepLength(static_cast<float>(section.stepLength));
  corrector->SetFactor(static_cast<float>(section.relaxFactor));
  corrector->SetMaxNumberOfIterations(section.maxNumberOfIterations);
  try
  {
    corrector->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    // The report begun above is ended before the failure is reported, just as it is ended after a
    // successful update.
    m_Outputs.EndReport(reportFileName, corrector->GetReportWriteFailed());
    ReportStepFailure(step, zentrel::WithoutAddresses(error.GetDescription()), uncorrected);
    return false;
  }
  m_Outputs.EndReport(reportFileName, corrector->GetReportWriteFailed());

  // The mean baseline first, then the gradient volumes in their order.
  const unsigned int volumes = 1 + static_cast<unsigned int>(inputDirections.size() - baselines);
  DwiImagePointer corrected = corrector->GetOutput();
  const std::vector<GradientDirectionType> outputDirections =
      stepdirections::HeaderDirections(corrected);
  // Ten volumes with three baselines must come back as 1 + 7 = 8 volumes with eight header
  // directions. Anything else would put volumes and mapping entries out of step.
  if (!stepdirections::IsWholeOnGrid(corrected, dwi, volumes) || outputDirections.size() != volumes)
  {
    std::cout << "error: Gradient number mismatch between input and output." << std::endl;
    ReportStepFailure(step, "The correction gave no complete DWI.", uncorrected);
    return false;
  }
  corrected->DisconnectPipeline();
  m_DwiForcedConformanceImage = corrected;
  // A single baseline already in front matches the output order and needs no merge. A single one
  // further back, say at volume 4, still has to have its entry moved to the front.
  if (baselines > 1 || !isBaseline.front())
    MergeBaselineEntries(isBaseline);

  // The zero vector stands for the mean baseline at place 0, and the input's gradient directions
  // follow in order. This way before[p], outputDirections[p] and the merged mapping entry p all
  // speak of the same volume.
  std::vector<GradientDirectionType> before{GradientDirectionType(0.0)};
  std::copy_if(inputDirections.begin(), inputDirections.end(), std::back_inserter(before),
               [](const GradientDirectionType& d) { return !IsBaseline(d); });
  AssignCorrectionCodes(before, outputDirections);
  WriteCorrectedDwi(section.outputDWIFileNameSuffix);
  return true;
}
