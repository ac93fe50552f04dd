#pragma once

#include <itkCenteredRigid2DTransform.h>
#include <itkImage.h>
#include <itkImageRegistrationMethod.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNormalizedCorrelationImageToImageMetric.h>
#include <itkRegularStepGradientDescentOptimizer.h>

// Outcome of one slice pair: the rigid motion found (when registered) and the
// slices' uncentred normalized correlation.
typedef struct Results
{
  bool bRegister = false;
  double Angle = 0.0; // degrees
  double TranslationX = 0.0;
  double TranslationY = 0.0;
  double Correlation = 0.0;
} struIntra2DResults;

// Registers one 2-D slice to another by normalized correlation with a
// centred rigid transform, and measures the slices' correlation. The
// registration parts are built anew by every registering run.
class CIntraGradientRigidRegistration
{
public:
  using SliceType = itk::Image<unsigned short, 2>;
  using MetricType = itk::NormalizedCorrelationImageToImageMetric<SliceType, SliceType>;
  using OptimizerType = itk::RegularStepGradientDescentOptimizer;
  using InterpolatorType = itk::LinearInterpolateImageFunction<SliceType, double>;
  using RegistrationType = itk::ImageRegistrationMethod<SliceType, SliceType>;
  using TransformType = itk::CenteredRigid2DTransform<double>;

  // Both slices hold the same number of pixels.
  CIntraGradientRigidRegistration(SliceType::Pointer fixed, SliceType::Pointer moving);
  ~CIntraGradientRigidRegistration();

  void SetupFramework();
  void SetupParameters();
  // Without registration only the correlation is measured, silently.
  struIntra2DResults Run(bool bRegister);

private:
  double Correlation() const;

  MetricType::Pointer metric;
  OptimizerType::Pointer optimizer;
  InterpolatorType::Pointer interpolator;
  RegistrationType::Pointer registration;
  TransformType::Pointer transform;
  SliceType::Pointer fixedImage;
  SliceType::Pointer movingImage;
};
