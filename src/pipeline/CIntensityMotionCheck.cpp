/*
 * Runs the quality control of one diffusion-weighted image from header tests to tensor computing,
 * in a fixed order. The steps share the members through a context built anew for each of them: the
 * working image, the output names and the mapping from remaining volumes to original ones. Each
 * failed check sets a bit in the result byte, and the run goes on unless the protocol asks to quit
 * there. An empty mapping means that no volume is left and leads to a separate ending, which
 * writes no cleaned image.
 */
#include "CIntensityMotionCheck.h"

#include "DWIGradientTable.h"
#include "DiffusionInformationCheck.h"
#include "ExternalDenoising.h"
#include "FileNames.h"
#include "GradientRegistrationsAhead.h"
#include "ImageInformationCheck.h"
#include "ReportFile.h"
#include "TensorComputing.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

const char* const ZENTREL_VERSION = ZENTREL_VERSION_TEXT;

namespace
{
const char* const kStepRule = "=====================";
// The final validation's bits 0x1, 0x2, 0x4 become the result byte's top three.
constexpr unsigned char kLeftStatisticsToResultBits =
    RESULT_TOO_FEW_GRADIENTS / CIntensityMotionCheck::LEFT_TOO_FEW_DIRECTIONS;
} // namespace

CIntensityMotionCheck::CIntensityMotionCheck() = default;

CIntensityMotionCheck::~CIntensityMotionCheck() = default;

PipelineContext CIntensityMotionCheck::StepContext()
{
  // Dereferences both pointers, so the protocol and the QC result must be set before any step is
  // started. Building it for each step lets that step see the members as the one before left them.
  return {*protocol, *qcResult, m_DwiForcedConformanceImage, m_DwiFileName,
          m_Outputs, m_b0,      m_bGetGradientDirections,    m_outputDWIFileName};
}

bool CIntensityMotionCheck::SaveDwiForcedConformanceImage()
{
  const std::string suffix = protocol->GetQCedDWIFileNameSuffix();
  std::cout << " protocol->GetQCedDWIFileNameSuffix()" << suffix << std::endl;
  // An empty suffix means that no such file is wanted, which counts as success.
  if (suffix.empty())
    return true;
  // Kept in a member because the tensor steps that follow receive this name through their context.
  m_outputDWIFileName = m_Outputs.OutputFileName(suffix);
  if (m_Outputs.WriteDwi(m_DwiForcedConformanceImage, m_outputDWIFileName))
    return true;
  // Later steps must not find the name of a file this run did not write.
  m_outputDWIFileName.clear();
  return false;
}

unsigned char CIntensityMotionCheck::Refuse(const char* message)
{
  std::cout << message << std::endl;
  if (qcResult)
  {
    // The record still names the image it belongs to, although nothing was checked.
    qcResult->GetImageInformationCheckResult().info =
        QString::fromStdString(FileNames::fileName(m_DwiFileName));
    // Set outright and not combined with other bits, so a refused run keeps nothing of an earlier
    // result.
    qcResult->Set_result(RESULT_NOT_RUN);
  }
  return RESULT_NOT_RUN;
}

void CIntensityMotionCheck::WriteRunHeader(const std::string& reportFileName, const char* title)
{
  if (reportFileName.empty())
    return;
  m_Outputs.ReportFileModeFor(reportFileName, REPORT_FILE_NEW);
  std::ofstream report;
  if (!m_Outputs.OpenReport(report, reportFileName, false))
    return;
  const std::time_t now = std::time(nullptr);
  report << "================================= " << std::endl;
  // The title passed in ends inside an open parenthesis, which is closed here after the version.
  report << title << ZENTREL_VERSION << " ) * " << std::endl;
  report << "================================= " << std::endl;
  report << "DWI File: " << m_DwiFileName << std::endl;
  report << "xml File: " << m_XmlFileName << std::endl;
  // The text from ctime ends with a line break of its own, so a blank line follows the header.
  report << "Check Time: " << std::ctime(&now) << std::endl;
  m_Outputs.CloseReport(report, reportFileName);
}

void CIntensityMotionCheck::ResetMapping()
{
  // Starts with every volume standing for itself: three volumes give {0} to 0, {1} to 1 and {2} to
  // 2. The original image must be loaded, as its vector length is the number of volumes.
  m_Original_ForcedConformance_Mapping.clear();
  for (unsigned int j = 0; j < m_DwiOriginalImage->GetVectorLength(); ++j)
    m_Original_ForcedConformance_Mapping.push_back({{static_cast<int>(j)}, static_cast<int>(j)});
}

void CIntensityMotionCheck::AssignQCIndices()
{
  auto& gradients = qcResult->GetIntensityMotionCheckResult();
  // The index is the position among the volumes that are left. With originals {0, 1}, {3} and {4},
  // volumes 0 and 1 get 0, volume 3 gets 1 and volume 4 gets 2; the excluded volume 2 is not
  // touched.
  for (std::size_t p = 0; p < m_Original_ForcedConformance_Mapping.size(); ++p)
  {
    const std::vector<int>& originals = m_Original_ForcedConformance_Mapping[p].index_original;
    // The first entry may stand for several originals, the averaged baselines, and all of them
    // share index 0.
    if (p == 0)
      for (int o : originals)
      {
        std::cout << "Baselines_indices:"
                  << " " << o << " QCIndex: " << 0 << std::endl;
        gradients.at(o).QCIndex = 0;
      }
    else
      std::cout << "Included Gradients:"
                << " " << originals.front() << " QCIndex: " << p << std::endl;
    // Runs for the first entry too, where it sets the same 0 once more. at() throws if the record
    // has no element for that original.
    gradients.at(originals.front()).QCIndex = static_cast<int>(p);
  }
}

unsigned char CIntensityMotionCheck::ImageCheck(DwiImagePointer image)
{
  // The context is a named local so that it outlives the step object, which is gone at the end of
  // the next statement. The other step methods follow the same pattern.
  PipelineContext context = StepContext();
  return ImageInformationCheck(context).Run(image);
}

void CIntensityMotionCheck::ForceCroppingOfImage(bool bReport, std::string ImageCheckReportFileName)
{
  PipelineContext context = StepContext();
  ImageInformationCheck(context).ForceCroppingOfImage(bReport, ImageCheckReportFileName);
}

bool CIntensityMotionCheck::DiffusionCheck(DwiImagePointer image)
{
  PipelineContext context = StepContext();
  return DiffusionInformationCheck(context).Run(image);
}

int CIntensityMotionCheck::Denoising(DwiImagePointer dwi)
{
  PipelineContext context = StepContext();
  return ExternalDenoising(context).Denoising(dwi);
}

int CIntensityMotionCheck::JointDenoising(DwiImagePointer dwi)
{
  PipelineContext context = StepContext();
  return ExternalDenoising(context).JointDenoising(dwi);
}

bool CIntensityMotionCheck::DTIComputing()
{
  PipelineContext context = StepContext();
  return TensorComputing(context).DTIComputing();
}

bool CIntensityMotionCheck::narvofit()
{
  PipelineContext context = StepContext();
  return TensorComputing(context).narvofit();
}

bool CIntensityMotionCheck::narvomap()
{
  PipelineContext context = StepContext();
  return TensorComputing(context).narvomap();
}

// Lists the files a run with this protocol may write. The suffixes and conditions have to stay in
// line with what the steps do, or a file would be missing from the list.
void CIntensityMotionCheck::AddOutputsOfTheRun(RunOutputs& outputs)
{
  const auto report = [&](const std::string& suffix)
  {
    if (!suffix.empty())
      outputs.AddReport(m_Outputs.OutputFileName(suffix));
  };
  const auto dwi = [&](bool on, const std::string& role, const std::string& suffix)
  {
    if (on && !suffix.empty())
      outputs.Add(role, m_Outputs.OutputFileName(suffix));
  };
  // Takes any section type that has these four members, which is why the slice-wise,
  // interlace-wise and gradient-wise sections can share it. A check that is off adds nothing.
  const auto check = [&](const auto& section, const std::string& name)
  {
    if (!section.bCheck)
      return;
    report(section.reportFileNameSuffix);
    dwi(true, "output of the " + name, section.outputDWIFileNameSuffix);
    dwi(true, "excluded gradients of the " + name, section.excludedDWINrrdFileNameSuffix);
  };
  const std::string runReport = protocol->GetReportFileNameSuffix();
  // The same fallback name is used in RunPipelineByProtocol; the two have to be changed together.
  report(runReport.empty() ? "_QC_CheckReports.txt" : runReport);
  const ImageProtocol& image = protocol->GetImageProtocol();
  // The final summary goes to the image check's report, whether it is on or not.
  report(image.reportFileNameSuffix);
  dwi(image.bCheck && image.bCrop, "cropped DWI", image.croppedDWIFileNameSuffix);
  const DiffusionProtocol& diffusion = protocol->GetDiffusionProtocol();
  report(diffusion.reportFileNameSuffix);
  dwi(diffusion.bCheck && diffusion.bUseDiffusionProtocol,
      "DWI with the protocol's diffusion information",
      diffusion.diffusionReplacedDWIFileNameSuffix);
  check(protocol->GetSliceCheckProtocol(), "slice-wise check");
  check(protocol->GetInterlaceCheckProtocol(), "interlace-wise check");
  const BaselineAverageProtocol& averaging = protocol->GetBaselineAverageProtocol();
  // Averaging and the correction below name their switches differently and have no file of
  // excluded gradients, so they are listed by hand.
  if (averaging.bAverage)
    report(averaging.reportFileNameSuffix);
  dwi(averaging.bAverage, "output of the baseline averaging", averaging.outputDWIFileNameSuffix);
  const EddyMotionCorrectionProtocol& correction = protocol->GetEddyMotionCorrectionProtocol();
  dwi(correction.bCorrect, "output of the eddy-current and head-motion correction",
      correction.outputDWIFileNameSuffix);
  check(protocol->GetGradientCheckProtocol(), "gradient-wise check");
  dwi(true, "QC'ed DWI", protocol->GetQCedDWIFileNameSuffix());

  // The names of these files are asked of the classes that run the programs, not put together
  // here.
  PipelineContext context = StepContext();
  for (const std::string& file : ExternalDenoising(context).OutputFiles())
    outputs.AddProgramFile("file of the denoising programs", file);
  for (const std::string& file : TensorComputing(context).OutputFiles())
    outputs.AddProgramFile("file of the tensor tools", file);
}

unsigned char CIntensityMotionCheck::RunPipelineByProtocol()
{
  // A local object, so its scope closes on every return below, early or late.
  PipelineOutputs::RunScope runScope(m_Outputs);
  // Reset ahead of the first return so that a flag left by an earlier run cannot stand for this
  // one.
  m_bLeftStatisticsDone = false;
  if (!protocol)
  {
    std::cout << "Protocol NOT set." << std::endl;
    if (qcResult)
      qcResult->Set_result(RESULT_NOT_RUN);
    return RESULT_NOT_RUN;
  }
  if (!qcResult)
  {
    std::cout << "QC result NOT set." << std::endl;
    return RESULT_NOT_RUN;
  }
  // Loading is tried only if no image is in memory yet.
  if (!m_bDwiLoaded && !LoadDwiImage())
    return Refuse("DWI NOT loaded, pipeline not run.");
  const itk::MetaDataDictionary& header = m_DwiOriginalImage->GetMetaDataDictionary();
  const zentrel::dwigradients::MisnamedKey stray =
      zentrel::dwigradients::FindStrayDiffusionKey(header);
  // Asked before the counts are compared, so that a misnamed key is reported by its name and not
  // as a mere mismatch. The joined string lives until Refuse has returned, so passing its c_str()
  // is valid.
  if (!stray.key.empty())
    return Refuse(("Bad DWI: " + stray.key + " " + stray.why).c_str());
  // The dictionary holds one value per key, so a repeated key can no longer be seen in it and is
  // taken from this member.
  if (!m_RepeatedDiffusionKey.empty())
    return Refuse(("Bad DWI: " + m_RepeatedDiffusionKey).c_str());
  const unsigned int gradientKeys = zentrel::dwigradients::CountGradientKeys(header);
  // Three counts have to agree: volumes in the image, gradient keys in the header and directions
  // read. For example, 65 volumes with 64 keys are refused. The container is tested for null
  // before its size is asked.
  if (m_DwiOriginalImage->GetVectorLength() != gradientKeys || !m_GradientDirectionContainer ||
      m_GradientDirectionContainer->Size() != gradientKeys)
    return Refuse("Bad DWI: mismatch between gradient image # and gradient vector #");
  // Comes after the count, since the numbering is checked against that number of keys.
  const zentrel::dwigradients::MisnamedKey misnumbered =
      zentrel::dwigradients::FindMisnumberedGradientKey(header, gradientKeys);
  if (!misnumbered.key.empty())
    return Refuse(("Bad DWI: " + misnumbered.key + " " + misnumbered.why).c_str());
  const zentrel::dwigradients::MalformedKey malformed =
      zentrel::dwigradients::FindMalformedDiffusionKey(header);
  if (!malformed.key.empty())
    return Refuse(
        ("Bad DWI: " + malformed.key + " is not " + malformed.what + ": \"" + malformed.text + "\"")
            .c_str());

  const std::string reportSuffix = protocol->GetReportFileNameSuffix();
  const std::string reportFileName =
      m_Outputs.ReportFileName(reportSuffix.empty() ? "_QC_CheckReports.txt" : reportSuffix);
  // Kept for the two endings, which add to this report after the steps are over.
  m_RunReportFileName = reportFileName;
  WriteRunHeader(reportFileName, "* DWI QC Report ( Zentrel ");
  ResetMapping();
  // From here on failures are only added to the result, so it has to start at 0.
  qcResult->Set_result(0);
  qcResult->GetBaselineAverageFallback().clear();
  // Both pointers name the same image until a step puts another one in the place of the working
  // image.
  m_DwiForcedConformanceImage = m_DwiOriginalImage;

  const auto frame = [](const char* opening) {
    std::cout << kStepRule << std::endl << opening << std::endl;
  };
  const auto stopsHere = [this](const char* termination, const char* closing, const char* check)
  {
    std::cout << termination << std::endl << closing << std::endl;
    // A null check is passed by the steps ahead of the exclusions. For the others, an empty
    // mapping has to take the ending that also deals with an earlier cleaned DWI. Otherwise the
    // result is returned as it stands, without the left statistics.
    return check && m_Original_ForcedConformance_Mapping.empty() ? FinishWithNoVolumeLeft(check)
                                                                 : qcResult->Get_result();
  };
  const auto noVolumeLeft = [this] { return m_Original_ForcedConformance_Mapping.empty(); };
  const auto fail = [this](unsigned char bit, const char* format)
  {
    // Combined with the bits already set, so one failed check does not hide another.
    qcResult->Set_result(qcResult->Get_result() | bit);
    if (format)
      std::printf(format, qcResult->Get_result());
    std::fflush(stdout);
  };

  frame("ImageCheck ... ");
  const unsigned char imageFailures = ImageCheck(m_DwiForcedConformanceImage);
  if (imageFailures)
  {
    fail(RESULT_IMAGE_INFORMATION_FAILED, "result of ImageCheck = %d");
    const ImageProtocol& image = protocol->GetImageProtocol();
    // One result bit covers all image failures, so the step's own bits decide here which quit
    // option applies. Size is asked first when both failed.
    if ((imageFailures & ImageInformationCheck::SIZE_FAILED) && image.bQuitOnCheckSizeFailure)
      return stopsHere("Image size check failed, pipeline terminated. ", "ImageCheck DONE ",
                       nullptr);
    if ((imageFailures & ImageInformationCheck::SPACING_FAILED) && image.bQuitOnCheckSpacingFailure)
      return stopsHere("Image spacing check failed, pipeline terminated. ", "ImageCheck DONE ",
                       nullptr);
  }
  std::cout << "ImageCheck DONE " << std::endl;

  frame("DiffusionCheck ... ");
  if (!DiffusionCheck(m_DwiForcedConformanceImage))
  {
    fail(RESULT_DIFFUSION_INFORMATION_FAILED, "result of DiffusionCheck = %d");
    if (protocol->GetDiffusionProtocol().bQuitOnCheckFailure)
      return stopsHere("Diffusion Check failed, pipeline terminated. ", "DiffusionCheck DONE ",
                       nullptr);
  }
  std::cout << "DiffusionCheck DONE " << std::endl;

  frame("Denoising LMMSE... ");
  Denoising(m_DwiForcedConformanceImage);
  std::cout << "Denoising LMMSE DONE " << std::endl;

  frame("SliceWiseCheck ... ");
  if (!SliceWiseCheck(m_DwiForcedConformanceImage))
  {
    fail(RESULT_SLICE_CHECK_FAILED, nullptr);
    if (protocol->GetSliceCheckProtocol().bQuitOnCheckFailure)
      return stopsHere("SliceWise Check failed, pipeline terminated. ", "SliceWiseCheck DONE ",
                       "slice-wise check");
  }
  std::cout << "SliceWiseCheck DONE " << std::endl;
  // Needed even when the run is not told to quit on failure: the steps below have nothing to work
  // on once all volumes are excluded.
  if (noVolumeLeft())
    return FinishWithNoVolumeLeft("slice-wise check");

  frame("InterlaceWiseCheck ... ");
  if (!InterlaceWiseCheck(m_DwiForcedConformanceImage))
  {
    fail(RESULT_INTERLACE_CHECK_FAILED, "result of InterlaceWiseCheck = %d");
    if (protocol->GetInterlaceCheckProtocol().bQuitOnCheckFailure)
      return stopsHere("InterlaceWise Check failed, pipeline terminated. ",
                       "InterlaceWiseCheck DONE ", "interlace-wise check");
  }
  std::cout << "InterlaceWiseCheck DONE " << std::endl;
  if (noVolumeLeft())
    return FinishWithNoVolumeLeft("interlace-wise check");
  std::cout << "Mapping Original and Comforce image: "
            << "length of Map: " << m_Original_ForcedConformance_Mapping.size() << std::endl;

  frame("BaselineAverage ... ");
  BaselineAverage(m_DwiForcedConformanceImage);
  std::cout << "BaselineAverage DONE " << std::endl;

  frame("EddyCurrentHeadMotionCorrect ... ");
  std::cout << "EddyCurrentHeadMotionCorrectVarnok ... " << std::endl;
  EddyMotionCorrectVarnok(m_DwiForcedConformanceImage);
  std::cout << "EddyCurrentHeadMotionCorrect DONE " << std::endl;

  frame("GradientCheck ... ");
  if (!GradientWiseCheck(m_DwiForcedConformanceImage))
  {
    fail(RESULT_GRADIENT_CHECK_FAILED, "result of GradientCheck = %d");
    if (protocol->GetGradientCheckProtocol().bQuitOnCheckFailure)
      return stopsHere("GradientWise Check failed, pipeline terminated. ", "GradientCheck DONE ",
                       "gradient-wise check");
  }
  std::cout << "GradientCheck DONE " << std::endl;
  if (noVolumeLeft())
    return FinishWithNoVolumeLeft("gradient-wise check");

  // Has to wait for the last check that can exclude volumes, as each exclusion moves the positions
  // of those behind it.
  AssignQCIndices();

  frame("Denoising Joint LMMSE... ");
  JointDenoising(m_DwiForcedConformanceImage);
  std::cout << "Denoising Joint LMMSE DONE " << std::endl;

  std::cout << kStepRule << std::endl << "Save QC'ed DWI ... ";
  // Comes before the tensor step because it sets the file name handed to that step.
  SaveDwiForcedConformanceImage();
  std::cout << "DONE" << std::endl;

  frame("DTIComputing ... ");
  DTIComputing();
  std::cout << "DTIComputing DONE" << std::endl;

  return FinishWithLeftStatistics();
}

unsigned char CIntensityMotionCheck::FinishWithLeftStatistics()
{
  // Collected before they are validated. After a run that excluded everything, the image passed
  // here is null.
  collectLeftDiffusionStatistics(m_DwiForcedConformanceImage, m_RunReportFileName);
  // The product lands in bits that no check above sets, so adding works like combining them. With
  // the three low bits moved to the top of the byte, a validation result of 0x3 becomes 0x60.
  qcResult->Set_result(qcResult->Get_result() +
                       validateLeftDiffusionStatistics() * kLeftStatisticsToResultBits);
  return qcResult->Get_result();
}

unsigned char CIntensityMotionCheck::FinishWithNoVolumeLeft(const std::string& check)
{
  // What is left is known: nothing. The later steps have nothing to work on,
  // and no file may stand as this run's cleaned DWI.
  std::vector<std::string> lines = {"No volume is left: the " + check + " excluded every volume.",
                                    "No QC'ed DWI is written; the later steps do not run."};
  // Dropped together with the output name, so that no later use takes the last working image for a
  // result.
  m_DwiForcedConformanceImage = nullptr;
  m_outputDWIFileName.clear();
  const std::string suffix = protocol->GetQCedDWIFileNameSuffix();
  if (!suffix.empty())
  {
    const std::string earlier = m_Outputs.OutputFileName(suffix);
    // The line is added only if a file was in fact removed.
    if (m_Outputs.RemoveEarlierDwi(earlier))
      lines.push_back("Removed " + earlier + ", a QC'ed DWI of an earlier run.");
  }
  for (const std::string& line : lines)
    std::cout << line << std::endl;
  if (!m_RunReportFileName.empty())
  {
    // Inserted after the console output, so the blank line that sets the text apart appears in the
    // report alone.
    lines.insert(lines.begin(), "");
    m_Outputs.AppendLinesToReport(m_RunReportFileName, lines);
  }
  // The statistics still run, so the result also carries the bits of the final validation.
  return FinishWithLeftStatistics();
}
