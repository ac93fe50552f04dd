#pragma once

#include "MERLOXFitHelper.h"
#include "RegistrationFixture.h"

#include <itkVersorRigid3DTransform.h>

#include <cmath>
#include <string>

// The registration as baseline averaging asks for it, and small helpers of the
// registration tests.
namespace zentrel::testing
{
using RigidTransform = itk::VersorRigid3DTransform<double>;
const double kDegree = std::acos(-1.0) / 180.0;

// A rigid transform turning by angleZDegrees about the z axis through
// `centre`, then moving by `translation` (mm).
inline RigidTransform::Pointer rigidTransform(double angleZDegrees,
                                              std::array<double, 3> translation,
                                              std::array<double, 3> centre = {0, 0, 0})
{
  auto transform = RigidTransform::New();
  RigidTransform::InputPointType c;
  RigidTransform::OutputVectorType t;
  for (unsigned d = 0; d < 3; ++d)
  {
    c[d] = centre[d];
    t[d] = translation[d];
  }
  transform->SetCenter(c);
  RigidTransform::VersorType versor;
  RigidTransform::VersorType::VectorType axis;
  axis[0] = 0.0;
  axis[1] = 0.0;
  axis[2] = 1.0;
  versor.Set(axis, angleZDegrees * kDegree);
  transform->SetRotation(versor);
  transform->SetTranslation(t);
  return transform;
}

// A front end given the settings baseline averaging gives, in its order.
inline itk::MERLOXFitHelper::Pointer
asBaselineAveraging(RegistrationImage* fixed, RegistrationImage* moving, RigidTransform* start)
{
  auto frontEnd = itk::MERLOXFitHelper::New();
  frontEnd->SetObserveIterations(false);
  frontEnd->SetNumberOfSamples(500000);
  frontEnd->SetNumberOfHistogramBins(50);
  frontEnd->SetNumberOfIterations({1500});
  frontEnd->SetTranslationScale(1000);
  frontEnd->SetReproportionScale(1);
  frontEnd->SetSkewScale(1);
  frontEnd->SetBackgroundFillValue(0);
  frontEnd->SetFixedVolume(fixed);
  frontEnd->SetMovingVolume(moving);
  frontEnd->SetMinimumStepLength({0.00005});
  frontEnd->SetTransformType({"Rigid"});
  frontEnd->SetCurrentGenericTransform(start);
  frontEnd->SetCurrentGenericTransform(start);
  return frontEnd;
}

// The angle (degrees) of the rotation between two versor transforms.
inline double rotationBetweenDegrees(const RigidTransform* a, const RigidTransform* b)
{
  return (a->GetVersor() * b->GetVersor().GetReciprocal()).GetAngle() / kDegree;
}
} // namespace zentrel::testing
