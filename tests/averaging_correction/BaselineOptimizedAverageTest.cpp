// Baseline-optimized averaging without registrations that run long: what it
// falls back to, and how it measures a pass.
#include "itkDWIBaselineAverager.h"

#include "BaselineAveragingTestSupport.h"
#include "ModelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// A registration that cannot start must not end in an exception: the function hands back the
// direct mean and puts the cause in the outcome.
TEST(BaselineOptimizedAverage, RegistrationThatCannotRunGivesTheDirectMean)
{
  // Without signal there is no centre of mass to start from.
  auto dwi = makeDwi(phantomWithBaselines(2));
  std::vector<BaselineImage::Pointer> baselines{asBaseline(extractVolume(dwi, 0)),
                                                asBaseline(extractVolume(dwi, 1))};
  for (const auto& baseline : baselines)
    baseline->FillBuffer(0);
  AverageImage::Pointer average = directMean(baselines);
  // The true mean of the blank baselines is 0. Starting from 3 shows that the function writes the
  // direct mean itself and does not just leave the caller's image alone.
  average->FillBuffer(3.0f);
  itk::BaselineOptimizedOutcome outcome;
  const std::string out = capturedStdout(
      [&]
      {
        outcome = itk::BaselineOptimizedAverage<BaselineImage>(
            baselines, average, itk::IntensityMeanSquareDiffBased, 0.02f, 15);
      });
  // A failed registration is no failure to converge.
  EXPECT_THAT(out, Not(HasSubstr(kNotSettled)));
  EXPECT_THAT(out, HasSubstr("Total Mass of the image was zero"));
  EXPECT_THAT(out, Not(HasSubstr("DONE")));
  EXPECT_TRUE(sameValues(average, directMean(baselines)));
  EXPECT_FALSE(outcome.settled);
  // Both baselines are blank, and the index names the first, counted from 0 in the list passed in.
  EXPECT_EQ(outcome.failedBaseline, 0);
  EXPECT_THAT(outcome.failure, HasSubstr("Total Mass of the image was zero"));
}

// The averager must give the reason for falling back in its accessor, on the console and in the
// report, and name the baseline by its pipeline number.
TEST(BaselineOptimizedAverage, TheAveragerSaysWhichAverageItWroteAndWhy)
{
  // Baseline 2 of three is blank: its registration cannot start.
  auto dwi = makeDwi(phantomWithBaselines(3));
  auto blank = extractVolume(dwi, 2);
  blank->FillBuffer(0.0f);
  storeVolume(dwi, 2, blank);
  // One number for each of the nine volumes, three baselines and six gradients. The blank baseline
  // at index 2 is number 12, so a message naming baseline 2 would fail.
  const std::vector<int> numbers = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  // Types 1 and 2 word the report line differently, but the reason inside it is the same.
  for (int type : {1, 2})
  {
    SCOPED_TRACE(type);
    ScratchDir dir;
    auto averager = itk::DWIBaselineAverager<DwiImage>::New();
    averager->SetInput(dwi);
    averager->SetAverageMethod(1);
    averager->SetReportVolumeNumbers(numbers);
    averager->SetReportFileName(dir.path("report.txt"));
    averager->SetReportType(type);
    const std::string out = capturedStdout([&] { averager->Update(); });

    const std::string reason = averager->GetFallbackReason();
    EXPECT_THAT(reason, ::testing::StartsWith("the registration of baseline 12 failed: "));
    EXPECT_THAT(reason, HasSubstr("Total Mass of the image was zero"));
    EXPECT_THAT(out, HasSubstr("Baseline averaging wrote the direct mean of the baselines: " +
                               reason + "\n"));
    EXPECT_THAT(out, Not(HasSubstr(kNotSettled)));
    EXPECT_THAT(out, HasSubstr("Extracting element 12\n"));
    EXPECT_THAT(readTextFile(dir.path("report.txt")),
                HasSubstr(type == 2
                              ? "Baseline_Avg\tAverage written Direct, because " + reason + "\n"
                              : "Average written: Direct, the mean of the baselines, because " +
                                    reason + "\n"));
  }

  // The method's own average says nothing of the kind.
  auto direct = itk::DWIBaselineAverager<DwiImage>::New();
  // Here the direct mean is what was asked for, so there is no fallback and the reason stays
  // empty.
  direct->SetInput(dwi);
  direct->SetAverageMethod(0);
  capturedStdout([&] { direct->Update(); });
  EXPECT_EQ(direct->GetFallbackReason(), "");
}

// An empty list has neither a grid nor a mean to fall back to, so it raises an exception instead
// of returning an unsettled outcome.
TEST(BaselineOptimizedAverage, NothingToAverageIsRefused)
{
  AverageImage::Pointer average = AverageImage::New();
  std::vector<BaselineImage::Pointer> none;
  EXPECT_THROW(itk::BaselineOptimizedAverage<BaselineImage>(
                   none, average, itk::IntensityMeanSquareDiffBased, 0.02f, 15),
               itk::ExceptionObject);
}

// The change between two averages is measured on truncated whole numbers, so differences that
// would be lost on storing do not keep the passes going.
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
  const auto change = zentrel::baselineoptimized::ChangeBetween(next, old);
  // Taken as floats, the difference of 0.75 would give a mean square of 0.5625.
  EXPECT_EQ(change.meanSquarediff, 0.0);
  EXPECT_EQ(change.meanIntensity, 100.0);
}
} // namespace
