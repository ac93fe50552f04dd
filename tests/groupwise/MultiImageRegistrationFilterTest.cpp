#include "FilterTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing::groupwise;
using ::testing::HasSubstr;
using ::testing::Not;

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
