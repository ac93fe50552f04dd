#pragma once

#include <itkCommand.h>

// Prints the 3-D rigid registration's progress: iteration, value and
// position, one line per optimizer iteration.
class CommandIterationUpdate3DRigid : public itk::Command
{
public:
  using Self = CommandIterationUpdate3DRigid;
  using Superclass = itk::Command;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void Execute(itk::Object* caller, const itk::EventObject& event) override;
  void Execute(const itk::Object* caller, const itk::EventObject& event) override;

protected:
  CommandIterationUpdate3DRigid() = default;
  ~CommandIterationUpdate3DRigid() override = default;
};
