#pragma once

#include "PipelineContext.h"

#include <string>

// The first step of the pipeline: compares the working DWI's size, origin, spacing and
// space with the protocol's image section, and crops or pads it to the
// protocol's size when asked to.
class ImageInformationCheck
{
public:
  // Bits of the failure mask; origin and space failures set none.
  enum Failure : unsigned char
  {
    SIZE_FAILED = 0x01,
    SPACING_FAILED = 0x10
  };

  explicit ImageInformationCheck(PipelineContext& context) : context(context) {}

  // The failure mask; 0 when passed or switched off.
  unsigned char Run(PipelineContext::DwiImagePointer image);
  void ForceCroppingOfImage(bool bReport, const std::string& reportFileName);

private:
  PipelineContext& context;
};
