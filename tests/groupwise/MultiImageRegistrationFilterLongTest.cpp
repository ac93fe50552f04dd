#include "FilterTestSupport.h"
#include "SharedData.h"

#include <itkImageFileReader.h>
#include <itkMultiThreaderBase.h>
#include <itkVectorImage.h>
#include <itkVectorIndexSelectionCastImageFilter.h>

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

// The sample points come from a fixed seed: a second run gives the same
// bytes. The sample sets are split over the metric's threads, so at other
// thread counts the result agrees within the registration's precision. The
// B-spline stage asks for more levels than the pyramids have and ends at
// once: the means are those of the affine result.
TEST(GroupwiseRegistrationFilter, RunsRepeatExactlyAndAgreeAcrossThreadCounts)
{
  MovedGroup group({64, 64, 24});
  const auto run = [&group](unsigned threads)
  {
    const unsigned before = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    auto filter = Filter::New();
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(before);
    filter->SetMultiLevelBspline(4);
    const std::string out = runFilter(filter, group.images);
    EXPECT_THAT(out, HasSubstr("Image Pyramid does not have sufficient levels"));
    return filter;
  };
  const auto first = run(2);
  EXPECT_TRUE(sameBytes(first->GetOutput(), run(2)->GetOutput()));
  for (unsigned threads : {1u, 5u})
  {
    const auto filter = run(threads);
    EXPECT_GT(correlation(filter->GetOutput(), first->GetOutput()), 0.999) << threads;
    for (unsigned i : {1u, 2u})
    {
      EXPECT_LT(affineRecoveryError(filter, group, i), 0.5) << threads << " threads, image " << i;
    }
  }
}

namespace
{
FloatImage::Pointer readFirstVolume(const std::string& path)
{
  using VolumesImage = itk::VectorImage<float, 3>;
  auto reader = itk::ImageFileReader<VolumesImage>::New();
  reader->SetFileName(path);
  auto select = itk::VectorIndexSelectionCastImageFilter<VolumesImage, FloatImage>::New();
  select->SetInput(reader->GetOutput());
  select->SetIndex(0);
  select->Update();
  FloatImage::Pointer volume = select->GetOutput();
  volume->DisconnectPipeline();
  return volume;
}
} // namespace

// Real anatomy: the scanner DWI's baseline in three copies moved by known
// rigid motions of 2 to 4 mm and 2 to 4 degrees, which cancel out, so that
// the group's common space is the unmoved baseline's. The group-wise mean
// must be sharper than the direct mean and no worse than the affine stage
// alone: the B-spline stage keeps only levels that lower the entropy.
TEST(GroupwiseRegistrationFilter, ScannerBaselineCopiesGiveASharperMean)
{
  ZENTREL_SKIP_WITHOUT_FILE(zentrel::testing::scannerDwiPath());
  const auto baseline = readFirstVolume(zentrel::testing::scannerDwiPath());
  const Point centre = imageCentre(baseline);
  struct Motion
  {
    std::array<double, 3> rotationDegrees;
    std::array<double, 3> translation;
  };
  const std::vector<Motion> motions{{{2.0, 0.0, 2.0}, {2.4, 0.0, 1.8}},
                                    {{-1.0, 1.7, -1.0}, {-1.2, 2.1, -0.9}},
                                    {{-1.0, -1.7, -1.0}, {-1.2, -2.1, -0.9}}};
  std::vector<FloatImage::Pointer> copies;
  for (const Motion& m : motions)
  {
    copies.push_back(
        resampleThrough(baseline, rigidMotion(centre, m.rotationDegrees, m.translation)));
  }

  auto filter = Filter::New();
  const std::string out = runFilter(filter, copies);
  EXPECT_THAT(out, Not(HasSubstr("ExceptionObject caught !")));
  const double groupwise = correlation(filter->GetOutput(), baseline);
  const double direct = correlation(plainMean(copies), baseline);
  const double affineOnly = correlation(affineMean(filter, copies), baseline);
  const std::string figures = "group-wise " + std::to_string(groupwise) + ", direct " +
                              std::to_string(direct) + ", affine only " +
                              std::to_string(affineOnly);
  EXPECT_GT(groupwise, direct + 0.01) << figures;
  EXPECT_GT(groupwise, affineOnly - 0.002) << figures;

  auto again = Filter::New();
  runFilter(again, copies);
  EXPECT_TRUE(sameBytes(filter->GetOutput(), again->GetOutput()));
}
