// Baseline-optimized averaging with the registration driver's settings
// (500000 samples a step): when it settles, when it gives up, and what it
// gains over the direct mean.
#include "itkDWIBaselineAverager.h"

#include "BaselineAveragingTestSupport.h"
#include "CorrectionTestSupport.h"
#include "DwiArtefacts.h"
#include "ModelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
using Averager = itk::DWIBaselineAverager<DwiImage>;

TEST(BaselineOptimizedAverageRuns, EqualBaselinesSettleAfterOnePass)
{
  auto dwi = makeDwi(phantomWithBaselines(2));
  // Volume 1 becomes a copy of volume 0. Nothing needs aligning, so the first pass hardly changes
  // the mean and the change falls below the threshold.
  storeVolume(dwi, 1, extractVolume(dwi, 0));
  auto averager = Averager::New();
  averager->SetInput(dwi);
  averager->SetAverageMethod(1);
  const std::string out = capturedStdout([&] { averager->Update(); });
  // One long string instead of several short ones, so the order of the steps is checked along with
  // their wording.
  EXPECT_THAT(out,
              HasSubstr("Staring Direct Averaging.\nFinishing Direct Averaging.\n"
                        "Extracting element 0\nExtracting element 1\nBaselineOptimized\n"
                        "Baseline optimized averaging baseline ...\n iteration: 1 of 15...\n"));
  EXPECT_THAT(out, HasSubstr("Current metric: 0 "));
  EXPECT_THAT(out, HasSubstr("Current metric: 1 "));
  EXPECT_THAT(out, HasSubstr(" meanSquarediff "));
  EXPECT_THAT(out, HasSubstr("\nIntensityMeanSquareDiffBased: "));
  EXPECT_THAT(out, HasSubstr(" < 0.02\nDONE\n"));
  EXPECT_THAT(out, Not(HasSubstr(" iteration: 2 of")));
  EXPECT_THAT(out, Not(HasSubstr(kNotSettled)));

  // The average is the baseline, up to the interpolation of a tiny transform.
  DwiImage* averaged = averager->GetOutput();
  // Two baselines and six gradient volumes leave one mean and six gradients.
  ASSERT_EQ(averaged->GetVectorLength(), 7u);
  EXPECT_GT(
      correlation(extractVolume(averaged, 0).GetPointer(), extractVolume(dwi, 0).GetPointer()),
      0.999);
}

// These two criteria never report that the average has settled. All passes are therefore run, and
// the result is then replaced by the direct mean.
TEST(BaselineOptimizedAverageRuns, CriteriaWithoutATestRunEveryPassAndTakeTheDirectMean)
{
  auto dwi = makeDwi(phantomWithBaselines(2));
  const std::vector<BaselineImage::Pointer> baselines{asBaseline(extractVolume(dwi, 0)),
                                                      asBaseline(extractVolume(dwi, 1))};
  struct Case
  {
    int criterion;
    unsigned maxIterations;
  };
  // The limits 0 and 1 keep the run short: one pass for the first case, two for the second.
  const Case cases[] = {{itk::MetricSumBased, 0}, {itk::TotalTransformationBased, 1}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.criterion);
    // The averager starts from the direct mean; a pass moves away from it.
    AverageImage::Pointer average = directMean(baselines);
    itk::BaselineOptimizedOutcome outcome;
    const std::string out = capturedStdout(
        [&]
        {
          outcome = itk::BaselineOptimizedAverage<BaselineImage>(baselines, average, c.criterion,
                                                                 0.02f, c.maxIterations);
        });
    EXPECT_FALSE(outcome.settled);
    // The limit counts the passes after the first, so a limit of 0 still runs one.
    EXPECT_EQ(outcome.passes, c.maxIterations + 1);
    // No baseline is named, which sets an average that did not settle apart from a registration
    // that failed.
    EXPECT_EQ(outcome.failedBaseline, -1);
    const std::string lastPass = " iteration: " + std::to_string(c.maxIterations + 1) + " of ";
    EXPECT_THAT(out, HasSubstr(lastPass));
    // With a limit of 1, iteration 2 must be announced and iteration 3 must not.
    EXPECT_THAT(out, Not(HasSubstr(" iteration: " + std::to_string(c.maxIterations + 2))));
    EXPECT_THAT(out, Not(HasSubstr("IntensityMeanSquareDiffBased")));
    EXPECT_THAT(out, HasSubstr(std::string("\n") + kNotSettled + "\n"));
    // Equal in every voxel: nothing of the registered passes may remain in the average.
    EXPECT_TRUE(sameValues(average, directMean(baselines)));
  }
}

TEST(BaselineOptimizedAverageRuns, AnAverageThatDoesNotSettleIsToldAsSuch)
{
  // No change lies below a stop threshold of 0.
  auto dwi = makeDwi(phantomWithBaselines(2));
  ScratchDir dir;
  auto averager = Averager::New();
  averager->SetInput(dwi);
  averager->SetAverageMethod(1);
  averager->SetStopThreshold(0.0f);
  // A limit of 1 allows two passes, the number that the reason below has to give.
  averager->SetMaxIteration(1);
  averager->SetReportFileName(dir.path("report.txt"));
  averager->SetReportType(0);
  const std::string out = capturedStdout([&] { averager->Update(); });
  const std::string reason = averager->GetFallbackReason();
  // The pattern must match the whole reason. Only the size of the last change is left open, as it
  // depends on the registration.
  EXPECT_THAT(reason, ::testing::MatchesRegex("the registered average did not settle after 2 "
                                              "passes \\(its last change .* is not below the "
                                              "stop threshold 0\\)"));
  EXPECT_THAT(out, HasSubstr(std::string("\n") + kNotSettled + "\n"));
  // The reason from the accessor must turn up word for word on the console and in the report.
  EXPECT_THAT(out, HasSubstr("Baseline averaging wrote the direct mean of the baselines: " +
                             reason + "\n"));
  EXPECT_THAT(readTextFile(dir.path("report.txt")),
              HasSubstr("Average written: Direct, the mean of the baselines, because " + reason));
}

// Averages the same three baselines, one of them moved, with and without registration. Whichever
// average is closer to an unmoved baseline has the higher correlation.
TEST(BaselineOptimizedAverageRuns, AMovedBaselineIsAlignedBeforeAveraging)
{
  DwiParameters p = phantomWithBaselines(3);
  // Fine voxels: the moved copy shows as a ghost in the direct mean.
  p.size = {64, 64, 24};
  p.spacing = {1.5, 1.5, 1.5};
  auto dwi = makeDwi(p);
  // Baseline 0 serves as the reference; only baseline 2 is moved, so the reference also takes part
  // in both averages.
  const auto unmoved = extractVolume(dwi, 0);
  plantRigidMotion(dwi, 2, {0, 0, 0}, {2, 0, 0});

  // Uses a new averager for each method, so nothing carries over from the first run. Volume 0 of
  // the output is the averaged baseline.
  const auto averageBy = [&](int method)
  {
    auto averager = Averager::New();
    averager->SetInput(dwi);
    averager->SetAverageMethod(method);
    capturedStdout([&] { averager->Update(); });
    return extractVolume(averager->GetOutput(), 0);
  };
  const double direct = correlation(averageBy(0).GetPointer(), unmoved.GetPointer());
  const double optimized = correlation(averageBy(1).GetPointer(), unmoved.GetPointer());
  // Only the order of the two is required, not a size of the gain.
  EXPECT_GT(optimized, direct);
}
} // namespace
