#pragma once

#include "itkMultiResolutionMultiImageRegistrationMethod.h"

#include <itkCommand.h>
#include <itkImage.h>

namespace itk
{
/** \class RegistrationInterfaceCommand
 * Observer of the multi-resolution method's IterationEvent, raised at the
 * start of every level. It prints what the level is about and adapts the
 * metric's sample count and the line-search optimizer's iteration limit and
 * step length: a stage is set up with its finest-level values, which the
 * observer scales up (or down) for the coarsest level and brings back level
 * by level.
 */
class RegistrationInterfaceCommand : public Command
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(RegistrationInterfaceCommand);

  using Self = RegistrationInterfaceCommand;
  using Superclass = Command;
  using Pointer = SmartPointer<Self>;
  itkNewMacro(Self);

  using ImageType = Image<float, 3>;
  using RegistrationType = MultiResolutionMultiImageRegistrationMethod<ImageType>;

  void Execute(Object* caller, const EventObject& event) override;
  void Execute(const Object*, const EventObject&) override {}

  itkSetMacro(MultiScaleSamplePercentageIncrease, double);
  itkSetMacro(MultiScaleMaximumIterationIncrease, double);
  itkSetMacro(MultiScaleStepLengthIncrease, double);

  /** B-spline grid nodes per axis, shown behind a B-spline transform's name. */
  int bsplineGridSize = 0;

protected:
  RegistrationInterfaceCommand() = default;
  ~RegistrationInterfaceCommand() override = default;

private:
  void PrintLevel(RegistrationType& registration) const;
  void RescaleSamples(RegistrationType& registration) const;
  void RescaleOptimizer(RegistrationType& registration) const;

  double m_MultiScaleSamplePercentageIncrease = 1.0;
  double m_MultiScaleMaximumIterationIncrease = 1.0;
  double m_MultiScaleStepLengthIncrease = 1.0;
};
} // namespace itk
