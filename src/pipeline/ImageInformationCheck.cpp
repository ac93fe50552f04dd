#include "ImageInformationCheck.h"

// Being written.
unsigned char ImageInformationCheck::Run(CIntensityMotionCheck::DwiImagePointer)
{
  return 0;
}

void ImageInformationCheck::ForceCroppingOfImage(bool, const std::string&) {}
