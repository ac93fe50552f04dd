/*
 * Writes a progress line for iteration events of a regular-step gradient descent optimizer and
 * ignores other events and callers.
 */
#include "CommandIterationUpdate.h"

#include <itkRegularStepGradientDescentOptimizer.h>

#include <iostream>

void CommandIterationUpdate::Execute(itk::Object* caller, const itk::EventObject& event)
{
  // The cast selects the const overload; without it this call would recurse endlessly.
  Execute(static_cast<const itk::Object*>(caller), event);
}

void CommandIterationUpdate::Execute(const itk::Object* caller, const itk::EventObject& event)
{
  if (!itk::IterationEvent().CheckEvent(&event))
    return;
  const auto* optimizer = dynamic_cast<const itk::RegularStepGradientDescentOptimizer*>(caller);
  if (!optimizer)
    return;
  std::cout << optimizer->GetCurrentIteration() << "   " << optimizer->GetValue() << "   "
            << optimizer->GetCurrentPosition() << std::endl;
}
