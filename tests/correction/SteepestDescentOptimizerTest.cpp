/*
 * Tests a steepest descent optimizer for ITK on small two-parameter cost functions whose course
 * can be worked out by hand. One cost is a quadratic bowl with a known centre, another gets worse
 * at every evaluation and so forces the step to shrink. optimizerFor() joins a cost, a start and
 * unit scales, after which a test changes settings, starts the run and reads the stop condition,
 * iteration count and best point. Tables cover the stop conditions and the refused settings, and
 * observers watch the events raised during a run.
 */
#include "itkGradientSteepestDescentOptimizer.h"

#include <itkCommand.h>
#include <itkSingleValuedCostFunction.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace
{
using Optimizer = itk::GradientSteepestDescentOptimizer;
using Parameters = itk::OptimizerParameters<double>;
using ::testing::HasSubstr;

// A cost function of two parameters given by two lambdas.
class TestCost : public itk::SingleValuedCostFunction
{
public:
  using Self = TestCost;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  // Both functions must be set before a run, since calling an empty std::function throws
  // std::bad_function_call.
  std::function<double(const ParametersType&)> value;
  std::function<DerivativeType(const ParametersType&)> derivative;
  mutable int evaluations = 0;

  MeasureType GetValue(const ParametersType& p) const override
  {
    ++evaluations;
    return value(p);
  }
  void GetDerivative(const ParametersType& p, DerivativeType& d) const override
  {
    d = derivative(p);
  }
  // The start position and the scales must have this length too; one refused case passes three
  // scales to break the match.
  unsigned int GetNumberOfParameters() const override { return 2; }
};

Parameters point(double x, double y)
{
  Parameters p(2);
  p[0] = x;
  p[1] = y;
  return p;
}

// (x - 3)^2 + 2 (y + 1)^2 + offset, minimal at (3, -1).
TestCost::Pointer bowl(double offset = 0.0, double sign = 1.0)
{
  // A sign of -1 turns the bowl over and flips the offset with it: bowl(-10.0, -1.0) is 10 minus
  // the quadratic part, so its maximum is 10 at (3, -1).
  auto cost = TestCost::New();
  cost->value = [offset, sign](const Parameters& p)
  { return sign * ((p[0] - 3) * (p[0] - 3) + 2 * (p[1] + 1) * (p[1] + 1) + offset); };
  cost->derivative = [sign](const Parameters& p)
  {
    itk::Array<double> d(2);
    d[0] = sign * 2 * (p[0] - 3);
    d[1] = sign * 4 * (p[1] + 1);
    return d;
  };
  return cost;
}

// Every evaluation is worse than the one before; the gradient never vanishes.
TestCost::Pointer neverImproving()
{
  auto cost = TestCost::New();
  // The counter is shared because std::function copies its lambda; all copies must go on counting
  // together. The values are 5, 6, 7 and so on, wherever the cost is evaluated.
  auto calls = std::make_shared<int>(0);
  cost->value = [calls](const Parameters&) { return 5.0 + (*calls)++; };
  cost->derivative = [](const Parameters&)
  {
    itk::Array<double> d(2);
    d[0] = 1.0;
    d[1] = 0.0;
    return d;
  };
  return cost;
}

// Unit scales keep step lengths and gradient magnitudes in plain parameter units, which the
// hand-worked numbers in the tests depend on. Settings that a test changes afterwards replace the
// defaults.
Optimizer::Pointer optimizerFor(itk::SingleValuedCostFunction* cost, const Parameters& start)
{
  auto optimizer = Optimizer::New();
  optimizer->SetCostFunction(cost);
  optimizer->SetInitialPosition(start);
  Optimizer::ScalesType scales(2);
  scales.Fill(1.0);
  optimizer->SetScales(scales);
  return optimizer;
}

TEST(GradientSteepestDescentOptimizer, DefaultsAndNames)
{
  auto optimizer = Optimizer::New();
  EXPECT_STREQ(optimizer->GetNameOfClass(), "GradientSteepestDescentOptimizer");
  EXPECT_EQ(optimizer->GetMaximumStepLength(), 1.0);
  EXPECT_EQ(optimizer->GetMinimumStepLength(), 0.001);
  EXPECT_EQ(optimizer->GetRelaxationFactor(), 0.5);
  EXPECT_EQ(optimizer->GetGradientMagnitudeTolerance(), 1e-4);
  EXPECT_EQ(optimizer->GetNumberOfIterations(), 100u);
  EXPECT_EQ(optimizer->GetStopCondition(), Optimizer::MaximumNumberOfIterations);
  EXPECT_FALSE(optimizer->GetMaximize());
}

TEST(GradientSteepestDescentOptimizer, MinimisesAQuadraticBowlToItsCentre)
{
  auto cost = bowl(10.0); // all values positive: no best value of 0 to beat
  auto optimizer = optimizerFor(cost, point(-2, 4));
  // The default minimum of 0.001 is as large as the position tolerance checked below, so the step
  // must be allowed to shrink further.
  optimizer->SetMinimumStepLength(1e-5);
  optimizer->SetNumberOfIterations(1000);
  optimizer->StartOptimization();
  EXPECT_NEAR(optimizer->GetCurrentPosition()[0], 3.0, 1e-3);
  EXPECT_NEAR(optimizer->GetCurrentPosition()[1], -1.0, 1e-3);
  EXPECT_NEAR(optimizer->GetBestPosition()[0], 3.0, 1e-3);
  EXPECT_NEAR(optimizer->GetBestPosition()[1], -1.0, 1e-3);
  EXPECT_NEAR(optimizer->GetBestValue(), 10.0, 1e-5);
  // The run must end by converging, not by using up its 1000 iterations.
  EXPECT_NE(optimizer->GetStopCondition(), Optimizer::MaximumNumberOfIterations);
}

// The value is -(9 + 2 - 10) = -1 at the start (0, 0) and climbs to 10 at the top, so the best
// value has to be replaced by larger ones here.
TEST(GradientSteepestDescentOptimizer, MaximisesTheUpturnedBowl)
{
  auto cost = bowl(-10.0, -1.0); // all values negative
  auto optimizer = optimizerFor(cost, point(0, 0));
  optimizer->MaximizeOn();
  optimizer->SetMinimumStepLength(1e-5);
  optimizer->SetNumberOfIterations(1000);
  optimizer->StartOptimization();
  EXPECT_NEAR(optimizer->GetBestPosition()[0], 3.0, 1e-3);
  EXPECT_NEAR(optimizer->GetBestPosition()[1], -1.0, 1e-3);
  EXPECT_NEAR(optimizer->GetBestValue(), 10.0, 1e-5);
}

// The best value and position start from the first evaluated point, not
// from 0 and the zero vector.
TEST(GradientSteepestDescentOptimizer, BestStartsFromTheFirstEvaluatedPoint)
{
  // Stopped at its very first point by a vanishing gradient.
  auto atCentre = optimizerFor(bowl(7.0), point(3, -1));
  // At (3, -1) the gradient is exactly zero and the value is the bare offset 7, so the results can
  // be compared exactly.
  atCentre->StartOptimization();
  EXPECT_EQ(atCentre->GetStopCondition(), Optimizer::GradientMagnitudeTolerance);
  EXPECT_EQ(atCentre->GetBestValue(), 7.0);
  EXPECT_EQ(atCentre->GetBestPosition()[0], 3.0);
  EXPECT_EQ(atCentre->GetBestPosition()[1], -1.0);

  // Nothing after the first point improves: the optimizer ends where it began.
  auto flat = optimizerFor(neverImproving(), point(2, 8));
  flat->StartOptimization();
  EXPECT_EQ(flat->GetBestValue(), 5.0);
  EXPECT_EQ(flat->GetBestPosition()[0], 2.0);
  EXPECT_EQ(flat->GetBestPosition()[1], 8.0);
  // The current position must be back at the start as well, not just the recorded best one.
  EXPECT_EQ(flat->GetCurrentPosition()[0], 2.0);

  // A second run on the same object has its own best.
  auto twice = optimizerFor(bowl(10.0), point(-2, 4));
  twice->SetNumberOfIterations(1000);
  twice->StartOptimization();
  // The second bowl never goes below 50, so a best value of about 10 kept from the first run could
  // not be beaten and would show up in the check.
  twice->SetCostFunction(bowl(50.0));
  twice->StartOptimization();
  EXPECT_NEAR(twice->GetBestValue(), 50.0, 1e-2);
}

struct StopCase
{
  const char* name;
  // A factory rather than a finished cost, so that each test starts with a fresh evaluation
  // counter in neverImproving().
  std::function<TestCost::Pointer()> cost;
  Parameters start;
  std::function<void(Optimizer*)> settings;
  Optimizer::StopConditionType expected;
  itk::SizeValueType iterations; // as reported afterwards
};

class StopConditions : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(StopConditions, EndTheRunWithTheirCode)
{
  const StopCase& c = GetParam();
  auto cost = c.cost();
  auto optimizer = optimizerFor(cost, c.start);
  c.settings(optimizer);
  int ends = 0;
  auto onEnd = itk::CStyleCommand::New();
  // The callback is a plain function pointer and cannot capture, so the counter reaches it through
  // the client data. It must outlive the run.
  onEnd->SetClientData(&ends);
  onEnd->SetCallback([](itk::Object*, const itk::EventObject&, void* data)
                     { ++*static_cast<int*>(data); });
  optimizer->AddObserver(itk::EndEvent(), onEnd);
  optimizer->StartOptimization();
  EXPECT_EQ(optimizer->GetStopCondition(), c.expected);
  EXPECT_EQ(optimizer->GetCurrentIteration(), c.iterations);
  EXPECT_GE(ends, 1);
}

const auto noSettings = [](Optimizer*) {};

// In the first case the start (-50, 40) is about 67 away from the centre, so five steps of at most
// 1 cannot converge and only the limit can end the run.
INSTANTIATE_TEST_SUITE_P(
    Table, StopConditions,
    ::testing::Values(
        // The limit is reached.
        StopCase{"IterationsReached", [] { return bowl(10.0); }, point(-50, 40),
                 [](Optimizer* o) { o->SetNumberOfIterations(5); },
                 Optimizer::MaximumNumberOfIterations, 5},
        // The step halves from 1 at every failed improvement after the first
        // point: 0.5^10 < 0.001 in the eleventh iteration, counted after it.
        StopCase{"StepTooSmall", neverImproving, point(0, 0), noSettings, Optimizer::StepTooSmall,
                 11},
        // The gradient vanishes at the start.
        StopCase{"GradientMagnitude", [] { return bowl(1.0); }, point(3, -1), noSettings,
                 Optimizer::GradientMagnitudeTolerance, 1},
        // A relaxation factor of 0 stops at the first failed improvement.
        StopCase{"RelaxationZero", neverImproving, point(0, 0),
                 [](Optimizer* o) { o->SetRelaxationFactor(0.0); }, Optimizer::StepTooSmall, 2},
        // A stop in the iteration that reaches the limit is overwritten.
        StopCase{"StopAtTheLimit", neverImproving, point(0, 0),
                 [](Optimizer* o)
                 {
                   // The zero factor alone would end the run in iteration 2 with StepTooSmall, as
                   // in the case before. With the limit also at 2, the limit's code is the one
                   // reported.
                   o->SetRelaxationFactor(0.0);
                   o->SetNumberOfIterations(2);
                 },
                 Optimizer::MaximumNumberOfIterations, 2},
        // A step equal to the minimum is still taken.
        StopCase{"StepEqualToMinimum", neverImproving, point(0, 0),
                 [](Optimizer* o)
                 {
                   // The step goes from 0.004 to 0.002 and then 0.001, which is not below the
                   // minimum and is taken. The next halving gives 0.0005 and stops the fourth
                   // iteration.
                   o->SetMaximumStepLength(0.004);
                   o->SetMinimumStepLength(0.001);
                 },
                 Optimizer::StepTooSmall, 4}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// The gradient magnitude is 0.5 everywhere, the same as the tolerance, so only a magnitude
// strictly below it may stop the run. Three iterations evaluate x = 0, -1 and -2 with the values
// 1, 0.5 and 0, which makes -2 the best position.
TEST(GradientSteepestDescentOptimizer, GradientEqualToTheToleranceDoesNotStop)
{
  auto cost = TestCost::New();
  cost->value = [](const Parameters& p) { return 1.0 + 0.5 * p[0]; };
  cost->derivative = [](const Parameters&)
  {
    itk::Array<double> d(2);
    d[0] = 0.5;
    d[1] = 0.0;
    return d;
  };
  auto optimizer = optimizerFor(cost, point(0, 0));
  optimizer->SetGradientMagnitudeTolerance(0.5);
  optimizer->SetNumberOfIterations(3);
  optimizer->StartOptimization();
  EXPECT_EQ(optimizer->GetStopCondition(), Optimizer::MaximumNumberOfIterations);
  EXPECT_NEAR(optimizer->GetBestPosition()[0], -2.0, 1e-12);
}

TEST(GradientSteepestDescentOptimizer, CostFunctionFailureStopsAndPassesTheExceptionOn)
{
  auto cost = bowl(10.0);
  // Only the value is replaced, so the failure comes from the first evaluation of the cost.
  cost->value = [](const Parameters&) -> double
  { throw itk::ExceptionObject(__FILE__, __LINE__, "no samples", ITK_LOCATION); };
  auto optimizer = optimizerFor(cost, point(0, 0));
  int ends = 0;
  auto onEnd = itk::CStyleCommand::New();
  onEnd->SetClientData(&ends);
  onEnd->SetCallback([](itk::Object*, const itk::EventObject&, void* data)
                     { ++*static_cast<int*>(data); });
  optimizer->AddObserver(itk::EndEvent(), onEnd);
  EXPECT_THROW(optimizer->StartOptimization(), itk::ExceptionObject);
  EXPECT_EQ(optimizer->GetStopCondition(), Optimizer::CostFunctionError);
  // EndEvent must be raised exactly once even though the exception leaves StartOptimization().
  EXPECT_EQ(ends, 1);
}

struct RefusedCase
{
  const char* name;
  std::function<void(Optimizer*)> settings;
  const char* message;
};

class RefusedSettings : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(RefusedSettings, ThrowAtTheFirstStepWithTheirMessage)
{
  auto optimizer = optimizerFor(bowl(10.0), point(0, 0));
  // Outside the try block on purpose: the setters must accept the bad values, and the exception
  // may come only from starting the run.
  GetParam().settings(optimizer);
  try
  {
    optimizer->StartOptimization();
    FAIL() << "no exception";
  }
  catch (const itk::ExceptionObject& error)
  {
    EXPECT_THAT(error.GetDescription(), HasSubstr(GetParam().message));
    // The match ends at the bracket because ITK puts the object's address after it, which differs
    // from run to run.
    EXPECT_THAT(error.GetDescription(), HasSubstr("itk::ERROR: GradientSteepestDescentOptimizer("));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSettings,
    ::testing::Values(
        RefusedCase{"RelaxationOne", [](Optimizer* o) { o->SetRelaxationFactor(1.0); },
                    "Relaxation factor must less than 1.0. Current value is 1"},
        RefusedCase{"RelaxationNegative", [](Optimizer* o) { o->SetRelaxationFactor(-0.5); },
                    "Relaxation factor must be positive. Current value is -0.5"},
        RefusedCase{"ScalesOfWrongSize",
                    [](Optimizer* o)
                    {
                      Optimizer::ScalesType three(3);
                      three.Fill(1.0);
                      o->SetScales(three);
                    },
                    "The size of Scales is 3, but the NumberOfParameters for the CostFunction "
                    "is 2."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Using the base class directly passes the set-up and fails at the step that derived classes have
// to provide. The description is compared whole, as it carries no class name or address in front.
TEST(GradientSteepestDescentBaseOptimizer, BaseStepMustBeOverloaded)
{
  auto optimizer = itk::GradientSteepestDescentBaseOptimizer::New();
  optimizer->SetCostFunction(bowl(10.0));
  optimizer->SetInitialPosition(point(0, 0));
  Optimizer::ScalesType scales(2);
  scales.Fill(1.0);
  optimizer->SetScales(scales);
  try
  {
    optimizer->StartOptimization();
    FAIL() << "no exception";
  }
  catch (const itk::ExceptionObject& error)
  {
    EXPECT_STREQ(error.GetDescription(), "This method MUST be overloaded in derived classes");
    EXPECT_THAT(error.GetFile(), HasSubstr("itkGradientSteepestDescentBaseOptimizer.h"));
  }
}

TEST(GradientSteepestDescentOptimizer, WithoutCostFunctionItThrows)
{
  auto optimizer = Optimizer::New();
  EXPECT_THROW(optimizer->StartOptimization(), itk::ExceptionObject);
}

TEST(GradientSteepestDescentOptimizer, ObserverStopEndsTheLoopAfterThatIteration)
{
  auto optimizer = optimizerFor(bowl(10.0), point(-50, 40));
  auto onIteration = itk::CStyleCommand::New();
  // A raw pointer is enough, as the optimizer outlives the run, and it avoids a reference cycle
  // between the optimizer and its observer.
  onIteration->SetClientData(optimizer.GetPointer());
  onIteration->SetCallback(
      [](itk::Object*, const itk::EventObject&, void* data)
      {
        auto* o = static_cast<Optimizer*>(data);
        // The event comes before the iteration is counted: it is raised with counts 0, 1 and 2,
        // and the iteration that asks for the stop is still counted, which gives 3.
        if (o->GetCurrentIteration() == 2)
          o->StopOptimization();
      });
  optimizer->AddObserver(itk::IterationEvent(), onIteration);
  optimizer->StartOptimization();
  EXPECT_EQ(optimizer->GetCurrentIteration(), 3u);
}

// The gradient at the start is (-106, 164), far longer than the step, so the test shows that its
// length does not affect the distance moved. Four steps of 0.25 stay far from the centre, so each
// one improves the value and the step is never relaxed.
TEST(GradientSteepestDescentOptimizer, EveryStepHasTheCurrentStepLength)
{
  auto cost = bowl(10.0);
  auto optimizer = optimizerFor(cost, point(-50, 40));
  optimizer->SetMaximumStepLength(0.25);
  std::vector<Parameters> positions;
  auto onIteration = itk::CStyleCommand::New();
  onIteration->SetClientData(&positions);
  onIteration->SetCallback(
      [](itk::Object* caller, const itk::EventObject&, void* data)
      {
        // Stores a copy of the position after the move, so the first entry is already one step
        // away from the start.
        static_cast<std::vector<Parameters>*>(data)->push_back(
            static_cast<Optimizer*>(caller)->GetCurrentPosition());
      });
  optimizer->AddObserver(itk::IterationEvent(), onIteration);
  optimizer->SetNumberOfIterations(4);
  optimizer->StartOptimization();
  ASSERT_EQ(positions.size(), 4u);
  Parameters previous = point(-50, 40);
  for (const Parameters& p : positions)
  {
    const double dx = p[0] - previous[0];
    const double dy = p[1] - previous[1];
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), 0.25, 1e-12);
    previous = p;
  }
}

// Printing must work before a cost function is set. The stop condition is printed as the number of
// its enumerator, so reordering the enumeration would change this text.
TEST(GradientSteepestDescentOptimizer, PrintSelfListsTheSettings)
{
  auto optimizer = Optimizer::New();
  std::ostringstream text;
  optimizer->Print(text);
  for (const char* line : {"MaximumStepLength: 1", "RelaxationFactor: 0.5", "CostFunction: (None)",
                           "StopCondition: 5", "NumberOfIterations: 100"})
    EXPECT_THAT(text.str(), HasSubstr(line));
}
} // namespace
