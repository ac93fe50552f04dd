/*
 * Checks how the observer retunes a registration at a level start: it rescales the metric's sample
 * count and the line search optimizer's iteration limit and step length, then prints the new
 * state. SteppedMethod lets the tests set the level by hand, and ObserverSetup joins it to a real
 * pyramid, transform, metric and optimizer. The observer works on the values it finds, so a full
 * schedule needs its base values set once and its levels visited in ascending order.
 */
#include "MetricTestSupport.h"

#include "itkGradientDescentLineSearchOptimizer.h"
#include "itkRegistrationInterfaceCommand.h"

#include <itkPowellOptimizer.h>
#include <itkRecursiveMultiResolutionPyramidImageFilter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

using namespace zentrel::testing::groupwise;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
using Method = itk::MultiResolutionMultiImageRegistrationMethod<FloatImage>;
using Pyramid = itk::RecursiveMultiResolutionPyramidImageFilter<FloatImage, FloatImage>;
using Observer = itk::RegistrationInterfaceCommand;
using LineSearch = itk::GradientDescentLineSearchOptimizer;

// A method whose level can be set from outside, so that the observer can be
// driven level by level without registering anything.
class SteppedMethod : public Method
{
public:
  using Self = SteppedMethod;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  void GoToLevel(unsigned long level) { this->SetCurrentLevel(level); }

protected:
  SteppedMethod() = default;
};

struct Level
{
  unsigned samples;
  unsigned iterations;
  double step;
};

struct ObserverSetup
{
  explicit ObserverSetup(itk::SingleValuedNonLinearOptimizer* optimizer_, bool bspline = false)
      : optimizer(optimizer_)
  {
    auto image = makeTexturedHead({32, 32, 16}, 2.0);
    auto pyramid = Pyramid::New();
    pyramid->SetNumberOfLevels(3);
    pyramid->SetInput(image);
    pyramid->Update();
    // Only image 0 gets a pyramid and a transform, which is enough for the observer; the count of
    // three goes with the 36 parameters it prints.
    method->SetNumberOfImages(3);
    method->SetNumberOfLevels(3);
    method->SetImagePyramidArray(0, pyramid);
    if (bspline)
    {
      auto transform = BSpline::New();
      placeGrid(transform, image, 28);
      method->SetTransformArray(0, transform);
    }
    else
    {
      method->SetTransformArray(0, Affine::New());
    }
    method->SetTransformParametersLength(36);
    metric->SetNumberOfImages(3);
    method->SetMetric(metric);
    method->SetOptimizer(optimizer);
    observer->bsplineGridSize = 28;
  }

  // The expected values follow one rule: from level to level the sample count grows by 8 /
  // samples, 8 being the voxel ratio when each axis doubles, while iterations and step shrink by
  // their own factor. Level 0 first goes two such steps back from the base values.
  void factors(double samples, double iterations, double step)
  {
    observer->SetMultiScaleSamplePercentageIncrease(samples);
    observer->SetMultiScaleMaximumIterationIncrease(iterations);
    observer->SetMultiScaleStepLengthIncrease(step);
  }

  // The level is set before the event because the observer's scaling depends on it. The optimizer
  // must pass the Powell cast, as both types used here do. A step of 0.0 means that there is no
  // line search optimizer, not that the step became 0.
  Level startLevel(unsigned long level)
  {
    method->GoToLevel(level);
    observer->Execute(method.GetPointer(), itk::IterationEvent());
    auto* lineSearch = dynamic_cast<LineSearch*>(optimizer);
    auto* powell = dynamic_cast<itk::PowellOptimizer*>(optimizer);
    return {static_cast<unsigned>(metric->GetNumberOfSpatialSamples()),
            powell->GetMaximumIteration(), lineSearch ? lineSearch->GetStepLength() : 0.0};
  }

  SteppedMethod::Pointer method = SteppedMethod::New();
  Metric::Pointer metric = Metric::New();
  itk::SingleValuedNonLinearOptimizer* optimizer;
  Observer::Pointer observer = Observer::New();
};

std::vector<Level> runThreeLevels(ObserverSetup& setup, unsigned samples, unsigned iterations,
                                  double step)
{
  // Base values go in once, before level 0. Setting them again between levels would break the
  // chain, because a level starts from what the one before left.
  setup.metric->SetNumberOfSpatialSamples(samples);
  auto* powell = dynamic_cast<itk::PowellOptimizer*>(setup.optimizer);
  powell->SetMaximumIteration(iterations);
  powell->SetStepLength(step);
  std::vector<Level> levels;
  for (unsigned long level = 0; level < 3; ++level)
  {
    levels.push_back(setup.startLevel(level));
  }
  return levels;
}
} // namespace

TEST(GroupwiseScheduleObserver, StageTablesOfTheFilterDefaults)
{
  struct Stage
  {
    const char* name;
    double iterationFactor;
    unsigned iterations;
    double step;
    std::array<unsigned, 3> expectedIterations;
    std::array<double, 3> expectedSteps;
  };
  // The iteration limit is cut to a whole number at each level: 50 * 2.5 * 2.5 = 312.5 gives 312,
  // 312 / 2.5 = 124.8 gives 124, and 124 / 2.5 = 49.6 gives 49, not the 50 it was set to. Factor 3
  // loses nothing: 675, 225, 75.
  const std::vector<Stage> stages{
      {"affine", 2.5, 50, 0.0001, {312, 124, 49}, {0.0016, 0.0004, 0.0001}},
      {"B-spline", 3.0, 75, 10000.0, {675, 225, 75}, {160000.0, 40000.0, 10000.0}},
  };
  for (const Stage& stage : stages)
  {
    auto optimizer = LineSearch::New();
    ObserverSetup setup(optimizer);
    setup.factors(4.0, stage.iterationFactor, 4.0);
    ::testing::internal::CaptureStdout();
    // 1001 / 4 = 250.25 is cut to 250 and then doubled twice to 1000, so the odd sample is lost.
    const auto levels = runThreeLevels(setup, 1001, stage.iterations, stage.step);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::array<unsigned, 3> samples{250, 500, 1000};
    for (unsigned l = 0; l < 3; ++l)
    {
      EXPECT_EQ(levels[l].samples, samples[l]) << stage.name << " level " << l;
      EXPECT_EQ(levels[l].iterations, stage.expectedIterations[l]) << stage.name << " " << l;
      // The expected steps range from 0.0001 to 160000, so the tolerance is relative.
      EXPECT_NEAR(levels[l].step, stage.expectedSteps[l], 1e-9 * stage.expectedSteps[l])
          << stage.name << " level " << l;
    }
    EXPECT_THAT(out, HasSubstr("message: Optimizer # of Iter. to go : " +
                               std::to_string(stage.expectedIterations[0]) + "\n"));
  }
}

TEST(GroupwiseScheduleObserver, PrintsTheLevel)
{
  auto optimizer = LineSearch::New();
  ObserverSetup setup(optimizer);
  setup.factors(4.0, 2.5, 4.0);
  setup.metric->SetNumberOfSpatialSamples(100);
  optimizer->SetMaximumIteration(50);
  optimizer->SetStepLength(0.0001);
  ::testing::internal::CaptureStdout();
  // Entering at level 1 directly skips the scaling up of level 0, so the base values are divided
  // once: 50 / 2.5 = 20 and 0.0001 / 4 = 2.5e-05.
  setup.startLevel(1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "message: metric type: UnivariateEntropyMultiImageMetric\n"
                 "message: Transform Type: AffineTransform\n"
                 "message: Image Resolution: [16, 16, 8]\n"
                 "message: Number of Images: 3\n"
                 "message: Number of total parameters: 36\n"
                 "message: Optimizertype: GradientDescentLineSearchOptimizer\n"
                 "message: Optimizer # of Iter. to go : 20\n"
                 "message: Optimizer learning rate : 2.5e-05\n");
}

TEST(GroupwiseScheduleObserver, BSplineTransformShowsItsGrid)
{
  auto optimizer = LineSearch::New();
  ObserverSetup setup(optimizer, true);
  ::testing::internal::CaptureStdout();
  setup.startLevel(0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("message: Transform Type: BSplineDeformableTransform (28x28x28)\n"));
}

TEST(GroupwiseScheduleObserver, FactorsOfOneOnlyMoveTheSamples)
{
  auto optimizer = LineSearch::New();
  ObserverSetup setup(optimizer);
  // No factors are set, so the defaults apply: 6400 / 64 = 100, then 8 times as many at each
  // further level.
  const auto levels = runThreeLevels(setup, 6400, 50, 0.0001);
  const std::array<unsigned, 3> samples{100, 800, 6400};
  for (unsigned l = 0; l < 3; ++l)
  {
    EXPECT_EQ(levels[l].samples, samples[l]);
    EXPECT_EQ(levels[l].iterations, 50u);
    EXPECT_EQ(levels[l].step, 0.0001);
  }
}

TEST(GroupwiseScheduleObserver, AnotherOptimizerKeepsItsSchedule)
{
  auto optimizer = itk::PowellOptimizer::New();
  ObserverSetup setup(optimizer);
  setup.factors(4.0, 2.5, 4.0);
  ::testing::internal::CaptureStdout();
  const auto levels = runThreeLevels(setup, 1000, 50, 0.0001);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(levels[0].samples, 250u);
  EXPECT_EQ(levels[2].iterations, 50u);
  EXPECT_EQ(optimizer->GetStepLength(), 0.0001);
  EXPECT_THAT(out, Not(HasSubstr("Iter. to go")));
}

// Values past the range of their integer types saturate instead of wrapping.
TEST(GroupwiseScheduleObserver, HugeValuesSaturate)
{
  auto optimizer = LineSearch::New();
  ObserverSetup setup(optimizer);
  // At level 1 the samples would grow by 8 / 1e-6 to 3.2e16 and the iterations to 50 / 1e-12 =
  // 5e13, both far out of range. The iteration cap is that of int, although the test reads the
  // limit as unsigned.
  setup.factors(1e-6, 1e-12, 1.0);
  setup.metric->SetNumberOfSpatialSamples(4000000000u);
  optimizer->SetMaximumIteration(50);
  ::testing::internal::CaptureStdout();
  const Level level = setup.startLevel(1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(level.samples, std::numeric_limits<unsigned>::max());
  EXPECT_EQ(level.iterations, static_cast<unsigned>(std::numeric_limits<int>::max()));
}

TEST(GroupwiseScheduleObserver, IgnoresOtherEventsAndCallers)
{
  auto optimizer = LineSearch::New();
  ObserverSetup setup(optimizer);
  setup.metric->SetNumberOfSpatialSamples(640);
  ::testing::internal::CaptureStdout();
  // One call has the right caller with the wrong event, the other the reverse. Taken as the start
  // of level 0, either would print and cut the 640 samples to 10.
  setup.observer->Execute(setup.method.GetPointer(), itk::StartEvent());
  setup.observer->Execute(optimizer.GetPointer(), itk::IterationEvent());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(setup.metric->GetNumberOfSpatialSamples(), 640u);
}
