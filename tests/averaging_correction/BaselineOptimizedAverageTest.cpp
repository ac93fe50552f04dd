// Baseline-optimized averaging without registrations that run long: what it
// falls back to, and how it measures a pass.
#include "BaselineAveragingTestSupport.h"
#include "ModelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
TEST(BaselineOptimizedAverage, RegistrationThatCannotRunGivesTheDirectMean)
{
  // Without signal there is no centre of mass to start from.
  auto dwi = makeDwi(phantomWithBaselines(2));
  std::vector<BaselineImage::Pointer> baselines{asBaseline(extractVolume(dwi, 0)),
                                                asBaseline(extractVolume(dwi, 1))};
  for (const auto& baseline : baselines)
    baseline->FillBuffer(0);
  AverageImage::Pointer average = directMean(baselines);
  average->FillBuffer(3.0f);
  const std::string out = capturedStdout(
      [&]
      {
        itk::BaselineOptimizedAverage<BaselineImage>(baselines, average,
                                                     itk::IntensityMeanSquareDiffBased, 0.02f, 15);
      });
  EXPECT_THAT(out, HasSubstr(std::string("\n") + kNotSettled + "\n"));
  EXPECT_THAT(out, Not(HasSubstr("DONE")));
  EXPECT_TRUE(sameValues(average, directMean(baselines)));
}

TEST(BaselineOptimizedAverage, NothingToAverageIsRefused)
{
  AverageImage::Pointer average = AverageImage::New();
  std::vector<BaselineImage::Pointer> none;
  EXPECT_THROW(itk::BaselineOptimizedAverage<BaselineImage>(
                   none, average, itk::IntensityMeanSquareDiffBased, 0.02f, 15),
               itk::ExceptionObject);
}

TEST(BaselineOptimizedAverage, ChangeCountsTheStoredValues)
{
  auto old = AverageImage::New();
  old->SetRegions(AverageImage::SizeType{{2, 1, 1}});
  old->Allocate();
  old->FillBuffer(100.0f);
  auto next = AverageImage::New();
  next->SetRegions(old->GetLargestPossibleRegion());
  next->Allocate();
  next->FillBuffer(100.75f);
  // 100.75 is stored as 100: no change at all.
  const auto change = itk::baselineoptimized::ChangeBetween(next, old);
  EXPECT_EQ(change.meanSquarediff, 0.0);
  EXPECT_EQ(change.meanIntensity, 100.0);
}
} // namespace
