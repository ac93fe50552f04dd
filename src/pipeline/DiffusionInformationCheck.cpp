#include "DiffusionInformationCheck.h"

// Being written.
bool DiffusionInformationCheck::Run(CIntensityMotionCheck::DwiImagePointer)
{
  return true;
}
