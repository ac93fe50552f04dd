/*
 * Optimizes a cost function by stepping along its scaled gradient and shortening the step when a
 * trial point is no better than the best one. StartOptimization resets the state and enters the
 * loop in ResumeOptimization, which evaluates the current position and lets AdvanceOneStep judge
 * it and move on. The best value and position are kept apart from the current position, so a
 * rejected step can be undone. The loop runs until m_Stop is set, and m_StopCondition records the
 * reason.
 */
#include "itkGradientSteepestDescentBaseOptimizer.h"

#include "itkCorrectionExceptionMacro.h"

#include <itkCommand.h>
#include <itkEventObject.h>

#include <cmath>

namespace itk
{
GradientSteepestDescentBaseOptimizer::GradientSteepestDescentBaseOptimizer()
{
  itkDebugMacro("Constructor");
}

// Resets the iteration count, the step length and the best point, so the object can be used for
// several runs. The cost function, which gives the number of parameters, must be set beforehand.
void GradientSteepestDescentBaseOptimizer::StartOptimization()
{
  itkDebugMacro("StartOptimization");
  m_CurrentIteration = 0;
  m_CurrentStepLength = m_MaximumStepLength;
  // Makes the first evaluated point the best one without comparing it with a value left from an
  // earlier run.
  m_HasBest = false;
  if (!this->GetCostFunction())
  {
    zentrelCorrectionExceptionMacro(
        << "No cost function: SetCostFunction must come before StartOptimization.");
  }

  const unsigned int parameters = this->GetCostFunction()->GetNumberOfParameters();
  m_Gradient = DerivativeType(parameters);
  m_Gradient.Fill(0.0);
  m_Position = ParametersType(parameters);
  m_Position.Fill(0.0);
  m_BestPosition = ParametersType(parameters);
  m_BestPosition.Fill(0.0);

  this->SetCurrentPosition(this->GetInitialPosition());
  ResumeOptimization();
}

// Continues from the current position, iteration count and step length; nothing but the stop flag
// is reset.
void GradientSteepestDescentBaseOptimizer::ResumeOptimization()
{
  itkDebugMacro("ResumeOptimization");
  m_Stop = false;
  this->InvokeEvent(StartEvent());
  while (!m_Stop)
  {
    try
    {
      this->GetCostFunction()->GetValueAndDerivative(this->GetCurrentPosition(), m_Value,
                                                     m_Gradient);
    }
    catch (const ExceptionObject&)
    {
      // Observers still get the end event and the stop condition is set before the exception goes
      // on to the caller.
      m_StopCondition = CostFunctionError;
      StopOptimization();
      throw;
    }
    // A stop requested during the evaluation ends the run before another step is taken.
    if (m_Stop)
      break;

    AdvanceOneStep();

    ++m_CurrentIteration;
    if (m_CurrentIteration == m_NumberOfIterations)
    {
      m_StopCondition = MaximumNumberOfIterations;
      StopOptimization();
      break;
    }
  }
}

void GradientSteepestDescentBaseOptimizer::StopOptimization()
{
  itkDebugMacro("StopOptimization");
  m_Stop = true;
  this->InvokeEvent(EndEvent());
}

// A factor of 1 or more would never shrink the step, so the minimum step length could not end the
// run. The scales are indexed by parameter and therefore need the same count.
void GradientSteepestDescentBaseOptimizer::CheckStepSettings(unsigned int numberOfParameters) const
{
  if (m_RelaxationFactor < 0.0)
  {
    zentrelCorrectionExceptionMacro(<< "Relaxation factor must be positive. Current value is "
                                    << m_RelaxationFactor);
  }
  if (m_RelaxationFactor >= 1.0)
  {
    zentrelCorrectionExceptionMacro(<< "Relaxation factor must less than 1.0. Current value is "
                                    << m_RelaxationFactor);
  }
  const ScalesType& scales = this->GetScales();
  if (scales.size() != numberOfParameters)
  {
    zentrelCorrectionExceptionMacro(<< "The size of Scales is " << scales.size()
                                    << ", but the NumberOfParameters for the CostFunction is "
                                    << numberOfParameters << ".");
  }
}

// Copies the value and position of the point just evaluated, so it has to run before the position
// is moved.
void GradientSteepestDescentBaseOptimizer::RecordBest()
{
  m_BestValue = m_Value;
  m_Position = this->GetCurrentPosition();
  m_BestPosition = m_Position;
  m_HasBest = true;
}

// Judges the point just evaluated, then either stops or moves to the next trial point. The order
// matters: the best point is updated before the stop tests that can return early.
void GradientSteepestDescentBaseOptimizer::AdvanceOneStep()
{
  itkDebugMacro("AdvanceOneStep");
  const unsigned int parameters = this->GetCostFunction()->GetNumberOfParameters();
  CheckStepSettings(parameters);

  const ScalesType& scales = this->GetScales();
  DerivativeType transformedGradient(parameters);
  double magnitudeSquare = 0.0;
  for (unsigned int i = 0; i < parameters; ++i)
  {
    // A small scale enlarges a parameter's share of the step, and a large one reduces it.
    transformedGradient[i] = m_Gradient[i] / scales[i];
    magnitudeSquare += transformedGradient[i] * transformedGradient[i];
  }
  const double gradientMagnitude = std::sqrt(magnitudeSquare);

  // The first evaluated point is the best one so far, also when the run
  // stops right there.
  const bool firstEvaluation = !m_HasBest;
  if (firstEvaluation)
    RecordBest();

  if (gradientMagnitude < m_GradientMagnitudeTolerance)
  {
    m_StopCondition = GradientMagnitudeTolerance;
    StopOptimization();
    return;
  }

  if (!firstEvaluation)
  {
    // The comparison is strict, so an equal value counts as no improvement and shortens the step;
    // otherwise a flat stretch could keep the step at full length.
    const bool improved = m_Maximize ? m_Value > m_BestValue : m_Value < m_BestValue;
    if (improved)
      RecordBest();
    else
    {
      m_CurrentStepLength *= m_RelaxationFactor;
      this->SetCurrentPosition(m_BestPosition);
    }
  }

  // Tested after the return to the best point, so a run that ends here leaves the current position
  // at the best one.
  if (m_CurrentStepLength < m_MinimumStepLength)
  {
    m_StopCondition = StepTooSmall;
    StopOptimization();
    return;
  }

  const double direction = m_Maximize ? 1.0 : -1.0;
  // Dividing by the magnitude makes the step length independent of the gradient's size. For a
  // scaled gradient (3, 4) and step 0.1 when minimizing, the factor is -0.1 / 5 = -0.02, and the
  // product (-0.06, -0.08) has length 0.1.
  StepAlongGradient(direction * m_CurrentStepLength / gradientMagnitude, transformedGradient);
  this->InvokeEvent(IterationEvent());
}

void GradientSteepestDescentBaseOptimizer::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaximumStepLength: " << m_MaximumStepLength << std::endl;
  os << indent << "MinimumStepLength: " << m_MinimumStepLength << std::endl;
  os << indent << "RelaxationFactor: " << m_RelaxationFactor << std::endl;
  os << indent << "GradientMagnitudeTolerance: " << m_GradientMagnitudeTolerance << std::endl;
  os << indent << "NumberOfIterations: " << m_NumberOfIterations << std::endl;
  os << indent << "CurrentIteration: " << m_CurrentIteration << std::endl;
  os << indent << "Value: " << m_Value << std::endl;
  os << indent << "Maximize: " << m_Maximize << std::endl;
  // The object can be printed before a cost function has been set.
  if (this->GetCostFunction())
    os << indent << "CostFunction: " << this->GetCostFunction() << std::endl;
  else
    os << indent << "CostFunction: (None)" << std::endl;
  os << indent << "CurrentStepLength: " << m_CurrentStepLength << std::endl;
  os << indent << "StopCondition: " << static_cast<int>(m_StopCondition) << std::endl;
  os << indent << "Gradient: " << m_Gradient << std::endl;
}
} // namespace itk
