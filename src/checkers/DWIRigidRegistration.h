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

// Puts the rotation values and translations into a checker's motion record.
template <typename Record> void StoreMotion(const RigidRegistrationResult& from, Record& to)
{
  to.AngleX = from.angle[0];
  to.AngleY = from.angle[1];
  to.AngleZ = from.angle[2];
  to.TranslationX = from.translation[0];
  to.TranslationY = from.translation[1];
  to.TranslationZ = from.translation[2];
}
} // namespace itk

namespace itk
{
// A volume whose registration failed has no motion to judge: both
// registering checkers keep it as far as the motion rules go, and its report
// row ends with this note.
inline const char* const kRegistrationFailedNote = "\tregistration failed, motion not judged";
} // namespace itk
