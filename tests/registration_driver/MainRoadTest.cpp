// The registration as baseline averaging runs it, short enough for the
// sanitizer build.

#include "MainRoadSupport.h"
#include "TestConsole.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
namespace zt = zentrel::testing;
const zt::VolumeGeometry kTest{{64, 64, 48}, 2.0};

TEST(MERLOXFitMainRoad, AnImageRegisteredToItselfBarelyMoves)
{
  auto image = zt::makeTexturedVolume(kTest);
  auto identity = zt::rigidTransform(0.0, {0.0, 0.0, 0.0});
  auto frontEnd = zt::asBaselineAveraging(image, image, identity);
  zt::quietly([&] { frontEnd->StartRegistration(); });

  const auto* result =
      dynamic_cast<const zt::RigidTransform*>(frontEnd->GetCurrentGenericTransform().GetPointer());
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result->GetNameOfClass(), "VersorRigid3DTransform");
  // A fortieth of the 2 mm voxel: the right answer is the identity, so whatever distance remains
  // is the optimizer's own wander.
  EXPECT_LT(zt::largestCornerDistance(kTest, result, identity), 0.05);
  EXPECT_LT(frontEnd->GetFinalMetricValue(), 0.0);
  // Shows that the optimizer ran, as a skipped registration would also leave the identity in
  // place.
  EXPECT_GT(frontEnd->GetActualNumberOfIterations(), 0u);
  // The limit set by asBaselineAveraging, handed back unchanged.
  EXPECT_EQ(frontEnd->GetPermittedNumberOfIterations(), 1500u);
}
} // namespace
