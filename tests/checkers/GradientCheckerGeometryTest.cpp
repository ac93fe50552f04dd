// The gradient-wise check on an oblique grid of anisotropic voxels, as
// scanners write them.
#include "GradientCheckRun.h"

#include "DwiArtefacts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
namespace zt = zentrel::testing;
using namespace gradientcheck;

// Motion is measured in physical space, whatever the grid's axes and voxel shape.
TEST(GradientCheckerGeometry, MotionOnAnObliqueAnisotropicGridIsPhysical)
{
  zt::DwiParameters parameters;
  parameters.size = {80, 80, 24};
  parameters.spacing = {1.5, 1.5, 3.5};
  parameters.direction = zt::rotationMatrix({10.0, 0.0, 20.0});
  parameters.gradients = {baseline, baseline, baseline, baseline};
  auto dwi = zt::makeDwi(parameters);
  const std::array<double, 3> shift{2.5, -2.0, 0.0};
  zt::plantRigidMotion(dwi, 1, {0, 0, 0}, shift);
  zt::plantRigidMotion(dwi, 2, {0, 0, 3.0}, {0, 0, 0});

  const Outcome outcome = check(dwi);

  EXPECT_EQ(outcome.kept, (std::vector<bool>{true, false, false, true}));
  const Result& moved = outcome.motion[1];
  EXPECT_NEAR(moved.TranslationX, shift[0], 0.3);
  EXPECT_NEAR(moved.TranslationY, shift[1], 0.3);
  EXPECT_NEAR(moved.TranslationZ, shift[2], 0.3);
  const double pi = std::acos(-1.0);
  EXPECT_NEAR(outcome.motion[2].AngleZ, std::sin(1.5 * pi / 180) * 180 / pi, 0.15);
  const Result& untouched = outcome.motion[3];
  for (double t : {untouched.TranslationX, untouched.TranslationY, untouched.TranslationZ})
    EXPECT_LT(std::fabs(t), 0.3);
}
} // namespace
