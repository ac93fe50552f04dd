#pragma once

#include <itkPowellOptimizer.h>

namespace itk
{
/** \class GradientDescentLineSearchOptimizer
 * Gradient descent in which every step length is found by a line search
 * along the cost function's gradient: the bracketing and Brent's search of
 * the Powell optimizer, with the gradient in place of Powell's direction set.
 *
 * Every pass costs one value-and-derivative evaluation and the value
 * evaluations of one line search. There is no convergence test: the loop
 * always makes MaximumIteration + 1 passes.
 */
class GradientDescentLineSearchOptimizer : public PowellOptimizer
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(GradientDescentLineSearchOptimizer);

  using Self = GradientDescentLineSearchOptimizer;
  using Superclass = PowellOptimizer;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(GradientDescentLineSearchOptimizer, PowellOptimizer);

  using ParametersType = Superclass::ParametersType;
  using DerivativeType = Array<double>;

  void StartOptimization() override;

  /** The cost function's value and derivative at p, negated when maximising. */
  virtual void GetValueAndDerivative(ParametersType p, double* value, DerivativeType* derivative);

  /** On entry p is the current point and value its cost; on return p is the
   * minimum found along direction (divided by the scales) and value its cost. */
  virtual void LineOptimize(ParametersType* p, DerivativeType direction, double* value);

protected:
  GradientDescentLineSearchOptimizer() = default;
  ~GradientDescentLineSearchOptimizer() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

private:
  void CheckScales(unsigned int numberOfParameters);
};
} // namespace itk
