#pragma once

#include "RigidMotion.h"

#include <itkImage.h>

#include <array>
#include <atomic>
#include <cmath>
#include <string>

namespace zentrel
{
using DwiVolume = itk::Image<unsigned short, 3>;

// Outcome of one rigid registration of a volume (or half-volume) onto another.
struct RigidRegistrationResult
{
  bool registered = false; // false: the registration threw; the motion stays 0
  // These scaled versor components, not rotation angles, are what the motion
  // thresholds are compared with.
  RigidMotion motion;
  double metric = 0.0; // the negated final mutual-information metric value
  std::string failure; // the toolkit's description, when the registration threw
};

// Registers moving onto fixed by Mattes mutual information with a versor
// rigid transform started at the two images' centres of mass. The metric uses
// every voxel while the sample size (fixed voxels times samplesPercent) is at
// most 100000, else that many samples. A toolkit exception during the
// initialisation or the run ("ExceptionObject caught !" and the exception on
// standard error) gives a result with registered false. While
// *workUnitsOnCaller is true the metric's work units run on the calling
// thread alone; the result is the same. Registrations on several threads at
// once may share their images.
RigidRegistrationResult RegisterRigidly(const DwiVolume* fixed, const DwiVolume* moving,
                                        unsigned int binsNumber, double samplesPercent,
                                        const std::atomic<bool>* workUnitsOnCaller = nullptr);

// The gradient-wise check's registration of each volume onto the reference.
namespace gradientwise
{
constexpr unsigned int kBinsNumber = 25;
constexpr double kSamplesPercent = 0.1;
} // namespace gradientwise

// A volume whose registration failed has no motion to judge: the
// registering checks drop it, and say why.
inline std::string RegistrationFailureReason(const std::string& detail)
{
  return detail.empty() ? std::string("registration failed") : "registration failed: " + detail;
}

// Why a registering check cannot judge a volume by its record: the
// registration failed, or gave a motion or metric that is not a number (an
// optimizer that ran off). Empty when it can.
template <typename TRecord> std::string UnjudgedRegistration(const TRecord& r, double metric)
{
  if (!r.bRegister)
    return RegistrationFailureReason(r.RegistrationFailure);
  for (double value :
       {r.AngleX, r.AngleY, r.AngleZ, r.TranslationX, r.TranslationY, r.TranslationZ, metric})
    if (!std::isfinite(value))
      return RegistrationFailureReason("no finite motion");
  return std::string();
}
} // namespace zentrel
