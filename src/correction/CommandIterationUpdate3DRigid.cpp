/*
 * Writes a progress line for iteration events of the versor rigid 3-D optimizer and ignores other
 * events and callers.
 */
#include "CommandIterationUpdate3DRigid.h"

#include <itkVersorRigid3DTransformOptimizer.h>

#include <iostream>

void CommandIterationUpdate3DRigid::Execute(itk::Object* caller, const itk::EventObject& event)
{
  Execute(static_cast<const itk::Object*>(caller), event);
}

void CommandIterationUpdate3DRigid::Execute(const itk::Object* caller,
                                            const itk::EventObject& event)
{
  if (!itk::IterationEvent().CheckEvent(&event))
    return;
  // ITK derives this optimizer beside RegularStepGradientDescentOptimizer, not from it, so a cast
  // to that type would give null.
  const auto* optimizer = dynamic_cast<const itk::VersorRigid3DTransformOptimizer*>(caller);
  if (!optimizer)
    return;
  std::cout << optimizer->GetCurrentIteration() << "   " << optimizer->GetValue() << "   "
            << optimizer->GetCurrentPosition() << std::endl;
}
