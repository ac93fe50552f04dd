#pragma once

#include <itkImage.h>

#include <array>
#include <string>

namespace itk
{
using DwiVolume = Image<unsigned short, 3>;

// Outcome of one rigid registration of a volume (or half-volume) onto another.
struct RigidRegistrationResult
{
  bool registered = false; // false: the registration threw; the motion fields stay 0
  // The final versor components times 45 / (pi/4): these scaled components,
  // not rotation angles, are what the motion thresholds are compared with.
  std::array<double, 3> angle{0.0, 0.0, 0.0};
  std::array<double, 3> translation{0.0, 0.0, 0.0}; // physical units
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
