/*
 * Runs the multi-resolution registration on small textured heads, shifted copies of one another,
 * and checks its level handling, failure messages and stored parameters. MethodSetup wires up a
 * complete run, a test then changes a part of it, and failure() starts the registration and turns
 * an ITK exception into text. Where the state between levels matters, recordLevels attaches an
 * observer to the event sent at a level start, and the test compares these snapshots with what the
 * method holds afterwards. Observers and changed parts must be in place before failure() is
 * called, since that call does the whole run.
 */
#include "MetricTestSupport.h"

#include "itkGradientDescentLineSearchOptimizer.h"
#include "itkMultiResolutionMultiImageRegistrationMethod.h"

#include <itkRecursiveMultiResolutionPyramidImageFilter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing::groupwise;
using ::testing::HasSubstr;

namespace
{
using Method = itk::MultiResolutionMultiImageRegistrationMethod<FloatImage>;
using Pyramid = itk::RecursiveMultiResolutionPyramidImageFilter<FloatImage, FloatImage>;
using Optimizer = itk::GradientDescentLineSearchOptimizer;

// Holds a run that works as built; the tests replace or break parts of it. Image i owns parameters
// 12 * i to 12 * i + 11, and the assertions read them back in that order.
struct MethodSetup
{
  MethodSetup(unsigned images, unsigned pyramidLevels, unsigned levels,
              const Size3& size = {32, 32, 16})
  {
    method->SetNumberOfImages(images);
    method->SetNumberOfLevels(levels);
    method->SetMetric(metric);
    method->SetOptimizer(optimizer);
    optimizer->SetStepLength(0.001);
    // Even with a limit of 0 a level still changes the parameters.
    // LevelCheckDecidesWhichResultsAreKept depends on that, because it requires the result of a
    // level to differ from its start.
    optimizer->SetMaximumIteration(0);
    optimizer->SetMaximumLineIteration(3);
    metric->SetNumberOfSpatialSamples(40);
    metric->SetNumberOfThreads(2);
    metric->SetImageStandardDeviation(40.0);
    Parameters initial(12 * images);
    const auto head = makeTexturedHead(size, 2.0);
    for (unsigned i = 0; i < images; ++i)
    {
      // Shifted copies, so that the images have something to register.
      const auto image =
          resampleThrough(head, rigidMotion(imageCentre(head), 0.0, {1.5 * i, 0.0, 0.0}));
      auto pyramid = Pyramid::New();
      pyramid->SetNumberOfLevels(pyramidLevels);
      pyramid->SetInput(image);
      pyramid->Update();
      auto affine = Affine::New();
      affine->SetCenter(imageCentre(image));
      for (unsigned k = 0; k < 12; ++k)
      {
        initial[12 * i + k] = affine->GetParameters()[k];
      }
      method->SetImagePyramidArray(i, pyramid);
      method->SetTransformArray(i, affine);
      method->SetInterpolatorArray(i, Interpolator::New());
      pyramids.push_back(pyramid);
      affines.push_back(affine);
      if (i == 0)
      {
        method->SetFixedImageRegion(image->GetBufferedRegion());
      }
    }
    method->SetInitialTransformParameters(initial);
  }

  // Gives an empty string for a run that ends normally, so tests assert success by comparing with
  // "". Only ITK exceptions become text; another type would pass through to the caller.
  std::string failure()
  {
    try
    {
      method->StartRegistration();
    }
    catch (const itk::ExceptionObject& e)
    {
      return e.GetDescription();
    }
    return "";
  }

  Method::Pointer method = Method::New();
  Metric::Pointer metric = Metric::New();
  Optimizer::Pointer optimizer = Optimizer::New();
  // The same objects the method was given, so a test can alter a schedule before the run or read
  // the final transform parameters after it.
  std::vector<Pyramid::Pointer> pyramids;
  std::vector<Affine::Pointer> affines;
};

// What the metric and the method show at every level start.
struct LevelRecord
{
  unsigned long level;
  FloatImage::RegionType region;
  Parameters nextLevelStart;
  Parameters last;
};

// The list is static because the observer writes to it after this function has returned. Clearing
// it on entry drops the records of an earlier setup, so only one setup can be recorded at a time.
std::vector<LevelRecord>& recordLevels(MethodSetup& setup)
{
  static std::vector<LevelRecord> records;
  records.clear();
  // A raw pointer, since a smart pointer captured by an observer that the method itself owns would
  // keep the method alive for good.
  Method* method = setup.method;
  setup.method->AddObserver(itk::IterationEvent(),
                            [method](const itk::EventObject&)
                            {
                              records.push_back({method->GetCurrentLevel(),
                                                 method->GetMetric()->GetFixedImageRegion(),
                                                 method->GetInitialTransformParametersOfNextLevel(),
                                                 method->GetLastTransformParameters()});
                            });
  return records;
}

FloatImage::RegionType region(std::array<long, 3> start, std::array<unsigned long, 3> size)
{
  FloatImage::IndexType index;
  FloatImage::SizeType extent;
  for (unsigned d = 0; d < 3; ++d)
  {
    index[d] = start[d];
    extent[d] = size[d];
  }
  return {index, extent};
}
} // namespace

// The level regions come from pyramid 0's schedule; the run stops at the
// first level because no optimizer is set, after the level's event.
TEST(GroupwiseRegistrationMethod, LevelRegionsFollowTheSchedule)
{
  struct Case
  {
    unsigned levelsRun;
    FloatImage::RegionType expected;
  };
  // Starts are divided and rounded up, sizes divided and rounded down. With factor 4, start 3
  // gives 1, start 5 gives 2 and size 101 gives 25; with factor 8, start 5 gives 1 and size 101
  // gives 12. Running one level of two uses the last schedule row, running two begins with the
  // first.
  const std::vector<Case> cases{
      {1, region({1, 2, 0}, {25, 20, 1})}, // factors (4, 4, 1)
      {2, region({1, 1, 0}, {12, 10, 1})}, // factors (8, 8, 2): 1 / 2 gives 0, kept at 1
  };
  for (const Case& c : cases)
  {
    MethodSetup setup(2, 2, c.levelsRun);
    Pyramid::ScheduleType schedule(2, 3);
    const unsigned factors[2][3] = {{8, 8, 2}, {4, 4, 1}};
    for (unsigned l = 0; l < 2; ++l)
    {
      for (unsigned d = 0; d < 3; ++d)
      {
        schedule[l][d] = factors[l][d];
      }
    }
    // Pyramid 1 keeps its default schedule, so the expected regions can only come from pyramid 0.
    setup.pyramids[0]->SetSchedule(schedule);
    setup.method->SetFixedImageRegion(region({3, 5, 0}, {101, 80, 1}));
    setup.method->SetOptimizer(nullptr);
    auto& records = recordLevels(setup);
    EXPECT_THAT(setup.failure(), HasSubstr("Optimizer is not present"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].region, c.expected) << records[0].region;
  }
}

TEST(GroupwiseRegistrationMethod, SetUpFailures)
{
  struct Case
  {
    const char* name;
    unsigned pyramidLevels;
    unsigned levels;
    std::function<void(MethodSetup&)> spoil;
    const char* message;
  };
  // The texts are matched literally, and the number in them is the image index. Two affine
  // transforms need 24 parameters, so 23 is the nearest length that is too short.
  const std::vector<Case> cases{
      {"too few pyramid levels", 2, 3, [](MethodSetup&) {},
       "Image Pyramid does not have sufficient levels, increase the number of levels of the "
       "pyramid filter"},
      {"parameters too short", 2, 2,
       [](MethodSetup& s) { s.method->SetInitialTransformParameters(Parameters(23)); },
       "Size mismatch between initial parameter and transform"},
      {"no pyramid 1", 2, 2, [](MethodSetup& s) { s.method->SetImagePyramidArray(1, nullptr); },
       "Image pyramid 1is not present"},
      {"no transform 1", 2, 2, [](MethodSetup& s) { s.method->SetTransformArray(1, nullptr); },
       "Transform 1 is not present"},
      {"no interpolator 0", 2, 2,
       [](MethodSetup& s) { s.method->SetInterpolatorArray(0, nullptr); },
       "Interpolator 0 is not present"},
      {"no metric", 2, 2, [](MethodSetup& s) { s.method->SetMetric(nullptr); },
       "Metric is not present"},
  };
  for (const Case& c : cases)
  {
    MethodSetup setup(2, c.pyramidLevels, c.levels);
    c.spoil(setup);
    const std::string failure = setup.failure();
    EXPECT_THAT(failure, HasSubstr(c.message)) << c.name;
    // The prefix stops at the bracket because ITK prints the object's address there, which differs
    // from run to run.
    EXPECT_THAT(failure,
                ::testing::StartsWith("itk::ERROR: MultiResolutionMultiImageRegistrationMethod("))
        << c.name;
  }
}

// Counterpart of the 23-parameter case: with 24 the error reported is the missing optimizer, not
// the size.
TEST(GroupwiseRegistrationMethod, TwentyFourParametersPassTheSizeTest)
{
  MethodSetup setup(2, 2, 2);
  setup.method->SetOptimizer(nullptr);
  EXPECT_THAT(setup.failure(), HasSubstr("Optimizer is not present"));
}

// A first level whose metric cannot be initialised leaves a single 0 as the last parameters. A
// real result would have 24 entries here, so the length tells the two apart.
TEST(GroupwiseRegistrationMethod, MetricFailureAtTheFirstLevelLeavesOneZero)
{
  MethodSetup setup(2, 2, 2);
  setup.metric->SetNumberOfSpatialSamples(0);
  // The metric gets its region from the method; an empty sample count fails it.
  EXPECT_THAT(setup.failure(),
              HasSubstr("All the sampled point mapped to outside of the moving image"));
  ASSERT_EQ(setup.method->GetLastTransformParameters().Size(), 1u);
  EXPECT_EQ(setup.method->GetLastTransformParameters()[0], 0.0);
}

// Two levels out of four start at pyramid level 4 - 2 = 2. The default factors there are 2 and
// then 1, so 32 voxels in x become 16 and then 32.
TEST(GroupwiseRegistrationMethod, RunsTheFinestLevelsEachFromThePreviousResult)
{
  MethodSetup setup(2, 4, 2);
  auto& records = recordLevels(setup);
  ASSERT_EQ(setup.failure(), "");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 2u);
  EXPECT_EQ(records[1].level, 3u);
  EXPECT_EQ(records[1].nextLevelStart, records[1].last);
  EXPECT_EQ(setup.method->GetCurrentLevel(), 4u);
  // The level regions are those of pyramid levels 2 and 3.
  EXPECT_EQ(records[0].region.GetSize(0), 16u);
  EXPECT_EQ(records[1].region.GetSize(0), 32u);
  // The transforms hold the last level's result.
  const auto& last = setup.method->GetLastTransformParameters();
  ASSERT_EQ(last.Size(), 24u);
  for (unsigned k = 0; k < 12; ++k)
  {
    EXPECT_EQ(setup.affines[1]->GetParameters()[k], last[12 + k]);
  }
}

// A result is stored as the next start only while another level follows. After the run the stored
// start is therefore still the result of the second level, as recorded when the third began, while
// the last parameters have moved on.
TEST(GroupwiseRegistrationMethod, TheLastLevelDoesNotBecomeTheNextStart)
{
  MethodSetup setup(2, 3, 3);
  auto& records = recordLevels(setup);
  ASSERT_EQ(setup.failure(), "");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].nextLevelStart, records[1].last);
  EXPECT_EQ(records[2].nextLevelStart, records[2].last);
  EXPECT_EQ(setup.method->GetInitialTransformParametersOfNextLevel(), records[2].last);
  EXPECT_NE(setup.method->GetLastTransformParameters(), records[2].last);
}

// A level that the check refuses leaves its start as its result: the next
// level starts there, and after the last level the transforms hold it.
TEST(GroupwiseRegistrationMethod, LevelCheckDecidesWhichResultsAreKept)
{
  struct Case
  {
    const char* name;
    std::vector<bool> verdicts;
  };
  const std::vector<Case> cases{{"all kept", {true, true, true}},
                                {"middle refused", {true, false, true}},
                                {"last refused", {true, true, false}},
                                {"none kept", {false, false, false}}};
  for (const Case& c : cases)
  {
    MethodSetup setup(2, 3, 3);
    struct Judged
    {
      Parameters start;
      Parameters result;
    };
    std::vector<Judged> judged;
    setup.method->SetLevelCheck(
        [&](const Parameters& start, const Parameters& result)
        {
          // The entry is pushed first, so judged.size() - 1 is the index of the level being
          // judged, 0 at the first call.
          judged.push_back({start, result});
          return c.verdicts[judged.size() - 1];
        });
    ASSERT_EQ(setup.failure(), "") << c.name;
    ASSERT_EQ(judged.size(), 3u) << c.name;
    EXPECT_EQ(judged[0].start, setup.method->GetInitialTransformParameters()) << c.name;
    // The parameters a level should leave behind. With the middle level refused, outcome(1) is
    // judged[1].start, which equals judged[0].result, so the third level has to start from the
    // first level's result.
    const auto outcome = [&](unsigned level)
    { return c.verdicts[level] ? judged[level].result : judged[level].start; };
    for (unsigned level = 0; level < 3; ++level)
    {
      // Without a difference here, a kept and a refused level would look the same and the checks
      // on the outcome would prove nothing.
      EXPECT_NE(judged[level].result, judged[level].start) << c.name << ", level " << level;
      if (level > 0)
      {
        EXPECT_EQ(judged[level].start, outcome(level - 1)) << c.name << ", level " << level;
      }
    }
    EXPECT_EQ(setup.method->GetLastTransformParameters(), outcome(2)) << c.name;
    for (unsigned i = 0; i < 2; ++i)
    {
      for (unsigned k = 0; k < 12; ++k)
      {
        EXPECT_EQ(setup.affines[i]->GetParameters()[k], outcome(2)[12 * i + k]) << c.name;
      }
    }
  }
}

TEST(GroupwiseRegistrationMethod, LevelCountZeroIsOne)
{
  auto method = Method::New();
  method->SetNumberOfLevels(0);
  EXPECT_EQ(method->GetNumberOfLevels(), 1u);
  method->SetTransformParametersLength(36);
  EXPECT_EQ(method->GetTransformParametersLength(), 36);
}

TEST(GroupwiseRegistrationMethod, InitialParametersOfOneImageGoIntoTheirSlice)
{
  auto method = Method::New();
  // 36 is room for three slices of 12: image 2 owns entries 24 to 35, and image 3 would begin at
  // 36, past the end, so it is refused.
  method->SetTransformParametersLength(36);
  Parameters slice(12);
  slice.Fill(7.0);
  method->SetInitialTransformParameters(2, slice);
  EXPECT_EQ(method->GetInitialTransformParameters()[24], 7.0);
  EXPECT_EQ(method->GetInitialTransformParameters()[35], 7.0);
  EXPECT_THROW(method->SetInitialTransformParameters(3, slice), itk::ExceptionObject);
}
