/*
 * Runs the gradient descent line search optimizer on a quadratic whose minimum is known, and
 * checks where it ends and how much work it did. Most tests build a Bowl, pass it to optimizerOn,
 * adjust a setting or two and then call StartOptimization. The work is seen from two sides: Bowl
 * counts the calls that reach the cost function, and countEvents counts the events the optimizer
 * sends out. Observers must be attached before the start, or the start event is missed.
 */
#include "itkGradientDescentLineSearchOptimizer.h"

#include <itkCommand.h>
#include <itkSingleValuedCostFunction.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Optimizer = itk::GradientDescentLineSearchOptimizer;
using Parameters = Optimizer::ParametersType;

// sign * sum_i weight_i (p_i - centre_i)^2, counting its evaluations.
class Bowl : public itk::SingleValuedCostFunction
{
public:
  using Self = Bowl;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  // The loops run over centre and index weight alongside it, so both need the same length; centre
  // also sets the parameter count.
  std::vector<double> centre{1.0, -2.0, 0.5};
  std::vector<double> weight{1.0, 2.0, 0.5};
  double sign = 1.0;
  // Mutable because the cost function interface evaluates through const methods.
  mutable unsigned values = 0;
  mutable unsigned valuesAndDerivatives = 0;

  unsigned int GetNumberOfParameters() const override { return centre.size(); }
  MeasureType GetValue(const ParametersType& p) const override
  {
    ++values;
    double sum = 0.0;
    for (unsigned i = 0; i < centre.size(); ++i)
    {
      sum += weight[i] * (p[i] - centre[i]) * (p[i] - centre[i]);
    }
    return sign * sum;
  }
  void GetDerivative(const ParametersType& p, DerivativeType& d) const override
  {
    d.SetSize(centre.size());
    for (unsigned i = 0; i < centre.size(); ++i)
    {
      // With the default centre and weights, the gradient at the origin is (-2, 8, -0.5).
      d[i] = sign * 2.0 * weight[i] * (p[i] - centre[i]);
    }
  }
  void GetValueAndDerivative(const ParametersType& p, MeasureType& v,
                             DerivativeType& d) const override
  {
    ++valuesAndDerivatives;
    v = GetValue(p);
    // Takes back the count GetValue just made, so that values holds plain value calls alone and
    // the two counters stay separate.
    --values;
    GetDerivative(p, d);
  }
};

struct EventCounts
{
  unsigned starts = 0;
  unsigned iterations = 0;
  unsigned ends = 0;
};

// The counts are static so that the captureless observers can reach them and the returned
// reference stays valid. They are shared: another call resets them to zero, so one optimizer is
// counted at a time.
EventCounts& countEvents(Optimizer* optimizer)
{
  static EventCounts counts;
  counts = {};
  optimizer->AddObserver(itk::StartEvent(), [](const itk::EventObject&) { ++counts.starts; });
  optimizer->AddObserver(itk::IterationEvent(),
                         [](const itk::EventObject&) { ++counts.iterations; });
  optimizer->AddObserver(itk::EndEvent(), [](const itk::EventObject&) { ++counts.ends; });
  return counts;
}

// The default start of 0 differs from Bowl's default centre on every axis, so each parameter has a
// way to go. The three parameters match Bowl's three centres.
Optimizer::Pointer optimizerOn(Bowl* bowl, unsigned iterations, double start = 0.0)
{
  auto optimizer = Optimizer::New();
  optimizer->SetCostFunction(bowl);
  Parameters initial(3);
  initial.Fill(start);
  optimizer->SetInitialPosition(initial);
  optimizer->SetStepLength(0.1);
  optimizer->SetMaximumIteration(iterations);
  optimizer->SetMaximumLineIteration(6);
  return optimizer;
}
} // namespace

TEST(GroupwiseLineSearchOptimizer, NameAndBaseDefaults)
{
  auto optimizer = Optimizer::New();
  EXPECT_STREQ(optimizer->GetNameOfClass(), "GradientDescentLineSearchOptimizer");
  EXPECT_EQ(optimizer->GetStepLength(), 1.0);
  EXPECT_EQ(optimizer->GetMaximumIteration(), 100u);
  EXPECT_EQ(optimizer->GetMaximumLineIteration(), 100u);
  EXPECT_FALSE(optimizer->GetMaximize());
}

TEST(GroupwiseLineSearchOptimizer, DescendsToTheMinimum)
{
  auto bowl = Bowl::New();
  auto optimizer = optimizerOn(bowl, 30);
  optimizer->StartOptimization();
  const auto& p = optimizer->GetCurrentPosition();
  for (unsigned i = 0; i < 3; ++i)
  {
    EXPECT_NEAR(p[i], bowl->centre[i], 1e-3) << i;
  }
  // Looser than the position check: errors of 1e-3 on all axes cost (1 + 2 + 0.5) * 1e-6 = 3.5e-6.
  EXPECT_NEAR(optimizer->GetCurrentCost(), 0.0, 1e-5);
}

TEST(GroupwiseLineSearchOptimizer, ZeroIterationsStillSearchOneLine)
{
  auto bowl = Bowl::New();
  auto optimizer = optimizerOn(bowl, 0);
  const EventCounts& counts = countEvents(optimizer);
  optimizer->StartOptimization();
  EXPECT_EQ(counts.starts, 1u);
  EXPECT_EQ(counts.iterations, 1u);
  EXPECT_EQ(counts.ends, 1u);
  // One evaluation with derivative more than there are passes: 2 for a single pass.
  EXPECT_EQ(bowl->valuesAndDerivatives, 2u);
  EXPECT_GT(bowl->values, 0u);
  EXPECT_NE(optimizer->GetCurrentPosition()[0], 0.0);
}

TEST(GroupwiseLineSearchOptimizer, PassesAreTheIterationLimitPlusOne)
{
  auto bowl = Bowl::New();
  auto optimizer = optimizerOn(bowl, 4);
  const EventCounts& counts = countEvents(optimizer);
  optimizer->StartOptimization();
  EXPECT_EQ(counts.iterations, 5u);
  // Limit 4 gives 5 passes and again one evaluation more, 6.
  EXPECT_EQ(bowl->valuesAndDerivatives, 6u);
}

TEST(GroupwiseLineSearchOptimizer, WithoutCostFunctionNothingHappens)
{
  auto optimizer = Optimizer::New();
  Parameters initial(3);
  initial.Fill(0.25);
  optimizer->SetInitialPosition(initial);
  const EventCounts& counts = countEvents(optimizer);
  optimizer->StartOptimization();
  EXPECT_EQ(counts.starts + counts.iterations + counts.ends, 0u);
  // Not even the initial position is taken over: the current position stays empty.
  EXPECT_EQ(optimizer->GetCurrentPosition().Size(), 0u);
}

TEST(GroupwiseLineSearchOptimizer, ZeroGradientDoesNotMove)
{
  auto bowl = Bowl::New();
  // The minimum lies on the start position, so the gradient is exactly 0. The comparison is exact
  // too, and a NaN from dividing by the gradient's length would fail it.
  bowl->centre = {0.0, 0.0, 0.0};
  auto optimizer = optimizerOn(bowl, 3);
  optimizer->StartOptimization();
  for (unsigned i = 0; i < 3; ++i)
  {
    EXPECT_EQ(optimizer->GetCurrentPosition()[i], 0.0);
  }
}

TEST(GroupwiseLineSearchOptimizer, MaximizeClimbs)
{
  auto bowl = Bowl::New();
  // Turns the bowl over: the centre is now the maximum, so the expected end point stays the same.
  bowl->sign = -1.0;
  auto optimizer = optimizerOn(bowl, 30);
  optimizer->SetMaximize(true);
  optimizer->StartOptimization();
  for (unsigned i = 0; i < 3; ++i)
  {
    EXPECT_NEAR(optimizer->GetCurrentPosition()[i], bowl->centre[i], 1e-3) << i;
  }
}

// The line direction is the gradient divided by the scales.
TEST(GroupwiseLineSearchOptimizer, ScalesDivideTheDirection)
{
  auto bowl = Bowl::New();
  // Equal weights and centres give the same gradient, -2, on each axis at the start, so
  // differences in movement come from the scales alone. One pass keeps it so, as a second would
  // start from unequal gradients.
  bowl->weight = {1.0, 1.0, 1.0};
  bowl->centre = {1.0, 1.0, 1.0};
  auto optimizer = optimizerOn(bowl, 0);
  Optimizer::ScalesType scales(3);
  scales[0] = 1.0;
  scales[1] = 0.1;
  scales[2] = 10.0;
  optimizer->SetScales(scales);
  optimizer->SetStepLength(0.001);
  optimizer->StartOptimization();
  const auto& p = optimizer->GetCurrentPosition();
  ASSERT_NE(p[0], 0.0);
  // The step length cancels in the ratio: (1 / 0.1) / (1 / 1) = 10, and likewise 0.1 for the third
  // axis.
  EXPECT_NEAR(p[1] / p[0], 10.0, 1e-9);
  EXPECT_NEAR(p[2] / p[0], 0.1, 1e-9);
}

TEST(GroupwiseLineSearchOptimizer, ScalesOfAnotherSizeAreRefused)
{
  auto bowl = Bowl::New();
  auto optimizer = optimizerOn(bowl, 0);
  Optimizer::ScalesType scales(2);
  scales.Fill(1.0);
  optimizer->SetScales(scales);
  // Two scales for three parameters are accepted by the setter; the mismatch is reported at the
  // start.
  EXPECT_THROW(optimizer->StartOptimization(), itk::ExceptionObject);
}
