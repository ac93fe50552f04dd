#include "FilterTestSupport.h"

#include <itkCreateObjectFunction.h>
#include <itkObjectFactoryBase.h>
#include <itkVersion.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing::groupwise;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
enum class Stage
{
  Affine,
  Bspline
};
struct Spoil
{
  Stage stage;
  // Whether the spoiled stage fails after its first level has tried the
  // spoiled position, rather than ending its levels there.
  bool fails;
};
Spoil spoil{Stage::Affine, false};

// The seam: an optimizer that optimises as usual and then pushes images 1
// and 2 of one stage 8 mm apart along x, so that every level of that stage
// ends worse than it started.
class SpoilingOptimizer : public itk::GradientDescentLineSearchOptimizer
{
public:
  using Self = SpoilingOptimizer;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void StartOptimization() override
  {
    GradientDescentLineSearchOptimizer::StartOptimization();
    ParametersType position = GetCurrentPosition();
    const unsigned perImage = position.Size() / 3;
    const Stage stage = perImage == 12 ? Stage::Affine : Stage::Bspline;
    if (stage != spoil.stage)
    {
      return;
    }
    // The x translation of an affine transform; the x coefficients of a B-spline.
    const unsigned first = stage == Stage::Affine ? 9 : 0;
    const unsigned last = stage == Stage::Affine ? 10 : perImage / 3;
    for (unsigned k = first; k < last; ++k)
    {
      position[perImage + k] += 4.0;
      position[2 * perImage + k] -= 4.0;
    }
    if (spoil.fails)
    {
      // The metric leaves the transforms where it evaluated last.
      m_CostFunction->GetValue(position);
      itkExceptionMacro(<< "spoiled stage fails");
    }
    SetCurrentPosition(position);
  }

protected:
  SpoilingOptimizer() = default;
};

class SpoilingFactory : public itk::ObjectFactoryBase
{
public:
  using Self = SpoilingFactory;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);
  const char* GetITKSourceVersion() const override { return ITK_SOURCE_VERSION; }
  const char* GetDescription() const override { return "an optimizer that spoils one stage"; }

protected:
  SpoilingFactory()
  {
    RegisterOverride(typeid(itk::GradientDescentLineSearchOptimizer).name(),
                     typeid(SpoilingOptimizer).name(), "spoils one stage", true,
                     itk::CreateObjectFunction<SpoilingOptimizer>::New());
  }
};

// A filter whose optimizer spoils a stage.
Filter::Pointer spoilingFilter(const Spoil& how)
{
  spoil = how;
  auto factory = SpoilingFactory::New();
  itk::ObjectFactoryBase::RegisterFactory(factory);
  auto filter = Filter::New();
  itk::ObjectFactoryBase::UnRegisterFactory(factory);
  return filter;
}
} // namespace

TEST(GroupwiseRegistrationFilter, FewerThanTwoImagesGiveNoOutput)
{
  for (unsigned count : {0u, 1u})
  {
    auto filter = Filter::New();
    std::vector<FloatImage::Pointer> images;
    for (unsigned i = 0; i < count; ++i)
    {
      images.push_back(makeTexturedHead({32, 32, 16}, 2.0));
    }
    const std::string out = runFilter(filter, images);
    EXPECT_EQ(out, "Not enough input images!\n") << count;
    EXPECT_EQ(filter->GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels(), 0u);
  }
}

TEST(GroupwiseRegistrationFilter, ConstructorValues)
{
  auto filter = Filter::New();
  EXPECT_STREQ(filter->GetNameOfClass(), "MultiImageRegistrationFilter");
  EXPECT_EQ(filter->GetMultiLevelAffine(), 3);
  EXPECT_EQ(filter->GetMultiLevelBspline(), 3);
  EXPECT_EQ(filter->GetOptAffineLearningRate(), 0.0001);
  EXPECT_EQ(filter->GetOptBsplineLearningRate(), 10000.0);
  EXPECT_EQ(filter->GetOptAffineNumberOfIterations(), 50);
  EXPECT_EQ(filter->GetOptBsplineNumberOfIterations(), 75);
  EXPECT_EQ(filter->GetNumberOfSpatialSamplesAffinePercentage(), 0.0025);
  EXPECT_EQ(filter->GetNumberOfSpatialSamplesBsplinePercentage(), 0.02);
  EXPECT_EQ(filter->GetBsplineInitialGridSize(), 28);
  EXPECT_EQ(filter->GetNumberOfBsplineLevel(), 2);
  EXPECT_EQ(filter->GetParzenWindowStandardDeviation(), 0.4);
  EXPECT_EQ(filter->GetGaussianFilterKernelWidth(), 2.0);
}

// An image 0 without intensity range gives no Parzen width: the filter must
// not register (the metric would only give NaN) but still average.
TEST(GroupwiseRegistrationFilter, ConstantImagesGiveThePlainMean)
{
  struct Case
  {
    float first;
    float second;
  };
  for (const Case& c : {Case{100.0f, 100.0f}, Case{0.0f, 0.0f}, Case{100.0f, 300.0f}})
  {
    const std::vector<FloatImage::Pointer> images{makeConstantImage({32, 32, 16}, 2.0, c.first),
                                                  makeConstantImage({32, 32, 16}, 2.0, c.second),
                                                  makeConstantImage({32, 32, 16}, 2.0, c.first)};
    auto filter = Filter::New();
    const std::string out = runFilter(filter, images);
    EXPECT_THAT(out, HasSubstr("registration skipped"));
    EXPECT_THAT(out, Not(HasSubstr("Level: ")));
    const FloatImage* mean = filter->GetOutput();
    ASSERT_EQ(mean->GetLargestPossibleRegion().GetNumberOfPixels(), 32u * 32u * 16u);
    EXPECT_FALSE(hasNaN(mean));
    EXPECT_LT(maxAbsDifference(mean, plainMean(images)), 1e-3);
    EXPECT_EQ(filter->GetParzenWindowStandardDeviation(), 0.0);
  }
}

TEST(GroupwiseRegistrationFilter, ImagesWithoutVoxelsGiveAnEmptyMean)
{
  const std::vector<FloatImage::Pointer> images{makeConstantImage({0, 0, 0}, 2.0, 1.0f),
                                                makeConstantImage({0, 0, 0}, 2.0, 1.0f)};
  auto filter = Filter::New();
  const std::string out = runFilter(filter, images);
  EXPECT_THAT(out, HasSubstr("registration skipped"));
  EXPECT_EQ(filter->GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels(), 0u);
}

// An affine stage that ends without a result for every image must not feed
// the B-spline stage: here no level can draw samples.
TEST(GroupwiseRegistrationFilter, FailedAffineStageSkipsTheBsplineStage)
{
  MovedGroup group({32, 32, 16});
  auto filter = Filter::New();
  shortSchedule(filter);
  filter->SetNumberOfSpatialSamplesAffinePercentage(0.0);
  const std::string out = runFilter(filter, group.images);
  expectInOrder(out, {"Initialize...", "ExceptionObject caught !",
                      "All the sampled point mapped to outside of the moving image",
                      "B-spline registration skipped"});
  EXPECT_THAT(out, Not(HasSubstr("BSplineDeformableTransform")));
  EXPECT_FALSE(hasNaN(filter->GetOutput()));
  EXPECT_LT(maxAbsDifference(filter->GetOutput(), plainMean(group.images)), 1e-3);
}

TEST(GroupwiseRegistrationFilter, ShortRunOfEveryStep)
{
  MovedGroup group({32, 32, 16});
  // Image 2 on a grid of its own: the mean still lies on image 0's grid.
  FloatImage::PointType origin = group.images[2]->GetOrigin();
  origin[0] += 2.0;
  group.images[2]->SetOrigin(origin);
  auto filter = Filter::New();
  shortSchedule(filter);
  const std::string out = runFilter(filter, group.images);

  EXPECT_EQ(occurrences(out, "LowHigh Thresholds: ["), 3u);
  expectInOrder(out, {"Initialize...", "message: metric type: UnivariateEntropyMultiImageMetric\n",
                      "message: Transform Type: AffineTransform\n",
                      "message: Image Resolution: [16, 16, 8]\n", "message: Number of Images: 3\n",
                      "message: Number of total parameters: 36\n",
                      "message: Optimizertype: GradientDescentLineSearchOptimizer\n",
                      "message: Optimizer # of Iter. to go : 7\n", "Level: 0\n",
                      "message: Image Resolution: [32, 32, 16]\n", "Level: 1\n",
                      "message: Transform Type: BSplineDeformableTransform (5x5x5)\n",
                      "message: Number of total parameters: 4608\n", "Level: 0\n", "Level: 1\n"});
  EXPECT_THAT(out, Not(HasSubstr("ExceptionObject caught !")));

  const FloatImage* mean = filter->GetOutput();
  expectOnGridOf(mean, group.images[0]);
  EXPECT_FALSE(hasNaN(mean));
  EXPECT_NEAR(
      filter->GetParzenWindowStandardDeviation(),
      0.05 * (maxAbsDifference(group.images[0], makeConstantImage({32, 32, 16}, 2.0, 0.0f))), 1e-3);
  EXPECT_EQ(filter->GetBsplineTransform(1)->GetBulkTransform(), filter->GetAffineTransform(1));
}

// With fewer B-spline levels than pyramid levels the B-spline stage runs the
// finest levels only, and its first level already takes the later-level
// rule: the set-up iteration limit divided by 3.
TEST(GroupwiseRegistrationFilter, FewerBsplineLevelsRunTheFinestOnes)
{
  MovedGroup group({32, 32, 16});
  auto filter = Filter::New();
  shortSchedule(filter);
  filter->SetMultiLevelBspline(1);
  filter->SetOptBsplineNumberOfIterations(6);
  const std::string out = runFilter(filter, group.images);
  expectInOrder(out, {"message: Transform Type: BSplineDeformableTransform (5x5x5)\n",
                      "message: Image Resolution: [32, 32, 16]\n",
                      "message: Optimizer # of Iter. to go : 2\n", "Level: 1\n"});
  EXPECT_EQ(occurrences(out, "Level: "), 3u);
  EXPECT_THAT(out, Not(HasSubstr("ExceptionObject caught !")));
}

// A second Update starts afresh, with the observer attached once.
TEST(GroupwiseRegistrationFilter, SecondUpdateStartsAfresh)
{
  MovedGroup group({32, 32, 16});
  auto filter = Filter::New();
  shortSchedule(filter);
  runFilter(filter, group.images);
  const std::string out = runFilter(filter, group.images);
  EXPECT_EQ(occurrences(out, "message: metric type: "), 4u);
  EXPECT_EQ(occurrences(out, "Initialize..."), 1u);
  EXPECT_FALSE(hasNaN(filter->GetOutput()));
  expectOnGridOf(filter->GetOutput(), group.images[0]);
}

// Every level must lower the entropy on the check samples: a level that
// raises it is not kept, and a stage that fails goes back to the levels it
// kept. Either way the stage hands on what it received.
TEST(GroupwiseRegistrationFilter, StagesHandOnNoWorseAlignmentThanTheyReceived)
{
  const std::vector<std::string> notKept{
      "Level: 0\n", "Level 0 check entropy: ", ": not kept, the transforms it started from stay\n",
      "Level: 1\n", "Level 1 check entropy: ", ": not kept, the transforms it started from stay\n"};
  struct Case
  {
    const char* name;
    Spoil spoil;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"affine levels worse", {Stage::Affine, false}, notKept},
      {"B-spline levels worse", {Stage::Bspline, false}, notKept},
      {"B-spline stage fails",
       {Stage::Bspline, true},
       {"Level: 0\n", "ExceptionObject caught !", "spoiled stage fails",
        "B-spline registration gave no result: the mean is taken of the images as the affine "
        "stage places them\n"}}};
  const std::string bsplineStart = "message: Transform Type: BSplineDeformableTransform";
  for (const Case& c : cases)
  {
    const bool affine = c.spoil.stage == Stage::Affine;
    MovedGroup group({32, 32, 16});
    auto filter = spoilingFilter(c.spoil);
    shortSchedule(filter);
    const std::string out = runFilter(filter, group.images);
    const std::size_t split = out.find(bsplineStart);
    ASSERT_NE(split, std::string::npos) << c.name << ":\n" << out;
    expectInOrder(affine ? out.substr(0, split) : out.substr(split), c.lines);

    for (unsigned i = 0; i < 3; ++i)
    {
      const auto& parameters = affine ? filter->GetAffineTransform(i)->GetParameters()
                                      : filter->GetBsplineTransform(i)->GetParameters();
      Filter::ParametersType start(parameters.Size());
      start.Fill(0.0);
      if (affine)
      {
        start[0] = start[4] = start[8] = 1.0;
      }
      EXPECT_EQ(parameters, start) << c.name << ", image " << i;
    }
    if (!affine)
    {
      EXPECT_LT(maxAbsDifference(filter->GetOutput(), affineMean(filter, group.images)), 1e-3)
          << c.name;
    }
  }
}

// The sample points come from a fixed seed: two runs give the same bytes.
TEST(GroupwiseRegistrationFilter, TwoRunsGiveTheSameBytes)
{
  MovedGroup group({32, 32, 16});
  std::vector<Filter::Pointer> filters;
  std::vector<std::string> outs;
  for (int run = 0; run < 2; ++run)
  {
    filters.push_back(Filter::New());
    shortSchedule(filters.back());
    outs.push_back(runFilter(filters.back(), group.images));
  }
  EXPECT_TRUE(sameBytes(filters[0]->GetOutput(), filters[1]->GetOutput()));
  EXPECT_EQ(outs[0], outs[1]);
  for (unsigned i = 0; i < 3; ++i)
  {
    EXPECT_EQ(filters[0]->GetBsplineTransform(i)->GetParameters(),
              filters[1]->GetBsplineTransform(i)->GetParameters());
  }
}
