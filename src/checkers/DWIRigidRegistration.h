#pragma once

#include "RigidMotion.h"

#include <itkImage.h>

#include <array>
#include <string>

namespace itk
{
using DwiVolume = Image<unsigned short, 3>;

// Outcome of one rigid registration of a volume (or half-volume) onto another.
struct RigidRegistrationResult
{
  bool registered = false; // false: the registration threw; the motion stays 0
  // These scaled versor components, not rotation angles, are what the motion
  // thresholds are compared with.
  RigidMotion motion;
  double metric = 0.0; // the negated final mutual-information metric value
};

// Registers moving onto fixed by Mattes mutual information with a versor
// rigid transform started at the two images' centres of mass. The metric uses
// every voxel while the sample size (fixed voxels times samplesPercent) is at
// most 100000, else that many samples. A toolkit exception during the
// initialisation or the run ("ExceptionObject caught !" and the exception on
// standard error) gives a result with registered false.
RigidRegistrationResult RegisterRigidly(const DwiVolume* fixed, const DwiVolume* moving,
                                        unsigned int binsNumber, double samplesPercent);

} // namespace itk

namespace itk
{
// A volume whose registration failed has no motion to judge: both
// registering checkers keep it as far as the motion rules go, and its report
// row ends with this note.
inline const char* const kRegistrationFailedNote = "\tregistration failed, motion not judged";
} // namespace itk
