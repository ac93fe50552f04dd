#include "FilterTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing::groupwise;
using ::testing::HasSubstr;
using ::testing::Not;

// The main test: three images of a head, two of them moved. Long: the
// filter's own schedule with its hundreds of line searches.
TEST(GroupwiseRegistrationFilter, RegisteredMeanIsSharperThanTheDirectMean)
{
  MovedGroup group({64, 64, 24});
  auto filter = Filter::New();
  const std::string out = runFilter(filter, group.images);

  expectInOrder(out, {"Initialize...", "message: Transform Type: AffineTransform\n",
                      "message: Number of total parameters: 36\n",
                      "message: Optimizer # of Iter. to go : 312\n", "Level: 0\n",
                      "message: Optimizer # of Iter. to go : 124\n", "Level: 1\n",
                      "message: Optimizer # of Iter. to go : 49\n", "Level: 2\n",
                      "message: Transform Type: BSplineDeformableTransform (28x28x28)\n",
                      "message: Number of total parameters: 268119\n",
                      "message: Optimizer # of Iter. to go : 675\n", "Level: 0\n", "Level: 1\n",
                      "Level: 2\n"});
  EXPECT_THAT(out, Not(HasSubstr("ExceptionObject caught !")));

  for (unsigned i : {1u, 2u})
  {
    EXPECT_LT(affineRecoveryError(filter, group, i), 0.5) << "image " << i;
  }
  // Misalignment blurs the mean: the registered mean leaves well under two
  // thirds of the direct mean's decorrelation from the unmoved image.
  const double registered = correlation(filter->GetOutput(), group.images[0]);
  const double direct = correlation(plainMean(group.images), group.images[0]);
  EXPECT_GT(registered, direct);
  EXPECT_LT(1.0 - registered, 0.65 * (1.0 - direct)) << registered << " against " << direct;
}

// The sample points are drawn in a clock-seeded random order, so two runs
// agree within the registration's precision rather than exactly. The
// B-spline stage asks for more levels than the pyramids have and ends at
// once: the means are those of the affine result.
TEST(GroupwiseRegistrationFilter, TwoRunsAgree)
{
  MovedGroup group({64, 64, 24});
  std::vector<Filter::Pointer> filters;
  for (int run = 0; run < 2; ++run)
  {
    auto filter = Filter::New();
    filter->SetMultiLevelBspline(4);
    const std::string out = runFilter(filter, group.images);
    EXPECT_THAT(out, HasSubstr("Image Pyramid does not have sufficient levels"));
    filters.push_back(filter);
  }
  EXPECT_GT(correlation(filters[0]->GetOutput(), filters[1]->GetOutput()), 0.999);
  for (unsigned i : {1u, 2u})
  {
    EXPECT_LT(affineRecoveryError(filters[0], group, i), 0.5) << "image " << i;
    EXPECT_LT(affineRecoveryError(filters[1], group, i), 0.5) << "image " << i;
  }
}
