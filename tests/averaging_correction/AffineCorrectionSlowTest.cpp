// The affine per-volume registration filter with its own settings on a
// textured phantom: moved volumes are brought back and their gradients turn
// with them, in physical space, whatever the measurement frame.
#include "itkVectorImageRegisterAffineFilter.h"

#include "CorrectionTestSupport.h"
#include "DwiArtefacts.h"
#include "DwiFixture.h"
#include "ModelTestSupport.h"

#include <gtest/gtest.h>

using namespace zentrel::testing;

namespace
{
using Corrector = itk::VectorImageRegisterAffineFilter<DwiImage, DwiImage>;

// Both moved volumes come after the two baselines, so each has a gradient direction. Volume 6 is
// not moved but still goes through the filter.
const unsigned kTranslated = 4;
const unsigned kRotated = 9;
const unsigned kUntouched = 6;
const unsigned kVolumes = 14; // 2 baselines, 12 directions

// Header gradients are given in the measurement frame's coordinates. Multiplying by the frame
// yields the physical direction, which is where the planted rotation can be applied.
Gradient physical(const Matrix3& frame, const std::string& text)
{
  return frame * gradientOf(text);
}

TEST(AffineCorrectionRuns, MovedVolumesAreRealignedAndTheirGradientsTurned)
{
  struct Case
  {
    const char* name;
    Matrix3 frame;
    Matrix3 direction;
  };
  const Case cases[] = {
      {"identity frame", identityMatrix(), identityMatrix()},
      {"oblique frame and grid", rotationMatrix({20, -10, 30}), rotationMatrix({8, 0, -12})},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The whole head inside the grid: a slab that cuts it leaves the scale
    // along z to the noise.
    DwiParameters p;
    p.size = {64, 64, 64};
    p.spacing = {2.5, 2.5, 2.5};
    p.gradients = makeGradientTable({2, 12, 1, BaselinePlacement::First});
    p.measurementFrame = c.frame;
    p.direction = c.direction;
    const auto reference = makeDwi(p);
    auto moved = makeDwi(p);
    // One volume is only shifted, by 3 along x, and the other only turned, by 4 degrees about z,
    // so the two kinds of motion are tested apart.
    plantRigidMotion(moved, kTranslated, {0, 0, 0}, {3, 0, 0});
    plantRigidMotion(moved, kRotated, {0, 0, 4}, {0, 0, 0});

    auto corrector = Corrector::New();
    corrector->SetInput(moved);
    corrector->SetFixedImage(baselineMean(moved));
    capturedStdout([&] { corrector->Update(); });
    DwiImage* corrected = corrector->GetOutput();
    ASSERT_NE(corrected, nullptr);
    ASSERT_EQ(corrected->GetVectorLength(), kVolumes);

    const auto against = [&](const DwiImage* dwi, unsigned v)
    {
      return correlation(extractVolume(dwi, v).GetPointer(),
                         extractVolume(reference, v).GetPointer());
    };
    // The score a volume reaches when it had no motion to undo but went through the same
    // correction. It is the yardstick for the moved ones.
    const double untouched = against(corrected, kUntouched);
    // Without this check, the loop below could pass although nothing had been realigned.
    EXPECT_LT(against(moved, kTranslated), untouched - 0.01) << "the move is too small to see";
    for (unsigned v : {kTranslated, kRotated})
      EXPECT_GT(against(corrected, v), untouched - 0.01) << v;

    const itk::MetaDataDictionary& in = moved->GetMetaDataDictionary();
    const itk::MetaDataDictionary& out = corrected->GetMetaDataDictionary();
    // The planted turn is +4 degrees about z, so bringing the volume back turns its gradient by
    // -4. Both sides are compared in physical space.
    const Gradient expected =
        rotationMatrix({0, 0, -4}) * physical(c.frame, headerText(in, gradientKey(kRotated)));
    EXPECT_LT(degreesBetween(physical(c.frame, headerText(out, gradientKey(kRotated))), expected),
              1.0);
    // The frame is the same before and after, so header coordinates are enough here.
    for (unsigned v = 2; v < kVolumes; ++v)
    {
      if (v == kRotated || v == kTranslated)
        continue;
      EXPECT_LT(degreesBetween(gradientOf(headerText(out, gradientKey(v))),
                               gradientOf(headerText(in, gradientKey(v)))),
                0.5)
          << v;
    }
    // A baseline's zero vector has no angle to compare, so its length is checked instead, and
    // exactly.
    for (unsigned v = 0; v < 2; ++v)
      EXPECT_EQ(gradientOf(headerText(out, gradientKey(v))).GetNorm(), 0.0);
  }
}
} // namespace
