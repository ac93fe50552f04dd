#include "ExternalDenoising.h"

// Being written.
int ExternalDenoising::Denoising(CIntensityMotionCheck::DwiImagePointer)
{
  return 0;
}

int ExternalDenoising::JointDenoising(CIntensityMotionCheck::DwiImagePointer)
{
  return 1;
}
