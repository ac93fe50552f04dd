#pragma once

#include "CIntensityMotionCheck.h"

// Step 12 of the pipeline: tensors and scalar maps of the QC'ed DWI computed
// by the two external tensor tools named in the protocol.
class TensorComputing
{
public:
  explicit TensorComputing(CIntensityMotionCheck& driver) : driver(driver) {}

  bool DTIComputing();
  bool narvofit();
  bool narvomap();

private:
  CIntensityMotionCheck& driver;
};
