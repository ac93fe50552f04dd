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
  class Report;
  using Directions = CIntensityMotionCheck::GradientDirectionContainerType;
  using Direction = CIntensityMotionCheck::GradientDirectionType;

  bool CheckBValue(CIntensityMotionCheck::DwiImagePointer image, double bValue, Report& report);
  bool CheckGradients(CIntensityMotionCheck::DwiImagePointer image, const Directions& directions,
                      Report& report);
  bool DirectionsMatch(CIntensityMotionCheck::DwiImagePointer image, unsigned int index,
                       const Direction& fromImage, const Matrix3d& imageToAnatomical,
                       const Matrix3d& protocolToAnatomical, Report& report);
  void ReportGradientVerdict(bool matched, Report& report);
  void WriteUpdatedDwi();

  CIntensityMotionCheck& driver;
};
