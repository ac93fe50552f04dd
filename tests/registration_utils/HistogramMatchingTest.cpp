/*
 * Tests the robust intensity range of an image, the clamping of its tails, and the histogram
 * matching filter that maps a source image onto a reference. Small synthetic images with known
 * values make the expected quantiles computable by hand, and helpers wrap each call in a console
 * capture. Masks are built on the grid of the image they belong to. The matching tests take their
 * expected end values from the same robust range function that the first group checks, so a
 * failure there can also upset the later tests.
 */
#include "MERLOXFitUtils.h"
#include "itkOtsuHistogramMatchingImageFilter.h"

#include "RegistrationTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace zentrel::testing::registration;
using ::testing::HasSubstr;

namespace
{
using SpatialObject = itk::SpatialObject<3>;
using Matching = itk::OtsuHistogramMatchingImageFilter<FloatImage, FloatImage, float>;

// Collects the three output arguments of the tested function together with the text it printed.
struct Range
{
  float min;
  float max;
  float mean;
  std::string out;
};

// A null mask means that the whole image is the sample. If the tested function throws, the
// exception passes through and no Range is returned.
Range robustRange(float fraction, const FloatImage* image, const SpatialObject* mask = nullptr)
{
  Range r{};
  ConsoleCapture console;
  console.run(
      [&]
      {
        ComputeRobustMinMaxMean<FloatImage, SpatialObject>(fraction, image, mask, r.min, r.max,
                                                           r.mean);
      });
  r.out = console.out;
  return r;
}

// 10 x 10 x 10 voxels holding 1 ... 1000 in a scrambled order.
FloatImage::Pointer oneToThousand()
{
  Geometry g;
  g.size = {10, 10, 10};
  auto image = makeImage<FloatImage>(g);
  unsigned i = 0;
  // 7919 and 1000 have no common factor, so i * 7919 modulo 1000 takes each value from 0 to 999
  // once. Voxel 0 gets 1 and voxel 1 gets 920. Sorted, the voxel at position k holds k + 1, which
  // the expected quantiles rely on.
  for (itk::ImageRegionIterator<FloatImage> it(image, image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it, ++i)
    it.Set(static_cast<float>(1 + (i * 7919) % 1000));
  return image;
}

// Copies size, spacing, origin, start index and direction from the image, so mask voxels coincide
// with image voxels. The predicate receives physical points, not indices.
SpatialObject::Pointer maskOf(const FloatImage* like, const std::function<bool(const Point3&)>& in)
{
  Geometry g;
  const auto region = like->GetLargestPossibleRegion();
  for (unsigned a = 0; a < 3; ++a)
  {
    g.size[a] = region.GetSize()[a];
    g.spacing[a] = like->GetSpacing()[a];
    g.origin[a] = like->GetOrigin()[a];
    g.start[a] = region.GetIndex()[a];
  }
  g.direction = like->GetDirection();
  auto image = makeImage<MaskImage>(g);
  fillByPoint(image.GetPointer(), [&](const Point3& p) { return in(p) ? 1.0 : 0.0; });
  auto mask = ImageMaskSpatialObjectType::New();
  mask->SetImage(image);
  // Lets the spatial object work out its extent from the image, on which later inside tests
  // depend.
  mask->Update();
  return mask.GetPointer();
}

// A ramp along x with a weak texture over a 64^3 cube of 1 mm voxels: its
// intensities spread evenly, so the robust range is nearly the whole range.
FloatImage::Pointer rampedReference()
{
  Geometry g;
  g.size = {64, 64, 64};
  auto image = makeImage<FloatImage>(g);
  // The fixed seed makes the noise repeatable, so a failure can be reproduced.
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  fillByPoint(image.GetPointer(),
              [&](const Point3& p)
              {
                // The ramp climbs by 10 per mm, 630 over the 63 steps of the cube, so the texture
                // of at most 4 and the noise of deviation 1 barely disturb the even spread.
                return 200.0 + 10.0 * p[0] + 4.0 * std::sin(p[1] / 5.0) * std::cos(p[2] / 7.0) +
                       noise(random);
              });
  return image;
}

// A smooth texture over a 64^3 cube of 1 mm voxels.
FloatImage::Pointer texturedReference()
{
  Geometry g;
  g.size = {64, 64, 64};
  auto image = makeImage<FloatImage>(g);
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 5.0);
  fillByPoint(image.GetPointer(),
              [&](const Point3& p)
              {
                // The sine product piles up intensities unevenly, which gives a histogram far from
                // flat, in contrast to the ramp above.
                return 500.0 + 250.0 * std::sin(p[0] / 9.0) * std::cos(p[1] / 13.0) + 2.0 * p[2] +
                       noise(random);
              });
  return image;
}

// Works on a duplicate, so the input image keeps its values and can still serve as the reference.
FloatImage::Pointer mapped(const FloatImage* image, const std::function<float(float)>& f)
{
  auto duplicator = itk::ImageDuplicator<FloatImage>::New();
  duplicator->SetInputImage(image);
  duplicator->Update();
  FloatImage::Pointer copy = duplicator->GetOutput();
  for (itk::ImageRegionIterator<FloatImage> it(copy, copy->GetBufferedRegion()); !it.IsAtEnd();
       ++it)
    it.Set(f(it.Get()));
  return copy;
}

// Null masks select the whole images. The defaults give a single match point, so a test that wants
// a finer mapping passes its own numbers.
FloatImage::Pointer match(const FloatImage* source, const FloatImage* reference,
                          SpatialObject* sourceMask, SpatialObject* referenceMask,
                          unsigned long levels = 256, unsigned long points = 1,
                          std::string* out = nullptr)
{
  auto filter = Matching::New();
  filter->SetReferenceImage(reference);
  filter->SetReferenceMask(referenceMask);
  filter->SetInput(source);
  filter->SetSourceMask(sourceMask);
  filter->SetNumberOfHistogramLevels(levels);
  filter->SetNumberOfMatchPoints(points);
  ConsoleCapture console;
  // The filter does its work inside this call, so its printed statistics land in the capture.
  console.run([&] { filter->Update(); });
  if (out)
    *out = console.out;
  // The returned smart pointer keeps the output image alive after the filter is gone.
  return filter->GetOutput();
}
} // namespace

TEST(ComputeRobustMinMaxMean, TrimsTheExtrapolatedTails)
{
  const Range r = robustRange(0.005f, oneToThousand());
  EXPECT_EQ(r.min, 1.0f);
  EXPECT_EQ(r.max, 1000.0f);
  EXPECT_EQ(r.mean, 500.5f);
  // The trace for 1 ... 1000: sorted positions 5 and 995 hold 6 and 996. The slope is (996 - 6) /
  // (1 - 2 * 0.005) = 1000 per unit of quantile. Extending both ends by 0.005 * 1000 = 5 gives 1
  // and 1001, and the upper end is then cut back to the largest value present, 1000.
  EXPECT_EQ(r.out, " Quantile Fixed Points 0.005: 6 996 slope: 1000\n"
                   " Quantile Range: 1 1001\n"
                   "PreFix Range: 1 1000\n"
                   "PostFix Range: 1 1000\n");
}

TEST(ComputeRobustMinMaxMean, HeavyTailLowersTheMaximum)
{
  // Two voxels in a thousand far out: beyond the extrapolated upper end.
  auto image = mapped(oneToThousand(), [](float v) { return v > 998.0f ? 1e6f : v; });
  const Range r = robustRange(0.005f, image);
  EXPECT_EQ(r.min, 1.0f);
  // The quantiles are still 6 and 996, so the extrapolated end is 1001 as before. This time the
  // largest value is 1e6, so 1001 stands. The two outliers are also left out of the mean: (1 +
  // 998) / 2 = 499.5.
  EXPECT_EQ(r.max, 1001.0f);
  EXPECT_FLOAT_EQ(r.mean, 499.5f); // 1 ... 998

  ConsoleCapture console;
  const auto clamped = console.run(
      [&] { return ClampNoisyTailsOfImage<FloatImage, SpatialObject>(0.005f, image, nullptr); });
  float highest = 0.0f;
  for (itk::ImageRegionConstIterator<FloatImage> it(clamped, clamped->GetBufferedRegion());
       !it.IsAtEnd(); ++it)
    highest = std::max(highest, it.Get());
  // The outliers are pulled down to the robust maximum and stay in the image as voxels.
  EXPECT_EQ(highest, 1001.0f);
  FloatImage::IndexType any = {{0, 0, 0}};
  EXPECT_EQ(image->GetPixel(any), oneToThousand()->GetPixel(any)); // input untouched
}

TEST(ComputeRobustMinMaxMean, OnlyVoxelsInsideTheMaskCount)
{
  auto image = oneToThousand();
  // The sample inside the mask is constant, so both quantiles are 100 and the slope is zero; the
  // range must collapse to 100 without trouble. The differing values outside would lower the
  // minimum if the mask were ignored.
  fillByPoint(image.GetPointer(), [](const Point3& p) { return p[2] < 5 ? 100.0 : -50.0 + p[0]; });
  const auto lowerHalf = maskOf(image, [](const Point3& p) { return p[2] < 5; });
  const Range r = robustRange(0.01f, image, lowerHalf);
  EXPECT_EQ(r.min, 100.0f);
  EXPECT_EQ(r.max, 100.0f);
  EXPECT_EQ(r.mean, 100.0f);

  // The clamp flattens voxels outside the mask too.
  ConsoleCapture console;
  const auto clamped = console.run(
      [&] { return ClampNoisyTailsOfImage<FloatImage, SpatialObject>(0.01f, image, lowerHalf); });
  // This voxel held -50 + 3 = -47 and lies outside the mask. It is raised to the lower limit found
  // inside it.
  FloatImage::IndexType outside = {{3, 3, 8}};
  EXPECT_EQ(clamped->GetPixel(outside), 100.0f);
}

// The quantile positions stay inside the sample whatever its size.
TEST(ComputeRobustMinMaxMean, PositionsStayInsideTheSample)
{
  // With fraction 0 the upper quantile is 1. Taken as fraction times count, its position would be
  // 1000, one past the last of 1000 sorted voxels, so it has to be held at the end.
  const Range whole = robustRange(0.0f, oneToThousand());
  EXPECT_EQ(whole.min, 1.0f);
  EXPECT_EQ(whole.max, 1000.0f);

  auto image = oneToThousand();
  // Leaves a sample of one voxel, where both quantile positions must fall on that single entry for
  // each fraction.
  const auto oneVoxel =
      maskOf(image, [](const Point3& p) { return p[0] == 4 && p[1] == 2 && p[2] == 7; });
  FloatImage::IndexType at = {{4, 2, 7}};
  const float value = image->GetPixel(at);
  for (float fraction : {0.0f, 0.25f, 0.49f})
  {
    SCOPED_TRACE(fraction);
    const Range r = robustRange(fraction, image, oneVoxel);
    EXPECT_EQ(r.min, value);
    EXPECT_EQ(r.max, value);
    EXPECT_EQ(r.mean, value);
  }
}

TEST(ComputeRobustMinMaxMean, RefusesBadFractionsAndEmptySamples)
{
  auto image = oneToThousand();
  // At 0.5 the two quantiles meet and the divisor 1 - 2 * fraction is zero; above that they cross.
  // NaN compares false with everything, so a check that just looks for values too small or too
  // large would let it through.
  for (float fraction : {0.5f, 0.7f, -0.01f, std::numeric_limits<float>::quiet_NaN()})
  {
    SCOPED_TRACE(fraction);
    ConsoleCapture console;
    EXPECT_THROW(robustRange(fraction, image), itk::ExceptionObject);
  }
  // An empty sample has no quantiles, so it must throw and not return a range.
  const auto nowhere = maskOf(image, [](const Point3&) { return false; });
  EXPECT_THROW(robustRange(0.005f, image, nowhere), itk::ExceptionObject);
}

TEST(OtsuHistogramMatching, AffinelyScaledImageMatchesBackOntoItsReference)
{
  const auto reference = rampedReference();
  // The mapping is linear and increasing, so each quantile of the source corresponds to the same
  // quantile of the reference, and matching should undo it.
  const auto source = mapped(reference, [](float v) { return 2.0f * v + 10.0f; });
  const auto everywhere = maskOf(reference, [](const Point3&) { return true; });
  std::string out;
  const auto output = match(source, reference, everywhere, everywhere, 256, 7, &out);

  float low = std::numeric_limits<float>::max();
  float high = std::numeric_limits<float>::lowest();
  for (itk::ImageRegionConstIterator<FloatImage> it(reference, reference->GetBufferedRegion());
       !it.IsAtEnd(); ++it)
  {
    low = std::min(low, it.Get());
    high = std::max(high, it.Get());
  }
  // The match goes through binned histograms, so an exact inverse is not expected. The allowance
  // is one percent of the reference's intensity span.
  const float tolerance = 0.01f * (high - low);
  double worst = 0.0;
  // Source, reference and output share one grid, so the two iterators visit corresponding voxels
  // in step.
  itk::ImageRegionConstIterator<FloatImage> want(reference, reference->GetBufferedRegion());
  for (itk::ImageRegionConstIterator<FloatImage> got(output, output->GetBufferedRegion());
       !got.IsAtEnd(); ++got, ++want)
    worst = std::max(worst, static_cast<double>(std::abs(got.Get() - want.Get())));
  EXPECT_LT(worst, tolerance);

  // Statistics of the source, then the reference, then the output.
  const auto source_ = out.find("source stats\n");
  const auto reference_ = out.find("reference stats\n");
  const auto output_ = out.find("output stats\n");
  EXPECT_LT(source_, reference_);
  EXPECT_LT(reference_, output_);
  // A text that is not found yields npos, the largest position, so the order checks alone would
  // pass with the output statistics missing. Together the three checks prove that all of the texts
  // were printed.
  EXPECT_NE(output_, std::string::npos);
}

TEST(OtsuHistogramMatching, ValuesBeyondTheRobustRangeEndAtTheReferenceEnds)
{
  const auto reference = texturedReference();
  // A few extreme voxels in the source lie outside its robust range.
  auto source = mapped(reference, [](float v) { return 0.5f * v; });
  FloatImage::IndexType low = {{1, 2, 3}};
  FloatImage::IndexType high = {{40, 50, 60}};
  // Two voxels in 64 * 64 * 64 are far fewer than the 0.5 percent trimmed at each end, so they
  // hardly move the quantiles.
  source->SetPixel(low, -1e5f);
  source->SetPixel(high, 1e5f);

  float referenceMin = 0.0f, referenceMax = 0.0f, referenceMean = 0.0f;
  ConsoleCapture console;
  console.run(
      [&]
      {
        // Fraction 0.005 and no mask must agree with what the filter uses for its reference;
        // otherwise the end values compared below would differ.
        ComputeRobustMinMaxMean<FloatImage, SpatialObject>(0.005f, reference, nullptr, referenceMin,
                                                           referenceMax, referenceMean);
      });
  const auto output = match(source, reference, nullptr, nullptr);
  EXPECT_FLOAT_EQ(output->GetPixel(low), referenceMin);
  EXPECT_FLOAT_EQ(output->GetPixel(high), referenceMax);
}

TEST(OtsuHistogramMatching, ConstantSourceMapsToTheReferenceEnds)
{
  const auto reference = texturedReference();
  auto source = makeImage<FloatImage>(Geometry{}, 40.0);
  FloatImage::IndexType below = {{0, 0, 0}};
  source->SetPixel(below, 10.0f);
  // The mask leaves out the voxel set to 10, so the source sample is constant at 40 and its robust
  // range has zero width. A mapping by slope would divide by zero here.
  const auto insideMask = maskOf(source, [](const Point3& p) { return p[0] > 2; });

  float referenceMin = 0.0f, referenceMax = 0.0f, referenceMean = 0.0f;
  ConsoleCapture console;
  console.run(
      [&]
      {
        ComputeRobustMinMaxMean<FloatImage, SpatialObject>(0.005f, reference, nullptr, referenceMin,
                                                           referenceMax, referenceMean);
      });
  // The source lies on another grid than the reference.
  const auto output = match(source, reference, insideMask, nullptr);
  // The output takes the grid of the source; the reference contributes intensities alone.
  EXPECT_EQ(output->GetLargestPossibleRegion(), source->GetLargestPossibleRegion());
  EXPECT_FLOAT_EQ(output->GetPixel(below), referenceMin);
  FloatImage::IndexType other = {{5, 5, 5}};
  // The value 40 is both ends of the source range. It goes to the upper reference end, while 10,
  // which is below the range, goes to the lower one.
  EXPECT_FLOAT_EQ(output->GetPixel(other), referenceMax);
}

TEST(OtsuHistogramMatching, SingleMatchPointMapsInTwoStraightSegments)
{
  // Source 1 ... 1000 (uniform), reference its square root scaled: the table
  // holds the robust ends and the medians.
  const auto source = oneToThousand();
  const auto reference = mapped(source, [](float v) { return 100.0f * std::sqrt(v); });
  const auto output = match(source, reference, nullptr, nullptr, 1000, 1);
  // Finds the output for a given source intensity, which is unique because each value occurs once.
  // An absent value gives NaN, which makes the comparisons below fail instead of passing by
  // accident.
  auto at = [&](float sourceValue)
  {
    for (itk::ImageRegionConstIteratorWithIndex<FloatImage> it(source, source->GetBufferedRegion());
         !it.IsAtEnd(); ++it)
      if (it.Get() == sourceValue)
        return output->GetPixel(it.GetIndex());
    return std::numeric_limits<float>::quiet_NaN();
  };
  auto slope = [&](float a, float b) { return (at(b) - at(a)) / (b - a); };
  EXPECT_NEAR(at(500.0f), 100.0f * std::sqrt(500.0f), 15.0f);
  // Equal slopes on either side of 250, and of 750 in the next check, show that each half is one
  // straight line. The lower line rises by about 4 per unit and the upper by about 1.9, since the
  // square root flattens out, which leaves room for the factor of 1.5.
  EXPECT_NEAR(slope(100.0f, 250.0f), slope(250.0f, 400.0f), 1e-3);
  EXPECT_NEAR(slope(600.0f, 750.0f), slope(750.0f, 900.0f), 1e-3);
  EXPECT_GT(slope(100.0f, 400.0f), 1.5f * slope(600.0f, 900.0f));
  // The reference quantiles are about 245 and 3156, so the slope is about 2940 and the
  // extrapolated end about 3171. That is beyond the largest value, about 3162, so the maximum is
  // the largest value itself.
  EXPECT_FLOAT_EQ(at(1000.0f), 100.0f * std::sqrt(1000.0f)); // the reference's robust maximum
}

namespace
{
// Exposes the second input slot, which SetReferenceImage types as an image.
class MatchingWithAnyInput : public Matching
{
public:
  using Self = MatchingWithAnyInput;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  // SetNthInput is protected in ITK's ProcessObject, so a derived class is needed to reach it.
  // Slot 1 is the one GetReferenceImage reads.
  void SetSecondInput(itk::DataObject* input) { this->SetNthInput(1, input); }
};
} // namespace

TEST(OtsuHistogramMatching, ReferenceOfAnotherKindIsReportedAndThrown)
{
  auto filter = MatchingWithAnyInput::New();
  // A reference that was not set gives null without an exception; the throw below is for an input
  // that is present but of the wrong type.
  EXPECT_EQ(filter->GetReferenceImage(), nullptr);

  filter->SetInput(makeImage<FloatImage>(Geometry{}, 1.0));
  // A mask image has another pixel type than the float reference, so the cast inside
  // GetReferenceImage fails.
  filter->SetSecondInput(MaskImage::New());
  ConsoleCapture console;
  EXPECT_THROW(console.run([&] { return filter->GetReferenceImage(); }), itk::ExceptionObject);
  EXPECT_THAT(console.out, HasSubstr("Invalid mask converstion attempted."));
}
