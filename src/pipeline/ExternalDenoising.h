#pragma once

#include "CIntensityMotionCheck.h"

// Steps 3 and 10 of the pipeline: the working DWI denoised by the external
// Rician LMMSE and joint LMMSE programs named in the protocol.
class ExternalDenoising
{
public:
  explicit ExternalDenoising(CIntensityMotionCheck& driver) : driver(driver) {}

  int Denoising(CIntensityMotionCheck::DwiImagePointer dwi);
  int JointDenoising(CIntensityMotionCheck::DwiImagePointer dwi);

private:
  CIntensityMotionCheck& driver;
};
