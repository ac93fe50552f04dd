#pragma once

#include <itkCommand.h>

// Prints the 2-D slice registration's progress: iteration, value and
// position, one line per optimizer iteration.
class CommandIterationUpdate : public itk::Command
{
public:
  using Self = CommandIterationUpdate;
  using Superclass = itk::Command;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void Execute(itk::Object* caller, const itk::EventObject& event) override;
  void Execute(const itk::Object* caller, const itk::EventObject& event) override;

protected:
  CommandIterationUpdate() = default;
  ~CommandIterationUpdate() override = default;
};
