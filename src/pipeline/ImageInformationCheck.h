#pragma once

#include "CIntensityMotionCheck.h"

#include <string>

// Step 1 of the pipeline: compares the working DWI's size, origin, spacing and
// space with the protocol's image section, and crops or pads it to the
// protocol's size when asked to.
class ImageInformationCheck
{
public:
  explicit ImageInformationCheck(CIntensityMotionCheck& driver) : driver(driver) {}

  // The failure mask: 0x01 size, 0x10 spacing; 0 when passed or switched off.
  unsigned char Run(CIntensityMotionCheck::DwiImagePointer image);
  void ForceCroppingOfImage(bool bReport, const std::string& reportFileName);

private:
  CIntensityMotionCheck& driver;
};
