/*
 * Fills a protocol with default settings: geometry, b-value, gradient directions and measurement
 * frame come from the loaded DWI, while the rest are fixed values or derived from these. The DWI
 * is loaded before the target is cleared, so a failed load leaves the target untouched. The
 * geometry is read early because the mean voxel spacing sets the translation thresholds of two
 * later checks.
 */
#include "CIntensityMotionCheck.h"

#include <itkMetaDataObject.h>

#include <iostream>

// The default protocol built from the loaded DWI.

namespace
{
using DwiImageType = CIntensityMotionCheck::DwiImageType;

// A header without this entry gives an empty word, since ExposeMetaData leaves its output alone
// when the key is absent.
std::string SpaceOf(const itk::MetaDataDictionary& header)
{
  std::string space;
  itk::ExposeMetaData(header, "NRRD_space", space);
  return space;
}

// Tries the codes from 0 upwards and returns the first whose word equals the given one. A word
// that matches none becomes SPACE_OTHER, which therefore has to stay above all the named codes.
int SpaceCode(const std::string& space)
{
  for (int code = 0; code < Protocol::SPACE_OTHER; ++code)
    if (space == Protocol::spaceWord(code))
      return code;
  return Protocol::SPACE_OTHER;
}

// The default artefact checks write no DWI of their own, add to the run's report and stop the
// run when they fail.
template <typename CheckProtocol>
void WriteOnlyToTheRunReport(CheckProtocol& check, const std::string& report)
{
  // A template serves here because the slice, interlace and gradient checks have separate protocol
  // types that share these five fields.
  check.outputDWIFileNameSuffix.clear();
  check.excludedDWINrrdFileNameSuffix.clear();
  check.reportFileNameSuffix = report;
  check.reportFileMode = REPORT_FILE_APPEND;
  check.bQuitOnCheckFailure = true;
}
} // namespace

bool CIntensityMotionCheck::MakeDefaultProtocol(Protocol* target)
{
  if (!target)
  {
    std::cout << "protocol error." << std::endl;
    return false;
  }
  // An image that is already loaded is used as it is; loading is tried just when there is none.
  if (!m_bDwiLoaded && !LoadDwiImage())
  {
    std::cout << "DWI error." << std::endl;
    return false;
  }
  Protocol& p = *target;
  // The gradient list further down is filled with push_back, so entries from an earlier use of the
  // target would stay in front of the new ones if they were not cleared.
  p.clear();
  p.initDTIProtocol();

  p.GetQCOutputDirectory().clear();
  p.SetQCedDWIFileNameSuffix("_QCed.nrrd");
  p.SetReportFileNameSuffix("_QCReport.txt");
  p.SetReportType(REPORT_TYPE_SIMPLE);
  p.SetBadGradientPercentageTolerance(0.2);
  // The same suffix as the protocol's own report, so the sections below name one common file and
  // use append mode where they set a mode.
  const std::string report = "_QCReport.txt";

  // The defaults describe the DWI as loaded, not the working image that the steps replace.
  const DwiImageType* dwi = m_DwiOriginalImage;
  ImageProtocol& image = p.GetImageProtocol();
  image.bCheck = true;
  const auto size = dwi->GetLargestPossibleRegion().GetSize();
  for (unsigned axis = 0; axis < 3; ++axis)
  {
    image.size[axis] = static_cast<unsigned int>(size[axis]);
    image.origin[axis] = dwi->GetOrigin()[axis];
    image.spacing[axis] = dwi->GetSpacing()[axis];
    // The direction matrix is copied element by element and not multiplied by the spacing, which
    // has its own field.
    for (unsigned column = 0; column < 3; ++column)
      image.spacedirection(axis, column) = dwi->GetDirection()[axis][column];
  }
  image.space = SpaceCode(SpaceOf(dwi->GetMetaDataDictionary()));
  image.bCrop = true;
  image.croppedDWIFileNameSuffix.clear();
  image.reportFileNameSuffix = report;
  image.reportFileMode = REPORT_FILE_APPEND;
  image.bQuitOnCheckSpacingFailure = true;
  image.bQuitOnCheckSizeFailure = false;

  // This call has to precede the reads of m_b0 and the gradient container below.
  GetGradientDirections();
  DiffusionProtocol& diffusion = p.GetDiffusionProtocol();
  diffusion.bCheck = true;
  diffusion.bValue = m_b0;
  // The container is tested in the loop condition, so without one the gradient list simply stays
  // empty.
  for (unsigned int i = 0; m_GradientDirectionContainer && i < m_GradientDirectionContainer->Size();
       ++i)
    diffusion.gradients.push_back(m_GradientDirectionContainer->ElementAt(i));
  diffusion.measurementFrame = GetMeasurementFrame(m_DwiOriginalImage);
  diffusion.bUseDiffusionProtocol = true;
  diffusion.diffusionReplacedDWIFileNameSuffix.clear();
  diffusion.reportFileNameSuffix = report;
  diffusion.reportFileMode = REPORT_FILE_APPEND;
  diffusion.bQuitOnCheckFailure = true;

  SliceCheckProtocol& slice = p.GetSliceCheckProtocol();
  slice.bCheck = true;
  slice.checkTimes = 0;
  slice.headSkipSlicePercentage = 0.1;
  slice.tailSkipSlicePercentage = 0.1;
  slice.correlationDeviationThresholdbaseline = 3.0;
  slice.correlationDeviationThresholdgradient = 3.5;
  slice.bSubregionalCheck = false;
  slice.subregionalCheckRelaxationFactor = 1.1;
  WriteOnlyToTheRunReport(slice, report);

  // The translation thresholds grow with the voxel size: spacings of 2, 2 and 3.5 add up to 7.5
  // and give a threshold of about 2.5 for both the interlace and the gradient check.
  const double meanSpacing =
      (image.spacing[0] + image.spacing[1] + image.spacing[2]) * 0.3333333333333;
  InterlaceCheckProtocol& interlace = p.GetInterlaceCheckProtocol();
  interlace.bCheck = true;
  interlace.correlationThresholdBaseline = 0.85;
  interlace.correlationThresholdGradient = 0.85;
  interlace.correlationDeviationBaseline = 2.5;
  interlace.correlationDeviationGradient = 3.0;
  interlace.translationThreshold = meanSpacing;
  interlace.rotationThreshold = 0.5;
  WriteOnlyToTheRunReport(interlace, report);

  GradientCheckProtocol& gradient = p.GetGradientCheckProtocol();
  gradient.bCheck = true;
  gradient.translationThreshold = meanSpacing;
  gradient.rotationThreshold = 0.5;
  WriteOnlyToTheRunReport(gradient, report);

  BaselineAverageProtocol& baseline = p.GetBaselineAverageProtocol();
  baseline.bAverage = true;
  baseline.averageMethod = 1;
  baseline.stopThreshold = 0.02;
  baseline.outputDWIFileNameSuffix.clear();
  baseline.reportFileNameSuffix = report;

  EddyMotionCorrectionProtocol& eddy = p.GetEddyMotionCorrectionProtocol();
  eddy.bCorrect = true;
  // The corrector-based step reads these tuning values; the VARNOK step keeps its filter's own and
  // takes just the switch and the output suffix from this section.
  eddy.numberOfBins = 24;
  eddy.numberOfSamples = 100000;
  eddy.translationScale = 0.001;
  eddy.stepLength = 0.1;
  eddy.relaxFactor = 0.5;
  eddy.maxNumberOfIterations = 500;
  eddy.outputDWIFileNameSuffix.clear();
  eddy.reportFileNameSuffix = report;
  eddy.reportFileMode = REPORT_FILE_APPEND;

  DTIProtocol& dti = p.GetDTIProtocol();
  dti.bCompute = true;
  // Both tool paths are absolute and are stored without testing that the programs exist.
  dti.narvofitCommand = "/tools/bin_linux64/narvofit";
  dti.narvomapCommand = "/tools/bin_linux64/narvomap";
  dti.method = 0;
  dti.baselineThreshold = 50;
  dti.mask.clear();
  // Every output has a suffix of its own, so the files made from one DWI do not overwrite each
  // other.
  dti.tensorSuffix = "_DTI.nrrd";
  dti.bbaseline = true;
  dti.baselineSuffix = "_Baseline.nrrd";
  dti.bidwi = true;
  dti.idwiSuffix = "_IDWI.nrrd";
  dti.bfa = true;
  dti.faSuffix = "_FA.nrrd";
  dti.bmd = true;
  dti.mdSuffix = "_MD.nrrd";
  dti.bcoloredfa = true;
  dti.coloredfaSuffix = "_colorFA.nrrd";
  dti.bfrobeniusnorm = true;
  dti.frobeniusnormSuffix = "_frobeniusnorm.nrrd";
  dti.reportFileNameSuffix = report;
  dti.reportFileMode = REPORT_FILE_APPEND;
  return true;
}
