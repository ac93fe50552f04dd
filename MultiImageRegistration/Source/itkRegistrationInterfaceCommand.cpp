/*
 * Reacts to the start of each resolution level by logging the level's setup and then rescaling the
 * metric's sample count and the line-search optimizer's limits. The command keeps no running
 * values: each level reads back what the previous one wrote into the metric and optimizer. The
 * rescaling therefore has to run once per level, in order from level 0, or the factors compound
 * wrongly.
 */
#include "itkRegistrationInterfaceCommand.h"

#include "itkClampedConversion.h"
#include "itkGradientDescentLineSearchOptimizer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>

namespace itk
{
void RegistrationInterfaceCommand::Execute(Object* caller, const EventObject& event)
{
  // CheckEvent also accepts events derived from IterationEvent; all others leave the registration
  // untouched.
  if (!IterationEvent().CheckEvent(&event))
  {
    return;
  }
  auto* registration = dynamic_cast<RegistrationType*>(caller);
  // Before the method has its metric and optimizer there is nothing to adapt;
  // the method itself reports what is missing.
  if (registration == nullptr || registration->GetMetric() == nullptr ||
      registration->GetOptimizer() == nullptr)
  {
    return;
  }
  PrintLevel(*registration);
  RescaleSamples(*registration);
  RescaleOptimizer(*registration);
}

void RegistrationInterfaceCommand::PrintLevel(RegistrationType& registration) const
{
  std::cout << "message: metric type: " << registration.GetMetric()->GetNameOfClass() << std::endl;

  // The first transform and, below, the first image pyramid stand for the whole set; both must
  // exist when the event is raised.
  const std::string transformName = registration.GetTransformArray(0)->GetNameOfClass();
  std::cout << "message: Transform Type: " << transformName;
  if (transformName == "BSplineDeformableTransform")
  {
    std::cout << " (" << bsplineGridSize << "x" << bsplineGridSize << "x" << bsplineGridSize << ")";
  }
  std::cout << std::endl;

  const auto level = static_cast<unsigned int>(registration.GetCurrentLevel());
  std::cout << "message: Image Resolution: "
            << registration.GetImagePyramidArray(0)
                   ->GetOutput(level)
                   ->GetLargestPossibleRegion()
                   .GetSize()
            << std::endl;
  std::cout << "message: Number of Images: " << registration.GetMetric()->GetNumberOfImages()
            << std::endl;
  std::cout << "message: Number of total parameters: "
            << registration.GetTransformParametersLength() << std::endl;
  std::cout << "message: Optimizertype: " << registration.GetOptimizer()->GetNameOfClass()
            << std::endl;
}

// Level 0 divides once for all the levels to come, and each later level multiplies one step back.
// With 3 levels, an increase of 1 and 64000 samples, the counts run 1000, 8000, 64000; with an
// increase of 2 they run 4000, 16000, 64000.
void RegistrationInterfaceCommand::RescaleSamples(RegistrationType& registration) const
{
  auto* metric = registration.GetMetric();
  const double samples = static_cast<double>(metric->GetNumberOfSpatialSamples());
  const double levels = static_cast<double>(registration.GetNumberOfLevels());
  double rescaled = 0.0;
  if (registration.GetCurrentLevel() == 0)
  {
    rescaled = samples / std::pow(8.0 / m_MultiScaleSamplePercentageIncrease, levels - 1.0);
  }
  else
  {
    // The product is formed in single precision, as the schedule always was.
    const float product = static_cast<float>(samples) * 8.0f;
    rescaled = static_cast<double>(product) / m_MultiScaleSamplePercentageIncrease;
  }
  metric->SetNumberOfSpatialSamples(ClampedTruncation<unsigned int>(rescaled));
}

void RegistrationInterfaceCommand::RescaleOptimizer(RegistrationType& registration) const
{
  // Other optimizers keep their settings on every level.
  if (std::string(registration.GetOptimizer()->GetNameOfClass()) !=
      "GradientDescentLineSearchOptimizer")
  {
    return;
  }
  auto* optimizer = dynamic_cast<GradientDescentLineSearchOptimizer*>(registration.GetOptimizer());
  if (optimizer == nullptr)
  {
    return;
  }
  const double iterations = optimizer->GetMaximumIteration();
  double step = optimizer->GetStepLength();
  double rescaledIterations = 0.0;
  if (registration.GetCurrentLevel() == 0)
  {
    const double levels = static_cast<double>(registration.GetNumberOfLevels());
    // With 3 levels, a factor of 2 and 100 iterations, the limits run 400, 200, 100. The step
    // length follows the same pattern with its own factor.
    rescaledIterations = std::pow(m_MultiScaleMaximumIterationIncrease, levels - 1.0) * iterations;
    step = std::pow(m_MultiScaleStepLengthIncrease, levels - 1.0) * step;
  }
  else
  {
    // The fraction dropped at each level is not recovered: 25 iterations with a factor of 1.5 over
    // 3 levels give 56, 37, 24. The step length stays a double and has no such loss.
    rescaledIterations = iterations / m_MultiScaleMaximumIterationIncrease;
    step = step / m_MultiScaleStepLengthIncrease;
  }
  // An iteration limit is an int; below 0 there is nothing to count.
  const int limit = std::max(ClampedTruncation<int>(rescaledIterations), 0);
  optimizer->SetMaximumIteration(static_cast<unsigned int>(limit));
  optimizer->SetStepLength(step);

  std::cout << "message: Optimizer # of Iter. to go : " << limit << std::endl;
  std::cout << "message: Optimizer learning rate : " << step << std::endl;
}
} // namespace itk
