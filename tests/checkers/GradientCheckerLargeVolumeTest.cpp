// The gradient-wise check on a DWI of the default protocol's size: a sampled
// metric, at any thread count.
#include "GradientCheckRun.h"

#include "DwiArtefacts.h"

#include <gtest/gtest.h>

#include <cmath>

#include <itkMultiThreaderBase.h>

namespace
{
namespace zt = zentrel::testing;
using namespace gradientcheck;

// Restores the global thread count whatever a test sets.
class ThreadCount
{
public:
  explicit ThreadCount(int threads)
      : saved(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads())
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  }
  ~ThreadCount() { itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved); }

private:
  int saved;
};

// The default protocol's grid: above a million voxels a tenth of them is more
// than the metric reads in full, so it samples them from its fixed seed.
TEST(GradientCheckerLargeVolume, SampledMetricRepeatsAndThreadsKeepTheVerdicts)
{
  zt::DwiParameters parameters;
  parameters.size = {128, 128, 65};
  parameters.spacing = {2.0, 2.0, 2.0};
  parameters.gradients = {baseline, baseline, baseline};
  auto dwi = zt::makeDwi(parameters);
  ASSERT_GT(dwi->GetLargestPossibleRegion().GetNumberOfPixels() / 10, 100000u);
  zt::plantRigidMotion(dwi, 1, {0, 0, 0}, {3.0, 0.0, 0.0});

  Outcome first;
  Outcome again;
  Outcome fourThreads;
  {
    ThreadCount one(1);
    first = check(dwi);
    again = check(dwi);
  }
  {
    ThreadCount four(4);
    fourThreads = check(dwi);
  }

  EXPECT_EQ(first.kept, (std::vector<bool>{true, false, true}));
  EXPECT_NEAR(first.motion[1].TranslationX, 3.0, 0.3);
  // The same samples give the same numbers, bit for bit.
  for (std::size_t v = 0; v < first.motion.size(); ++v)
  {
    EXPECT_EQ(again.motion[v].TranslationX, first.motion[v].TranslationX) << v;
    EXPECT_EQ(again.motion[v].AngleZ, first.motion[v].AngleZ) << v;
    EXPECT_EQ(again.motion[v].MutualInformation, first.motion[v].MutualInformation) << v;
  }
  // Other thread counts sum in another order: the same verdicts, nearly the same motion.
  EXPECT_EQ(fourThreads.kept, first.kept);
  for (std::size_t v = 0; v < first.motion.size(); ++v)
    EXPECT_NEAR(fourThreads.motion[v].TranslationX, first.motion[v].TranslationX, 0.05) << v;
}

} // namespace
