#pragma once

#include "CIntensityMotionCheck.h"

// Step 2 of the pipeline: compares the DWI's b-value and gradient directions
// (in anatomical space) with the protocol's diffusion section, and replaces
// mismatched header values by the protocol's when asked to.
class DiffusionInformationCheck
{
public:
  explicit DiffusionInformationCheck(CIntensityMotionCheck& driver) : driver(driver) {}

  // True when passed or switched off.
  bool Run(CIntensityMotionCheck::DwiImagePointer image);

private:
  CIntensityMotionCheck& driver;
};
