#pragma once

#include <itkSingleValuedNonLinearOptimizer.h>

namespace itk
{
/** \class GradientSteepestDescentBaseOptimizer
 * Gradient descent with a step of fixed length along the scaled gradient.
 * It remembers the best value and position reached; whenever an evaluation
 * fails to improve on the best value it goes back to the best position and
 * shortens the step by the relaxation factor. A run stops when the scaled
 * gradient becomes small, when the step becomes shorter than the minimum,
 * after the iteration limit, or when the cost function fails.
 *
 * The best value and position of a run start from its first evaluated point.
 * Derived classes supply the step itself (StepAlongGradient).
 */
class GradientSteepestDescentBaseOptimizer : public SingleValuedNonLinearOptimizer
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(GradientSteepestDescentBaseOptimizer);

  using Self = GradientSteepestDescentBaseOptimizer;
  using Superclass = SingleValuedNonLinearOptimizer;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(GradientSteepestDescentBaseOptimizer, SingleValuedNonLinearOptimizer);

  enum StopConditionType
  {
    GradientMagnitudeTolerance = 1,
    StepTooSmall = 2,
    ImageNotAvailable = 3,
    CostFunctionError = 4,
    MaximumNumberOfIterations = 5
  };

  void StartOptimization() override;
  // Continues from the current position with the current step length and count.
  void ResumeOptimization();
  // Ends the run before its next evaluation or step (end event).
  void StopOptimization();

  itkSetMacro(Maximize, bool);
  itkGetConstReferenceMacro(Maximize, bool);
  itkBooleanMacro(Maximize);
  bool GetMinimize() const { return !m_Maximize; }
  void SetMinimize(bool minimize) { this->SetMaximize(!minimize); }
  void MinimizeOn() { SetMaximize(false); }
  void MinimizeOff() { SetMaximize(true); }

  itkSetMacro(MaximumStepLength, double);
  itkSetMacro(MinimumStepLength, double);
  // Must lie in [0, 1); checked at every step.
  itkSetMacro(RelaxationFactor, double);
  itkSetMacro(NumberOfIterations, SizeValueType);
  itkSetMacro(GradientMagnitudeTolerance, double);
  itkGetConstReferenceMacro(CurrentStepLength, double);
  itkGetConstReferenceMacro(MaximumStepLength, double);
  itkGetConstReferenceMacro(MinimumStepLength, double);
  itkGetConstReferenceMacro(RelaxationFactor, double);
  itkGetConstReferenceMacro(NumberOfIterations, SizeValueType);
  itkGetConstReferenceMacro(GradientMagnitudeTolerance, double);
  itkGetConstMacro(CurrentIteration, SizeValueType);
  itkGetConstReferenceMacro(StopCondition, StopConditionType);
  using Superclass::GetValue;
  itkGetConstReferenceMacro(Value, MeasureType);
  itkGetConstReferenceMacro(Gradient, DerivativeType);
  itkGetConstReferenceMacro(BestValue, MeasureType);
  itkGetConstReferenceMacro(BestPosition, ParametersType);

protected:
  GradientSteepestDescentBaseOptimizer();
  ~GradientSteepestDescentBaseOptimizer() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  // One step: stop tests, the improvement test and StepAlongGradient.
  virtual void AdvanceOneStep();
  // Moves the current position by factor times the transformed gradient.
  virtual void StepAlongGradient(double /*factor*/, const DerivativeType& /*transformedGradient*/)
  {
    throw ExceptionObject(__FILE__, __LINE__, "This method MUST be overloaded in derived classes",
                          ITK_LOCATION);
  }

  DerivativeType m_Gradient;
  bool m_Stop = false;
  bool m_Maximize = false;
  MeasureType m_Value = 0.0;
  MeasureType m_BestValue = 0.0;
  ParametersType m_Position;
  ParametersType m_BestPosition;
  double m_GradientMagnitudeTolerance = 1e-4;
  double m_MaximumStepLength = 1.0;
  double m_MinimumStepLength = 1e-3;
  double m_CurrentStepLength = 0.0;
  double m_RelaxationFactor = 0.5;
  StopConditionType m_StopCondition = MaximumNumberOfIterations;
  SizeValueType m_NumberOfIterations = 100;
  SizeValueType m_CurrentIteration = 0;

private:
  void CheckStepSettings(unsigned int numberOfParameters) const;
  void RecordBest();

  // False until the run's first evaluation has given a best value.
  bool m_HasBest = false;
};
} // namespace itk
