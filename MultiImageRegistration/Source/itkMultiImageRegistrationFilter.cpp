/*
 * Aligns a group of 3-D images in two stages, affine then B-spline, and averages them voxel by
 * voxel on image 0's grid. Update drives the order: Initialize builds masks, pyramids, transforms
 * and the two metrics, then each stage configures the shared registration object and runs it.
 * During a run the registration object calls back into the entropy check, which records the last
 * accepted parameters in m_KeptParameters, and a failed stage is rolled back to those. Three
 * flags, reset by Initialize, carry the outcome from step to step and decide which transforms feed
 * the mean. The stages depend on Initialize having run, and the B-spline stage on a usable affine
 * result.
 */
#include "itkMultiImageRegistrationFilter.h"

#include "WithoutAddresses.h"
#include "itkBSplineGridInsideImage.h"
#include "itkClampedConversion.h"
#include "itkLargestForegroundFilledMaskImageFilter.h"

#include <itkIdentityTransform.h>
#include <itkImageMaskSpatialObject.h>
#include <itkMinimumMaximumImageCalculator.h>
#include <itkNaryFunctorImageFilter.h>
#include <itkResampleImageFilter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

namespace itk
{
namespace
{
using MaskImageType = Image<unsigned char, 3>;
using MaskFilterType = LargestForegroundFilledMaskImageFilter<Image<float, 3>, MaskImageType>;
using MaskType = ImageMaskSpatialObject<3>;

// Far from the seeds that the registration's own metric counts up from, so
// that the check samples are not the optimizer's.
constexpr unsigned int CheckSamplingSeed = 7919;
} // namespace

// Called by the mean filter once per output voxel, with one value from each resampled image.
float MEAN::operator()(const std::vector<float>& values) const
{
  double sum = 0.0;
  for (const float value : values)
  {
    sum += value;
  }
  // The divisor is the number of values, so the list must not be empty; ComputeMean is reached
  // with two images or more. Values 100, 80 and 0 give 180 / 3 = 60.
  return static_cast<float>(sum / static_cast<double>(values.size()));
}

MultiImageRegistrationFilter::MultiImageRegistrationFilter()
{
  m_Optimizer = OptimizerType::New();
  m_Registration = RegistrationType::New();
  m_Metric = MetricType::New();
  m_CheckMetric = MetricType::New();
  // The optimizer's samples, level after level, come to cover the voxel
  // centres; points between them show what it fitted there.
  m_CheckMetric->SetSampleBetweenVoxels(true);
  m_Output = ImageType::New();
  m_Command = RegistrationInterfaceCommand::New();
  // This reserves capacity and sets no limit: the arrays start empty and grow with push_back for
  // larger sets.
  m_AffineTransformArray.reserve(2);
  m_BsplineTransformArray.reserve(2);
  m_InterpolatorArray.reserve(2);
}

void MultiImageRegistrationFilter::Update()
{
  Initialize();
  if (m_NumberOfImages <= 1)
  {
    return;
  }
  if (!m_RegistrationPossible)
  {
    std::cout << "Image 0 has no intensity range (Parzen window width "
              << m_ParzenWindowStandardDeviation
              << "): registration skipped, the mean is taken of the images as they are"
              << std::endl;
    const auto identity = IdentityTransform<double, 3>::New();
    // The list repeats one identity transform N times as a raw pointer, so the local smart pointer
    // has to stay alive until ComputeMean returns.
    ComputeMean(std::vector<const TransformType*>(m_NumberOfImages, identity.GetPointer()));
    return;
  }

  AffineRegistration();
  BsplineRegistraiton();

  // One transform per image is enough: a B-spline transform already contains the affine one as its
  // bulk transform, so applying both would count the affine part twice. If the B-spline stage was
  // skipped, the flag is still false and the affine transforms are used.
  std::vector<const TransformType*> transforms;
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    transforms.push_back(m_BsplineStageSetUp
                             ? static_cast<const TransformType*>(m_BsplineTransformArray[i])
                             : static_cast<const TransformType*>(m_AffineTransformArray[i]));
  }
  ComputeMean(transforms);
}

void MultiImageRegistrationFilter::Initialize()
{
  m_NumberOfImages = static_cast<unsigned int>(m_InputImageArray.size());
  // The flags are cleared before the early returns, so a run that stops here cannot pick up the
  // outcome of an earlier Update.
  m_RegistrationPossible = false;
  m_AffineResultUsable = false;
  m_BsplineStageSetUp = false;
  if (m_NumberOfImages <= 1)
  {
    std::cout << "Not enough input images!" << std::endl;
    return;
  }
  // A constant image 0 gives no Parzen width, and its mask could not be
  // found either: nothing is set up for registration then.
  if (!ComputeParzenWindowStandardDeviation())
  {
    return;
  }
  m_RegistrationPossible = true;

  // A second Update starts afresh.
  m_ImagePyramidArray.clear();
  m_AffineTransformArray.clear();
  m_BsplineTransformArray.clear();
  m_InterpolatorArray.clear();

  m_Registration->SetNumberOfImages(static_cast<int>(m_NumberOfImages));
  // This has to be set on each run, because the B-spline stage later puts its own level count into
  // the same registration object.
  m_Registration->SetNumberOfLevels(static_cast<unsigned long>(std::max(m_MultiLevelAffine, 0)));
  // The loop keeps index i aligned across the pyramids, transforms, interpolators and masks. The
  // registration starts out with the affine transforms; the B-spline ones are created here but get
  // their grid and are swapped in when their stage begins.
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    AddMask(i);
    AddPyramid(i);
    m_AffineTransformArray.push_back(AffineTransformType::New());
    m_BsplineTransformArray.push_back(BSplineTransformType::New());
    m_InterpolatorArray.push_back(InterpolatorType::New());
    m_Registration->SetTransformArray(i, m_AffineTransformArray[i]);
    m_Registration->SetInterpolatorArray(i, m_InterpolatorArray[i]);
  }
  m_Registration->SetOptimizer(m_Optimizer);

  m_Metric->SetImageStandardDeviation(m_ParzenWindowStandardDeviation);
  m_Metric->SetGaussianFilterKernelWidth(m_GaussianFilterKernelWidth);
  m_Metric->SetNumberOfImages(static_cast<int>(m_NumberOfImages));
  m_Registration->SetMetric(m_Metric);
  // Has to follow the loop and the Parzen width, since the check metric takes its images from the
  // pyramids and its masks from the registration object.
  PrepareLevelCheck();

  m_Command->bsplineGridSize = m_BsplineInitialGridSize;
  // The registration object outlives a single Update. Without removing the previous observer, a
  // second run would call the command twice for each iteration event.
  if (m_CommandAdded)
  {
    m_Registration->RemoveObserver(m_CommandTag);
  }
  m_CommandTag = m_Registration->AddObserver(IterationEvent(), m_Command);
  m_CommandAdded = true;

  std::cout << "Initialize..." << std::endl;
}

// Derives the width as 5 percent of image 0's intensity range and returns whether it can be used.
// A range of 0 to 2000 gives 100; a constant image gives 0 and so false.
bool MultiImageRegistrationFilter::ComputeParzenWindowStandardDeviation()
{
  using CalculatorType = MinimumMaximumImageCalculator<ImageType>;
  auto calculator = CalculatorType::New();
  calculator->SetImage(m_InputImageArray[0]);
  calculator->SetRegion(m_InputImageArray[0]->GetBufferedRegion());
  // An empty buffer has no minimum or maximum to compute, so it is answered before Compute is
  // called.
  if (m_InputImageArray[0]->GetBufferedRegion().GetNumberOfPixels() == 0)
  {
    m_ParzenWindowStandardDeviation = 0.0;
    return false;
  }
  calculator->Compute();
  const float range = calculator->GetMaximum() - calculator->GetMinimum();
  m_ParzenWindowStandardDeviation = static_cast<double>(range) * 0.05;
  // The finiteness test also turns away images whose extremes are infinite or not a number, which
  // a plain test against zero would partly let through.
  return std::isfinite(m_ParzenWindowStandardDeviation) && m_ParzenWindowStandardDeviation > 0.0;
}

// The mask comes from the full input image, not from a pyramid level. It is queried by physical
// point, so the same mask object can serve the registration and the check metric.
void MultiImageRegistrationFilter::AddMask(unsigned int i)
{
  auto maskFilter = MaskFilterType::New();
  maskFilter->SetInput(m_InputImageArray[i]);
  maskFilter->SetOtsuPercentileLowerThreshold(0.01);
  maskFilter->SetOtsuPercentileUpperThreshold(0.99);
  maskFilter->SetClosingSize(7.0);
  maskFilter->Update();
  auto mask = MaskType::New();
  mask->SetImage(maskFilter->GetOutput());
  mask->Update();
  m_Registration->SetImageMaskArray(i, mask);
}

void MultiImageRegistrationFilter::AddPyramid(unsigned int i)
{
  auto pyramid = ImagePyramidType::New();
  pyramid->SetNumberOfLevels(static_cast<unsigned int>(std::max(m_MultiLevelAffine, 0)));
  pyramid->SetInput(m_InputImageArray[i]);
  pyramid->Update();
  m_ImagePyramidArray.push_back(pyramid);
  m_Registration->SetImagePyramidArray(i, pyramid);
}

// Pyramid outputs run from coarsest to finest, so the last index is the finest: with 3 levels that
// is output 2. AddPyramid must already have run for image i.
auto MultiImageRegistrationFilter::FinestLevel(unsigned int i) const -> const ImageType*
{
  return m_ImagePyramidArray[i]->GetOutput(m_ImagePyramidArray[i]->GetNumberOfLevels() - 1);
}

// A positive fraction takes precedence over the absolute count. For a finest level of 128 x 128 x
// 128 = 2097152 voxels, a fraction of 0.0025 gives 5242.88 before conversion to a whole count.
// Image 0's level is the base for the whole group.
unsigned int MultiImageRegistrationFilter::FinestLevelSamples(double fraction,
                                                              unsigned int absolute) const
{
  const ImageType* finest = FinestLevel(0);
  const auto numberOfPixels = ClampedTruncation<std::uint32_t>(
      static_cast<double>(finest->GetBufferedRegion().GetNumberOfPixels()));
  if (fraction > 0.0)
  {
    return ClampedTruncation<unsigned int>(fraction * numberOfPixels);
  }
  return absolute;
}

void MultiImageRegistrationFilter::AffineRegistration()
{
  const unsigned int parameters = m_AffineTransformArray[0]->GetNumberOfParameters();
  OptimizerType::ScalesType scales(parameters * m_NumberOfImages);
  scales.Fill(1.0);
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    // A 3-D affine transform has 12 parameters: 0 to 8 are the matrix and 9 to 11 the translation.
    // The two have very different units, hence a separate scale for translation. For image 1 the
    // translation sits at 12 + 9 = 21 to 23.
    for (unsigned int k = 9; k < 12; ++k)
    {
      scales[i * parameters + k] = m_TranslationScaleCoeffs;
    }
  }
  m_Optimizer->SetStepLength(m_OptAffineLearningRate);
  m_Optimizer->SetMaximize(false);
  m_Optimizer->SetMaximumIteration(
      static_cast<unsigned int>(std::max(m_OptAffineNumberOfIterations, 0)));
  // The line iteration limit and the minimising direction are set here and not repeated in the
  // B-spline stage, which runs with the same optimizer and inherits them.
  m_Optimizer->SetMaximumLineIteration(
      static_cast<unsigned int>(std::max(m_MaximumLineIteration, 0)));
  m_Optimizer->SetScales(scales);

  m_Registration->SetFixedImageRegion(FinestLevel(0)->GetBufferedRegion());
  m_Metric->SetNumberOfSpatialSamples(
      FinestLevelSamples(m_NumberOfSpatialSamplesAffinePercentage, m_NumberOfSpatialSamplesAffine));

  m_Command->SetMultiScaleSamplePercentageIncrease(m_AffineMultiScaleSamplePercentageIncrease);
  m_Command->SetMultiScaleMaximumIterationIncrease(m_AffineMultiScaleMaximumIterationIncrease);
  m_Command->SetMultiScaleStepLengthIncrease(m_AffineMultiScaleStepLengthIncrease);

  ParametersType initial(parameters * m_NumberOfImages);
  initial.Fill(0.0);
  m_Registration->SetInitialTransformParameters(initial);
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    AffineTransformType* affine = m_AffineTransformArray[i];
    affine->SetIdentity();
    const ImageType* level = FinestLevel(i);
    const auto region = level->GetLargestPossibleRegion();
    ContinuousIndex<double, 3> centerIndex;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // Takes the middle between the first and last voxel centres: start 0 and size 128 give 63.5.
      // Subtracting 1.0 makes the arithmetic floating point, so the half voxel is not lost.
      centerIndex[d] = region.GetIndex(d) + (region.GetSize(d) - 1.0) * 0.5;
    }
    AffineTransformType::InputPointType center;
    level->TransformContinuousIndexToPhysicalPoint(centerIndex, center);
    // With the centre in the middle of the image, a change to the matrix turns or scales the image
    // about that point instead of about a possibly distant physical origin.
    affine->SetCenter(center);
    m_Registration->SetInitialTransformParameters(static_cast<int>(i), affine->GetParameters());
  }
  // Records the identity start before any level runs, so that a failure in the first level still
  // has something to go back to.
  m_KeptParameters = m_Registration->GetInitialTransformParameters();
  m_LevelKept = false;

  const bool finished = StartRegistration();
  m_AffineResultUsable = AffineResultIsUsable(finished);
}

// Turns an ITK exception into a false return, so that each stage can fall back to its kept
// parameters and Update can still compute a mean. Exceptions of other types pass through to the
// caller.
bool MultiImageRegistrationFilter::StartRegistration()
{
  try
  {
    m_Registration->StartRegistration();
  }
  catch (const ExceptionObject& e)
  {
    std::cout << "ExceptionObject caught !" << std::endl;
    std::cout << zentrel::WithoutAddresses(e.GetDescription()) << std::endl;
    return false;
  }
  return true;
}

bool MultiImageRegistrationFilter::AffineResultIsUsable(bool finished)
{
  const SizeValueType expected =
      static_cast<SizeValueType>(m_AffineTransformArray[0]->GetNumberOfParameters()) *
      m_NumberOfImages;
  // Finishing without an exception is not enough: the result must hold one full block per image,
  // for example 12 * 3 = 36 values for three images. A shorter vector could not be cut into slices
  // for the transforms.
  if (finished && m_Registration->GetLastTransformParameters().Size() == expected)
  {
    return true;
  }
  // The transforms hold whatever the metric tried last; go back to the end of
  // the last kept level, or to the start.
  KeepFinishedAffineLevels();
  return false;
}

void MultiImageRegistrationFilter::KeepFinishedAffineLevels()
{
  SetStageTransforms(m_KeptParameters);
  std::cout << "Affine registration gave no result: B-spline registration skipped, the mean is "
               "taken of the images "
            << (m_LevelKept ? "as the kept affine levels place them" : "as they are") << std::endl;
}

void MultiImageRegistrationFilter::BsplineRegistraiton()
{
  if (!m_AffineResultUsable)
  {
    return;
  }
  // Must come before the loop below, because SetStageTransforms writes to whichever transforms the
  // registration object holds, and these are still the affine ones. Their values then become the
  // bulk transforms.
  SetStageTransforms(m_Registration->GetLastTransformParameters());

  const int grid = m_BsplineInitialGridSize;
  // A cubic B-spline needs 3 nodes per axis beyond those inside the image. A grid of 28 gives 31
  // nodes per axis, so 31 * 31 * 31 * 3 = 89373 coefficients per image and 178746 for two images.
  const double nodes = static_cast<double>(grid) + 3.0;
  m_Registration->SetTransformParametersLength(
      ClampedTruncation<int>(m_NumberOfImages * 3.0 * nodes * nodes * nodes));

  BSplineTransformType::SizeType nodesInside;
  nodesInside.Fill(static_cast<SizeValueType>(std::max(grid, 0)));
  unsigned int parameters = 0;
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    BSplineTransformType* bspline = m_BsplineTransformArray[i];
    // The grid has to be defined first, since the number of parameters read on the next line
    // follows from its size.
    InitializeBSplineGridInsideImage(bspline, FinestLevel(i), nodesInside);
    parameters = bspline->GetNumberOfParameters();
    // The transform keeps its own copy of the coefficients: the final
    // resampling uses them again.
    ParametersType zeros(parameters);
    // Zero coefficients mean no deformation, so each B-spline transform begins exactly where the
    // affine stage ended.
    zeros.Fill(0.0);
    bspline->SetParametersByValue(zeros);
    bspline->SetBulkTransform(m_AffineTransformArray[i]);
    m_Registration->SetInitialTransformParameters(static_cast<int>(i), bspline->GetParameters());
    m_Registration->SetTransformArray(i, bspline);
    m_Metric->SetBSplineTransformArray(i, bspline);
  }
  // Set before the optimisation runs: even if that fails, the B-spline transforms are valid and,
  // at zero coefficients, equal the affine result.
  m_BsplineStageSetUp = true;
  m_KeptParameters = m_Registration->GetInitialTransformParameters();
  m_LevelKept = false;

  // The count left over from the last loop pass stands for every image, because all the grids were
  // built with the same nodesInside.
  OptimizerType::ScalesType scales(static_cast<SizeValueType>(parameters) * m_NumberOfImages);
  scales.Fill(1.0);
  m_Optimizer->SetScales(scales);
  m_Optimizer->SetStepLength(m_OptBsplineLearningRate);
  m_Optimizer->SetMaximumIteration(
      static_cast<unsigned int>(std::max(m_OptBsplineNumberOfIterations, 0)));

  m_Metric->SetNumberOfSpatialSamples(FinestLevelSamples(m_NumberOfSpatialSamplesBsplinePercentage,
                                                         m_NumberOfSpatialSamplesBspline));
  m_Registration->SetNumberOfLevels(static_cast<unsigned long>(std::max(m_MultiLevelBspline, 0)));

  m_Command->SetMultiScaleSamplePercentageIncrease(m_BsplineMultiScaleSamplePercentageIncrease);
  m_Command->SetMultiScaleMaximumIterationIncrease(m_BsplineMultiScaleMaximumIterationIncrease);
  m_Command->SetMultiScaleStepLengthIncrease(m_BsplineMultiScaleStepLengthIncrease);

  if (!StartRegistration())
  {
    KeepCheckedBsplineLevels();
  }
}

void MultiImageRegistrationFilter::KeepCheckedBsplineLevels()
{
  // As for the affine stage: back to the end of the last kept level.
  SetStageTransforms(m_KeptParameters);
  std::cout << "B-spline registration gave no result: the mean is taken of the images as "
            << (m_LevelKept ? "the kept B-spline levels place them"
                            : "the affine stage places them")
            << std::endl;
}

void MultiImageRegistrationFilter::PrepareLevelCheck()
{
  m_CheckMetric->SetNumberOfImages(static_cast<int>(m_NumberOfImages));
  m_CheckInterpolatorArray.clear();
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    m_CheckInterpolatorArray.push_back(InterpolatorType::New());
    m_CheckMetric->SetImageArray(static_cast<int>(i), FinestLevel(i));
    m_CheckMetric->SetInterpolatorArray(static_cast<int>(i), m_CheckInterpolatorArray[i]);
    m_CheckMetric->SetImageMaskArray(static_cast<int>(i),
                                     m_Registration->GetImageMaskArray(static_cast<int>(i)));
  }
  m_CheckMetric->SetImageStandardDeviation(m_ParzenWindowStandardDeviation);
  m_CheckMetric->SetFixedImageRegion(FinestLevel(0)->GetBufferedRegion());
  // Takes the larger of the two stages' sample counts, so one check set size serves both stages.
  // With the default fractions, 0.0025 and 0.02, that is the B-spline count.
  m_CheckMetric->SetNumberOfSpatialSamples(std::max(
      FinestLevelSamples(m_NumberOfSpatialSamplesAffinePercentage, m_NumberOfSpatialSamplesAffine),
      FinestLevelSamples(m_NumberOfSpatialSamplesBsplinePercentage,
                         m_NumberOfSpatialSamplesBspline)));
  // The callback holds a plain pointer to this filter, which adds no reference and so creates no
  // ownership cycle with the registration object the filter owns. The callback must not be called
  // after the filter is gone.
  m_Registration->SetLevelCheck([this](const ParametersType& start, const ParametersType& result)
                                { return LevelLowersEntropy(start, result); });
}

// Judges one finished level and returns whether its result is accepted. Both ends are measured
// with the same metric, images and seed, so the difference comes from the transforms and not from
// a different draw of samples.
bool MultiImageRegistrationFilter::LevelLowersEntropy(const ParametersType& start,
                                                      const ParametersType& result)
{
  const double before = CheckEntropy(start);
  const double after = CheckEntropy(result);
  // The comparison is strict: equal entropies, two failed measurements (both infinite) or a value
  // that is not a number leave the level's start in place.
  const bool kept = after < before;
  m_KeptParameters = kept ? result : start;
  // Stays true once a level of the current stage has been accepted; it selects the wording of the
  // fallback message. Each stage resets it before starting.
  m_LevelKept = m_LevelKept || kept;
  std::cout << "Level " << m_Registration->GetCurrentLevel() << " check entropy: " << before
            << " at its start, " << after
            << " at its end: " << (kept ? "kept" : "not kept, the transforms it started from stay")
            << std::endl;
  return kept;
}

double MultiImageRegistrationFilter::CheckEntropy(const ParametersType& parameters)
{
  // The metric draws its samples with the transforms as they stand, from the
  // same seed every time.
  SetStageTransforms(parameters);
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    TransformType* transform = m_Registration->GetTransformArray(static_cast<int>(i));
    m_CheckMetric->SetTransformArray(static_cast<int>(i), transform);
    // In the affine stage the cast yields null, which also replaces a B-spline pointer left in the
    // check metric by an earlier Update.
    m_CheckMetric->SetBSplineTransformArray(static_cast<int>(i),
                                            dynamic_cast<BSplineTransformType*>(transform));
  }
  m_CheckMetric->SetSamplingSeed(CheckSamplingSeed);
  try
  {
    m_CheckMetric->Initialize();
    return m_CheckMetric->GetValue(parameters);
  }
  catch (const ExceptionObject& e)
  {
    std::cout << "Check entropy not measured: " << zentrel::WithoutAddresses(e.GetDescription())
              << std::endl;
    // Infinity stands for a failed measurement: a result that cannot be measured is never lower
    // than its start, while a finite result does beat a start that could not be measured. Catching
    // here keeps a failed check from ending the whole stage.
    return std::numeric_limits<double>::infinity();
  }
}

// Cuts the joint parameter vector into equal blocks, one per image, and copies each into the
// current stage's transform. With 12 parameters, image 2 receives elements 24 to 35. The vector
// must hold N blocks, and all transforms must have as many parameters as transform 0.
void MultiImageRegistrationFilter::SetStageTransforms(const ParametersType& parameters)
{
  const unsigned int count = m_Registration->GetTransformArray(0)->GetNumberOfParameters();
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    ParametersType slice(count);
    // The offset is widened to size_t before multiplying, so large B-spline vectors do not
    // overflow 32-bit arithmetic.
    std::copy_n(parameters.data_block() + static_cast<std::size_t>(i) * count, count,
                slice.data_block());
    m_Registration->GetTransformArray(static_cast<int>(i))->SetParametersByValue(slice);
  }
}

// Resamples each image, image 0 included, onto image 0's size, origin, spacing and direction, then
// averages the results. The transforms map points of that output grid into image i, the direction
// ITK resampling expects.
void MultiImageRegistrationFilter::ComputeMean(const std::vector<const TransformType*>& transforms)
{
  using ResamplerType = ResampleImageFilter<ImageType, ImageType, double>;
  using MeanFilterType = NaryFunctorImageFilter<ImageType, ImageType, MEAN>;

  const ImageType* reference = m_InputImageArray[0];
  auto mean = MeanFilterType::New();
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    auto resampler = ResamplerType::New();
    resampler->SetTransform(transforms[i]);
    resampler->SetInterpolator(InterpolatorType::New());
    resampler->SetInput(m_InputImageArray[i]);
    resampler->SetSize(reference->GetLargestPossibleRegion().GetSize());
    ImageType::IndexType start;
    start.Fill(0);
    resampler->SetOutputStartIndex(start);
    resampler->SetOutputOrigin(reference->GetOrigin());
    resampler->SetOutputSpacing(reference->GetSpacing());
    resampler->SetOutputDirection(reference->GetDirection());
    // Points that fall outside an image count as 0 in the mean and are not left out of the
    // divisor, so the mean darkens where the images do not all overlap.
    resampler->SetDefaultPixelValue(0.0f);
    resampler->Update();
    // The mean filter keeps a reference to the resampled image, so the data survives when this
    // pass's resampler is destroyed.
    mean->SetInput(i, resampler->GetOutput());
  }
  mean->Update();
  m_Output = mean->GetOutput();
  // Detaches the result from the local mean filter, leaving a standalone image. Each mean is a new
  // image object, so a pointer fetched from GetOutput before Update does not refer to it.
  m_Output->DisconnectPipeline();
}

void MultiImageRegistrationFilter::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  // The image count and the Parzen width are values from the last Initialize; before the first one
  // they show their defaults, 0 and 0.4, whatever images have been given.
  os << indent << "NumberOfImages: " << m_NumberOfImages << std::endl;
  os << indent << "MultiLevelAffine: " << m_MultiLevelAffine << std::endl;
  os << indent << "MultiLevelBspline: " << m_MultiLevelBspline << std::endl;
  os << indent << "OptAffineLearningRate: " << m_OptAffineLearningRate << std::endl;
  os << indent << "OptBsplineLearningRate: " << m_OptBsplineLearningRate << std::endl;
  os << indent << "OptAffineNumberOfIterations: " << m_OptAffineNumberOfIterations << std::endl;
  os << indent << "OptBsplineNumberOfIterations: " << m_OptBsplineNumberOfIterations << std::endl;
  os << indent << "BsplineInitialGridSize: " << m_BsplineInitialGridSize << std::endl;
  os << indent << "ParzenWindowStandardDeviation: " << m_ParzenWindowStandardDeviation << std::endl;
}
} // namespace itk
