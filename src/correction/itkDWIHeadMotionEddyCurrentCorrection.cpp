/*
 * Registers gradient volumes one after another to a fixed reference and assembles the outcome in
 * one vector image. Registration() checks the inputs, prepares one zeroed result image per volume
 * and calls RegistrationSingleDWI for each, which optimizes the transform, resamples the volume
 * and appends its turned direction. Result image 0 is the reference, so moving volume i is stored
 * at i + 1. A failed volume does not stop the others, which means the list of new directions can
 * be shorter than the list of volumes.
 */
#include "itkDWIHeadMotionEddyCurrentCorrection.h"

#include "WithoutAddresses.h"
#include "itkGradientSteepestDescentOptimizer.h"
#include "itkLinearHeadEddy3DCorrection.h"

#include <itkAffineTransform.h>
#include <itkCenteredTransformInitializer.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkImageRegistrationMethod.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMattesMutualInformationImageToImageMetric.h>
#include <itkResampleImageFilter.h>
#include <itkRescaleIntensityImageFilter.h>
#include <itkShiftScaleImageFilter.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_inverse.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

namespace itk
{
namespace
{
using ImageType = DWIHeadMotionEddyCurrentCorrection::ImageType;
using TransformType = LinearHeadEddy3DCorrection<double, 3, 3>;
using MetricType = MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using InterpolatorType = LinearInterpolateImageFunction<ImageType, double>;
using RegistrationType = ImageRegistrationMethod<ImageType, ImageType>;

// The step length at which the optimizer gives up. Starting from 0.1 and halving, six reductions
// give 0.00156 and the seventh gives 0.00078, which ends the run.
constexpr double kMinimumStepLength = 0.001;
// The metric samples the same positions for every volume and every run.
constexpr int kSamplingSeed = 0;
// Parameter 7: the eddy-current row's coefficient of y.
constexpr unsigned int kEddyScaleParameter = 7;

// Stretches the image's own minimum and maximum to [0, bins - 1], for example 0 to 23 with 24
// bins, so fixed and moving images span the same range. The result is a new image; the input keeps
// its intensities for the later resampling.
ImageType::Pointer rescaled(const ImageType* image, unsigned int bins)
{
  auto rescaler = RescaleIntensityImageFilter<ImageType, ImageType>::New();
  rescaler->SetInput(image);
  rescaler->SetOutputMinimum(0.0f);
  rescaler->SetOutputMaximum(static_cast<float>(bins) - 1.0f);
  rescaler->Update();
  return rescaler->GetOutput();
}

// The fixed image's intensity centre of gravity.
TransformType::InputPointType momentsCentre(const ImageType* fixed, const ImageType* moving)
{
  using AffineType = AffineTransform<double, 3>;
  // This transform just receives the initializer's result. Its centre is used, while the
  // translation the initializer also computes is dropped.
  auto auxiliary = AffineType::New();
  auto initializer = CenteredTransformInitializer<AffineType, ImageType, ImageType>::New();
  initializer->SetTransform(auxiliary);
  initializer->SetFixedImage(fixed);
  initializer->SetMovingImage(moving);
  // Moments select the centre of mass; the alternative would be the geometric centre of the image
  // grid.
  initializer->MomentsOn();
  initializer->InitializeTransform();
  return auxiliary->GetCenter();
}

// The start position, which leaves the volume as it is. Parameter 7 multiplies y, so it must be 1:
// with 0 the y term would vanish from the mapping.
TransformType::ParametersType identityParameters()
{
  TransformType::ParametersType parameters(TransformType::ParametersDimension);
  parameters.Fill(0.0);
  parameters[kEddyScaleParameter] = 1.0;
  return parameters;
}

std::string directionText(const DWIHeadMotionEddyCurrentCorrection::DirectionType& d)
{
  std::ostringstream text;
  text << d[0] << " " << d[1] << " " << d[2];
  return text.str();
}

void printResult(const GradientSteepestDescentOptimizer* optimizer, const TransformType* transform)
{
  const TransformType::CenterType& centre = transform->GetCenter();
  std::cout << std::endl;
  std::cout << "Result = " << std::endl;
  std::cout << " Iterations    = " << optimizer->GetCurrentIteration() << std::endl;
  std::cout << " Stop Condition  = " << static_cast<int>(optimizer->GetStopCondition())
            << std::endl;
  std::cout << " Metric value  = " << optimizer->GetBestValue() << std::endl;
  std::cout << " Center X      = " << centre[0] << std::endl;
  std::cout << " Center Y      = " << centre[1] << std::endl;
  std::cout << " Center Z      = " << centre[2] << std::endl;
  const auto& best = optimizer->GetBestPosition();
  std::cout << " Best parameter = [";
  for (unsigned int i = 0; i < best.Size(); ++i)
    std::cout << (i ? ", " : "") << best[i];
  std::cout << "]" << std::endl;
}
} // namespace

// A vnl fixed matrix is not initialized by default. With two identities, TurnedDirection reduces
// to the transposed rotation until a frame is set.
DWIHeadMotionEddyCurrentCorrection::DWIHeadMotionEddyCurrentCorrection()
{
  measurementFrame.set_identity();
  inverseMeasurementFrame.set_identity();
}

// Stores the frame together with its inverse, so that the inverse is computed once and not per
// direction. The check comes first, and a rejected frame leaves both members unchanged.
void DWIHeadMotionEddyCurrentCorrection::SetMeasurementFrame(const FrameType& frame)
{
  // Relative to the size of the frame's entries, so a scaled frame is the same frame.
  const double scale = frame.array_inf_norm();
  const double determinant = vnl_det(frame);
  // A determinant grows with the cube of the entries, hence the cubed scale. The identity times
  // 1e-5 has determinant 1e-15 and a limit of 1e-27, so it is accepted. The first test rejects an
  // all-zero frame, the second a determinant that is NaN or infinite.
  if (!(scale > 0.0) || !std::isfinite(determinant) ||
      std::fabs(determinant) <= 1e-12 * scale * scale * scale)
  {
    itkGenericExceptionMacro(<< "The measurement frame cannot be inverted: gradient directions "
                                "cannot be turned in it.");
  }
  measurementFrame = frame;
  inverseMeasurementFrame = vnl_inverse(frame);
}

// Read from right to left: into physical space, turned, and back into the measurement frame. With
// an identity frame and a rotation of 90 degrees about z, (1, 0, 0) becomes (0, -1, 0).
auto DWIHeadMotionEddyCurrentCorrection::TurnedDirection(
    const vnl_matrix_fixed<double, 3, 3>& rotation, const DirectionType& direction) const
    -> DirectionType
{
  return inverseMeasurementFrame * (rotation.transpose() * (measurementFrame * direction));
}

// Makes an image on the same grid. Allocate(true) fills it with zeros, which is what a volume that
// fails to register keeps.
auto DWIHeadMotionEddyCurrentCorrection::NewImageLike(const ImageType* image) const -> ImagePointer
{
  ImagePointer copy = ImageType::New();
  copy->CopyInformation(image);
  copy->SetRegions(image->GetLargestPossibleRegion());
  copy->Allocate(true);
  return copy;
}

// Runs the registrations in input order and interleaves the results. Missing or mismatched inputs
// throw before any work is done, whereas a failure inside a single registration is reported and
// passed over.
auto DWIHeadMotionEddyCurrentCorrection::Registration() -> DwiType::Pointer
{
  std::cout << "staring registration... " << std::endl;
  if (!fixedImage)
  {
    itkGenericExceptionMacro(<< "No fixed image: the reference volume must be set first.");
  }
  // The loop below indexes both lists with the same i, so unequal sizes would read past the end of
  // one or drop entries.
  if (originDirs.size() != movingImages.size())
  {
    itkGenericExceptionMacro(<< "There are " << originDirs.size() << " gradient directions for "
                             << movingImages.size()
                             << " moving images; every moving image needs one.");
  }

  const ImageType::RegionType region = fixedImage->GetLargestPossibleRegion();
  dwis = DwiType::New();
  dwis->CopyInformation(fixedImage);
  dwis->SetRegions(region);
  // One component more than there are moving images, for the reference in front.
  dwis->SetVectorLength(static_cast<unsigned int>(movingImages.size() + 1));
  dwis->Allocate();

  // The result of this registration alone, however often it runs.
  updateDirs.clear();
  m_dwiRegisteredImagesContainer.clear();
  // Entry 0 is the fixed image itself, not a copy. The other entries must exist before the loop,
  // because RegistrationSingleDWI writes into them.
  m_dwiRegisteredImagesContainer.push_back(fixedImage);
  for (std::size_t i = 0; i < movingImages.size(); ++i)
    m_dwiRegisteredImagesContainer.push_back(NewImageLike(fixedImage));

  for (unsigned int i = 0; i < movingImages.size(); ++i)
  {
    std::cout << "************************************************" << std::endl;
    std::cout << "registration DWI:" << i << std::endl;
    // updateDirs grows on success alone, so its last element belongs to this volume only when the
    // call returned true.
    const bool registered = RegistrationSingleDWI(fixedImage, movingImages[i], originDirs[i], i);
    std::cout << "origin dir: " << directionText(originDirs[i]) << std::endl;
    if (registered)
      std::cout << "update dir: " << directionText(updateDirs.back()) << std::endl;
  }

  const unsigned int components = dwis->GetVectorLength();
  DwiType::PixelType pixel(components);
  const SizeValueType voxels = region.GetNumberOfPixels();
  // The copy below uses plain buffer offsets, which address the same voxel in each volume only if
  // the regions are equal.
  for (unsigned int k = 0; k < components; ++k)
    if (m_dwiRegisteredImagesContainer[k]->GetLargestPossibleRegion() != region)
    {
      itkGenericExceptionMacro(<< "Volume " << k << " does not lie on the reference grid.");
    }
  for (SizeValueType v = 0; v < voxels; ++v)
  {
    // A vector image stores a voxel's components side by side. With 31 components, voxel 2 starts
    // at float 62, and volume k goes to offset k from there.
    float* out = dwis->GetBufferPointer() + v * components;
    for (unsigned int k = 0; k < components; ++k)
      out[k] = m_dwiRegisteredImagesContainer[k]->GetBufferPointer()[v];
  }
  return dwis;
}

// Optimizes the transform on rescaled copies, then applies it to the volume as handed in. The
// result image and the direction are written at the end, so an ITK exception on the way leaves the
// image zeroed and the direction list as it was.
bool DWIHeadMotionEddyCurrentCorrection::RegistrationSingleDWI(const ImageType* fixed,
                                                               const ImageType* moving,
                                                               const DirectionType& direction,
                                                               unsigned int index)
{
  // With 3 moving volumes the container holds 4 images, so index 2 passes and 3 throws. The test
  // stands outside the try block and therefore reaches the caller as an exception, not as false.
  if (index + 1 >= m_dwiRegisteredImagesContainer.size())
  {
    itkGenericExceptionMacro(<< "No result image for volume " << index
                             << ": volumes are registered through Registration().");
  }
  auto metric = MetricType::New();
  auto optimizer = GradientSteepestDescentOptimizer::New();
  auto interpolator = InterpolatorType::New();
  auto registration = RegistrationType::New();
  auto transform = TransformType::New();

  if (samples != 0)
  {
    metric->SetNumberOfSpatialSamples(samples);
    metric->SetUseAllPixels(false);
    metric->ReinitializeSeed(kSamplingSeed);
    std::cout << std::endl << "Samples Size: " << samples << std::endl;
  }
  else
    metric->SetUseAllPixels(true);

  try
  {
    ImageType::Pointer fixedRescaled = rescaled(fixed, numberOfBins);
    ImageType::Pointer movingRescaled = rescaled(moving, numberOfBins);
    registration->SetMetric(metric);
    registration->SetOptimizer(optimizer);
    registration->SetInterpolator(interpolator);
    registration->SetTransform(transform);
    registration->SetFixedImage(fixedRescaled);
    registration->SetMovingImage(movingRescaled);
    registration->SetFixedImageRegion(fixedRescaled->GetBufferedRegion());

    // The rotation turns about this point. The centre is not among the optimized parameters and
    // stays fixed during the run.
    transform->SetCenter(momentsCentre(fixedRescaled, movingRescaled));
    const TransformType::ParametersType initial = identityParameters();
    transform->SetParameters(initial);
    // The registration starts its optimizer from these values, so they are passed here as well as
    // to the transform.
    registration->SetInitialTransformParameters(initial);

    GradientSteepestDescentOptimizer::ScalesType scales(TransformType::ParametersDimension);
    scales.Fill(1.0);
    // The optimizer divides each derivative by its scale. With 0.001, a derivative of 0.02 counts
    // as 20 for parameters 3, 4, 5 and 9, while for the others it stays 0.02.
    scales[3] = scales[4] = scales[5] = scales[9] = translationScale;
    optimizer->SetScales(scales);
    optimizer->SetMaximumStepLength(stepLength);
    optimizer->SetMinimumStepLength(kMinimumStepLength);
    optimizer->SetNumberOfIterations(maxNumberOfIterations);
    optimizer->SetRelaxationFactor(factor);
    // The Mattes metric returns the negated mutual information, so a better match is a smaller
    // value.
    optimizer->MinimizeOn();

    registration->Update();
    printResult(optimizer, transform);

    const DirectionType turned =
        TurnedDirection(transform->GetHeadMotionRotationMatrix().GetVnlMatrix(), direction);

    // The parameters the registration left in its transform: the
    // optimizer's current position.
    auto finalTransform = TransformType::New();
    // The centre is copied separately because the parameters do not contain it; without it the
    // same numbers would describe a different mapping.
    finalTransform->SetCenter(transform->GetCenter());
    finalTransform->SetParameters(transform->GetParameters());

    auto resampler = ResampleImageFilter<ImageType, ImageType, double>::New();
    resampler->SetInput(moving);
    resampler->SetTransform(finalTransform);
    resampler->SetInterpolator(interpolator);
    // Taking the grid from the fixed image makes the result pass the region check in
    // Registration(). Points that map outside the moving volume get the default value 0.
    resampler->SetOutputParametersFromImage(fixed);
    resampler->SetDefaultPixelValue(0.0f);

    // The eddy-current stretch along y changes the intensity inversely.
    auto intensity = ShiftScaleImageFilter<ImageType, ImageType>::New();
    intensity->SetInput(resampler->GetOutput());
    intensity->SetShift(0.0);
    // At p7 = 1 the factor is 1 and nothing changes; at p7 = 1.05 it is 0.95, close to 1 / 1.05 =
    // 0.952.
    intensity->SetScale(2.0 - finalTransform->GetParameters()[kEddyScaleParameter]);
    intensity->Update();

    // The pixels are copied into the image prepared by Registration(), so the container's entry
    // itself is not replaced.
    ImageType* target = m_dwiRegisteredImagesContainer[index + 1];
    ImageRegionConstIterator<ImageType> from(intensity->GetOutput(),
                                             intensity->GetOutput()->GetLargestPossibleRegion());
    ImageRegionIterator<ImageType> to(target, target->GetLargestPossibleRegion());
    for (; !from.IsAtEnd() && !to.IsAtEnd(); ++from, ++to)
      to.Set(from.Get());
    // Appended last, once nothing else can fail, so that each new direction belongs to a volume
    // whose image was written.
    updateDirs.push_back(turned);
  }
  catch (const ExceptionObject& error)
  {
    std::cerr << "ExceptionObject caught !" << std::endl;
    std::cerr << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    return false;
  }
  return true;
}
} // namespace itk
