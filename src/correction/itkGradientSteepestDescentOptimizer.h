#pragma once

#include "itkGradientSteepestDescentBaseOptimizer.h"

namespace itk
{
/** \class GradientSteepestDescentOptimizer
 * The steepest-descent step: the new position is the current one plus a
 * multiple of the scaled gradient.
 */
class GradientSteepestDescentOptimizer : public GradientSteepestDescentBaseOptimizer
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(GradientSteepestDescentOptimizer);

  using Self = GradientSteepestDescentOptimizer;
  using Superclass = GradientSteepestDescentBaseOptimizer;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(GradientSteepestDescentOptimizer, GradientSteepestDescentBaseOptimizer);

protected:
  GradientSteepestDescentOptimizer() = default;
  ~GradientSteepestDescentOptimizer() override = default;

  void StepAlongGradient(double factor, const DerivativeType& transformedGradient) override;
};
} // namespace itk
