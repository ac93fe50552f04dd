/*
 * Runs a shortened check on a DWI held in memory: baseline averaging, motion correction, the
 * gradient-wise check and then saving. Loading comes first, as it fills the gradient table and
 * makes one result entry per volume. The run tests the header before it resets the mapping and
 * result, and answers RESULT_NOT_RUN if something does not fit. Each step takes
 * m_DwiForcedConformanceImage as the step before left it.
 */
#include "CIntensityMotionCheck.h"

#include "DWIGradientTable.h"
#include "FileNames.h"

#include <cstdio>
#include <iostream>

// The further-QC pipeline: a shortened run on a DWI handed over in memory.

namespace
{
const char* const kStepRule = "=====================";
const char* const kReportSuffix = "_QC_CheckReports_FurtherQC.txt";
} // namespace

// Takes over the given image and rebuilds what depends on it. It returns true even when the
// gradient table is unusable, as the run compares the table with the volumes itself. A null image
// clears the loaded flag but leaves the earlier image pointers in place.
bool CIntensityMotionCheck::LoadDwiImage_FurtherQC(DwiImagePointer dwi)
{
  if (!dwi)
  {
    std::cout << "No DWI handed over (in Further QC)." << std::endl;
    m_bDwiLoaded_FurtherQC = false;
    return false;
  }
  // Both members point to the same image at first; the steps put new images into the second, and
  // the first stays as the starting point for another run.
  m_DwiOriginalImage = dwi;
  m_DwiForcedConformanceImage = dwi;
  m_bDwiLoaded_FurtherQC = true;
  // The DWI may have come from that file: no output may go onto it.
  if (!m_DwiFileName.empty())
    m_RunInputs.AddDwi(m_DwiFileName);

  if (GetGradientDirections_FurtherQC())
    collectDiffusionStatistics();
  m_numGradients = dwi->GetVectorLength();
  std::cout << "Pixel Vector Length:" << m_numGradients << std::endl;

  if (qcResult)
  {
    // Old entries go first, so that entry j belongs to volume j. The steps later look results up
    // by that original number.
    qcResult->Clear();
    std::cout << "intensityMotionCheckResult.size()"
              << qcResult->GetIntensityMotionCheckResult().size() << std::endl;
    for (unsigned int j = 0; j < m_numGradients; ++j)
      qcResult->GetIntensityMotionCheckResult().push_back(PerGradientEntry(j));
  }
  return true;
}

// Reads the table into a new container, so directions of an earlier DWI cannot survive a failed
// read. It succeeds when the header gives a b-value and the table has at least seven entries.
bool CIntensityMotionCheck::GetGradientDirections_FurtherQC()
{
  m_GradientDirectionContainer = GradientDirectionContainerType::New();
  m_bGetGradientDirections_FurtherQC = false;
  if (!m_DwiOriginalImage)
    return false;
  const zentrel::dwigradients::BValueReading bValue = zentrel::dwigradients::ReadGradientTable(
      m_DwiOriginalImage->GetMetaDataDictionary(), m_GradientDirectionContainer);
  // When no b-value is found, m_b0_FurtherQC keeps its old value, so this flag has to be consulted
  // before it is used.
  m_readb0_FurtherQC = bValue.found;
  if (bValue.found)
    m_b0_FurtherQC = bValue.value;
  if (!m_readb0_FurtherQC)
  {
    std::cout << "BValue not specified in header file (in Further QC Process)" << std::endl;
    return false;
  }
  // The count covers the whole table, baselines included: six entries are refused and seven pass.
  // The container stays filled after a refusal, so the run can still compare its size with the
  // volume count.
  if (m_GradientDirectionContainer->Size() < 7)
  {
    std::cout << "Gradient Images Less than 7(in Further QC Process)" << std::endl;
    return false;
  }
  m_bGetGradientDirections_FurtherQC = true;
  return true;
}

// Returns RESULT_NOT_RUN when a precondition fails, and otherwise the result with a bit set if the
// gradient-wise check failed. Failures of averaging and correction are reported but do not change
// the result.
unsigned char CIntensityMotionCheck::RunPipelineByProtocol_FurtherQC()
{
  PipelineOutputs::RunScope runScope(m_Outputs);
  m_bLeftStatisticsDone = false;
  if (!protocol_load || !protocol)
  {
    std::cout << "Protocol NOT set (in Further QC)." << std::endl;
    return RESULT_NOT_RUN;
  }
  if (!qcResult)
  {
    std::cout << "QC result NOT set (in Further QC)." << std::endl;
    return RESULT_NOT_RUN;
  }
  if (!m_bDwiLoaded_FurtherQC || !m_DwiOriginalImage)
  {
    std::cout << "DWI NOT loaded (in Further QC)." << std::endl;
    return RESULT_NOT_RUN;
  }
  std::cout << "New DWI gradients:" << m_DwiOriginalImage->GetVectorLength() << "and DWI Forced"
            << (m_DwiForcedConformanceImage ? m_DwiForcedConformanceImage->GetVectorLength() : 0)
            << std::endl;
  const itk::MetaDataDictionary& header = m_DwiOriginalImage->GetMetaDataDictionary();
  const zentrel::dwigradients::MisnamedKey stray =
      zentrel::dwigradients::FindStrayDiffusionKey(header);
  if (!stray.key.empty())
  {
    std::cout << "Bad DWI: " << stray.key << " " << stray.why << " (in Further QC)" << std::endl;
    return RESULT_NOT_RUN;
  }
  // The loaded flag tested above also vouches for the container, because loading creates it.
  if (m_DwiOriginalImage->GetVectorLength() != m_GradientDirectionContainer->Size())
  {
    std::cout << "Bad DWI: mismatch between gradient image # and gradient vector # (in Further QC)"
              << std::endl;
    return RESULT_NOT_RUN;
  }
  // Equal counts do not prove that the numbering fits: three keys numbered 0, 1 and 3 are still
  // three keys.
  const zentrel::dwigradients::MisnamedKey misnumbered =
      zentrel::dwigradients::FindMisnumberedGradientKey(header,
                                                        m_DwiOriginalImage->GetVectorLength());
  if (!misnumbered.key.empty())
  {
    std::cout << "Bad DWI: " << misnumbered.key << " " << misnumbered.why << " (in Further QC)"
              << std::endl;
    return RESULT_NOT_RUN;
  }
  // Read leniently, a malformed direction could pass for a baseline.
  const zentrel::dwigradients::MalformedKey malformed =
      zentrel::dwigradients::FindMalformedDiffusionKey(header);
  if (!malformed.key.empty())
  {
    std::cout << "Bad DWI: " << malformed.key << " is not " << malformed.what << ": \""
              << malformed.text << "\" (in Further QC)" << std::endl;
    return RESULT_NOT_RUN;
  }

  // The name has to be set before the steps run, because they add their failures to the report
  // under it.
  m_RunReportFileName = m_Outputs.ReportFileName(kReportSuffix);
  WriteRunHeader(m_RunReportFileName, "* DWI Further QC Report ( Zentrel ");
  // An earlier run may have merged baseline entries, and averaging passes itself over unless the
  // mapping has one entry per volume.
  ResetMapping();
  qcResult->Set_result(0);
  // Starting again from the original keeps a repeated run from correcting an image that is already
  // corrected.
  m_DwiForcedConformanceImage = m_DwiOriginalImage;

  std::cout << kStepRule << std::endl << "BaselineAverage in Further QC... " << std::endl;
  BaselineAverage(m_DwiForcedConformanceImage);
  std::cout << "BaselineAverage DONE " << std::endl;

  std::cout << kStepRule << std::endl
            << "EddyCurrentHeadMotionCorrectVarnok in Further QC... " << std::endl;
  // The member is read again here, so the correction receives the averaged DWI if averaging
  // succeeded and the unchanged one if it did not.
  EddyMotionCorrectVarnok(m_DwiForcedConformanceImage);
  std::cout << "EddyCurrentHeadMotionCorrect DONE " << std::endl;

  std::cout << kStepRule << std::endl << "GradientCheck in Further QC... " << std::endl;
  if (!GradientWiseCheck(m_DwiForcedConformanceImage))
  {
    // The bit is added with OR, so bits already in the result are kept.
    qcResult->Set_result(qcResult->Get_result() | RESULT_GRADIENT_CHECK_FAILED);
    std::printf("result of GradientCheck = %d", qcResult->Get_result());
    std::fflush(stdout);
    if (protocol->GetGradientCheckProtocol().bQuitOnCheckFailure)
    {
      std::cout << "GradientWise Check failed, pipeline terminated. " << std::endl
                << "GradientCheck DONE " << std::endl;
      // Leaving here skips the saving below, so a run that quits on this check writes no QC'ed
      // DWI.
      return qcResult->Get_result();
    }
  }
  std::cout << "GradientCheck DONE " << std::endl << kStepRule << std::endl;

  std::cout << "Save QC'ed DWI in Further QC... ";
  SaveDwiForcedConformanceImage_FurtherQC();
  std::cout << "DONE" << std::endl;
  return qcResult->Get_result();
}

// Builds the output name beside the input or in the protocol's output directory. For scan.nrrd and
// the suffix _QCed.nrrd, the first gives scan_FurtherQC_QCed.nrrd and the second
// FurtherQC_scan_QCed.nrrd. The marker is in both forms, which keeps the name apart from one made
// of the stem and suffix alone.
std::string CIntensityMotionCheck::FurtherQCOutputFileName(const std::string& suffix) const
{
  // The extension comes off the file name only, as for every output of a run.
  const std::string stem = FileNames::stem(m_DwiFileName);
  const std::string directory = protocol ? protocol->GetQCOutputDirectory() : std::string();
  if (directory.empty())
    return stem + "_FurtherQC" + suffix;
  return FileNames::inFolder(directory, "FurtherQC_" + FileNames::fileName(stem) + suffix);
}

// An empty suffix counts as success, since no file is asked for; a missing protocol or image
// returns false. Otherwise the answer is that of the write itself.
bool CIntensityMotionCheck::SaveDwiForcedConformanceImage_FurtherQC()
{
  if (!protocol || !m_DwiForcedConformanceImage)
    return false;
  const std::string suffix = protocol->GetQCedDWIFileNameSuffix();
  if (suffix.empty())
    return true;
  const std::string name = FurtherQCOutputFileName(suffix);
  std::cout << "OutPut File name: " << name << std::endl;
  return m_Outputs.WriteDwi(m_DwiForcedConformanceImage, name);
}
