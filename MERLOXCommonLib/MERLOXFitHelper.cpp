/*
 * Prepares the images for a registration, picks the metric class named by m_CostMetric and runs
 * the registration with it. StartRegistration leads: settings are checked, outliers clamped,
 * histograms matched, and then the metric is chosen. The steps pass their work on through members:
 * m_PreprocessedMovingVolume holds the moving image as processed so far, while m_FixedVolume is
 * itself replaced by clamping and binarizing. WalkFixedMask picks the voxels that serve as metric
 * samples, and PrintCommandLine writes the current settings out as a shell command with its data
 * files.
 */
#include "MERLOXFitHelper.hxx"

#include "FusedMattesMutualInformationImageToImageMetric.h"
#include "GenericTransformImage.h"
#include "MERLOXFitUtils.h"
#include "WithoutAddresses.h"
#include "itkIO.h"
#include "itkOtsuHistogramMatchingImageFilter.h"

#include <itkBinaryThresholdImageFilter.h>
#include <itkCorrelationCoefficientHistogramImageToImageMetric.h>
#include <itkGradientDifferenceImageToImageMetric.h>
#include <itkImageFileWriter.h>
#include <itkImageRandomNonRepeatingConstIteratorWithIndex.h>
#include <itkKappaStatisticImageToImageMetric.h>
#include <itkMatchCardinalityImageToImageMetric.h>
#include <itkMeanReciprocalSquareDifferenceImageToImageMetric.h>
#include <itkMeanSquaresHistogramImageToImageMetric.h>
#include <itkMeanSquaresImageToImageMetric.h>
#include <itkMutualInformationHistogramImageToImageMetric.h>
#include <itkNormalizedCorrelationImageToImageMetric.h>
#include <itkNormalizedMutualInformationHistogramImageToImageMetric.h>

#include <cfloat>
#include <fstream>
#include <iostream>
#include <sstream>

namespace itk
{
namespace
{
using ImageType = MERLOXFitHelper::FixedImageType;
using MattesMetricType = MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
// "MMI" builds the Mattes metric with the fused pass for the linear stages.
using FusedMattesMetricType =
    zentrel::FusedMattesMutualInformationImageToImageMetric<ImageType, ImageType>;

// Debug images of the run: a failed write is reported and passed on.
void WriteDebugImage(const ImageType* image, const std::string& fileName)
{
  auto writer = ImageFileWriter<ImageType>::New();
  writer->UseCompressionOn();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  try
  {
    writer->Update();
  }
  catch (const ExceptionObject& error)
  {
    std::cout << "Exception Object caught: " << std::endl
              << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    throw;
  }
}

// The volumes that the equivalent command line names: a failed write is
// passed on unreported.
void WriteCommandLineVolume(const ImageType* image, const std::string& fileName)
{
  auto writer = ImageFileWriter<ImageType>::New();
  writer->UseCompressionOn();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->Update();
}

// Gives the comma-separated form used on the command line: {1500, 200} becomes 1500,200, without
// spaces so that the shell sees one argument. An empty list gives an empty string.
template <typename T> std::string JoinedList(const std::vector<T>& list)
{
  std::ostringstream text;
  for (std::size_t i = 0; i < list.size(); ++i)
    text << (i == 0 ? "" : ",") << list[i];
  return text.str();
}

// The backslash continues the shell command on the next line. It has to be the last character
// before the newline, so nothing may be added after it.
constexpr const char* kColumnEnd1 = " \\";
constexpr const char* kColumnEnd2 = "  \\";
} // namespace

MERLOXFitHelper::MERLOXFitHelper() = default;

// Hands out a raw pointer without a reference of its own. StartRegistration replaces the image, so
// a caller that needs it for longer has to hold it in a smart pointer.
MERLOXFitHelper::MovingImageType* MERLOXFitHelper::GetPreprocessedMovingVolume()
{
  MERLOXFitDebugTextMacro(": ", "returning PreprocessedMovingVolume address "
                                    << MERLOXFitPrintout(m_PreprocessedMovingVolume.GetPointer()));
  return m_PreprocessedMovingVolume.GetPointer();
}

MERLOXFitHelper::TransformPointer MERLOXFitHelper::GetCurrentGenericTransform() const
{
  MERLOXFitDebugTextMacro(": ", "returning CurrentGenericTransform of "
                                    << m_CurrentGenericTransform.GetPointer());
  return m_CurrentGenericTransform;
}

void MERLOXFitHelper::PrintSelf(std::ostream& os, Indent indent) const
{
  // Images, masks and the transform may be unset when the helper is printed, so a null is named
  // instead of being followed.
  const auto printObject = [&os, indent](const char* label, const LightObject* object)
  {
    if (object == nullptr)
    {
      os << indent << label << " IS NULL" << std::endl;
      return;
    }
    os << indent << label << std::endl;
    object->Print(os);
    os << std::endl;
  };
  // The label brings the opening bracket and the closing one is added here: {4, 5} prints as [4 5
  // ].
  const auto printList = [&os, indent](const char* label, const auto& list)
  {
    os << indent << label;
    for (const auto& element : list)
      os << element << " ";
    os << "]" << std::endl;
  };
  printObject("FixedVolume:", m_FixedVolume);
  printObject("MovingVolume:", m_MovingVolume);
  printObject("PreprocessedMovingVolume:", m_PreprocessedMovingVolume);
  printObject("FixedBinaryVolume:", m_FixedBinaryVolume);
  printObject("MovingBinaryVolume:", m_MovingBinaryVolume);
  os << indent << "NumberOfSamples:      " << m_NumberOfSamples << std::endl;
  printList("NumberOfIterations:    [", m_NumberOfIterations);
  os << indent << "NumberOfHistogramBins:" << m_NumberOfHistogramBins << std::endl;
  os << indent << "MaximumStepLength:    " << m_MaximumStepLength << std::endl;
  printList("MinimumStepLength:     [", m_MinimumStepLength);
  printList("TransformType:     [", m_TransformType);
  os << indent << "RelaxationFactor:    " << m_RelaxationFactor << std::endl;
  os << indent << "TranslationScale:    " << m_TranslationScale << std::endl;
  os << indent << "ReproportionScale:   " << m_ReproportionScale << std::endl;
  os << indent << "SkewScale:           " << m_SkewScale << std::endl;
  os << indent << "UseExplicitPDFDerivativesMode:  " << m_UseExplicitPDFDerivativesMode
     << std::endl;
  os << indent << "UseCachingOfBSplineWeightsMode: " << m_UseCachingOfBSplineWeightsMode
     << std::endl;
  os << indent << "BackgroundFillValue:            " << m_BackgroundFillValue << std::endl;
  os << indent << "InitializeTransformMode:        " << m_InitializeTransformMode << std::endl;
  os << indent << "MaskInferiorCutOffFromCenter:   " << m_MaskInferiorCutOffFromCenter << std::endl;
  os << indent << "ActualNumberOfIterations:       " << m_ActualNumberOfIterations << std::endl;
  os << indent << "PermittedNumberOfIterations:       " << m_PermittedNumberOfIterations
     << std::endl;
  printList("SplineGridSize:     [", m_SplineGridSize);
  printList("PermitParameterVariation:     [", m_PermitParameterVariation);
  printObject("CurrentGenericTransform:", m_CurrentGenericTransform);
  os << indent << "CostMetric:       " << m_CostMetric << std::endl;
}

// Runs before any image is touched, so a setting refused here leaves the members as they were.
void MERLOXFitHelper::RefuseUnworkableSettings() const
{
  namespace checks = MERLOXFitChecks;
  checks::CheckOutlierFraction(m_RemoveIntensityOutliers);
  const std::size_t n = m_TransformType.size();
  // The rule for both lists is one value for all stages or one per stage: with three transform
  // types, lengths 1 and 3 fit.
  checks::CheckPerStageListLength(m_MinimumStepLength.size(), n,
                                  "ERROR:  Wrong number of parameters for MinimumStepLength."
                                  "It either needs to be 1 or the same size as TransformType.");
  checks::CheckPerStageListLength(m_NumberOfIterations.size(), n,
                                  "ERROR:  Wrong number of parameters for NumberOfIterations."
                                  " It either needs to be 1 or the same size as TransformType.");
  checks::CheckSplineGridSize(m_TransformType, m_SplineGridSize);

  // Holds the first setting found that cannot do without masks; empty means that none does. When
  // several apply, just the first is named, which is enough because each of them requires both
  // masks.
  std::string requiredBy;
  if (m_HistogramMatch)
    requiredBy = "Histogram matching";
  else if (m_InitializeTransformMode == "useCenterOfROIAlign")
    requiredBy = "useCenterOfROIAlign";
  else if (checks::ListsStage(m_TransformType, "ROIBSpline"))
    requiredBy = "ROIBSpline";
  checks::CheckMask(m_FixedBinaryVolume, "fixed mask", !requiredBy.empty(), requiredBy);
  checks::CheckMask(m_MovingBinaryVolume, "moving mask", !requiredBy.empty(), requiredBy);
}

void MERLOXFitHelper::ClampIntensityOutliers()
{
  // Written as a negated comparison so that a NaN fraction also takes the path without clamping.
  if (!(m_RemoveIntensityOutliers > FLT_EPSILON))
  {
    // Both members now point to the same image, not to a copy. The later steps put a new image
    // into m_PreprocessedMovingVolume instead of changing this one in place.
    m_PreprocessedMovingVolume = m_MovingVolume;
    return;
  }
  // The clamped fixed image takes the place of m_FixedVolume, whereas the moving one goes into a
  // separate member and m_MovingVolume stays as supplied.
  m_FixedVolume = ClampNoisyTailsOfImage<ImageType, MaskType>(
      m_RemoveIntensityOutliers, m_FixedVolume.GetPointer(), m_FixedBinaryVolume.GetPointer());
  m_PreprocessedMovingVolume = ClampNoisyTailsOfImage<ImageType, MaskType>(
      m_RemoveIntensityOutliers, m_MovingVolume.GetPointer(), m_MovingBinaryVolume.GetPointer());
  if (m_DebugLevel > 9)
  {
    WriteDebugImage(m_FixedVolume, "DEBUGNormalizedFixedVolume.nii.gz");
    WriteDebugImage(m_PreprocessedMovingVolume, "DEBUGNormalizedMovingVolume.nii.gz");
  }
}

// Maps the grey values of the moving image onto the distribution of the fixed one. It reads and
// replaces m_PreprocessedMovingVolume, so ClampIntensityOutliers has to have filled that member
// first.
void MERLOXFitHelper::MatchHistograms()
{
  if (!m_HistogramMatch)
    return;
  auto histogramMatcher = OtsuHistogramMatchingImageFilter<ImageType, ImageType>::New();
  histogramMatcher->SetReferenceImage(m_FixedVolume);
  if (m_FixedBinaryVolume.IsNull())
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__,
                                  "ERROR:  Histogram matching requires a fixed mask.");
  histogramMatcher->SetReferenceMask(m_FixedBinaryVolume);
  histogramMatcher->SetInput(m_PreprocessedMovingVolume);
  if (m_MovingBinaryVolume.IsNull())
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__,
                                  "ERROR:  Histogram matching requires a moving mask.");
  histogramMatcher->SetSourceMask(m_MovingBinaryVolume);
  // The same setting also gives the bin count of the Mattes metric in RegisterWithMattes, so
  // changing it affects both.
  histogramMatcher->SetNumberOfHistogramLevels(m_NumberOfHistogramBins);
  histogramMatcher->SetNumberOfMatchPoints(m_NumberOfMatchPoints);
  histogramMatcher->Update();
  // The member's reference keeps the output image alive after the filter is released at the end of
  // this method.
  m_PreprocessedMovingVolume = histogramMatcher->GetOutput();
  if (m_DebugLevel > 5)
    WriteDebugImage(m_PreprocessedMovingVolume, "DEBUGHISTOGRAMMATCHEDMOVING.nii.gz");
}

void MERLOXFitHelper::BinarizeForKappa()
{
  const auto binarized = [](const ImageType* image)
  {
    auto threshold = BinaryThresholdImageFilter<ImageType, ImageType>::New();
    threshold->SetInput(image);
    threshold->SetLowerThreshold(1.0);
    threshold->SetInsideValue(255);
    threshold->SetOutsideValue(0);
    threshold->Update();
    // The smart pointer is made before the filter goes out of scope; a raw pointer would be left
    // dangling.
    return ImageType::Pointer(threshold->GetOutput());
  };
  m_FixedVolume = binarized(m_FixedVolume);
  // Starts from m_MovingVolume, so the image that ClampIntensityOutliers stored in
  // m_PreprocessedMovingVolume is replaced, not binarized. The fixed side does start from the
  // clamped image.
  m_PreprocessedMovingVolume = binarized(m_MovingVolume);
}

// Visits the voxels of the fixed image in random order without repeats and keeps those inside the
// mask until enough are found. With 1000 samples requested and 600 voxels in the mask, the walk
// runs to the end and returns 600 indices. Needs a fixed mask, which is used without a null test.
MERLOXFitHelper::FixedImageIndexList MERLOXFitHelper::WalkFixedMask()
{
  FixedImageIndexList myListOfIndexLocations;
  myListOfIndexLocations.reserve(m_NumberOfSamples);
  const ImageType::RegionType region = m_FixedVolume->GetBufferedRegion();
  ImageRandomNonRepeatingConstIteratorWithIndex<ImageType> NRit(m_FixedVolume, region);
  // The iterator may visit the whole region, since it is not known beforehand how many voxels fall
  // outside the mask. A limit of m_NumberOfSamples would count those too and end the walk early.
  NRit.SetNumberOfSamples(region.GetNumberOfPixels());
  // The walk's random order comes from the set-up's seed too, so that every
  // set-up with the same images, mask and sample count picks the same voxels.
  NRit.ReinitializeSeed(76926294);
  NRit.GoToBegin();
  // Zero asks for as many samples as the mask offers: the limit becomes the voxel count of the
  // region, which the walk cannot exceed.
  if (m_NumberOfSamples == 0)
    m_NumberOfSamples = static_cast<unsigned int>(region.GetNumberOfPixels());

  unsigned int currentCount = 0;
  ImageType::PointType testPoint;
  while (!NRit.IsAtEnd() && currentCount < m_NumberOfSamples)
  {
    // The test is made in physical space because the mask need not share the image's voxel grid.
    m_FixedVolume->TransformIndexToPhysicalPoint(NRit.GetIndex(), testPoint);
    if (m_FixedBinaryVolume->IsInsideInWorldSpace(testPoint))
    {
      myListOfIndexLocations.push_back(NRit.GetIndex());
      ++currentCount;
    }
    ++NRit;
  }
  if (currentCount == 0)
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__,
                                  "ERROR:  No voxel of the fixed image lies inside the fixed "
                                  "mask: the metric has no samples.");
  // The number actually found replaces the requested one, so later readers of the member,
  // PrintCommandLine among them, see the count in use. A further walk also starts from this
  // number.
  m_NumberOfSamples = static_cast<unsigned int>(myListOfIndexLocations.size());
  return myListOfIndexLocations;
}

// Set-up and run are separate calls here because the bin count and the caching mode have to be set
// on the metric after it is created and before it is used.
void MERLOXFitHelper::RegisterWithMattes()
{
  SetupRegistration<FusedMattesMetricType>();
  // The metric is fetched through the toolkit's Mattes base class, which is enough for the two
  // settings below; null means that the stored metric is not of that type.
  const MattesMetricType::Pointer metric = GetCostMetric<MattesMetricType>();
  if (metric.IsNull())
    ThrowMERLOXFitFailure(__FILE__, __LINE__, "ERROR:  Invalid CostMetric conversion");
  metric->SetNumberOfHistogramBins(m_NumberOfHistogramBins);
  // The comparison is exact: any text other than ON, such as on, turns the caching off.
  metric->SetUseCachingOfBSplineWeights(m_UseCachingOfBSplineWeightsMode == "ON");
  RunRegistration<FusedMattesMetricType>();
}

// The order matters: clamping fills m_PreprocessedMovingVolume, matching then works on it, and the
// metric branches rely on the result. Metric names are compared exactly, so mmi in small letters
// ends in the error branch.
void MERLOXFitHelper::StartRegistration()
{
  RefuseUnworkableSettings();
  ClampIntensityOutliers();
  MatchHistograms();

  if (m_CostMetric == "MMI")
    RegisterWithMattes();
  else if (m_CostMetric == "MSE")
    RegisterWith<MeanSquaresImageToImageMetric<ImageType, ImageType>>();
  else if (m_CostMetric == "NC")
    RegisterWith<NormalizedCorrelationImageToImageMetric<ImageType, ImageType>>();
  else if (m_CostMetric == "KS")
  {
    // BinarizeForKappa goes back to m_MovingVolume, so a matched histogram would be discarded
    // without effect.
    if (m_HistogramMatch)
      MERLOXFitExceptionMacro("The KS cost metric is not compatible with histogram matching.");
    BinarizeForKappa();
    RegisterWith<KappaStatisticImageToImageMetric<ImageType, ImageType>>();
  }
  else if (m_CostMetric == "MRSD")
    RegisterWith<MeanReciprocalSquareDifferenceImageToImageMetric<ImageType, ImageType>>();
  else if (m_CostMetric == "MIH")
    RegisterWith<MutualInformationHistogramImageToImageMetric<ImageType, ImageType>>();
  else if (m_CostMetric == "GD")
    RegisterWith<GradientDifferenceImageToImageMetric<ImageType, ImageType>>();
  else if (m_CostMetric == "CCH")
    RegisterWith<CorrelationCoefficientHistogramImageToImageMetric<ImageType, ImageType>>();
  else if (m_CostMetric == "MC")
    RegisterWith<MatchCardinalityImageToImageMetric<ImageType, ImageType>>();
  else if (m_CostMetric == "MSEH")
    RegisterWith<MeanSquaresHistogramImageToImageMetric<ImageType, ImageType>>();
  else if (m_CostMetric == "NMIH")
    RegisterWith<NormalizedMutualInformationHistogramImageToImageMetric<ImageType, ImageType>>();
  else
    // Nothing was registered: the caller must not take the old results for new.
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__, "Metric \"" + m_CostMetric + "\" not valid.");
}

// Writes the current state, not the original input: after a run m_FixedVolume may be the clamped
// or binarized image. dumpTempVolumes governs just the two grey value images; masks and the
// current transform are written whenever they are set, and the file names appear in the command in
// either case.
void MERLOXFitHelper::PrintCommandLine(const bool dumpTempVolumes, const std::string suffix) const
{
  using MaskImageType = Image<unsigned char, 3>;
  std::cout << "The equivalent command line to the current run would be:" << std::endl;

  // With the suffix A this gives DEBUGFixedVolume_A.nii.gz. The output transform and the script
  // are named without the underscore: DEBUGOutputTransformA.mat and DEBUGScriptA.sh.
  const std::string fixedVolumeString = "DEBUGFixedVolume_" + suffix + ".nii.gz";
  const std::string movingVolumeString = "DEBUGMovingVolume_" + suffix + ".nii.gz";
  const std::string fixedBinaryVolumeString = "DEBUGFixedBinaryVolume_" + suffix + ".nii.gz";
  const std::string movingBinaryVolumeString = "DEBUGMovingBinaryVolume_" + suffix + ".nii.gz";

  // The command is gathered in one stream so that the console and the script receive the same
  // text.
  std::ostringstream oss;
  oss << "MERLOXFit" << kColumnEnd1 << std::endl;
  if (dumpTempVolumes)
  {
    WriteCommandLineVolume(m_FixedVolume, fixedVolumeString);
    WriteCommandLineVolume(m_MovingVolume, movingVolumeString);
  }
  oss << "--costMetric " << m_CostMetric << kColumnEnd1 << std::endl;
  oss << "--fixedVolume " << fixedVolumeString << kColumnEnd2 << std::endl;
  oss << "--movingVolume " << movingVolumeString << kColumnEnd2 << std::endl;
  if (m_HistogramMatch)
    oss << "--histogramMatch " << kColumnEnd2 << std::endl;
  if (m_FixedBinaryVolume.IsNotNull())
  {
    oss << "--fixedBinaryVolume " << fixedBinaryVolumeString << kColumnEnd2 << std::endl;
    // The helper holds the mask as a spatial object, but the command line takes a file, so the
    // mask image is extracted and written as unsigned char.
    const MaskImageType::ConstPointer maskImage =
        ExtractConstPointerToImageMaskFromImageSpatialObject(m_FixedBinaryVolume.GetPointer());
    itkUtil::WriteConstImage<MaskImageType>(maskImage, fixedBinaryVolumeString);
  }
  if (m_MovingBinaryVolume.IsNotNull())
  {
    oss << "--movingBinaryVolume " << movingBinaryVolumeString << kColumnEnd2 << std::endl;
    const MaskImageType::ConstPointer maskImage =
        ExtractConstPointerToImageMaskFromImageSpatialObject(m_MovingBinaryVolume.GetPointer());
    itkUtil::WriteConstImage<MaskImageType>(maskImage, movingBinaryVolumeString);
  }
  // One mask is enough to select this mode.
  if (m_FixedBinaryVolume.IsNotNull() || m_MovingBinaryVolume.IsNotNull())
    oss << "--maskProcessingMode ROI " << kColumnEnd2 << std::endl;
  oss << "--numberOfSamples " << m_NumberOfSamples << kColumnEnd2 << std::endl;
  oss << "--numberOfIterations " << JoinedList(m_NumberOfIterations) << kColumnEnd1 << std::endl;
  oss << "--numberOfHistogramBins " << m_NumberOfHistogramBins << kColumnEnd2 << std::endl;
  oss << "--maximumStepLength " << m_MaximumStepLength << kColumnEnd2 << std::endl;
  oss << "--minimumStepLength " << JoinedList(m_MinimumStepLength) << kColumnEnd1 << std::endl;
  oss << "--transformType " << JoinedList(m_TransformType) << kColumnEnd1 << std::endl;
  oss << "--relaxationFactor " << m_RelaxationFactor << kColumnEnd2 << std::endl;
  oss << "--translationScale " << m_TranslationScale << kColumnEnd2 << std::endl;
  oss << "--reproportionScale " << m_ReproportionScale << kColumnEnd2 << std::endl;
  oss << "--skewScale " << m_SkewScale << kColumnEnd2 << std::endl;
  oss << "--useExplicitPDFDerivativesMode " << m_UseExplicitPDFDerivativesMode << kColumnEnd2
      << std::endl;
  oss << "--useCachingOfBSplineWeightsMode " << m_UseCachingOfBSplineWeightsMode << kColumnEnd2
      << std::endl;
  oss << "--maxBSplineDisplacement " << m_MaxBSplineDisplacement << kColumnEnd1 << std::endl;
  oss << "--projectedGradientTolerance " << m_ProjectedGradientTolerance << kColumnEnd1
      << std::endl;
  oss << "--costFunctionConvergenceFactor " << m_CostFunctionConvergenceFactor << kColumnEnd1
      << std::endl;
  oss << "--backgroundFillValue " << m_BackgroundFillValue << kColumnEnd2 << std::endl;
  if (m_InitializeTransformMode == "useGeometryAlign")
    oss << "--useGeometryAlign" << kColumnEnd1 << std::endl;
  else if (m_InitializeTransformMode == "useMomentsAlign")
    oss << "--useMomentsAlign" << kColumnEnd1 << std::endl;
  else if (m_InitializeTransformMode == "useCenterOfHeadAlign")
    oss << "--useCenterOfHeadAlign" << kColumnEnd1 << std::endl;
  oss << "--initializeTransformMode " << m_InitializeTransformMode << kColumnEnd2 << std::endl;
  oss << "--maskInferiorCutOffFromCenter " << m_MaskInferiorCutOffFromCenter << kColumnEnd2
      << std::endl;
  oss << "--splineGridSize " << JoinedList(m_SplineGridSize) << kColumnEnd1 << std::endl;
  // Left out when the list is empty, as the option would otherwise stand without a value.
  if (!m_PermitParameterVariation.empty())
    oss << "--permitParameterVariation " << JoinedList(m_PermitParameterVariation) << kColumnEnd1
        << std::endl;
  if (m_CurrentGenericTransform.IsNotNull())
  {
    const std::string initialTransformString = "DEBUGInitialTransform_" + suffix + ".mat";
    // The empty last argument skips the rigid file. A failed write throws from here, and then
    // neither the command is printed nor the script written.
    WriteBothTransformsToDisk(m_CurrentGenericTransform.GetPointer(), initialTransformString, "");
    oss << "--initialTransform " << initialTransformString << kColumnEnd2 << std::endl;
  }
  oss << "--outputVolume "
      << "DEBUGOutputVolume_" + suffix + ".nii.gz" << kColumnEnd2 << std::endl;
  std::cout << oss.str() << std::endl;
  oss << "--outputTransform "
      << "DEBUGOutputTransform" + suffix + ".mat" << kColumnEnd2 << std::endl;
  std::cout << oss.str() << std::endl;

  // Saved for the user to read or run by hand; never run from here.
  std::ofstream script("DEBUGScript" + suffix + ".sh");
  // The last option line ends in a backslash as well; the extra newline gives it an empty line to
  // continue into, which ends the command.
  script << oss.str() << std::endl;
}
} // namespace itk
