/*
 * Feeds small synthetic volumes to the foreground mask filter and checks which voxels end up in
 * the mask and what the filter prints or throws. The expected masks come from the shapes' own
 * formulas or from voxel counts done by hand. A run hands back the mask together with both console
 * streams, because threshold values and warnings appear only as text. Together the cases cover
 * thresholding, choice of the largest component, closing, hole filling, dilation and the limits on
 * the settings.
 */
#include "itkLargestForegroundFilledMaskImageFilter.h"

#include "RegistrationTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

using namespace zentrel::testing::registration;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{
using MaskFilter = itk::LargestForegroundFilledMaskImageFilter<FloatImage, MaskImage>;

// At the default spacing of 1 mm, index and physical position are the same number, which is what
// lets the box tests count voxels from limits in mm.
Geometry cube(unsigned n, double spacing = 1.0)
{
  Geometry g;
  g.size = {n, n, n};
  g.spacing = {spacing, spacing, spacing};
  return g;
}

double distance(const Point3& p, double x, double y, double z)
{
  return std::sqrt((p[0] - x) * (p[0] - x) + (p[1] - y) * (p[1] - y) + (p[2] - z) * (p[2] - z));
}

// A bright ball of radius 20 mm at (32, 32, 32) with a dark cavity of radius
// 7 mm inside, a separate smaller bright blob, and Gaussian noise.
FloatImage::Pointer noisySphereWithCavityAndBlob()
{
  auto image = makeImage<FloatImage>(cube(64));
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 40.0);
  fillByPoint(image.GetPointer(),
              [&](const Point3& p)
              {
                // Later tests override earlier ones, so the cavity has to come after the ball or
                // it would be painted over. The blob's centre is 40.4 mm from the ball's, which
                // leaves a gap of about 15 mm, more than the 14 mm a closing of radius 7 can
                // bridge.
                double value = 100.0;
                if (distance(p, 32, 32, 32) <= 20.0)
                  value = 1000.0 + 0.5 * (p[0] - 32.0) * (p[1] - 32.0);
                if (distance(p, 32, 32, 32) <= 7.0)
                  value = 150.0;
                if (distance(p, 56, 8, 10) <= 5.0)
                  value = 1100.0;
                return value + noise(random);
              });
  return image;
}

// The smart pointer keeps the mask alive after the filter that made it is gone, as happens when
// the filter is local to a run.
struct MaskRun
{
  MaskImage::Pointer mask;
  std::string out;
  std::string err;
};

// For filters that the test has set up itself; only the input is set here. An exception from the
// update reaches the caller.
MaskRun run(MaskFilter* filter, const FloatImage* input)
{
  filter->SetInput(input);
  ConsoleCapture console;
  console.run([&] { filter->Update(); });
  return {filter->GetOutput(), console.out, console.err};
}

// Sets symmetric quantiles and a closing size in mm on a new filter, so nothing carries over
// between runs.
MaskRun run(const FloatImage* input, double closing = 7.0)
{
  auto filter = MaskFilter::New();
  filter->SetOtsuPercentileLowerThreshold(0.01);
  filter->SetOtsuPercentileUpperThreshold(0.99);
  filter->SetClosingSize(closing);
  return run(filter, input);
}

// The search goes on one character after a hit, so overlapping hits count too: "aa" occurs twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part)
{
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}
} // namespace

TEST(LargestForegroundFilledMask, KeepsTheFilledSphereOnly)
{
  const MaskRun r = run(noisySphereWithCavityAndBlob());
  EXPECT_THAT(r.out, HasSubstr("LowHigh Thresholds: ["));
  EXPECT_THAT(r.out, Not(HasSubstr("WARNING")));

  std::size_t wrongInSphere = 0, inBlob = 0, sphere = 0, outsideWrong = 0;
  for (itk::ImageRegionConstIteratorWithIndex<MaskImage> it(r.mask,
                                                            r.mask->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    Point3 p;
    r.mask->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    const double fromCentre = distance(p, 32, 32, 32);
    // Values are limited to 0 and 1, which makes the sum over the blob below a count of voxels.
    // The assertion ends the test at the first bad voxel rather than reporting thousands.
    ASSERT_LE(it.Get(), 1);
    // The shell between 19 and 21 mm is left out, since noise and voxel steps may move the surface
    // there by a voxel.
    if (fromCentre <= 19.0)
    {
      ++sphere;
      // The dark cavity is thresholded away at first, so these voxels are 1 only if holes are
      // filled.
      wrongInSphere += it.Get() != 1; // the cavity included
    }
    else if (fromCentre > 21.0)
      outsideWrong += it.Get() != 0;
    if (distance(p, 56, 8, 10) <= 5.0)
      inBlob += it.Get();
  }
  EXPECT_EQ(wrongInSphere, 0u) << "of " << sphere;
  EXPECT_EQ(outsideWrong, 0u);
  EXPECT_EQ(inBlob, 0u);
}

TEST(LargestForegroundFilledMask, OutputHasTheInputGeometry)
{
  Geometry g = cube(24, 1.5);
  g.origin = {-10.0, 4.0, 30.0};
  g.start = {2, 0, -3};
  // A quarter turn about z that swaps the x and y axes, so an output with the default direction
  // would be caught.
  g.direction(0, 0) = 0.0;
  g.direction(0, 1) = 1.0;
  g.direction(1, 0) = -1.0;
  g.direction(1, 1) = 0.0;
  auto image = makeImage<FloatImage>(g);
  Point3 centre;
  // The grid's middle is start + 23 / 2 on an axis: 2 + 11.5 = 13.5, 0 + 11.5 and -3 + 11.5 = 8.5.
  image->TransformContinuousIndexToPhysicalPoint(
      itk::ContinuousIndex<double, 3>(std::array<double, 3>{13.5, 11.5, 8.5}.data()), centre);
  fillByPoint(image.GetPointer(), [&](const Point3& p)
              { return centre.EuclideanDistanceTo(p) < 10.0 ? 500.0 + p[0] : 20.0 + 0.1 * p[1]; });
  const MaskRun r = run(image, 3.0);
  EXPECT_EQ(r.mask->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
  EXPECT_EQ(r.mask->GetOrigin(), image->GetOrigin());
  EXPECT_EQ(r.mask->GetSpacing(), image->GetSpacing());
  EXPECT_EQ(r.mask->GetDirection(), image->GetDirection());
  // Makes sure the geometry was compared on a mask that has content.
  EXPECT_GT(countValue(r.mask, 1), 0u);
}

TEST(LargestForegroundFilledMask, RefusesQuantilesOutsideTheirRanges)
{
  struct Case
  {
    double lower;
    double upper;
    const char* text;
  };
  // The lower quantile may not exceed 0.5 and the upper may not be below it, and neither may be
  // negative. The pair 1.6, 1.6 shows which is reported first: an upper value of 1.6 alone gives
  // the first text, but here the lower value's text is expected.
  const std::vector<Case> cases = {
      {0.01, 1.6, "To save the day, PRETENDING an apparently mistaken histogram-trimming"},
      {0.6, 0.99,
       "Trimming back worthless PercentileThreshold over the two-tailed maximum of 0.5:  "},
      {0.01, 0.4, "Trimming back worthless PercentileThreshold"},
      {-0.1, 0.99, "Throwing out worthless PercentileThreshold:  "},
      {1.6, 1.6, "Throwing out worthless PercentileThreshold:  "},
      {0.01, -0.2, "Throwing out worthless PercentileThreshold:  "},
  };
  const auto image = makeImage<FloatImage>(cube(8), 1.0);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << c.lower << " " << c.upper);
    auto filter = MaskFilter::New();
    filter->SetOtsuPercentileLowerThreshold(c.lower);
    filter->SetOtsuPercentileUpperThreshold(c.upper);
    filter->SetInput(image);
    try
    {
      ConsoleCapture console;
      console.run([&] { filter->Update(); });
      ADD_FAILURE() << "accepted";
    }
    catch (const itk::ExceptionObject& error)
    {
      const std::string description = error.GetDescription();
      // ITK puts the object's address after the class name, so the description is matched in
      // pieces: the start, the message and the two values at the end.
      EXPECT_THAT(description, StartsWith("itk::ERROR: LargestForegroundFilledMaskImageFilter("));
      EXPECT_THAT(description, HasSubstr(c.text));
      std::ostringstream tail;
      // Streams the numbers with the default format, trailing blank included, so that 0.01 and 1.6
      // become "0.01 1.6 ".
      tail << c.lower << " " << c.upper << " ";
      EXPECT_THAT(description, EndsWith(tail.str()));
    }
  }

  // 0.5 is allowed on both sides. This run uses the same image as the refused cases, so the
  // quantiles alone caused those errors.
  auto edges = MaskFilter::New();
  edges->SetOtsuPercentileLowerThreshold(0.5);
  edges->SetOtsuPercentileUpperThreshold(0.5);
  EXPECT_NO_THROW(run(edges, image));
}

TEST(LargestForegroundFilledMask, TwoValuedInputUsesTheUpperQuantile)
{
  // A 0/1 box: the upper bin's centre, 1, is the threshold.
  auto image = makeImage<FloatImage>(cube(20));
  fillByPoint(image.GetPointer(),
              [](const Point3& p) {
                return p[0] >= 5 && p[0] < 15 && p[1] >= 4 && p[1] < 16 && p[2] >= 6 && p[2] < 12
                           ? 1.0
                           : 0.0;
              });
  const MaskRun r = run(image, 1.0);
  EXPECT_THAT(r.out, HasSubstr("Image handled with only two catgegories"));
  EXPECT_THAT(r.out, HasSubstr("LowHigh Thresholds: [0,1,1]"));
  // The box covers x = 5 to 14, y = 4 to 15 and z = 6 to 11. Its voxels equal the threshold of 1,
  // so a value at the threshold counts as foreground.
  EXPECT_EQ(countValue(r.mask, 1), 10u * 12 * 6);
}

TEST(LargestForegroundFilledMask, NothingAboveTheThresholdGivesAnEmptyMask)
{
  // One value, 5.7: the threshold is its rounded bin centre, 6.
  const MaskRun r = run(makeImage<FloatImage>(cube(12), 5.7));
  // 5.7 is below 6, so no voxel qualifies. The run must finish normally and give 1728 zeros
  // instead of throwing.
  EXPECT_EQ(countValue(r.mask, 0), 12u * 12 * 12);
}

TEST(LargestForegroundFilledMask, WarnsAboutClosingsOfMoreThanTwentyVoxels)
{
  struct Case
  {
    std::array<double, 3> spacing;
    double closing;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {{1.0, 1.0, 3.0}, 9.0, 0},    // radii 9, 9, 3
      {{0.45, 0.45, 0.45}, 9.0, 0}, // radius exactly 20
      {{0.25, 0.25, 1.0}, 9.0, 2},  // radius 36 on two axes
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.spacing[0]);
    Geometry g = cube(12);
    g.spacing = c.spacing;
    auto image = makeImage<FloatImage>(g);
    // The limit of 1.2 mm leaves both values present at all three spacings; at 0.25 mm, for
    // example, foreground starts at the sixth voxel, x = 1.25.
    fillByPoint(image.GetPointer(), [](const Point3& p) { return p[0] > 1.2 ? 10.0 : 0.0; });
    const MaskRun r = run(image, c.closing);
    EXPECT_EQ(occurrences(r.out, "WARNING:  Attempting to close with a very large number of "
                                 "voxels:  9 / 0.25 = 36\n"),
              c.warnings);
    // This line carries no figures, so it would also reveal a warning in the first two cases,
    // whose numbers differ from those in the text above.
    EXPECT_EQ(occurrences(r.out, "Perhaps there is a mis-match between the voxel spacing and the "
                                 "assumption that  ClosingSize is given in mm\n"),
              c.warnings);
  }
}

TEST(LargestForegroundFilledMask, FillsBackgroundNotReachedFromACorner)
{
  // A thick-walled box of foreground open on the face x = 0: its inside
  // touches that face but no corner, so it is filled. The background around
  // the box reaches the corners and stays outside.
  auto image = makeImage<FloatImage>(cube(32));
  auto inWall = [](const Point3& p)
  {
    // The hollow has no lower limit on x, which opens the box at x = 0, while x = 16 to 19 remains
    // as its back wall. The opening is 12 voxels wide, too wide for a closing of radius 1 to shut.
    const bool inBox = p[0] < 20 && p[1] >= 6 && p[1] < 26 && p[2] >= 6 && p[2] < 26;
    const bool hollow = p[0] < 16 && p[1] >= 10 && p[1] < 22 && p[2] >= 10 && p[2] < 22;
    return inBox && !hollow;
  };
  fillByPoint(image.GetPointer(), [&](const Point3& p) { return inWall(p) ? 800.0 : 50.0; });
  const MaskRun r = run(image, 1.0);
  // One voxel on the open face, one deep in the hollow and one in the background around the box.
  MaskImage::IndexType pocket = {{0, 15, 15}};
  MaskImage::IndexType inside = {{8, 15, 15}};
  MaskImage::IndexType around = {{25, 2, 2}};
  EXPECT_EQ(r.mask->GetPixel(pocket), 1);
  EXPECT_EQ(r.mask->GetPixel(inside), 1);
  EXPECT_EQ(r.mask->GetPixel(around), 0);
}

TEST(LargestForegroundFilledMask, InsideValueKeepsItsLowEightBits)
{
  auto image = makeImage<FloatImage>(cube(16));
  fillByPoint(image.GetPointer(),
              [](const Point3& p)
              {
                return std::abs(p[0] - 8) < 4 && std::abs(p[1] - 8) < 4 && std::abs(p[2] - 8) < 4
                           ? 300.0
                           : 10.0;
              });
  auto filter = MaskFilter::New();
  filter->SetClosingSize(1.0);
  // 258 is 256 + 2, so 2 remains in an unsigned char mask.
  filter->SetInsideValue(258);
  const MaskRun r = run(filter, image);
  // Distances below 4 from 8 give indices 5 to 11, seven per axis, so 343 voxels are inside and
  // the other 3753 are 0.
  EXPECT_EQ(countValue(r.mask, 2), 7u * 7 * 7);
  EXPECT_EQ(countValue(r.mask, 0), 16u * 16 * 16 - 7 * 7 * 7);
}

TEST(LargestForegroundFilledMask, DilationEnlargesTheMask)
{
  auto image = makeImage<FloatImage>(cube(20));
  fillByPoint(image.GetPointer(),
              [](const Point3& p)
              {
                return std::abs(p[0] - 10) < 3 && std::abs(p[1] - 10) < 3 && std::abs(p[2] - 10) < 3
                           ? 900.0
                           : 10.0;
              });
  auto filter = MaskFilter::New();
  // At a spacing of 1 mm, the closing and the dilation both have a radius of one voxel. The
  // closing leaves a solid box as it is, so the growth counted below comes from the dilation
  // alone.
  filter->SetClosingSize(1.0);
  filter->SetDilateSize(1.0);
  const MaskRun r = run(filter, image);
  // A 5^3 box grown by the toolkit's ball of radius 1 (the centre and its 18
  // face and edge neighbours): six faces of 25 voxels and twelve edges of 5.
  EXPECT_EQ(countValue(r.mask, 1), 125u + 6 * 25 + 12 * 5);
}

// A labelling that fails (more components than labels) must not be taken
// for an empty one.
TEST(LargestForegroundFilledMask, RelabelFailureIsPassedOn)
{
  auto image = makeImage<FloatImage>(cube(64));
  for (itk::ImageRegionIteratorWithIndex<FloatImage> it(image, image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    const auto i = it.GetIndex();
    // A checkerboard: neighbours across a face differ in parity, so no two foreground voxels share
    // a face. Half of 64^3 gives 131072 components of one voxel under face connectivity.
    it.Set(static_cast<float>((i[0] + i[1] + i[2]) % 2));
  }
  auto filter = MaskFilter::New();
  filter->SetInput(image);
  // Declared outside the throwing expression so that the captured text can still be read
  // afterwards.
  ConsoleCapture console;
  EXPECT_THROW(console.run([&] { filter->Update(); }), itk::ExceptionObject);
  // The filter reports the failure on standard error and still lets the exception through; both
  // must happen.
  EXPECT_THAT(console.err, StartsWith("Relabel: exception caught !\n"));
}

TEST(LargestForegroundFilledMask, PrintsItsSettings)
{
  auto filter = MaskFilter::New();
  // One call sets both tails: the lower quantile to 0.02 and the upper to 1 - 0.02 = 0.98. The
  // other values printed below are defaults.
  filter->SetOtsuPercentileThreshold(0.02);
  EXPECT_DOUBLE_EQ(filter->GetOtsuPercentileUpperThreshold(), 0.98);
  std::ostringstream printed;
  filter->Print(printed);
  EXPECT_THAT(printed.str(), HasSubstr("OtsuPercentileLowerThreshold 0.02 "
                                       "OtsuPercentileUpperThreshold 0.98 ClosingSize 9 "
                                       "InsideValue 1 OutsideValue 0\n"));
}
