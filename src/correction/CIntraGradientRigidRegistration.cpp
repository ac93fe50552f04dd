/*
 * Aligns two slices with ITK and scores how alike they are. Run drives it all: SetupFramework
 * creates and connects the parts, SetupParameters sets the start and the optimizer, and the
 * registration then searches for the motion. Correlation works apart from that search, on the two
 * images as they were given, so its value doesn't reflect the motion found.
 */
#include "CIntraGradientRigidRegistration.h"

#include "CommandIterationUpdate.h"
#include "WithoutAddresses.h"

#include <itkImageRegionConstIterator.h>

#include <cmath>
#include <iostream>

CIntraGradientRigidRegistration::CIntraGradientRigidRegistration(SliceType::Pointer fixed,
                                                                 SliceType::Pointer moving)
    : fixedImage(std::move(fixed)), movingImage(std::move(moving))
{
}

CIntraGradientRigidRegistration::~CIntraGradientRigidRegistration()
{
  movingImage = nullptr;
  fixedImage = nullptr;
  transform = nullptr;
  registration = nullptr;
  interpolator = nullptr;
  optimizer = nullptr;
  metric = nullptr;
}

// Must run before SetupParameters, which uses the objects made here. New objects on each call also
// mean that observers don't pile up on one optimizer.
void CIntraGradientRigidRegistration::SetupFramework()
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

  optimizer->AddObserver(itk::IterationEvent(), CommandIterationUpdate::New());
}

namespace
{
// Goes half the extent from the origin on each axis: origin -10, spacing 2 and 100 pixels give -10
// + 2 * 100 / 2 = 90.
itk::Point<double, 2> sliceCentre(const itk::Image<unsigned short, 2>* slice)
{
  const auto origin = slice->GetOrigin();
  const auto spacing = slice->GetSpacing();
  const auto size = slice->GetLargestPossibleRegion().GetSize();
  itk::Point<double, 2> centre;
  for (unsigned int i = 0; i < 2; ++i)
    centre[i] = origin[i] + spacing[i] * static_cast<double>(size[i]) / 2.0;
  return centre;
}
} // namespace

void CIntraGradientRigidRegistration::SetupParameters()
{
  registration->SetFixedImageRegion(fixedImage->GetBufferedRegion());

  const itk::Point<double, 2> centerFixed = sliceCentre(fixedImage);
  const itk::Point<double, 2> centerMoving = sliceCentre(movingImage);
  transform->SetCenter(centerFixed);
  // Starts with the centres matched, so slices of equal geometry begin at zero translation.
  transform->SetTranslation(centerMoving - centerFixed);
  transform->SetAngle(0.0);
  registration->SetInitialTransformParameters(transform->GetParameters());

  OptimizerType::ScalesType scales(transform->GetNumberOfParameters());
  const double translationScale = 1.0 / 1000.0;
  scales[0] = 1.0;
  // The parameters are the angle, the centre's x and y and the translation's x and y. The
  // optimizer divides each gradient component by its scale, so 0.001 enlarges the last four a
  // thousandfold against the angle.
  scales[1] = scales[2] = scales[3] = scales[4] = translationScale;
  optimizer->SetScales(scales);
  // The step shrinks by this factor when the gradient turns back. From 0.2 it takes 15 reductions
  // to fall below 0.0001, which ends the search unless 500 iterations do so first.
  optimizer->SetRelaxationFactor(0.6);
  optimizer->SetMaximumStepLength(0.2);
  optimizer->SetMinimumStepLength(0.0001);
  optimizer->SetNumberOfIterations(500);
}

struIntra2DResults CIntraGradientRigidRegistration::Run(bool bRegister)
{
  struIntra2DResults result;
  result.bRegister = bRegister;
  if (bRegister)
  {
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
      // After a failure bRegister is still true, while the motion and the correlation keep their
      // zeros.
      return result;
    }

    const RegistrationType::ParametersType p = registration->GetLastTransformParameters();
    const double radians = p[0];
    // atan(1) is pi/4, or 45 degrees, so 0.1 radians give about 5.73.
    const double degrees = radians * 45.0 / std::atan(1.0);
    std::cout << "Result = " << std::endl;
    std::cout << " Angle (radians)   = " << radians << std::endl;
    std::cout << " Angle (degrees)   = " << degrees << std::endl;
    std::cout << " Center X      = " << p[1] << std::endl;
    std::cout << " Center Y      = " << p[2] << std::endl;
    std::cout << " Translation X = " << p[3] << std::endl;
    std::cout << " Translation Y = " << p[4] << std::endl;
    std::cout << " Iterations    = " << optimizer->GetCurrentIteration() << std::endl;
    std::cout << " Metric value  = " << optimizer->GetValue() << std::endl;
    result.Angle = degrees;
    result.TranslationX = p[3];
    result.TranslationY = p[4];
    result.Correlation = Correlation();
    std::cout << " Metric value  = " << result.Correlation << std::endl;
    return result;
  }
  result.Correlation = Correlation();
  return result;
}

double CIntraGradientRigidRegistration::Correlation() const
{
  using Iterator = itk::ImageRegionConstIterator<SliceType>;
  Iterator a(fixedImage, fixedImage->GetBufferedRegion());
  Iterator b(movingImage, movingImage->GetBufferedRegion());
  double sAB = 0.0;
  double sA2 = 0.0;
  double sB2 = 0.0;
  // Pairs pixels by their order in the buffers, not by physical position.
  for (; !a.IsAtEnd() && !b.IsAtEnd(); ++a, ++b)
  {
    const double va = a.Get();
    const double vb = b.Get();
    sAB += va * vb;
    sA2 += va * va;
    sB2 += vb * vb;
  }
  // Two empty slices are alike; an empty slice against a non-empty one is not.
  if (sA2 == 0.0 && sB2 == 0.0)
    return 1.0;
  if (sA2 == 0.0 || sB2 == 0.0)
    return 0.0;
  // Scaling a slice doesn't change the result: pixels (1, 2) against (2, 4) give 10 / sqrt(5 * 20)
  // = 1.
  return sAB / std::sqrt(sA2 * sB2);
}
