// The gradient-wise registrations started while the correction is at work:
// the check that takes them decides, measures and prints exactly what it
// would have on its own.
#include "GradientRegistrationsAhead.h"
#include "itkDWIQCGradientChecker.h"

#include "DwiArtefacts.h"
#include "DwiFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace
{
namespace zt = zentrel::testing;
using itk::DwiImage;
using zentrel::GradientRegistrationsAhead;
using Checker = itk::DWIQCGradientChecker<DwiImage>;
using Result = Checker::GradientResult;

// Volume 5 is the one corrected() moves, so it must lie below this count and stay out of each
// case's baselines and blank volumes.
constexpr unsigned kVolumes = 8;
constexpr unsigned kBudget = 12;

struct Case
{
  const char* name;
  std::vector<unsigned> baselines;
  std::vector<unsigned> blank;
  // The first baseline that is not blank or, without baselines, the first volume that is not
  // blank: with baselines 0 and 4 and volume 0 blank it is 4.
  unsigned reference;
  bool settledEarly; // else only the whole DWI settles it, and nothing runs ahead
};

zt::GradientTable table(const std::vector<unsigned>& baselines)
{
  const zt::GradientTable directions =
      zt::spreadDirections(kVolumes - static_cast<unsigned>(baselines.size()));
  zt::GradientTable gradients;
  // next moves on only at a gradient volume, so the directions are used in order without gaps:
  // baselines {0, 4} leave six, of which volumes 1 to 3 take 0 to 2 and volumes 5 to 7 take 3 to
  // 5. A baseline listed twice would make the directions one too few.
  for (unsigned v = 0, next = 0; v < kVolumes; ++v)
  {
    const bool isBaseline = std::find(baselines.begin(), baselines.end(), v) != baselines.end();
    gradients.push_back(isBaseline ? zt::makeGradient(0, 0, 0) : directions[next++]);
  }
  return gradients;
}

// The DWI the correction ends with: one volume moved, some blank.
DwiImage::Pointer corrected(const Case& c)
{
  zt::DwiParameters parameters;
  parameters.size = {24, 24, 8};
  parameters.gradients = table(c.baselines);
  DwiImage::Pointer dwi = zt::makeDwi(parameters);
  zt::plantRigidMotion(dwi, 5, {0.0, 0.0, 4.0}, {3.0, -2.0, 0.0});
  for (unsigned volume : c.blank)
    for (unsigned slice = 0; slice < parameters.size[2]; ++slice)
      zt::plantSliceDropout(dwi, volume, slice, 0.0);
  return dwi;
}

// Gives a separate object with its own buffer: one image can be overwritten while the other keeps
// its values, and the tests also need two images that differ in nothing but identity.
DwiImage::Pointer copyOf(const DwiImage* dwi)
{
  auto copy = DwiImage::New();
  copy->CopyInformation(dwi);
  copy->SetRegions(dwi->GetLargestPossibleRegion());
  copy->SetVectorLength(dwi->GetVectorLength());
  copy->Allocate();
  std::copy_n(dwi->GetBufferPointer(),
              dwi->GetBufferedRegion().GetNumberOfPixels() * dwi->GetVectorLength(),
              copy->GetBufferPointer());
  // CopyInformation brings the geometry but not the dictionary, which holds the DWI's header
  // entries such as the b-value.
  copy->SetMetaDataDictionary(dwi->GetMetaDataDictionary());
  return copy;
}

// Plays the correction: the output holds other values until each volume in
// turn gets its final voxels and is handed over.
DwiImage::Pointer correctVolumeByVolume(const DwiImage* final, GradientRegistrationsAhead& ahead)
{
  DwiImage::Pointer output = copyOf(final);
  const std::size_t components = output->GetVectorLength();
  const std::size_t voxels = output->GetBufferedRegion().GetNumberOfPixels();
  unsigned short* data = output->GetBufferPointer();
  // A registration that read a volume before its hand-over would see this constant, and its result
  // would then differ from that of the check working alone.
  for (std::size_t i = 0; i < voxels * components; ++i)
    data[i] = 7;
  for (unsigned volume = 0; volume < components; ++volume)
  {
    // The volumes are interleaved voxel by voxel: with 8 components, voxel 2 of volume 5 is
    // element 2 * 8 + 5 = 21.
    for (std::size_t i = 0; i < voxels; ++i)
      data[i * components + volume] = final->GetBufferPointer()[i * components + volume];
    // Handed over only once its last voxel is written, because registrations may read it from here
    // on while the loop fills the other components of the same buffer.
    ahead.VolumeCorrected(output, volume);
  }
  ahead.CorrectionDone(kBudget);
  return output;
}

struct Checked
{
  std::vector<bool> kept;
  std::vector<Result> results;
  std::string out;
  std::string err;
  bool threw = false; // as a check does that keeps no volume
  // These two counts differ by design between a check alone and one with registrations ahead, so
  // expectSame leaves them out and the tests judge them separately.
  unsigned takenAhead = 0;
  unsigned madeByCheck = 0;
};

Checked check(DwiImage* dwi, GradientRegistrationsAhead* ahead)
{
  auto checker = Checker::New();
  checker->SetInput(dwi);
  checker->SetRegistrationWorkers(3);
  checker->SetRegistrationsAhead(ahead);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Checked checked;
  try
  {
    checker->Update();
  }
  catch (const std::exception&)
  {
    // Its text names an object's address, which differs between runs.
    checked.threw = true;
  }
  // Reached with and without an exception, so both captures end and a check that threw can be
  // compared like any other.
  checked.out = ::testing::internal::GetCapturedStdout();
  checked.err = ::testing::internal::GetCapturedStderr();
  checked.kept = checker->getQCResults();
  checked.results = checker->GetResultsContainer();
  checked.takenAhead = checker->GetRegistrationsTakenAhead();
  checked.madeByCheck = checker->GetRegistrationsMadeByCheck();
  return checked;
}

void expectSame(const Checked& alone, const Checked& withAhead)
{
  EXPECT_EQ(alone.kept, withAhead.kept);
  EXPECT_EQ(alone.out, withAhead.out);
  EXPECT_EQ(alone.err, withAhead.err);
  EXPECT_EQ(alone.threw, withAhead.threw);
  // The loop below indexes both lists, so unequal sizes must end this function here; the calling
  // test goes on.
  ASSERT_EQ(alone.results.size(), withAhead.results.size());
  for (std::size_t v = 0; v < alone.results.size(); ++v)
  {
    SCOPED_TRACE("volume " + std::to_string(v));
    const Result& a = alone.results[v];
    const Result& b = withAhead.results[v];
    // One vector for each side lets a single expectation compare the whole motion and the metric.
    // A NaN would fail it even if both sides had one, since NaN equals nothing.
    const std::vector<double> motionA{a.AngleX,           a.AngleY,       a.AngleZ,
                                      a.TranslationX,     a.TranslationY, a.TranslationZ,
                                      a.MutualInformation};
    const std::vector<double> motionB{b.AngleX,           b.AngleY,       b.AngleZ,
                                      b.TranslationX,     b.TranslationY, b.TranslationZ,
                                      b.MutualInformation};
    EXPECT_EQ(motionA, motionB); // bit for bit
    EXPECT_EQ(a.bRegister, b.bRegister);
    EXPECT_EQ(a.RegistrationFailure, b.RegistrationFailure);
  }
}

class RegistrationsAhead : public ::testing::TestWithParam<Case>
{
};

TEST_P(RegistrationsAhead, GiveTheCheckItsOwnOutcome)
{
  const Case& c = GetParam();
  const DwiImage::Pointer final = corrected(c);
  // The yardstick comes from a copy and without registrations ahead, so nothing done to the output
  // later can influence it.
  const Checked alone = check(copyOf(final), nullptr);

  GradientRegistrationsAhead ahead(3);
  const DwiImage::Pointer output = correctVolumeByVolume(final, ahead);
  EXPECT_EQ(ahead.Serves(output, c.reference), c.settledEarly);
  // The image alone is not enough: registrations made against one reference volume must be refused
  // for another.
  EXPECT_FALSE(ahead.Serves(output, c.reference + 1));
  const Checked withAhead = check(output, &ahead);

  expectSame(alone, withAhead);
  // Without this, two checks that both missed the planted motion would still count as the same.
  EXPECT_FALSE(alone.kept[5]) << "the moved volume is caught";
  for (unsigned v = 0; v < kVolumes; ++v)
  {
    const bool blank = std::find(c.blank.begin(), c.blank.end(), v) != c.blank.end();
    // FirstBaselineBlank, for example, has reference 4 and volume 0 blank, which leaves volumes 1,
    // 2, 3, 5, 6 and 7: six registrations, or 8 - 1 - 1 as counted below. The reference is not
    // among the blank ones, so it is not subtracted twice.
    EXPECT_EQ(ahead.Registered(v), c.settledEarly && v != c.reference && !blank) << "volume " << v;
  }
  // Every volume but the reference and the blank ones is registered once,
  // ahead or by the check.
  const auto registrations = kVolumes - 1 - static_cast<unsigned>(c.blank.size());
  EXPECT_EQ(alone.takenAhead, 0u);
  EXPECT_EQ(alone.madeByCheck, registrations);
  // All or nothing: the check either takes every registration from ahead or makes every one
  // itself, with no mixture of the two.
  EXPECT_EQ(withAhead.takenAhead, c.settledEarly ? registrations : 0u);
  EXPECT_EQ(withAhead.madeByCheck, c.settledEarly ? 0u : registrations);
}

INSTANTIATE_TEST_SUITE_P(References, RegistrationsAhead,
                         ::testing::Values(Case{"FirstBaseline", {0, 4}, {}, 0, true},
                                           Case{"FirstBaselineBlank", {0, 4}, {0}, 4, true},
                                           Case{"BaselineLater", {3}, {}, 3, true},
                                           // A baseline might still come.
                                           Case{"WithoutBaselines", {}, {0}, 1, false},
                                           Case{"BlankGradient", {1}, {3}, 1, true}),
                         [](const ::testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.name); });

TEST(RegistrationsAheadElsewhere, AreLeftAndTheCheckRegistersItself)
{
  const Case c{"", {0}, {}, 0, true};
  const DwiImage::Pointer final = corrected(c);
  const Checked alone = check(copyOf(final), nullptr);

  // Made on another DWI than the one checked: the check takes none of them.
  GradientRegistrationsAhead ahead(2);
  correctVolumeByVolume(final, ahead);
  const DwiImage::Pointer other = copyOf(final);
  // The copy holds the same voxels and header as the output, so equal content does not suffice.
  EXPECT_FALSE(ahead.Serves(other, 0));
  const Checked checked = check(other, &ahead);
  expectSame(alone, checked);
  EXPECT_EQ(checked.takenAhead, 0u);
  EXPECT_EQ(checked.madeByCheck, kVolumes - 1);
}

TEST(RegistrationsAheadElsewhere, AnotherDwiMidwayAbandonsThem)
{
  const Case c{"", {0}, {}, 0, true};
  const DwiImage::Pointer final = corrected(c);
  GradientRegistrationsAhead ahead(2);
  ahead.VolumeCorrected(final, 0);
  const DwiImage::Pointer other = copyOf(final);
  ahead.VolumeCorrected(other, 1);
  ahead.CorrectionDone(kBudget);
  // The image changed between volumes 0 and 1, so neither has a full set, and CorrectionDone does
  // not revive the abandoned work.
  EXPECT_FALSE(ahead.Serves(final, 0));
  EXPECT_FALSE(ahead.Serves(other, 0));
}

TEST(RegistrationsAheadElsewhere, NoneWhereEveryBaselineIsBlank)
{
  const Case c{"", {0, 4}, {0, 4}, 0, false};
  const DwiImage::Pointer final = corrected(c);
  const Checked alone = check(copyOf(final), nullptr);
  GradientRegistrationsAhead ahead(2);
  const DwiImage::Pointer output = correctVolumeByVolume(final, ahead);
  EXPECT_FALSE(ahead.Serves(output, 0));
  const Checked withAhead = check(output, &ahead);
  expectSame(alone, withAhead);
  for (unsigned v = 0; v < kVolumes; ++v)
    EXPECT_FALSE(ahead.Registered(v));
  // Both counts are unsigned, so a sum of 0 means both are 0: with no usable baseline the check
  // does not register by itself either.
  EXPECT_EQ(withAhead.takenAhead + withAhead.madeByCheck, 0u);
}
} // namespace
