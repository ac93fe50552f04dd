#pragma once

#include <itkImage.h>
#include <itkImageRegistrationMethod.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMattesMutualInformationImageToImageMetric.h>
#include <itkVersorRigid3DTransform.h>
#include <itkVersorRigid3DTransformOptimizer.h>

// Outcome of one volume pair. The "angles" are the final versor's vector
// components scaled as if they were radians.
typedef struct InterlaceResults
{
  bool bRegister = false;
  double AngleX = 0.0;
  double AngleY = 0.0;
  double AngleZ = 0.0;
  double TranslationX = 0.0;
  double TranslationY = 0.0;
  double TranslationZ = 0.0;
  double MutualInformation = 0.0;
  double Correlation = 0.0;
} struInterlaceResults;

// Registers one 3-D volume to another by Mattes mutual information with a
// versor-rigid transform started at the centres of mass. The registration
// parts are built anew by every run.
class CRigidRegistration
{
public:
  using VolumeType = itk::Image<unsigned short, 3>;
  using MetricType = itk::MattesMutualInformationImageToImageMetric<VolumeType, VolumeType>;
  using OptimizerType = itk::VersorRigid3DTransformOptimizer;
  using InterpolatorType = itk::LinearInterpolateImageFunction<VolumeType, double>;
  using RegistrationType = itk::ImageRegistrationMethod<VolumeType, VolumeType>;
  using TransformType = itk::VersorRigid3DTransform<double>;

  CRigidRegistration(VolumeType::Pointer fixed, VolumeType::Pointer moving);
  // BinsNumber histogram bins; SamplesPercent of the fixed voxels are sampled
  // (every voxel while that is at most 100000).
  CRigidRegistration(VolumeType::Pointer fixed, VolumeType::Pointer moving, unsigned int BinsNumber,
                     double SamplesPercent, bool ExplicitPDFDerivatives);
  ~CRigidRegistration();

  void SetupFramework();
  void SetupParameters();
  struInterlaceResults Run();

  // The metric's sample count for the settings: 0 when every voxel is used.
  unsigned long SampleSize() const;

private:
  MetricType::Pointer metric;
  OptimizerType::Pointer optimizer;
  InterpolatorType::Pointer interpolator;
  RegistrationType::Pointer registration;
  TransformType::Pointer transform;
  VolumeType::Pointer fixedImage;
  VolumeType::Pointer movingImage;
  unsigned int numberOfBins = 25;
  double percentOfSamples = 0.1;
  bool useExplicitPDFDerivatives = true;
};
