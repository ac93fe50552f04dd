#pragma once

#include <itkMacro.h>

#include <sstream>

// Throws the toolkit's exception from a member of a toolkit-style object,
// its description reading "itk::ERROR: ", the class name, "(", the object's
// address, "): " and the message (ITK 5's own macro writes "ITK ERROR: ").
#define zentrelCorrectionExceptionMacro(x)                                                         \
  {                                                                                                \
    std::ostringstream zentrelMessage;                                                             \
    zentrelMessage << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " x;          \
    throw ::itk::ExceptionObject(__FILE__, __LINE__, zentrelMessage.str(), ITK_LOCATION);          \
  }
