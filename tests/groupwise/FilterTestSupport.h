#pragma once

#include "GroupwiseFixture.h"

#include "itkMultiImageRegistrationFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

// Running the group-wise registration filter in the tests and judging what
// it printed and registered.
namespace zentrel::testing::groupwise
{
using Filter = itk::MultiImageRegistrationFilter;

// Runs the filter on images and returns what it printed.
inline std::string runFilter(Filter* filter, const std::vector<FloatImage::Pointer>& images)
{
  filter->SetImages(images);
  ::testing::internal::CaptureStdout();
  filter->Update();
  return ::testing::internal::GetCapturedStdout();
}

// Checks that the texts appear in out in this order.
inline void expectInOrder(const std::string& out, const std::vector<std::string>& texts)
{
  std::size_t from = 0;
  for (const std::string& text : texts)
  {
    const std::size_t at = out.find(text, from);
    ASSERT_NE(at, std::string::npos)
        << "\"" << text << "\" missing after position " << from << " of:\n"
        << out;
    from = at + text.size();
  }
}

inline std::size_t occurrences(const std::string& out, const std::string& text)
{
  std::size_t count = 0;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
  {
    ++count;
  }
  return count;
}

// The group: image 0 as it is, images 1 and 2 moved by 2 to 3 mm and 2
// degrees about the head's centre.
struct MovedGroup
{
  explicit MovedGroup(const Size3& size)
  {
    const Point centre = imageCentre(makeTexturedHead(size, 2.0));
    motions = {rigidMotion(centre, 0.0, {0.0, 0.0, 0.0}),
               rigidMotion(centre, 2.0, {2.0, -1.5, 1.0}),
               rigidMotion(centre, -2.0, {-2.5, 1.0, -0.5})};
    for (const auto& motion : motions)
    {
      images.push_back(makeTexturedHead(size, 2.0, motion));
    }
  }

  std::vector<Affine::Pointer> motions;
  std::vector<FloatImage::Pointer> images;
};

// Largest distance, over the core of the head (its centre and the points
// 10 mm from it along x and y, 6 mm along z), between where the registration
// puts image i relative to image 0 and where the move put it.
inline double affineRecoveryError(const Filter* filter, const MovedGroup& group, unsigned i)
{
  // image_i(x) = image_0(motion_i(x)), so alignment asks for
  // transform_i = motion_i^-1 o transform_0.
  auto inverseMotion = Affine::New();
  group.motions[i]->GetInverse(inverseMotion);
  const Point centre = imageCentre(group.images[0]);
  const std::array<std::array<double, 3>, 7> offsets{
      {{0, 0, 0}, {10, 0, 0}, {-10, 0, 0}, {0, 10, 0}, {0, -10, 0}, {0, 0, 6}, {0, 0, -6}}};
  double largest = 0.0;
  for (const auto& offset : offsets)
  {
    Point x = centre;
    for (unsigned d = 0; d < 3; ++d)
    {
      x[d] += offset[d];
    }
    const Point expected =
        inverseMotion->TransformPoint(filter->GetAffineTransform(0)->TransformPoint(x));
    const Point found = filter->GetAffineTransform(i)->TransformPoint(x);
    largest = std::max(largest, expected.EuclideanDistanceTo(found));
  }
  return largest;
}

inline void expectOnGridOf(const FloatImage* image, const FloatImage* reference)
{
  EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(),
            reference->GetLargestPossibleRegion().GetSize());
  EXPECT_EQ(image->GetOrigin(), reference->GetOrigin());
  EXPECT_EQ(image->GetSpacing(), reference->GetSpacing());
  EXPECT_EQ(image->GetDirection(), reference->GetDirection());
}

// The mean of the images as the filter's affine transforms place them.
inline FloatImage::Pointer affineMean(const Filter* filter,
                                      const std::vector<FloatImage::Pointer>& images)
{
  std::vector<const itk::Transform<double, 3, 3>*> transforms;
  for (unsigned i = 0; i < images.size(); ++i)
  {
    transforms.push_back(filter->GetAffineTransform(i));
  }
  return meanThrough(images, transforms);
}

// Whether two images hold the same bytes.
inline bool sameBytes(const FloatImage* a, const FloatImage* b)
{
  const std::size_t count = a->GetBufferedRegion().GetNumberOfPixels();
  return count == b->GetBufferedRegion().GetNumberOfPixels() &&
         std::memcmp(a->GetBufferPointer(), b->GetBufferPointer(), count * sizeof(float)) == 0;
}

// A short schedule that runs every step of the filter in a few seconds.
inline void shortSchedule(Filter* filter)
{
  filter->SetMultiLevelAffine(2);
  filter->SetMultiLevelBspline(2);
  filter->SetOptAffineNumberOfIterations(3);
  filter->SetOptBsplineNumberOfIterations(1);
  filter->SetNumberOfSpatialSamplesAffinePercentage(0.02);
  filter->SetNumberOfSpatialSamplesBsplinePercentage(0.02);
  filter->SetBsplineInitialGridSize(5);
}
} // namespace zentrel::testing::groupwise
