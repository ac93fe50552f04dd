#pragma once

#include "PipelineContext.h"

#include <string>

// The first step of the pipeline: compares the working DWI's size, origin, spacing and
// space with the protocol's image section, and crops or pads it to the
// protocol's size when asked to.
class ImageInformationCheck
{
public:
  explicit ImageInformationCheck(PipelineContext& context) : context(context) {}

  // The failure mask: 0x01 size, 0x10 spacing; 0 when passed or switched off.
  unsigned char Run(PipelineContext::DwiImagePointer image);
  void ForceCroppingOfImage(bool bReport, const std::string& reportFileName);

private:
  PipelineContext& context;
};
