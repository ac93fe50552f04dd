/*
 * Pins down how lower and upper intensity thresholds follow from an image's histogram, and how a
 * histogram generator places its bins. Tests feed images of 4096 voxels through calculate(), which
 * sets the inputs, runs Calculate() and gathers thresholds, occupied bins and console text in one
 * Result. One or two occupied bins give rounded bin centres, three or more give quantiles, and an
 * empty sample gives the image's own minimum and maximum. The histogram ends a margin of range /
 * bins above the largest value, so an upper threshold can exceed the image maximum.
 */
#include "itkComputeHistogramQuantileThresholds.h"
#include "itkScalarImagePortionToHistogramGenerator.h"

#include "RegistrationTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

using namespace zentrel::testing::registration;
using ::testing::HasSubstr;

namespace
{
using Quantiles = itk::ComputeHistogramQuantileThresholds<FloatImage, MaskImage>;
using Generator = itk::Statistics::ScalarImagePortionToHistogramGenerator<FloatImage, MaskImage>;

struct Result
{
  float lower;
  float upper;
  unsigned occupied;
  std::string out;
};

// Sets each input on every call, a null portion included, so a reused object keeps no setting from
// an earlier one.
Result calculate(const FloatImage* image, double lowerQuantile = 0.0, double upperQuantile = 1.0,
                 MaskImage* portion = nullptr, Quantiles* reused = nullptr)
{
  // The temporary from New() lives until the end of this statement, long enough for quantiles to
  // take its own reference to the raw pointer.
  Quantiles::Pointer quantiles = reused ? reused : Quantiles::New().GetPointer();
  quantiles->SetImage(image);
  quantiles->SetBinaryPortionImage(portion);
  quantiles->SetQuantileLowerThreshold(lowerQuantile);
  quantiles->SetQuantileUpperThreshold(upperQuantile);
  ConsoleCapture console;
  console.run([&] { quantiles->Calculate(); });
  return {quantiles->GetLowerIntensityThresholdValue(),
          quantiles->GetUpperIntensityThresholdValue(),
          quantiles->GetNumberOfValidHistogramsEntries(), console.out};
}

// A 16^3 image whose voxels cycle through the given values.
FloatImage::Pointer cycling(const std::vector<float>& values)
{
  // The list must not be empty, as its size is the divisor below. When the size does not divide
  // 4096, the first values occur once more than the rest: three values give 1366, 1365 and 1365
  // voxels.
  auto image = makeImage<FloatImage>(Geometry{});
  std::size_t i = 0;
  for (itk::ImageRegionIterator<FloatImage> it(image, image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
    it.Set(values[i++ % values.size()]);
  return image;
}

const char* binaryLine =
    "Image handled with only two catgegories; effectively, binary thresholding.\n";
} // namespace

TEST(ComputeHistogramQuantileThresholds, FewOccupiedBinsAreTreatedAsBinary)
{
  struct Case
  {
    const char* name;
    std::vector<float> values;
    float lower;
    float upper;
    unsigned occupied;
  };
  // The centres of the negative case fit five bins of 0.96 from -3.2 to 1.6. -2.72 + 0.5 = -2.22
  // truncates to -2, where rounding to the nearest integer would give -3; 1.12 + 0.5 = 1.62
  // truncates to 1.
  const std::vector<Case> cases = {
      {"0/1 mask", {0.0f, 1.0f}, 0.0f, 1.0f, 2},
      // Bin centres -2.72 and 1.12: rounded by +0.5 and truncation toward 0.
      {"negative centre", {-3.2f, 0.8f}, -2.0f, 1.0f, 2},
      {"constant", {5.7f}, 6.0f, 6.0f, 1},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Result r = calculate(cycling(c.values), 0.01, 0.99);
    EXPECT_EQ(r.lower, c.lower);
    EXPECT_EQ(r.upper, c.upper);
    EXPECT_EQ(r.occupied, c.occupied);
    EXPECT_THAT(r.out, HasSubstr(binaryLine));
  }
}

TEST(ComputeHistogramQuantileThresholds, ThreeOccupiedBinsTakeTheQuantiles)
{
  // 1001 bins, three of them occupied, one third each.
  const Result r = calculate(cycling({0.0f, 500.0f, 1000.0f}), 0.1, 0.9);
  EXPECT_EQ(r.occupied, 3u);
  // The bins are about 1 wide and hold a third of the voxels each. By linear interpolation 0.1
  // lies 0.3 of the way into the first bin and 0.9 lies 0.7 into the last, near 0.3 and 1000.7.
  // The limits fix the bin but leave the fraction open.
  EXPECT_GT(r.lower, 0.0f);
  EXPECT_LT(r.lower, 1.0f);
  EXPECT_GT(r.upper, 1000.0f);
  EXPECT_LT(r.upper, 1001.0f);
  EXPECT_THAT(r.out, HasSubstr("ListSample TotalFrequency is  4096\n"));
  EXPECT_THAT(r.out, HasSubstr("3 ValidHistogramsEntries,  4096 TotalFrequency\n"));
  // The trailing newline makes the match exact: the console shows whole numbers while the getters
  // keep the fraction.
  EXPECT_THAT(r.out, HasSubstr("0.1 ---> 0\n"));
  EXPECT_THAT(r.out, HasSubstr("0.9 ---> 1000\n"));
}

TEST(ComputeHistogramQuantileThresholds, DefaultQuantilesGiveTheHistogramBounds)
{
  std::vector<float> values;
  // 4096 voxels hold this list of 1001 values four times and a part of it again, so each value is
  // present.
  for (int v = 0; v <= 1000; ++v)
    values.push_back(static_cast<float>(v));
  const Result r = calculate(cycling(values));
  EXPECT_EQ(r.occupied, 1001u); // each integer in a bin of its own
  EXPECT_FLOAT_EQ(r.lower, 0.0f);
  // The top of the histogram is the maximum plus range / bins, 1000 + 1000 / 1001, or about
  // 1000.999.
  EXPECT_FLOAT_EQ(r.upper, 1000.0f + 1000.0f / 1001.0f);
}

TEST(ComputeHistogramQuantileThresholds, PortionSelectsVoxelsOfValueOne)
{
  auto image = makeImage<FloatImage>(Geometry{});
  fillByPoint(image.GetPointer(), [](const Point3& p) { return 10.0 * p[0]; });
  auto portion = makeImage<MaskImage>(Geometry{});
  fillByPoint(portion.GetPointer(), [](const Point3& p) { return p[0] >= 8 ? 1 : 0; });

  const Result r = calculate(image, 0.0, 1.0, portion);
  // The portion keeps x from 8 to 15, so the values are 80, 90 up to 150, each in its own bin.
  // That is 8 x 16 x 16 = 2048 voxels.
  EXPECT_EQ(r.occupied, 8u);
  EXPECT_FLOAT_EQ(r.lower, 80.0f);
  EXPECT_GE(r.upper, 150.0f);
  EXPECT_THAT(r.out, HasSubstr("ListSample TotalFrequency is  2048\n"));
}

// A portion that selects nothing leaves the image's range, not whatever an
// earlier calculation left behind.
TEST(ComputeHistogramQuantileThresholds, EmptyPortionGivesTheImageRange)
{
  auto quantiles = Quantiles::New();
  // Leaves thresholds from the range 100 to 400 in the object, which would show up below if they
  // survived.
  calculate(cycling({100.0f, 200.0f, 300.0f, 400.0f}), 0.0, 1.0, nullptr, quantiles);

  auto image = cycling({-7.5f, 2.0f, 31.0f});
  auto nothing = makeImage<MaskImage>(Geometry{}, 0.0);
  // 255 is nonzero but not 1, so this mask selects as little as the all-zero one.
  auto only255 = makeImage<MaskImage>(Geometry{}, 255.0);
  for (MaskImage* portion : {nothing.GetPointer(), only255.GetPointer()})
  {
    const Result r = calculate(image, 0.01, 0.99, portion, quantiles);
    EXPECT_EQ(r.occupied, 0u);
    // The quantiles 0.01 and 0.99 have no effect on an empty sample; the exact extremes come back.
    EXPECT_EQ(r.lower, -7.5f);
    EXPECT_EQ(r.upper, 31.0f);
    EXPECT_THAT(r.out, HasSubstr("ListSample TotalFrequency is  0\n"));
  }
}

TEST(ComputeHistogramQuantileThresholds, RefusesRangesWithoutAUsableBinCount)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float huge = std::numeric_limits<float>::max();
  // NaN gives no range at all, and the width from -huge to huge overflows a float. At about one
  // bin per unit of intensity, 1e10 needs more bins than a 32-bit unsigned can count.
  for (const auto& values : std::vector<std::vector<float>>{{nan}, {-huge, huge}, {0.0f, 1e10f}})
  {
    auto quantiles = Quantiles::New();
    quantiles->SetImage(cycling(values));
    ConsoleCapture console;
    EXPECT_THROW(console.run([&] { quantiles->Calculate(); }), itk::ExceptionObject);
  }
}

TEST(ScalarImagePortionToHistogramGenerator, BinsTheSampledRange)
{
  auto generator = Generator::New();
  generator->SetInput(cycling({2.0f, 4.0f, 6.0f, 8.0f}));
  generator->SetNumberOfBins(3);
  // The margin is range / bins / scale, here 6 / 3 / 1 = 2, so three bins of 8 / 3 cover 2 to 10.
  generator->SetMarginalScale(1.0);
  generator->SetHistogramMin(-1000.0); // no effect: the range is the sample's
  generator->SetHistogramMax(1000.0);
  ConsoleCapture console;
  console.run([&] { generator->Compute(); });
  const auto* histogram = generator->GetOutput();
  // Stops the test on a wrong size, because the lines below read bin 2.
  ASSERT_EQ(histogram->Size(), 3u);
  EXPECT_DOUBLE_EQ(histogram->GetBinMin(0, 0), 2.0);
  EXPECT_DOUBLE_EQ(histogram->GetBinMax(0, 2), 8.0 + 6.0 / 3.0);
  EXPECT_EQ(histogram->GetTotalFrequency(), 4096u);
}
