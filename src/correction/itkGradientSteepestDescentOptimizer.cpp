/*
 * Moves the optimizer by a signed multiple of the transformed gradient; the sign and length of the
 * move come entirely from the caller's factor.
 */
#include "itkGradientSteepestDescentOptimizer.h"

namespace itk
{
void GradientSteepestDescentOptimizer::StepAlongGradient(double factor,
                                                         const DerivativeType& transformedGradient)
{
  itkDebugMacro(<< "factor = " << factor << "  transformedGradient= " << transformedGradient);
  const unsigned int parameters = this->GetCostFunction()->GetNumberOfParameters();
  // Built apart because currentPosition refers to the optimizer's own position; a coordinate of
  // 1.0 with factor -0.5 and gradient 4 becomes -1.0.
  ParametersType newPosition(parameters);
  const ParametersType& currentPosition = this->GetCurrentPosition();
  for (unsigned int j = 0; j < parameters; ++j)
    newPosition[j] = currentPosition[j] + factor * transformedGradient[j];
  itkDebugMacro(<< "new position = " << newPosition);
  this->SetCurrentPosition(newPosition);
}
} // namespace itk
