/*
 * Builds synthetic heads in noise, runs the centre-of-brain filter on them and compares its
 * centre, masks, size estimate and printed lines with values known from the shapes. One head
 * description feeds both the image and the mask helper, so the two agree voxel for voxel. A large
 * head with a neck exercises the cut, and a small one below the size limit shows the uncut path.
 * The filter's results are read only after an update, which the tests run through a helper that
 * captures the console text.
 */
#include "itkFindCenterOfBrainFilter.h"

#include "RegistrationTestSupport.h"

#include <itkImageMomentsCalculator.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

using namespace zentrel::testing::registration;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
using CenterFilter = itk::FindCenterOfBrainFilter<FloatImage, MaskImage>;

// 64 x 64 x 100 voxels of 3 mm: 192 x 192 x 300 mm from the origin.
Geometry headGeometry()
{
  // Voxel centres run from 0 to 63 x 3 = 189 mm on x and y and to 99 x 3 = 297 mm on z; the tests
  // look for both numbers in the filter's output.
  Geometry g;
  g.size = {64, 64, 100};
  g.spacing = {3.0, 3.0, 3.0};
  return g;
}

// An ellipsoid with an optional upright neck. Positions and lengths are physical, in mm, not voxel
// indices.
struct Head
{
  Point3 centre;
  std::array<double, 3> radii;
  double neckRadius; // 0: no neck
  double neckBottom; // mm
};

// Offsets are divided by the radii, which turns the ellipsoid into a unit ball. The surface counts
// as inside: for the long-necked head, (96, 96, 275) gives (75 / 75)^2 = 1.
bool inHead(const Head& h, const Point3& p)
{
  double sum = 0.0;
  for (unsigned a = 0; a < 3; ++a)
    sum += std::pow((p[a] - h.centre[a]) / h.radii[a], 2.0);
  return sum <= 1.0;
}

// A cylinder along z whose axis lies 5 mm further along y than the head's centre. It runs up to
// the centre's height, so it overlaps the ellipsoid without a gap. The test for a positive radius
// is needed because a radius of 0 would otherwise still accept points exactly on the axis.
bool inNeck(const Head& h, const Point3& p)
{
  const double dx = p[0] - h.centre[0];
  const double dy = p[1] - h.centre[1] - 5.0;
  return h.neckRadius > 0 && std::sqrt(dx * dx + dy * dy) <= h.neckRadius && p[2] >= h.neckBottom &&
         p[2] <= h.centre[2];
}

// A textured head ellipsoid on a long neck of lower intensity, in noise.
FloatImage::Pointer headImage(const Head& h, unsigned seed = 11)
{
  auto image = makeImage<FloatImage>(headGeometry());
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 15.0);
  fillByPoint(image.GetPointer(),
              [&](const Point3& p)
              {
                // The head test comes after the neck test so that the brighter head wins where
                // they overlap.
                double value = 20.0;
                if (inNeck(h, p))
                  value = 600.0;
                if (inHead(h, p))
                  value = 900.0 + 80.0 * std::sin(p[0] / 11.0) * std::sin(p[2] / 17.0);
                // Noise of deviation 15 around a background of 20 can fall below zero, so values
                // are clamped to keep the intensities usable as weights.
                return std::max(0.0, value + noise(random));
              });
  return image;
}

// Uses the same tests as the image, head or neck, so it marks exactly the voxels that were given
// tissue intensity.
MaskImage::Pointer headMask(const Head& h, unsigned char inside = 1)
{
  auto mask = makeImage<MaskImage>(headGeometry());
  fillByPoint(mask.GetPointer(),
              [&](const Point3& p) { return inHead(h, p) || inNeck(h, p) ? inside : 0; });
  return mask;
}

// The ellipsoid holds 4/3 pi x 70 x 80 x 75 mm^3, about 1759 cc, which is above the limit of 1000,
// so this head gets cut. It spans z = 125 to 275, and the neck goes down to z = 10.
Head longNeck()
{
  return {Point3(std::array<double, 3>{96.0, 96.0, 200.0}.data()), {70.0, 80.0, 75.0}, 35.0, 10.0};
}

// 4/3 pi 50^3 mm^3: about 524 cc, below the head-size limit.
Head smallHead()
{
  return {Point3(std::array<double, 3>{90.0, 100.0, 150.0}.data()), {50.0, 50.0, 50.0}, 0.0, 0.0};
}

// Returns only what went to standard output. An exception from the update passes through to the
// caller, which the tests of refused input rely on.
std::string update(CenterFilter* filter)
{
  ConsoleCapture console;
  console.run([&] { filter->Update(); });
  return console.out;
}

// The calculator weights positions by pixel value, so on a mask with one non-zero value this is
// the centroid of the shape, in physical coordinates.
Point3 centroid(const MaskImage* mask)
{
  auto moments = itk::ImageMomentsCalculator<MaskImage>::New();
  moments->SetImage(mask);
  moments->Compute();
  return moments->GetCenterOfGravity();
}

// Works out the intensity-weighted centre without the filter: the sum of value times position over
// the sum of values, for voxels where the mask is not 0. The mask is read at the image's indices,
// so it must cover the same grid, and the selected values must not add up to 0.
Point3 weightedCentreInside(const FloatImage* image, const MaskImage* mask)
{
  double sum = 0.0;
  std::array<double, 3> moment{};
  for (itk::ImageRegionConstIteratorWithIndex<FloatImage> it(image,
                                                             image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    if (mask->GetPixel(it.GetIndex()) == 0)
      continue;
    Point3 p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    sum += it.Get();
    for (unsigned a = 0; a < 3; ++a)
      moment[a] += it.Get() * p[a];
  }
  Point3 c;
  for (unsigned a = 0; a < 3; ++a)
    c[a] = moment[a] / sum;
  return c;
}

// Gives the z of the lowest non-zero voxel centre in mm. An empty mask returns 1e9, which fails an
// upper bound in the caller.
double lowestInside(const MaskImage* mask)
{
  double lowest = 1e9;
  for (itk::ImageRegionConstIteratorWithIndex<MaskImage> it(mask, mask->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    if (it.Get() == 0)
      continue;
    Point3 p;
    mask->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    lowest = std::min(lowest, p[2]);
  }
  return lowest;
}
} // namespace

TEST(FindCenterOfBrain, CutsTheNeckAndCentresAboveTheMaskCentroid)
{
  const Head head = longNeck();
  auto filter = CenterFilter::New();
  filter->SetInput(headImage(head));
  const std::string out = update(filter);

  const Point3 maskCentroid = centroid(filter->GetImageMask());
  const Point3 centre = filter->GetCenterOfBrain();
  // The neck draws the centroid of the whole mask downwards, so a centre taken after the cut must
  // lie clearly above it. Sideways, one voxel (3 mm) of error is allowed.
  EXPECT_GT(centre[2], maskCentroid[2] + 10.0);
  EXPECT_NEAR(centre[0], head.centre[0], 3.0);
  EXPECT_NEAR(centre[1], head.centre[1], 3.0);

  // The lower neck is gone, the head is whole.
  const double lowest = lowestInside(filter->GetClippedImageMask());
  // The neck began at z = 10, so at least 30 mm of it must be gone, while the lowest voxel kept
  // must still be below the head's underside at 200 - 75 = 125.
  EXPECT_GT(lowest, 40.0);
  EXPECT_LT(lowest, head.centre[2] - head.radii[2]);
  // Zeros and ones together account for the whole grid, so the clipped mask holds no other value.
  EXPECT_EQ(countValue(filter->GetClippedImageMask(), 0) +
                countValue(filter->GetClippedImageMask(), 1),
            64u * 64 * 100);

  EXPECT_THAT(out, HasSubstr("maxSIDirection = 297\nComputing Sampled Distance Computations\n"));
  EXPECT_THAT(out, Not(HasSubstr("Estimated Radius")));
  EXPECT_THAT(out, Not(HasSubstr("CenterOfMass")));
}

// A second run, after a change of setting or of input, starts afresh: its head
// size is not added to the first run's, and its mask is built for its input.
TEST(FindCenterOfBrain, EachRunStartsAfresh)
{
  Head head = longNeck();
  auto filter = CenterFilter::New();
  filter->SetInput(headImage(head));
  update(filter);
  const double firstEstimate = filter->GetHeadSizeEstimate();
  const Point3 firstCentre = filter->GetCenterOfBrain();
  // The estimate is already above the limit after one run, so a total carried over into the next
  // run would show up in the comparison below.
  EXPECT_GT(firstEstimate, 1000.0);

  // Changing a setting makes the next update run the filter again on the same image.
  filter->SetBackgroundValue(1.0f);
  update(filter);
  EXPECT_DOUBLE_EQ(filter->GetHeadSizeEstimate(), firstEstimate);
  EXPECT_LT(filter->GetCenterOfBrain().EuclideanDistanceTo(firstCentre), 1e-9);

  // 24 mm is eight whole voxels. The ellipsoid then spans x = 2 to 142 and stays inside the
  // volume, so the expected shift is not spoiled by clipping.
  head.centre[0] -= 24.0;
  filter->SetInput(headImage(head));
  update(filter);
  const Point3 moved = filter->GetCenterOfBrain();
  EXPECT_NEAR(moved[0] - firstCentre[0], -24.0, 2.0);
  EXPECT_NEAR(moved[2] - firstCentre[2], 0.0, 3.0);
  // Compares the filter's own mask with the shape of the moved head; a mask kept from the first
  // input would be about 24 mm off.
  EXPECT_NEAR(centroid(filter->GetImageMask())[0], centroid(headMask(head))[0], 1.0);
}

TEST(FindCenterOfBrain, SmallHeadIsNotCut)
{
  const Head head = smallHead();
  const auto image = headImage(head);
  const auto mask = headMask(head, 3); // any non-zero value is head
  auto filter = CenterFilter::New();
  filter->SetInput(image);
  filter->SetImageMask(mask);
  const std::string out = update(filter);

  // The entire output is compared, so an extra line of any kind fails here.
  EXPECT_EQ(out, "maxSIDirection = 297\nComputing Sampled Distance Computations\n");
  // Compares pointers: the filter must keep the very mask it was given, with its value of 3.
  EXPECT_EQ(filter->GetImageMask(), mask.GetPointer());
  const auto* clipped = filter->GetClippedImageMask();
  // The clipped mask is written with 1 for whatever non-zero value the given mask used, and it
  // loses no voxels when nothing is cut.
  EXPECT_EQ(countValue(clipped, 1), countValue(mask, 3));
  EXPECT_EQ(countValue(clipped, 0), countValue(mask, 0));
  // 50^3 mm^3 is 125 cc, so the estimate should be near 523.6 cc; the margin allows for a round
  // shape made of 3 mm voxels.
  EXPECT_NEAR(filter->GetHeadSizeEstimate(), 4.0 / 3.0 * M_PI * 125.0, 25.0);

  const Point3 expected = weightedCentreInside(image, mask);
  EXPECT_LT(filter->GetCenterOfBrain().EuclideanDistanceTo(expected), 1e-3);
  // The output is the input itself.
  EXPECT_EQ(filter->GetOutput()->GetBufferPointer(), image->GetBufferPointer());
}

TEST(FindCenterOfBrain, AxisChangesOnlyThePrintedExtent)
{
  const Head head = smallHead();
  auto filter = CenterFilter::New();
  filter->SetInput(headImage(head));
  filter->SetImageMask(headMask(head));
  update(filter);
  const Point3 centre = filter->GetCenterOfBrain();

  filter->SetAxis(0);
  // 63 x 3 = 189 is the last voxel centre on x, in place of 297 on z. The centre must stay the
  // same, so the axis has no part in the cut.
  EXPECT_THAT(update(filter), HasSubstr("maxSIDirection = 189\n"));
  EXPECT_LT(filter->GetCenterOfBrain().EuclideanDistanceTo(centre), 1e-9);
}

TEST(FindCenterOfBrain, GivenMaskMustLieOnTheInputGrid)
{
  const Head head = smallHead();
  const auto image = headImage(head);
  struct Case
  {
    const char* name;
    std::function<void(Geometry&)> change;
  };
  // A case alters one property of the matching geometry and leaves the others equal, so the
  // refusal can be traced to that property.
  const std::vector<Case> cases = {
      {"size", [](Geometry& g) { g.size[2] = 99; }},
      {"start", [](Geometry& g) { g.start[0] = 1; }},
      {"origin", [](Geometry& g) { g.origin[1] = 1.5; }},
      {"spacing", [](Geometry& g) { g.spacing[0] = 2.9; }},
      {"direction", [](Geometry& g) { g.direction(0, 0) = -1.0; }},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Geometry g = headGeometry();
    c.change(g);
    auto filter = CenterFilter::New();
    filter->SetInput(image);
    // The mask is filled with 1, so it cannot be refused for being empty.
    filter->SetImageMask(makeImage<MaskImage>(g, 1.0));
    try
    {
      update(filter);
      ADD_FAILURE() << "accepted";
    }
    catch (const itk::ExceptionObject& error)
    {
      EXPECT_THAT(error.GetDescription(), HasSubstr("does not lie on the input image's grid"));
    }
  }
}

TEST(FindCenterOfBrain, EmptyMaskFails)
{
  auto filter = CenterFilter::New();
  filter->SetInput(headImage(smallHead()));
  filter->SetImageMask(makeImage<MaskImage>(headGeometry(), 0.0));
  try
  {
    update(filter);
    ADD_FAILURE() << "accepted";
  }
  catch (const itk::ExceptionObject& error)
  {
    EXPECT_THAT(error.GetDescription(), HasSubstr("Total Mass of the image was zero"));
  }
  // After the failure no clipped mask is left that a caller could take for a result.
  EXPECT_FALSE(filter->GetClippedImageMask());
}

TEST(FindCenterOfBrain, DebugImagesAndLines)
{
  const Head head = smallHead();
  auto filter = CenterFilter::New();
  filter->SetInput(headImage(head));
  filter->SetImageMask(headMask(head));
  filter->SetGenerateDebugImages(true);
  const std::string out = update(filter);

  // Slice 99 lies at z = 297, well above the head's top at z = 200, so its radius, area-based
  // volume and running total are still 0.
  EXPECT_THAT(out, HasSubstr("99: 0 Estimated Radius: 0 CurrentCalculatedVolumeBasedOnArea: 0 "
                             "CummulativeVolume: 0 ExitCriteriaMet: 0 Inferior Cut Off: "));
  EXPECT_THAT(out, HasSubstr("\n0: "));
  EXPECT_THAT(out, HasSubstr("---CenterOfMass:["));
  // These pointers are needed below, so the test stops here if one is null.
  ASSERT_TRUE(filter->GetDebugDistanceImage());
  ASSERT_TRUE(filter->GetDebugGridImage());
  ASSERT_TRUE(filter->GetDebugAfterGridComputationsForegroundImage());
  EXPECT_EQ(filter->GetDebugClippedImageMask(), filter->GetClippedImageMask());
  EXPECT_EQ(filter->GetDebugTrimmedImage(), filter->GetTrimmedImage());

  // Distance from the top of the image (z = 297) on head voxels only.
  MaskImage::IndexType top = {{30, 33, 66}}; // inside the head, z = 198
  MaskImage::IndexType outside = {{0, 0, 0}};
  // 297 - 66 x 3 = 99 mm. The voxel at index (0, 0, 0) is further from the top, but it is not head
  // and so reads 0.
  EXPECT_EQ(filter->GetDebugDistanceImage()->GetPixel(top), 99.0f);
  EXPECT_EQ(filter->GetDebugDistanceImage()->GetPixel(outside), 0.0f);
}

TEST(FindCenterOfBrain, PrintsItsSettings)
{
  auto filter = CenterFilter::New();
  std::ostringstream printed;
  filter->Print(printed);
  // The padding after the labels is part of the expected text. The filter has not run, so these
  // are its default settings.
  EXPECT_THAT(printed.str(), HasSubstr("Maximize:                1\n"));
  EXPECT_THAT(printed.str(), HasSubstr("OtsuPercintileThreshold: 0.001\n"));
  EXPECT_THAT(printed.str(), HasSubstr("HeadSizeLimit:           1000\n"));
  EXPECT_STREQ(filter->GetNameOfClass(), "FindCenterOfBrain");
}
