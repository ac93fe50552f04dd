/*
 * Runs one ITK rigid registration of two volumes and turns its final parameters into a result
 * struct. Run builds the ITK objects through SetupFramework, sets the starting transform, step
 * lengths and sampling through SetupParameters, and then starts the iterations. The two setup
 * methods share the member pointers, and the second dereferences what the first created, so their
 * order is fixed. An ITK exception from these steps is printed, and the struct goes back with its
 * numbers still 0.
 */
#include "CRigidRegistration.h"

#include "CommandIterationUpdate3DRigid.h"
#include "WithoutAddresses.h"

#include <itkCenteredTransformInitializer.h>

#include <cmath>
#include <iostream>

namespace
{
constexpr unsigned long kAllVoxelsUpTo = 100000;
// Sampled metrics draw from a fixed seed, so a run can be repeated.
constexpr int kSamplingSeed = 121212;
} // namespace

CRigidRegistration::CRigidRegistration(VolumeType::Pointer fixed, VolumeType::Pointer moving)
    : fixedImage(std::move(fixed)), movingImage(std::move(moving))
{
}

CRigidRegistration::CRigidRegistration(VolumeType::Pointer fixed, VolumeType::Pointer moving,
                                       unsigned int BinsNumber, double SamplesPercent,
                                       bool ExplicitPDFDerivatives)
    : fixedImage(std::move(fixed)), movingImage(std::move(moving)), numberOfBins(BinsNumber),
      percentOfSamples(SamplesPercent), useExplicitPDFDerivatives(ExplicitPDFDerivatives)
{
}

CRigidRegistration::~CRigidRegistration()
{
  // Each assignment gives up one reference. ITK objects are reference counted, so a volume that
  // the caller still holds outlives this object.
  movingImage = nullptr;
  fixedImage = nullptr;
  transform = nullptr;
  registration = nullptr;
  interpolator = nullptr;
  optimizer = nullptr;
  metric = nullptr;
}

void CRigidRegistration::SetupFramework()
{
  metric = MetricType::New();
  optimizer = OptimizerType::New();
  interpolator = InterpolatorType::New();
  registration = RegistrationType::New();
  transform = TransformType::New();

  registration->SetMetric(metric);
  registration->SetOptimizer(optimizer);
  registration->SetInterpolator(interpolator);
  registration->SetTransform(transform);
  registration->SetFixedImage(fixedImage);
  registration->SetMovingImage(movingImage);

  // The optimizer keeps its own reference to the command, so the temporary may go out of scope
  // here.
  optimizer->AddObserver(itk::IterationEvent(), CommandIterationUpdate3DRigid::New());
}

// Truncates the product, then maps a result up to the limit to 0, which SetupParameters reads as a
// request for every voxel. At 0.1, 1000000 voxels give 100000 and so 0, while 4194304 voxels give
// 419430.
unsigned long CRigidRegistration::SampleSize() const
{
  const auto voxels = fixedImage->GetBufferedRegion().GetNumberOfPixels();
  const auto size = static_cast<unsigned long>(static_cast<double>(voxels) * percentOfSamples);
  return size <= kAllVoxelsUpTo ? 0 : size;
}

void CRigidRegistration::SetupParameters()
{
  registration->SetFixedImageRegion(fixedImage->GetBufferedRegion());

  using InitializerType = itk::CenteredTransformInitializer<TransformType, VolumeType, VolumeType>;
  auto initializer = InitializerType::New();
  initializer->SetTransform(transform);
  initializer->SetFixedImage(fixedImage);
  initializer->SetMovingImage(movingImage);
  // Moments put the rotation centre at the fixed volume's centre of mass and make the translation
  // the offset between the two centres of mass.
  initializer->MomentsOn();
  initializer->InitializeTransform();

  TransformType::VersorType rotation;
  TransformType::VersorType::VectorType axis;
  axis[0] = 0.0;
  axis[1] = 0.0;
  axis[2] = 1.0;
  // An angle of 0 is the identity whatever the axis, so the search starts with versor components
  // 0, 0, 0. The centre and translation found above stay in place.
  rotation.Set(axis, 0.0);
  transform->SetRotation(rotation);
  registration->SetInitialTransformParameters(transform->GetParameters());

  OptimizerType::ScalesType scales(transform->GetNumberOfParameters());
  // The optimizer divides the gradient by the scales, so a translation's share is multiplied by
  // 1000 against a versor component's. Versor components stay between -1 and 1, while translations
  // are distances in physical units.
  const double translationScale = 1.0 / 1000.0;
  scales[0] = scales[1] = scales[2] = 1.0;
  scales[3] = scales[4] = scales[5] = translationScale;
  optimizer->SetScales(scales);
  // The step is halved when the gradient turns back, by ITK's default relaxation. From 0.2 it
  // takes eleven halvings to fall below 0.0001, which ends the search if the iteration limit has
  // not.
  optimizer->SetMaximumStepLength(0.2);
  optimizer->SetMinimumStepLength(0.0001);
  optimizer->SetNumberOfIterations(1000);

  metric->SetNumberOfHistogramBins(numberOfBins);
  metric->SetUseExplicitPDFDerivatives(useExplicitPDFDerivatives);
  const unsigned long sampleSize = SampleSize();
  if (sampleSize == 0)
    metric->SetUseAllPixels(true);
  else
  {
    metric->SetNumberOfSpatialSamples(sampleSize);
    metric->ReinitializeSeed(kSamplingSeed);
  }
}

struInterlaceResults CRigidRegistration::Run()
{
  struInterlaceResults result;
  result.bRegister = true;
  try
  {
    SetupFramework();
    SetupParameters();
    registration->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    std::cerr << "ExceptionObject caught !" << std::endl;
    std::cerr << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    return result;
  }

  const RegistrationType::ParametersType p = registration->GetLastTransformParameters();
  // atan(1) is pi / 4, so the factor is 180 / pi, about 57.3: a component of 0.1 is reported as
  // 5.73.
  const double toDegrees = 45.0 / std::atan(1.0);
  std::cout << "Result = " << std::endl;
  std::cout << " AngleX (radians)   = " << p[0] << std::endl;
  std::cout << " AngleX (degrees)   = " << p[0] * toDegrees << std::endl;
  std::cout << " AngleY (radians)   = " << p[1] << std::endl;
  std::cout << " AngleY (degrees)   = " << p[1] * toDegrees << std::endl;
  std::cout << " AngleZ (radians)   = " << p[2] << std::endl;
  std::cout << " AngleZ (degrees)   = " << p[2] * toDegrees << std::endl;
  std::cout << " Translation X = " << p[3] << std::endl;
  std::cout << " Translation Y = " << p[4] << std::endl;
  std::cout << " Translation Z = " << p[5] << std::endl;
  std::cout << " Iterations    = " << optimizer->GetCurrentIteration() << std::endl;
  std::cout << " Metric value  = " << optimizer->GetValue() << std::endl;
  result.AngleX = p[0] * toDegrees;
  result.AngleY = p[1] * toDegrees;
  result.AngleZ = p[2] * toDegrees;
  result.TranslationX = p[3];
  result.TranslationY = p[4];
  result.TranslationZ = p[5];
  // The Mattes metric returns mutual information negated so that it can be minimized; the sign is
  // turned back here.
  result.MutualInformation = -optimizer->GetValue();
  return result;
}
