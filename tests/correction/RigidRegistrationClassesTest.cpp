/*
 * Tests two rigid registration classes on synthetic images, one working on 2D slices and one on 3D
 * volumes. The helpers build a noisy diffusion phantom, copy one of its components into a volume
 * and cut axial slices from it, optionally shifted by a known number of pixels, so the expected
 * translation is known beforehand. The slice registrations read one volume that their fixture
 * builds once, while the volume registrations make their own phantom because they alter it.
 * Correlations are checked against a value computed here, independently of the class under test,
 * or against one fixed in the case table.
 */
#include "CIntraGradientRigidRegistration.h"
#include "CRigidRegistration.h"

#include "DwiArtefacts.h"
#include "DwiFixture.h"

#include <itkImageRegionIteratorWithIndex.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace zentrel::testing;

namespace
{
using Slice = CIntraGradientRigidRegistration::SliceType;
using Volume = CRigidRegistration::VolumeType;

// A head-like phantom volume (64 x 64 x 24 voxels of 2 mm) with its texture.
DwiImage::Pointer phantom(unsigned baselines = 2)
{
  DwiParameters p;
  p.size = {64, 64, 24};
  p.gradients = makeGradientTable({baselines, 6, 1, BaselinePlacement::First});
  p.noiseSigma = 5.0;
  return makeDwi(p);
}

// Copies one component into a scalar volume with the same geometry and its own buffer. The
// components of a voxel lie next to each other, so with 8 components, component 1 of voxel 3 is at
// 3 * 8 + 1 = 25. The component must be below the number of components, which is not checked here.
Volume::Pointer volumeOf(const DwiImage* dwi, unsigned component)
{
  auto volume = Volume::New();
  volume->CopyInformation(dwi);
  volume->SetRegions(dwi->GetLargestPossibleRegion());
  volume->Allocate();
  const unsigned components = dwi->GetNumberOfComponentsPerPixel();
  const std::size_t voxels = volume->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < voxels; ++i)
    volume->GetBufferPointer()[i] = dwi->GetBufferPointer()[i * components + component];
  return volume;
}

Slice::Pointer emptySlice(unsigned width, unsigned height, double spacing = 2.0)
{
  auto slice = Slice::New();
  Slice::SizeType size = {{width, height}};
  slice->SetRegions(size);
  const double s[2] = {spacing, spacing};
  slice->SetSpacing(s);
  // Passing true zeroes the pixels; axialSlice() relies on this for the columns it skips.
  slice->Allocate(true);
  return slice;
}

// Axial slice k of a volume, its content moved shiftX pixels towards higher x.
Slice::Pointer axialSlice(const Volume* volume, unsigned k, int shiftX = 0)
{
  const auto size = volume->GetLargestPossibleRegion().GetSize();
  Slice::Pointer slice = emptySlice(size[0], size[1], volume->GetSpacing()[0]);
  for (itk::ImageRegionIteratorWithIndex<Slice> it(slice, slice->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    // Signed, so that a column without a source goes negative instead of wrapping. With shiftX =
    // 2, column 5 takes source column 3, while columns 0 and 1 give -2 and -1 and stay zero.
    const long from = it.GetIndex()[0] - shiftX;
    if (from < 0 || from >= long(size[0]))
      continue;
    Volume::IndexType index = {{from, it.GetIndex()[1], long(k)}};
    it.Set(volume->GetPixel(index));
  }
  return slice;
}

Slice::Pointer sliceOfValues(unsigned width, unsigned height,
                             const std::function<unsigned short(long, long)>& value)
{
  Slice::Pointer slice = emptySlice(width, height);
  for (itk::ImageRegionIteratorWithIndex<Slice> it(slice, slice->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
    it.Set(value(it.GetIndex()[0], it.GetIndex()[1]));
  return slice;
}

// No mean is subtracted, and the sums are held in double so that products of 16-bit values cannot
// overflow. An all-zero slice makes the result 0 / 0, a NaN, so the case table states the expected
// value for such slices itself.
double expectedCorrelation(const Slice* a, const Slice* b)
{
  double ab = 0, aa = 0, bb = 0;
  const std::size_t n = a->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
  {
    const double x = a->GetBufferPointer()[i];
    const double y = b->GetBufferPointer()[i];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return ab / std::sqrt(aa * bb);
}

// The volume is shared by the tests of the suite, so they must only read it. volumeOf() copies the
// pixels, so the phantom may be released as soon as the set-up statement ends.
class SliceRegistration : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { head = volumeOf(phantom(), 0); }
  // Releases the volume when the suite ends instead of leaving it to static destruction.
  static void TearDownTestSuite() { head = nullptr; }
  static Volume::Pointer head;
};
Volume::Pointer SliceRegistration::head;

TEST_F(SliceRegistration, IdenticalSlicesCorrelateOneAndRegisterToTheIdentity)
{
  Slice::Pointer slice = axialSlice(head, 12);
  CIntraGradientRigidRegistration registration(slice, axialSlice(head, 12));
  const struIntra2DResults result = registration.Run(true);
  EXPECT_TRUE(result.bRegister);
  EXPECT_NEAR(result.Correlation, 1.0, 1e-12);
  EXPECT_NEAR(result.Angle, 0.0, 0.1);
  EXPECT_NEAR(result.TranslationX, 0.0, 0.05);
  EXPECT_NEAR(result.TranslationY, 0.0, 0.05);
}

TEST_F(SliceRegistration, SliceShiftedTwoPixelsIsRecoveredWithinAFifthOfAPixel)
{
  // Translations are reported in physical units, so a shift of 2 pixels of 2 mm comes back as
  // about 4 mm and is divided by the spacing. It is positive when the moving content lies at
  // higher x.
  const double pixel = head->GetSpacing()[0];
  Slice::Pointer fixed = axialSlice(head, 12);
  Slice::Pointer moving = axialSlice(head, 12, 2);
  CIntraGradientRigidRegistration registration(fixed, moving);
  const struIntra2DResults result = registration.Run(true);
  ASSERT_TRUE(result.bRegister);
  EXPECT_NEAR(result.TranslationX / pixel, 2.0, 0.2);
  EXPECT_NEAR(result.TranslationY / pixel, 0.0, 0.2);
  EXPECT_NEAR(result.Angle, 0.0, 0.5);
  // The correlation is that of the slices as stored, not as registered.
  EXPECT_NEAR(result.Correlation, expectedCorrelation(fixed, moving), 1e-12);
  // Shows that the shift lowers the correlation noticeably; otherwise the check above could not
  // tell the stored slices from registered ones.
  EXPECT_LT(result.Correlation, 0.999);
}

TEST_F(SliceRegistration, RunWithoutRegistrationOnlyMeasuresAndWritesNothing)
{
  Slice::Pointer fixed = axialSlice(head, 10);
  Slice::Pointer moving = axialSlice(head, 11);
  CIntraGradientRigidRegistration registration(fixed, moving);
  ::testing::internal::CaptureStdout();
  const struIntra2DResults result = registration.Run(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(result.bRegister);
  EXPECT_EQ(result.Angle, 0.0);
  EXPECT_EQ(result.TranslationX, 0.0);
  EXPECT_EQ(result.TranslationY, 0.0);
  EXPECT_NEAR(result.Correlation, expectedCorrelation(fixed, moving), 1e-12);
}

struct CorrelationCase
{
  const char* name;
  std::function<unsigned short(long, long)> fixed;
  std::function<unsigned short(long, long)> moving;
  double expected; // NaN: computed from the slices
};

class SliceCorrelation : public ::testing::TestWithParam<CorrelationCase>
{
};

TEST_P(SliceCorrelation, IsTheUncentredNormalizedProduct)
{
  const CorrelationCase& c = GetParam();
  Slice::Pointer fixed = sliceOfValues(64, 64, c.fixed);
  Slice::Pointer moving = sliceOfValues(64, 64, c.moving);
  // NaN is only a marker here: EXPECT_NEAR against a NaN would fail for whatever the class
  // returns.
  const double expected = std::isnan(c.expected) ? expectedCorrelation(fixed, moving) : c.expected;
  CIntraGradientRigidRegistration registration(fixed, moving);
  EXPECT_NEAR(registration.Run(false).Correlation, expected, 1e-12);
}

const auto zero = [](long, long) -> unsigned short { return 0; };
const auto ramp = [](long x, long y) -> unsigned short { return 100 + x + 3 * y; };
// Runs from 50000 to 59450 on a 64 x 64 slice, which fits unsigned short, yet even 50000 * 50000 =
// 2500000000 exceeds the largest signed 32-bit integer, 2147483647.
const auto bright = [](long x, long y) -> unsigned short { return 50000 + 97 * x + 53 * y; };
const auto brightWaves = [](long x, long y) -> unsigned short
{ return static_cast<unsigned short>(52000 + 10000 * std::sin(0.3 * x) * std::cos(0.2 * y)); };

INSTANTIATE_TEST_SUITE_P(Table, SliceCorrelation,
                         ::testing::Values(CorrelationCase{"IdenticalSlices", ramp, ramp, 1.0},
                                           // Two empty slices are alike.
                                           CorrelationCase{"BothSlicesZero", zero, zero, 1.0},
                                           // An empty slice against a non-empty one is not.
                                           CorrelationCase{"FixedSliceZero", zero, ramp, 0.0},
                                           CorrelationCase{"MovingSliceZero", ramp, zero, 0.0},
                                           // Products beyond the 32-bit range.
                                           CorrelationCase{"ValuesAbove46340", bright, brightWaves,
                                                           std::nan("")}),
                         [](const ::testing::TestParamInfo<CorrelationCase>& info)
                         { return info.param.name; });

// With the default arguments, 1000000 voxels give 0, while 110 * 9091 = 1000010 voxels give a
// tenth of them, 100001. Passing 0.5 and false gives half of the 1000000 voxels.
TEST(CRigidRegistration, SampleSizeUsesEveryVoxelUpToOneHundredThousand)
{
  // Only the regions are set and no pixels are allocated, so these volumes serve for counting
  // voxels and must not be registered.
  const auto volume = [](unsigned x, unsigned y, unsigned z)
  {
    auto v = Volume::New();
    Volume::SizeType size = {{x, y, z}};
    v->SetRegions(size);
    return v;
  };
  EXPECT_EQ(CRigidRegistration(volume(100, 100, 100), volume(2, 2, 2)).SampleSize(), 0u);
  EXPECT_EQ(CRigidRegistration(volume(110, 9091, 1), volume(2, 2, 2)).SampleSize(), 100001u);
  EXPECT_EQ(CRigidRegistration(volume(100, 100, 100), volume(2, 2, 2), 30, 0.5, false).SampleSize(),
            500000u);
}

TEST(CRigidRegistration, RecoversATranslatedVolume)
{
  DwiImage::Pointer dwi = phantom();
  // Moves component 1 only, leaving component 0 as the fixed reference. The registration must
  // return the planted translation with the same signs.
  plantRigidMotion(dwi, 1, {0.0, 0.0, 0.0}, {2.0, -1.5, 0.0});
  CRigidRegistration registration(volumeOf(dwi, 0), volumeOf(dwi, 1));
  const struInterlaceResults result = registration.Run();
  ASSERT_TRUE(result.bRegister);
  EXPECT_NEAR(result.TranslationX, 2.0, 0.2);
  EXPECT_NEAR(result.TranslationY, -1.5, 0.2);
  EXPECT_NEAR(result.TranslationZ, 0.0, 0.2);
  EXPECT_NEAR(result.AngleZ, 0.0, 0.5);
  EXPECT_GT(result.MutualInformation, 0.0);
  EXPECT_EQ(result.Correlation, 0.0);
}

TEST(CRigidRegistration, FailedRegistrationLeavesTheNumbersAtZero)
{
  // An empty moving volume has no centre of mass.
  DwiImage::Pointer dwi = phantom();
  Volume::Pointer empty = volumeOf(dwi, 1);
  empty->FillBuffer(0);
  CRigidRegistration registration(volumeOf(dwi, 0), empty);
  ::testing::internal::CaptureStderr();
  const struInterlaceResults result = registration.Run();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("ExceptionObject caught !"));
  // The flag is set even though the registration failed, so it cannot be used to detect a failure;
  // Run() catches the exception and reports it on stderr.
  EXPECT_TRUE(result.bRegister);
  EXPECT_EQ(result.TranslationX, 0.0);
  EXPECT_EQ(result.MutualInformation, 0.0);
}
} // namespace
