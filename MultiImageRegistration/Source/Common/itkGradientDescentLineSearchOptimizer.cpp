/*
 * Minimises a cost function by repeated line searches, each along the gradient at the current
 * point. StartOptimization evaluates value and gradient, LineOptimize moves the point to the
 * minimum on that line, and a new evaluation there feeds the next pass. The line origin, direction
 * and current position live in the Powell base class, so scales and space dimension must be set
 * before the first search.
 */
#include "itkGradientDescentLineSearchOptimizer.h"
#include "itkMultiImageExceptionMacro.h"

namespace itk
{
void GradientDescentLineSearchOptimizer::StartOptimization()
{
  if (m_CostFunction.IsNull())
  {
    return;
  }
  this->InvokeEvent(StartEvent());
  this->SetStop(false);

  const unsigned int numberOfParameters = m_CostFunction->GetNumberOfParameters();
  CheckScales(numberOfParameters);
  // Needed before the first evaluation, because the sign flip in GetValueAndDerivative runs over
  // the space dimension.
  this->SetSpaceDimension(numberOfParameters);

  ParametersType p = this->GetInitialPosition();
  this->SetCurrentPosition(p);

  double value = 0.0;
  DerivativeType gradient;
  GetValueAndDerivative(p, &value, &gradient);

  // The bound is inclusive: a maximum of 10 gives 11 line searches, and 0 still gives one.
  for (unsigned int it = 0; it <= this->GetMaximumIteration(); ++it)
  {
    this->SetCurrentIteration(it);
    // LineOptimize overwrites its value argument, so it works on a copy; the cost used by the next
    // pass comes from the evaluation below.
    double lineValue = value;
    LineOptimize(&p, gradient, &lineValue);
    // The next pass starts from a fresh evaluation at the line minimum.
    GetValueAndDerivative(p, &value, &gradient);
    this->SetCurrentPosition(p);
    this->InvokeEvent(IterationEvent());
  }

  this->SetCurrentPosition(p);
  this->InvokeEvent(EndEvent());
}

void GradientDescentLineSearchOptimizer::CheckScales(unsigned int numberOfParameters)
{
  // The line direction is divided by the scales: one per parameter, or none
  // at all for the toolkit's default of 1.
  const ScalesType& scales = this->GetScales();
  if (scales.size() == numberOfParameters)
  {
    return;
  }
  if (scales.size() != 0)
  {
    multiImageExceptionMacro(<< "Scales have " << scales.size() << " entries, the cost function "
                             << numberOfParameters << " parameters");
  }
  ScalesType ones(numberOfParameters);
  ones.Fill(1.0);
  this->SetScales(ones);
}

void GradientDescentLineSearchOptimizer::GetValueAndDerivative(ParametersType p, double* value,
                                                               DerivativeType* derivative)
{
  m_CostFunction->GetValueAndDerivative(p, *value, *derivative);
  // Maximising is turned into minimising the negated cost, so value and gradient must change sign
  // together.
  if (this->GetMaximize())
  {
    *value = -*value;
    for (unsigned int i = 0; i < this->GetSpaceDimension(); ++i)
    {
      (*derivative)[i] = -(*derivative)[i];
    }
  }
}

void GradientDescentLineSearchOptimizer::LineOptimize(ParametersType* p, DerivativeType direction,
                                                      double* value)
{
  // The direction is the gradient itself, which points uphill, so the minimum normally lies at a
  // negative line position and the bracketing has to turn round from the positive first step.
  this->SetLine(*p, direction);

  double ax = 0.0;
  double fa = *value;
  double bx = this->GetStepLength();
  double cx = 0.0;
  double fb = 0.0;
  double fc = 0.0;
  this->LineBracket(&ax, &bx, &cx, &fa, &fb, &fc);
  this->SetCurrentLinePoint(bx, fb);

  double x = 0.0;
  double fx = 0.0;
  this->BracketedLineOptimize(ax, bx, cx, fa, fb, fc, &x, &fx);
  this->SetCurrentLinePoint(x, fx);

  *p = this->GetCurrentPosition();
  *value = fx;
}

void GradientDescentLineSearchOptimizer::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
}
} // namespace itk
