#pragma once

#include <itkMacro.h>

#include <sstream>

/** Throws an itk::ExceptionObject described as "itk::ERROR: ", the class
 * name, "(", the object's address, "): " and the message; the toolkit's own
 * macro now writes "ITK ERROR: ", which the group-wise messages never had. */
#define multiImageExceptionMacro(x)                                                                \
  {                                                                                                \
    std::ostringstream multiImageMessage;                                                          \
    multiImageMessage << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " x;       \
    throw ::itk::ExceptionObject(__FILE__, __LINE__, multiImageMessage.str(), ITK_LOCATION);       \
  }                                                                                                \
  ITK_MACROEND_NOOP_STATEMENT
