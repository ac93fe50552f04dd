/*
 * Finds the rigid motion that aligns one volume with another and reports it with the final metric
 * value. RegisterRigidly wraps both inputs in image objects of its own, connects metric,
 * optimizer, interpolator and transform to one registration, and starts it from matched centres of
 * mass without rotation. The transform must be centred before its parameters are read as the
 * starting point, and optimizer and metric must be configured before the update. An ITK exception
 * from these steps becomes a failed result instead of leaving the function.
 */
#include "DWIRigidRegistration.h"

#include "FusedMattesMutualInformationImageToImageMetric.h"
#include "RegistrationWorkUnits.h"
#include "WithoutAddresses.h"

#include <itkCenteredTransformInitializer.h>
#include <itkImageRegistrationMethod.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkVersorRigid3DTransform.h>
#include <itkVersorRigid3DTransformOptimizer.h>

#include <iostream>

namespace zentrel
{
namespace
{
using TransformType = itk::VersorRigid3DTransform<double>;
using OptimizerType = itk::VersorRigid3DTransformOptimizer;
using MetricType = zentrel::FusedMattesMutualInformationImageToImageMetric<DwiVolume, DwiVolume>;
using InterpolatorType = itk::LinearInterpolateImageFunction<DwiVolume, double>;
using RegistrationType = itk::ImageRegistrationMethod<DwiVolume, DwiVolume>;

// The optimizer divides the gradient by the scales, so this small value lets translations, in
// physical units, move much further per step than the versor components, which stay within 1.
constexpr double kTranslationScale = 1.0 / 1000.0;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr unsigned long kAllVoxelsUpTo = 100000;
// Sampled metrics draw from a fixed seed, so a run can be repeated.
constexpr int kSamplingSeed = 121212;

// An image object of its own over the image's voxels. A registration's
// update writes its images' requested regions, so registrations on several
// threads must not share one image object, though they may share voxels.
DwiVolume::Pointer OwnObjectOver(const DwiVolume* image)
{
  auto own = DwiVolume::New();
  own->CopyInformation(image);
  // CopyInformation brings the geometry and the largest region but not these two regions, so they
  // are set by hand.
  own->SetBufferedRegion(image->GetBufferedRegion());
  own->SetRequestedRegion(image->GetBufferedRegion());
  // Only read: the registration changes no voxel.
  own->SetPixelContainer(const_cast<DwiVolume::PixelContainer*>(image->GetPixelContainer()));
  return own;
}

void initialiseAtCentresOfMass(TransformType* transform, const DwiVolume* fixed,
                               const DwiVolume* moving)
{
  using InitializerType = itk::CenteredTransformInitializer<TransformType, DwiVolume, DwiVolume>;
  auto initializer = InitializerType::New();
  initializer->SetTransform(transform);
  initializer->SetFixedImage(fixed);
  initializer->SetMovingImage(moving);
  // Moments put the rotation centre at the fixed image's centre of mass and set the translation to
  // the offset between the two centres.
  initializer->MomentsOn();
  initializer->InitializeTransform();

  TransformType::VersorType noRotation;
  TransformType::VersorType::VectorType axis;
  axis[0] = 0.0;
  axis[1] = 0.0;
  axis[2] = 1.0;
  // Set normalises the axis, so it gets a unit vector although an angle of 0 makes its direction
  // irrelevant.
  noRotation.Set(axis, 0.0);
  transform->SetRotation(noRotation);
}

void setUpOptimizer(OptimizerType* optimizer)
{
  OptimizerType::ScalesType scales(6);
  scales[0] = scales[1] = scales[2] = 1.0;
  scales[3] = scales[4] = scales[5] = kTranslationScale;
  optimizer->SetScales(scales);
  // Steps start at this length and shrink whenever the gradient turns back; the run ends once they
  // fall below the minimum or the iterations are used up.
  optimizer->SetMaximumStepLength(0.2);
  optimizer->SetMinimumStepLength(0.0001);
  optimizer->SetNumberOfIterations(1000);
}

void setUpMetric(MetricType* metric, const DwiVolume* fixed, unsigned int bins, double share)
{
  metric->SetNumberOfHistogramBins(bins);
  const auto voxels = fixed->GetBufferedRegion().GetNumberOfPixels();
  // With a share of 0.1, 128 x 128 x 60 voxels give 98304, so every voxel is used; 128 x 128 x 70
  // give 114688, which is then the number of samples drawn.
  const auto sampleSize = static_cast<unsigned long>(static_cast<double>(voxels) * share);
  if (sampleSize <= kAllVoxelsUpTo)
    metric->SetUseAllPixels(true);
  else
  {
    metric->SetNumberOfSpatialSamples(sampleSize);
    metric->ReinitializeSeed(kSamplingSeed);
  }
}
} // namespace

RigidRegistrationResult RegisterRigidly(const DwiVolume* sharedFixed, const DwiVolume* sharedMoving,
                                        unsigned int binsNumber, double samplesPercent,
                                        const std::atomic<bool>* workUnitsOnCaller)
{
  const DwiVolume::Pointer fixed = OwnObjectOver(sharedFixed);
  const DwiVolume::Pointer moving = OwnObjectOver(sharedMoving);
  RigidRegistrationResult result;
  auto metric = MetricType::New();
  metric->SetWorkUnitsOnCallerWhile(workUnitsOnCaller);
  auto optimizer = OptimizerType::New();
  auto interpolator = InterpolatorType::New();
  auto registration = RegistrationType::New();
  auto transform = TransformType::New();

  registration->SetMetric(metric);
  registration->SetOptimizer(optimizer);
  registration->SetInterpolator(interpolator);
  registration->SetTransform(transform);
  registration->SetFixedImage(fixed);
  registration->SetMovingImage(moving);
  registration->SetFixedImageRegion(fixed->GetBufferedRegion());
  registration->SetNumberOfWorkUnits(zentrel::kRegistrationWorkUnits);

  try
  {
    initialiseAtCentresOfMass(transform, fixed, moving);
    // Only the six values to optimise are passed here; the rotation centre is not among them and
    // stays in the transform.
    registration->SetInitialTransformParameters(transform->GetParameters());
    setUpOptimizer(optimizer);
    setUpMetric(metric, fixed, binsNumber, samplesPercent);
    registration->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    std::cerr << "ExceptionObject caught !" << std::endl;
    result.failure = zentrel::WithoutAddresses(error.GetDescription());
    std::cerr << result.failure << std::endl;
    return result;
  }

  const RegistrationType::ParametersType p = registration->GetLastTransformParameters();
  // A versor component is the axis component times the sine of half the angle, and 45 / (pi/4) is
  // 180 / pi. A turn of 10 degrees about x gives p[0] = 0.0872 and thus about 4.99 here.
  result.motion.AngleX = p[0] * 45.0 / kQuarterPi;
  result.motion.AngleY = p[1] * 45.0 / kQuarterPi;
  result.motion.AngleZ = p[2] * 45.0 / kQuarterPi;
  result.motion.TranslationX = p[3];
  result.motion.TranslationY = p[4];
  result.motion.TranslationZ = p[5];
  // The optimizer minimises the negated mutual information, so after this sign change a larger
  // value means better agreement.
  result.metric = -optimizer->GetValue();
  result.registered = true;
  return result;
}
} // namespace zentrel
