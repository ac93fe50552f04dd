// The QC panel's Default button: a protocol for the DWI in the panel, its
// image and diffusion values read from the DWI, fixed values for the steps,
// and interlace thresholds estimated from the DWI's odd and even slices.
#include "IntensityMotionCheckPanel.h"

#include "DialogSeam.h"
#include "DwiFile.h"
#include "ProtocolEstimates.h"

#include <itkMetaDataObject.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using DwiImageType = IntensityMotionCheckPanel::DwiImageType;

// Tries each code below SPACE_OTHER and compares its word with the header's, exactly and with
// case. A header without the key and a word that no code has both give SPACE_OTHER, so a caller
// gets a usable code in either case. A space added to the protocol is found here only if its code
// lies below SPACE_OTHER and spaceWord() knows it.
int spaceCode(const itk::MetaDataDictionary& header)
{
  std::string space;
  if (!itk::ExposeMetaData<std::string>(header, "NRRD_space", space))
    return Protocol::SPACE_OTHER;
  for (int code = 0; code < Protocol::SPACE_OTHER; ++code)
    if (space == Protocol::spaceWord(code))
      return code;
  return Protocol::SPACE_OTHER;
}

void printMatrix(const Matrix3d& m)
{
  std::ostringstream lines;
  for (unsigned row = 0; row < 3; ++row)
    lines << m(row, 0) << " " << m(row, 1) << " " << m(row, 2) << "\n";
  // Each row already ends in a newline, so the endl leaves an empty line after the matrix.
  std::cout << lines.str() << std::flush << std::endl;
}

// The step sections set further down repeat "_QCReport.txt" in fields of their own, so a new
// report suffix has to be changed there as well as here.
void setTopLevelFields(Protocol& p)
{
  p.GetQCOutputDirectory().clear();
  p.SetQCedDWIFileNameSuffix("_QCed.nrrd");
  p.SetReportFileNameSuffix("_QCReport.txt");
  p.SetReportType(REPORT_TYPE_SIMPLE);
  p.SetBadGradientPercentageTolerance(0.2);
}

void setImageGeometry(ImageProtocol& image, const DwiImageType& dwi)
{
  // The region covers the three spatial axes only. The number of gradient images is the pixel's
  // vector length, which the click handler compares with the gradient directions.
  const auto size = dwi.GetLargestPossibleRegion().GetSize();
  for (unsigned axis = 0; axis < 3; ++axis)
  {
    image.size[axis] = static_cast<unsigned int>(size[axis]);
    image.origin[axis] = dwi.GetOrigin()[axis];
    image.spacing[axis] = dwi.GetSpacing()[axis];
  }
  image.space = spaceCode(dwi.GetMetaDataDictionary());
}

// Of the two quit flags only the one for spacing is on. The section's bCheck is not touched here;
// DefaultProtocol sets it.
void setImageOutputs(ImageProtocol& image)
{
  image.bCrop = true;
  image.croppedDWIFileNameSuffix = "_CroppedDWI.nrrd";
  image.reportFileNameSuffix = "_QCReport.txt";
  image.reportFileMode = REPORT_FILE_APPEND;
  image.bQuitOnCheckSpacingFailure = true;
  image.bQuitOnCheckSizeFailure = false;
}

// With a measurement frame in the header: the image's directions and the
// frame, element (i, j) from element j of the key's vector i. A frame that
// is not three vectors of three leaves the protocol's frame as it was.
void setDirectionsAndFrame(Protocol& p, const DwiImageType& dwi)
{
  const itk::MetaDataDictionary& header = dwi.GetMetaDataDictionary();
  // Without the key neither the directions nor the frame is written, and both keep what the
  // protocol held.
  if (!header.HasKey("NRRD_measurement frame"))
    return;
  // Copied before the frame is examined, so the directions stand even when the frame turns out to
  // be unusable.
  for (unsigned row = 0; row < 3; ++row)
    for (unsigned column = 0; column < 3; ++column)
      p.GetImageProtocol().spacedirection(row, column) = dwi.GetDirection()[row][column];

  std::vector<std::vector<double>> vectors;
  // The read also fails when the entry is stored as another type than a vector of vectors, and the
  // frame is then left alone.
  if (!itk::ExposeMetaData(header, "NRRD_measurement frame", vectors) || vectors.size() != 3)
    return;
  // All three vectors are measured before the first element is written, so a short one cannot
  // leave the frame half filled. A vector longer than three passes, and its first three elements
  // are used.
  for (const std::vector<double>& v : vectors)
    if (v.size() < 3)
      return;
  // The key's vectors become the rows of the matrix: (1,0,0), (0,0,1), (0,1,0) put a 1 at (0,0),
  // (1,2) and (2,1).
  Matrix3d& frame = p.GetDiffusionProtocol().measurementFrame;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j)
      frame(i, j) = vectors[i][j];
  printMatrix(frame);
}

// The section's bCheck, b-value, gradients and frame are left alone, since DefaultProtocol and
// setDirectionsAndFrame fill them before this runs.
void setDiffusionOutputs(DiffusionProtocol& diffusion)
{
  diffusion.bUseDiffusionProtocol = false;
  diffusion.diffusionReplacedDWIFileNameSuffix = "_DiffusionReplaced.nrrd";
  diffusion.reportFileNameSuffix = "_QCReport.txt";
  diffusion.reportFileMode = REPORT_FILE_APPEND;
  diffusion.bQuitOnCheckFailure = true;
}

// Fixed limits, none of them estimated from the DWI. The relaxation factor gets its 1.1 although
// the subregional check is off, so the field holds a defined value if the check is turned on
// later.
void setSliceCheck(SliceCheckProtocol& slice)
{
  slice.bCheck = true;
  slice.bSubregionalCheck = false;
  slice.subregionalCheckRelaxationFactor = 1.1;
  slice.checkTimes = 0;
  slice.headSkipSlicePercentage = 0.1;
  slice.tailSkipSlicePercentage = 0.1;
  slice.correlationDeviationThresholdbaseline = 3.0;
  slice.correlationDeviationThresholdgradient = 3.5;
  slice.outputDWIFileNameSuffix.clear();
  slice.reportFileNameSuffix = "_QCReport.txt";
  slice.reportFileMode = REPORT_FILE_APPEND;
  slice.excludedDWINrrdFileNameSuffix.clear();
  slice.bQuitOnCheckFailure = true;
}

// The DWI's mean spacing, by the factor its protocols have always used.
double meanSpacing(const ImageProtocol& image)
{
  // The factor is slightly below one third, so a spacing of 2 x 2 x 2 gives 1.9999999999998 and
  // not 2. Writing it as a division by 3 would change the thresholds in the last digits.
  return (image.spacing[0] + image.spacing[1] + image.spacing[2]) * 0.3333333333333;
}

// Fills the section except for correlationThresholdBaseline and correlationThresholdGradient,
// which DefaultProtocol sets from the estimate. The image's spacing must be in place before the
// call, because the translation threshold is its mean: 2 x 2 x 3 gives about 2.33.
void setInterlaceCheckFixedFields(InterlaceCheckProtocol& interlace, const ImageProtocol& image)
{
  interlace.bCheck = true;
  interlace.correlationDeviationBaseline = 2.5;
  interlace.correlationDeviationGradient = 3.0;
  interlace.translationThreshold = meanSpacing(image);
  interlace.rotationThreshold = 0.5;
  interlace.outputDWIFileNameSuffix.clear();
  interlace.reportFileNameSuffix = "_QCReport.txt";
  interlace.reportFileMode = REPORT_FILE_APPEND;
  interlace.excludedDWINrrdFileNameSuffix.clear();
  interlace.bQuitOnCheckFailure = true;
}

// Uses the same rotation and translation limits as the interlace check. The translation limit
// comes from meanSpacing() in both, so a change there moves both checks.
void setGradientCheck(GradientCheckProtocol& gradient, const ImageProtocol& image)
{
  gradient.bCheck = true;
  gradient.rotationThreshold = 0.5;
  gradient.translationThreshold = meanSpacing(image);
  gradient.outputDWIFileNameSuffix.clear();
  gradient.reportFileNameSuffix = "_QCReport.txt";
  gradient.reportFileMode = REPORT_FILE_APPEND;
  gradient.excludedDWINrrdFileNameSuffix.clear();
  gradient.bQuitOnCheckFailure = true;
}

// The report mode keeps its value.
void setBaselineAveraging(BaselineAverageProtocol& baseline)
{
  baseline.bAverage = true;
  baseline.stopThreshold = 0.02;
  baseline.averageMethod = 1;
  baseline.outputDWIFileNameSuffix.clear();
  baseline.reportFileNameSuffix = "_QCReport.txt";
}

void setEddyMotionCorrection(EddyMotionCorrectionProtocol& eddy)
{
  eddy.bCorrect = true;
  eddy.numberOfBins = 24;
  eddy.numberOfSamples = 100000;
  eddy.translationScale = 0.001;
  eddy.stepLength = 0.1;
  eddy.relaxFactor = 0.5;
  eddy.maxNumberOfIterations = 500;
  eddy.outputDWIFileNameSuffix.clear();
  eddy.reportFileNameSuffix = "_QCReport.txt";
  eddy.reportFileMode = REPORT_FILE_APPEND;
}

// Each derived image has a flag and a file suffix that are set as a pair. DefaultProtocol calls
// initDTIProtocol() early and this function near its end, so the values given here are the ones
// that remain.
void setTensorComputing(DTIProtocol& dti)
{
  dti.bCompute = true;
  dti.narvofitCommand = "/tools/bin_linux64/narvofit";
  dti.narvomapCommand = "/tools/bin_linux64/narvomap";
  dti.method = 0;
  dti.baselineThreshold = 50;
  dti.mask.clear();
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
  dti.reportFileNameSuffix = "_QCReport.txt";
  dti.reportFileMode = REPORT_FILE_APPEND;
}
} // namespace

// Reads the file only when no DWI is marked as loaded. The outcome is taken from the members and
// not from LoadDwiImage()'s return value: a failed load clears bDwiLoaded but keeps the earlier
// image pointer, so the pointer alone would not show the failure.
bool IntensityMotionCheckPanel::DwiLoadedOrLoad()
{
  if (!bDwiLoaded)
    LoadDwiImage();
  return bDwiLoaded && m_DwiOriginalImage;
}

// Everything that can refuse the request comes before DefaultProtocol(), so a run in progress, a
// failed load or a mismatched DWI leaves the present protocol untouched.
void IntensityMotionCheckPanel::on_pushButton_DefaultProtocol_clicked()
{
  if (RefuseProtocolChangeDuringRun())
    return;
  if (!DwiLoadedOrLoad())
  {
    std::cout << "DWI load error, no Gradient Images got" << std::endl;
    return;
  }
  // The directions of the DWI in the panel, whatever was read before.
  GetGradientDirections(false);
  // Each gradient image needs one direction. With 65 images and 64 gradient keys the user gets the
  // message and no protocol is built.
  if (m_DwiOriginalImage->GetVectorLength() != GradientDirectionContainer->Size())
  {
    std::cout << "Bad DWI: mismatch between gradient image # and gradient vector #" << std::endl;
    DialogSeam::current().critical(
        this, tr("BAD DWI !"),
        tr("Bad DWI: mismatch between gradient image # and gradient vector # !"));
    return;
  }

  // The protocol has to be filled before the tree is drawn from it, and the signal goes out once
  // both are up to date.
  DefaultProtocol();
  UpdateProtocolToTreeWidget();
  pushButton_RunPipeline->setEnabled(true);
  pushButton_Save->setEnabled(true);
  pushButton_SaveProtocolAs->setEnabled(true);
  emit ProtocolChanged();
  bProtocolTreeEditable = true;
}

// Rebuilds the whole protocol from the DWI. The load check is repeated here so that the method
// does not depend on the click handler having made it. On a failed load it returns before clear(),
// and the old protocol survives.
void IntensityMotionCheckPanel::DefaultProtocol()
{
  if (!DwiLoadedOrLoad())
  {
    std::cout << "DWI load error, no Gradient Images got" << std::endl;
    return;
  }
  // The reference stays valid through the method: the DWI is known to be loaded at this point, so
  // the later calls that load on demand do not replace the image.
  const DwiImageType& dwi = *m_DwiOriginalImage;

  // Clearing comes first because the helpers set only some fields, and the references to the
  // sections are taken afterwards.
  protocol.clear();
  protocol.initDTIProtocol();
  setTopLevelFields(protocol);
  ImageProtocol& image = protocol.GetImageProtocol();
  image.bCheck = true;
  // Must run before the interlace and gradient checks are set, as their translation thresholds are
  // computed from this spacing.
  setImageGeometry(image, dwi);
  setImageOutputs(image);

  // Refills b0 and the direction container, which the next lines copy into the protocol.
  GetGradientDirections(false);
  DiffusionProtocol& diffusion = protocol.GetDiffusionProtocol();
  diffusion.bCheck = true;
  diffusion.bValue = b0;
  diffusion.gradients.clear();
  for (unsigned int i = 0; i < GradientDirectionContainer->Size(); ++i)
    diffusion.gradients.push_back(GradientDirectionContainer->ElementAt(i));
  setDirectionsAndFrame(protocol, dwi);
  setDiffusionOutputs(diffusion);
  protocol.initDenoisingLMMSE();

  const QString estimating = tr("Estimating protocol parameter  ...");
  emit status(estimating);
  std::cout << estimating.toStdString() << std::endl;

  setSliceCheck(protocol.GetSliceCheckProtocol());

  InterlaceCheckProtocol& interlace = protocol.GetInterlaceCheckProtocol();
  double baselineMinimum = 0.0;
  double gradientMinimum = 0.0;
  double baselineDevTimes = 0.0;
  double gradientDevTimes = 0.0;
  // Without an estimate the thresholds keep their values.
  if (GetInterlaceProtocolParameters(baselineMinimum, gradientMinimum, baselineDevTimes,
                                     gradientDevTimes))
  {
    // The threshold sits 5 % below the lowest correlation found in this DWI: a minimum of 0.8
    // gives 0.76.
    interlace.correlationThresholdBaseline = 0.95 * baselineMinimum;
    interlace.correlationThresholdGradient = 0.95 * gradientMinimum;
  }
  setInterlaceCheckFixedFields(interlace, image);

  setGradientCheck(protocol.GetGradientCheckProtocol(), image);
  setBaselineAveraging(protocol.GetBaselineAverageProtocol());
  setEddyMotionCorrection(protocol.GetEddyMotionCorrectionProtocol());
  protocol.initDenoisingJointLMMSE();
  setTensorComputing(protocol.GetDTIProtocol());
  bProtocol = true;

  emit status(tr("done"));
  std::cout << "Estimating protocol parameter  ... done" << std::endl;
}

// Hands back the raw minima; the 0.95 margin is applied by DefaultProtocol. When the DWI cannot be
// loaded it returns false and leaves all four outputs as the caller set them.
bool IntensityMotionCheckPanel::GetInterlaceProtocolParameters(double& correlationThresholdBaseline,
                                                               double& correlationThresholdGradient,
                                                               double& correlationBaselineDevTimes,
                                                               double& correlationGradientDevTimes)
{
  if (!DwiLoadedOrLoad())
  {
    std::cout << "DWI load error, no Gradient Images got" << std::endl;
    return false;
  }
  GetGradientDirections(false);

  const ProtocolEstimates::Correlations correlations =
      ProtocolEstimates::InterlaceCorrelations(*m_DwiOriginalImage, *GradientDirectionContainer);

  // Counts directions, not correlations, and serves only the log: 65 directions with 5 baselines
  // print 5 and 60.
  unsigned int baselineDirections = 0;
  for (unsigned int i = 0; i < GradientDirectionContainer->Size(); ++i)
    baselineDirections += ProtocolEstimates::IsBaseline(*GradientDirectionContainer, i) ? 1 : 0;
  std::cout << "BaselineCount: " << baselineDirections << std::endl;
  std::cout << "DWICount: " << GradientDirectionContainer->Size() - baselineDirections << std::endl;

  const ProtocolEstimates::Statistics baselines =
      ProtocolEstimates::StatisticsOf(correlations.baselines);
  const ProtocolEstimates::Statistics gradients =
      ProtocolEstimates::StatisticsOf(correlations.gradients);
  // The outputs named as thresholds receive the lowest correlation of each group, baselines and
  // gradients kept apart.
  correlationThresholdBaseline = baselines.minimum;
  correlationThresholdGradient = gradients.minimum;
  correlationBaselineDevTimes = baselines.DeviationTimes();
  correlationGradientDevTimes = gradients.DeviationTimes();

  std::ostringstream lines;
  lines << "minBaselineCorrelation: " << baselines.minimum << "\n"
        << "minGradientCorrelation: " << gradients.minimum << "\n"
        << "baselineCorrelationDev: " << baselines.deviation << "\n"
        << "gradientCorrelationDev: " << gradients.deviation << "\n"
        << "maxBaselineCorrelationDevTimes: " << correlationBaselineDevTimes << "\n"
        << "maxGradientCorrelationDevTimes: " << correlationGradientDevTimes << "\n";
  std::cout << lines.str() << std::flush;
  return true;
}

// Passes both skip values on unchanged and returns the results in the four references, which stay
// untouched when the load fails. The two deviation outputs receive the deviation times; the
// deviations themselves go only to the log.
bool IntensityMotionCheckPanel::GetSliceProtocolParameters(
    double beginSkip, double endSkip, double& baselineCorrelationThreshold,
    double& gradientCorrelationThreshold, double& baselineCorrelationDeviationThreshold,
    double& gradientCorrelationDeviationThreshold)
{
  if (!DwiLoadedOrLoad())
  {
    std::cout << "DWI load error, no Gradient Images got" << std::endl;
    return false;
  }
  GetGradientDirections(false);

  const ProtocolEstimates::SliceThresholds thresholds =
      ProtocolEstimates::SliceCorrelationThresholds(
          *m_DwiOriginalImage, *GradientDirectionContainer, beginSkip, endSkip);
  baselineCorrelationThreshold = thresholds.baselineMinimum;
  gradientCorrelationThreshold = thresholds.gradientMinimum;
  baselineCorrelationDeviationThreshold = thresholds.baselineDeviationTimes;
  gradientCorrelationDeviationThreshold = thresholds.gradientDeviationTimes;

  std::ostringstream lines;
  lines << "minBaselineCorrelation: " << thresholds.baselineMinimum << "\n"
        << "minGradientCorrelation: " << thresholds.gradientMinimum << "\n"
        << "maxBaselineCorrelationDev: " << thresholds.baselineDeviation << "\n"
        << "maxGradientCorrelationDev: " << thresholds.gradientDeviation << "\n"
        << "maxBaselineCorrelationDevTime: " << thresholds.baselineDeviationTimes << "\n"
        << "maxGradientCorrelationDevTime: " << thresholds.gradientDeviationTimes << "\n";
  std::cout << lines.str() << std::flush;
  return true;
}
