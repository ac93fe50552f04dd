/*
 * Checks the entropy metric's value, derivative, sampling and input checks on small synthetic
 * images whose answer is known in closed form or can be held against finite differences.
 * MetricSetup supplies the metric, images and transforms. A test adjusts these, calls Initialize,
 * which checks the inputs and draws the sample points, and only then asks for the value or
 * derivative at a parameter vector. Later evaluations reuse the drawn points, which is what makes
 * finite differences meaningful; another Initialize draws again.
 */
#include "MetricTestSupport.h"

#include <itkImageMaskSpatialObject.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkNearestNeighborInterpolateImageFunction.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zentrel::testing::groupwise;
using ::testing::HasSubstr;

namespace
{
// The smallest value the metric can give: -log K(0) for the unit Gaussian K, about 0.9189385,
// reached when the images agree at every sample.
const double halfLog2Pi = 0.5 * std::log(2.0 * 3.14159265358979323846);
// K(0) = 0.398942 and K(1) = 0.241971 have the mean 0.320457, whose negative logarithm is 1.13801.
constexpr double twoValuesEntropy = 1.1380087; // -log((K(0) + K(1)) / 2)

const Size3 smallSize{24, 24, 24};

// Each sample sees the same pair of values, 0 and sigma, so the metric's value does not depend on
// which points are drawn.
std::vector<FloatImage::Pointer> twoConstantImages(float sigma)
{
  return {makeConstantImage(smallSize, 2.0, 0.0f), makeConstantImage(smallSize, 2.0, sigma)};
}

std::vector<FloatImage::Pointer> texturedImages(unsigned count)
{
  std::vector<FloatImage::Pointer> images;
  for (unsigned i = 0; i < count; ++i)
  {
    images.push_back(makeTexturedHead(smallSize, 2.0));
  }
  return images;
}

// Images that are planes of slightly different slopes: linear interpolation
// reproduces them exactly and central differences give their exact gradient,
// so the analytic derivative can be held against finite differences.
std::vector<FloatImage::Pointer> rampImages()
{
  const std::array<std::array<double, 4>, 3> planes{
      {{2.0, 1.0, 0.5, 0.0}, {2.1, 0.9, 0.55, 3.0}, {1.9, 1.1, 0.6, -2.0}}};
  std::vector<FloatImage::Pointer> images;
  for (const auto& c : planes)
  {
    images.push_back(makeImage(smallSize, 2.0,
                               [c](const Point& p)
                               { return c[0] * p[0] + c[1] * p[1] + c[2] * p[2] + c[3]; }));
  }
  return images;
}

// Takes the margin off both sides, so 6 leaves indices 6 to 17 of 24. Samples kept away from the
// border have room to stay inside the buffers when a test shifts, rotates or deforms the images.
FloatImage::RegionType interiorRegion(unsigned margin)
{
  FloatImage::IndexType start;
  FloatImage::SizeType size;
  for (unsigned d = 0; d < 3; ++d)
  {
    start[d] = margin;
    size[d] = smallSize[d] - 2 * margin;
  }
  return {start, size};
}

std::string initializeFailure(Metric* metric)
{
  try
  {
    metric->Initialize();
  }
  catch (const itk::ExceptionObject& e)
  {
    return e.GetDescription();
  }
  return "";
}

double maxAbs(const Metric::DerivativeType& d)
{
  double largest = 0.0;
  for (unsigned k = 0; k < d.Size(); ++k)
  {
    largest = std::max(largest, std::abs(d[k]));
  }
  return largest;
}

// Central differences of the value for parameter k of every image, with
// their mean over the images removed as the analytic derivative has it.
std::vector<double> centredFiniteDifference(Metric* metric, const Parameters& at, unsigned k,
                                            unsigned images, double h)
{
  // Parameters are laid out image by image, so parameter k of image i sits at i * count + k.
  const unsigned count = at.Size() / images;
  std::vector<double> fd(images);
  double mean = 0.0;
  for (unsigned i = 0; i < images; ++i)
  {
    Parameters plus = at;
    Parameters minus = at;
    plus[i * count + k] += h;
    minus[i * count + k] -= h;
    // Both evaluations must see the same sample points, so Initialize may not be called between
    // them.
    fd[i] = (metric->GetValue(plus) - metric->GetValue(minus)) / (2.0 * h);
    mean += fd[i] / images;
  }
  for (double& value : fd)
  {
    value -= mean;
  }
  return fd;
}

// The tolerance is 0.1 percent of the largest finite difference and is shared by the images, so
// that an entry near zero is not held to a tolerance near zero.
void expectDerivativeMatchesFiniteDifference(MetricSetup& setup, const Parameters& at, unsigned k,
                                             double h)
{
  Metric::MeasureType value;
  Metric::DerivativeType derivative;
  setup.metric->GetValueAndDerivative(at, value, derivative);
  const unsigned images = setup.images.size();
  const unsigned count = at.Size() / images;
  const auto fd = centredFiniteDifference(setup.metric, at, k, images, h);
  double scale = 0.0;
  for (double v : fd)
  {
    scale = std::max(scale, std::abs(v));
  }
  // If no image reacted to parameter k, zeros would match zeros and the comparison would pass
  // without testing anything.
  ASSERT_GT(scale, 1e-8) << "parameter " << k << " does not change the value";
  for (unsigned i = 0; i < images; ++i)
  {
    EXPECT_NEAR(derivative[i * count + k], fd[i], 1e-3 * scale) << "image " << i;
  }
}
} // namespace

TEST(GroupwiseEntropyMetric, EqualValuesGiveHalfLogTwoPiAndNoDerivative)
{
  MetricSetup setup(texturedImages(3), 300, 2, 40.0);
  setup.metric->Initialize();
  Metric::MeasureType value;
  Metric::DerivativeType derivative;
  setup.metric->GetValueAndDerivative(setup.parameters(), value, derivative);
  EXPECT_NEAR(value, 0.9189385, 1e-7);
  EXPECT_NEAR(value, halfLog2Pi, 1e-12);
  EXPECT_NEAR(setup.metric->GetValue(setup.parameters()), halfLog2Pi, 1e-12);
  ASSERT_EQ(derivative.Size(), 36u);
  // Exactly 0, since the slope of the Gaussian kernel vanishes where two images have the same
  // value.
  EXPECT_EQ(maxAbs(derivative), 0.0);
}

TEST(GroupwiseEntropyMetric, TwoImagesOneSigmaApart)
{
  // The values lie 2 apart and the kernel width is 2, so the distance is one sigma. One sample for
  // two threads is enough, as any sample gives the same value.
  MetricSetup setup(twoConstantImages(2.0f), 1, 2, 2.0);
  setup.metric->Initialize();
  EXPECT_NEAR(setup.metric->GetValue(setup.parameters()), twoValuesEntropy, 1e-7);
  Metric::MeasureType value;
  Metric::DerivativeType derivative;
  setup.metric->GetValueAndDerivative(setup.parameters(), value, derivative);
  EXPECT_NEAR(value, twoValuesEntropy, 1e-7);
}

// Every thread must own samples of its own: with fewer samples than threads
// the value is still the mean over all samples, each counted once.
TEST(GroupwiseEntropyMetric, FewerSamplesThanThreadsGiveTheSameValue)
{
  // The counts lie below, at and just above the 8 threads, and a single thread gives the undivided
  // case. The samples contribute equally, so a lost or repeated one in the sum, or a wrong
  // divisor, would move the mean.
  for (unsigned samples : {1u, 3u, 7u, 8u, 9u})
  {
    for (unsigned threads : {1u, 8u})
    {
      MetricSetup setup(twoConstantImages(2.0f), samples, threads, 2.0);
      setup.metric->Initialize();
      Metric::MeasureType value;
      Metric::DerivativeType derivative;
      setup.metric->GetValueAndDerivative(setup.parameters(), value, derivative);
      EXPECT_NEAR(value, twoValuesEntropy, 1e-7) << samples << " samples, " << threads;
      EXPECT_NEAR(setup.metric->GetValue(setup.parameters()), twoValuesEntropy, 1e-7)
          << samples << " samples, " << threads << " threads";
    }
  }
}

TEST(GroupwiseEntropyMetric, NoSampleFails)
{
  MetricSetup setup(twoConstantImages(2.0f), 0, 4, 2.0);
  EXPECT_THAT(initializeFailure(setup.metric),
              HasSubstr("All the sampled point mapped to outside of the moving image"));
}

// The sample points come from a fixed seed, so that a run repeats exactly;
// each Initialize still draws an order of its own. Two images that differ
// make the value tell the sample sets apart.
TEST(GroupwiseEntropyMetric, SamplingOrderComesFromTheSeed)
{
  const auto head = makeTexturedHead(smallSize, 2.0);
  const std::vector<FloatImage::Pointer> images{
      head, resampleThrough(head, rigidMotion(imageCentre(head), 0.0, {3.0, 0.0, 0.0}))};
  const auto valueAfterInitialize = [](MetricSetup& setup)
  {
    setup.metric->Initialize();
    return setup.metric->GetValue(setup.parameters());
  };
  MetricSetup setup(images, 40, 2, 40.0);
  const double first = valueAfterInitialize(setup);

  MetricSetup another(images, 40, 2, 40.0);
  // Exact equality can be asked for because both metrics also use the same thread count; another
  // split of the sum could change its rounding.
  EXPECT_EQ(valueAfterInitialize(another), first) << "another metric, the same draw";
  EXPECT_NE(valueAfterInitialize(setup), first) << "the next Initialize, a new order";
  // Setting the seed restarts the sequence even when the number is unchanged.
  setup.metric->SetSamplingSeed(setup.metric->GetSamplingSeed());
  EXPECT_EQ(valueAfterInitialize(setup), first) << "the seed set again";
  another.metric->SetSamplingSeed(12345);
  EXPECT_NE(valueAfterInitialize(another), first) << "another seed";
}

// One image seen through a linear and through a nearest-neighbour
// interpolator: both agree at the voxel centres and only there.
TEST(GroupwiseEntropyMetric, SamplesBetweenVoxelsLeaveTheCentres)
{
  const auto head = makeTexturedHead(smallSize, 2.0);
  for (const bool betweenVoxels : {false, true})
  {
    // Builds a new metric per call, so both calls begin at the seed and must draw the same points.
    const auto value = [&]
    {
      MetricSetup setup({head, head}, 200, 2, 40.0);
      // Only image 1 gets the other interpolator. At a voxel centre the two return the same value,
      // so the result is the minimum; between centres they differ and raise it.
      setup.metric->SetInterpolatorArray(
          1, itk::NearestNeighborInterpolateImageFunction<FloatImage, double>::New());
      setup.metric->SetSampleBetweenVoxels(betweenVoxels);
      setup.metric->Initialize();
      return setup.metric->GetValue(setup.parameters());
    };
    const double first = value();
    if (betweenVoxels)
    {
      EXPECT_GT(first, halfLog2Pi + 1e-3);
    }
    else
    {
      EXPECT_NEAR(first, halfLog2Pi, 1e-12);
    }
    EXPECT_EQ(value(), first) << "the same points again, " << betweenVoxels;
  }
}

TEST(GroupwiseEntropyMetric, ThreadCountIsClamped)
{
  auto metric = Metric::New();
  // The default is held only to the range 1 to 128, so the test does not depend on the number a
  // machine gives.
  EXPECT_GE(metric->GetNumberOfThreads(), 1u);
  EXPECT_LE(metric->GetNumberOfThreads(), 128u);
  metric->SetNumberOfThreads(0);
  EXPECT_EQ(metric->GetNumberOfThreads(), 1u);
  metric->SetNumberOfThreads(500);
  EXPECT_EQ(metric->GetNumberOfThreads(), 128u);
  metric->SetNumberOfThreads(7);
  EXPECT_EQ(metric->GetNumberOfThreads(), 7u);
}

TEST(GroupwiseEntropyMetric, DerivativeOfEachParameterSumsToZeroOverTheImages)
{
  MetricSetup setup(texturedImages(3), 400, 3, 40.0);
  setup.affines[1]->Translate(Affine::OutputVectorType(1.5));
  Affine::OutputVectorType axis;
  axis.Fill(0.0);
  axis[2] = 1.0;
  setup.affines[2]->Rotate3D(axis, 0.05);
  setup.metric->Initialize();
  Metric::MeasureType value;
  Metric::DerivativeType derivative;
  setup.metric->GetValueAndDerivative(setup.parameters(), value, derivative);
  // Guards the sums below, which a derivative of zeros would satisfy as well.
  ASSERT_GT(maxAbs(derivative), 1e-6);
  for (unsigned k = 0; k < 12; ++k)
  {
    EXPECT_NEAR(derivative[k] + derivative[12 + k] + derivative[24 + k], 0.0, 1e-9) << k;
  }
}

TEST(GroupwiseEntropyMetric, AffineDerivativeMatchesFiniteDifference)
{
  MetricSetup setup(rampImages(), 200, 2, 5.0);
  setup.metric->SetFixedImageRegion(interiorRegion(6));
  Affine::OutputVectorType shift;
  shift[0] = 0.8;
  shift[1] = -0.6;
  shift[2] = 0.3;
  setup.affines[1]->Translate(shift);
  Affine::OutputVectorType axis;
  axis.Fill(0.0);
  axis[2] = 1.0;
  setup.affines[2]->Rotate3D(axis, 0.03);
  setup.metric->Initialize();
  const Parameters at = setup.parameters();
  // A matrix entry (row 0, column 1) and the x translation.
  expectDerivativeMatchesFiniteDifference(setup, at, 1, 1e-4);
  // Entries 0 to 8 are the matrix and 9 to 11 the translation. A matrix entry is multiplied by a
  // coordinate and so moves points further, which is why it gets the smaller step.
  expectDerivativeMatchesFiniteDifference(setup, at, 9, 1e-3);
}

TEST(GroupwiseEntropyMetric, BSplineDerivativeMatchesFiniteDifference)
{
  MetricSetup setup(rampImages(), 300, 2, 5.0);
  setup.useBSplines(5);
  setup.metric->SetFixedImageRegion(interiorRegion(5));
  // Some deformation, so that the images do not see the same values.
  for (unsigned i = 0; i < 3; ++i)
  {
    Parameters coefficients(setup.bsplines[i]->GetNumberOfParameters());
    for (unsigned k = 0; k < coefficients.Size(); ++k)
    {
      coefficients[k] = 0.4 * std::sin(0.37 * k + i);
    }
    // Copies the coefficients; SetParameters would keep a reference to the local array, which ends
    // with this pass of the loop.
    setup.bsplines[i]->SetParametersByValue(coefficients);
  }
  setup.metric->Initialize();
  const Parameters at = setup.parameters();
  const unsigned perDimension = 8 * 8 * 8;
  // Node (4, 4, 3) of an 8 x 8 x 8 grid: 4 + 32 + 192 = 228. The x coefficients of the whole grid
  // come first, then the y ones, so adding 512 selects the same node's y coefficient.
  const unsigned middleNode = 4 + 8 * 4 + 64 * 3;
  expectDerivativeMatchesFiniteDifference(setup, at, middleNode, 1e-3);
  expectDerivativeMatchesFiniteDifference(setup, at, perDimension + middleNode, 1e-3);
}

TEST(GroupwiseEntropyMetric, ValueOnlyEvaluationKeepsValuesOfPointsMovedOutside)
{
  MetricSetup setup(texturedImages(2), 200, 2, 40.0);
  setup.affines[1]->Translate(Affine::OutputVectorType(1.0));
  setup.metric->Initialize();
  const Parameters at = setup.parameters();
  Metric::MeasureType value;
  Metric::DerivativeType derivative;
  // Must run before the call with the moved image: the values image 1 has at this position are the
  // ones GetValue falls back on when its points lie outside.
  setup.metric->GetValueAndDerivative(at, value, derivative);
  Parameters away = at;
  away[12 + 9] += 1000.0; // image 1 far outside its buffer
  EXPECT_DOUBLE_EQ(setup.metric->GetValue(away), value);
}

TEST(GroupwiseEntropyMetric, MasksRefuseCandidatesOutsideEveryMask)
{
  // The images agree on the low half in x and differ elsewhere.
  const auto half = [](float high)
  {
    return makeImage(smallSize, 2.0, [high](const Point& p) { return p[0] < 23.0 ? 100.0 : high; });
  };
  const std::vector<FloatImage::Pointer> images{half(0.0f), half(500.0f)};

  using MaskImage = itk::Image<unsigned char, 3>;
  auto maskImage = MaskImage::New();
  maskImage->CopyInformation(images[0]);
  maskImage->SetRegions(images[0]->GetLargestPossibleRegion());
  maskImage->Allocate();
  itk::ImageRegionIteratorWithIndex<MaskImage> it(maskImage, maskImage->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    it.Set(it.GetIndex()[0] < 10 ? 1 : 0);
  }
  auto mask = itk::ImageMaskSpatialObject<3>::New();
  mask->SetImage(maskImage);
  mask->Update();

  // Control run: without a mask some of the 500 samples fall where the images differ by 500, fifty
  // kernel widths, and raise the value.
  MetricSetup unmasked(images, 500, 2, 10.0);
  unmasked.metric->Initialize();
  EXPECT_GT(unmasked.metric->GetValue(unmasked.parameters()), halfLog2Pi + 0.01);

  // A mask on one image is enough for a candidate inside it.
  MetricSetup masked(images, 500, 2, 10.0);
  masked.metric->SetImageMaskArray(0, mask);
  masked.metric->Initialize();
  // One accepted sample in the differing half would lift the mean above the minimum. Image 1 has
  // no mask, and that does not let in candidates outside the mask of image 0.
  EXPECT_NEAR(masked.metric->GetValue(masked.parameters()), halfLog2Pi, 1e-12);
}

TEST(GroupwiseEntropyMetric, TooManyCandidatesOutsideFail)
{
  MetricSetup setup(texturedImages(2), 100, 2, 40.0);
  // The shift puts image 1 out of reach of the candidates, so Initialize gives up with a message
  // of its own, not the one for an empty sample.
  setup.affines[1]->Translate(Affine::OutputVectorType(1000.0));
  EXPECT_THAT(initializeFailure(setup.metric),
              HasSubstr("Too many samples mapped outside the moving buffer"));
}

TEST(GroupwiseEntropyMetric, NonPositiveParzenWidthIsRefused)
{
  // NaN compares false with any number, so the check has to ask whether the width is above 0;
  // asking whether it is 0 or less would let NaN pass.
  for (double sigma : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
  {
    MetricSetup setup(texturedImages(2), 100, 2, sigma);
    EXPECT_THAT(initializeFailure(setup.metric),
                HasSubstr("ImageStandardDeviation must be above 0"))
        << sigma;
  }
}

TEST(GroupwiseEntropyMetric, ParzenWidthSetterKeepsFiniteValues)
{
  auto metric = Metric::New();
  EXPECT_EQ(metric->GetImageStandardDeviation(), 0.4);
  // Infinity is cut to the largest finite double, not refused.
  metric->SetImageStandardDeviation(std::numeric_limits<double>::infinity());
  EXPECT_EQ(metric->GetImageStandardDeviation(), std::numeric_limits<double>::max());
}

TEST(GroupwiseEntropyMetric, InitializeChecksInOrder)
{
  struct Case
  {
    const char* name;
    std::function<void(MetricSetup&)> spoil;
    const char* message;
  };
  // The inputs are checked image by image, transform before interpolator: with transform 1 and
  // interpolator 0 both gone, the interpolator is reported. The B-spline array matters only when
  // the transforms are B-splines, so those cases call useBSplines first.
  const std::vector<Case> cases{
      {"transform 0", [](MetricSetup& s) { s.metric->SetTransformArray(0, nullptr); },
       "Transform is not present"},
      {"interpolator 0 before transform 1",
       [](MetricSetup& s)
       {
         s.metric->SetTransformArray(1, nullptr);
         s.metric->SetInterpolatorArray(0, nullptr);
       },
       "Interpolator is not present"},
      {"image 1", [](MetricSetup& s) { s.metric->SetImageArray(1, nullptr); },
       "FixedImage is not present"},
      {"empty region", [](MetricSetup& s) { s.metric->SetFixedImageRegion({}); },
       "FixedImageRegion is empty"},
      {"region beside the image",
       [](MetricSetup& s)
       {
         FloatImage::IndexType start;
         start.Fill(100);
         FloatImage::SizeType size;
         size.Fill(4);
         s.metric->SetFixedImageRegion({start, size});
       },
       "FixedImageRegion does not overlap the fixed image buffered region"},
      {"no B-spline entry",
       [](MetricSetup& s)
       {
         s.useBSplines(4);
         s.metric->SetBSplineTransformArray(1, nullptr);
       },
       "Bspline Transform Array not initialized"},
      {"other B-spline",
       [](MetricSetup& s)
       {
         s.useBSplines(4);
         // The entry is a valid B-spline, but not the one that the transform array holds at index
         // 1.
         s.metric->SetBSplineTransformArray(1, s.bsplines[0]);
       },
       "Bsplines and transform arrays should have the pointers to the same transform"},
  };
  for (const Case& c : cases)
  {
    MetricSetup setup(texturedImages(2), 50, 2, 40.0);
    c.spoil(setup);
    const std::string failure = initializeFailure(setup.metric);
    EXPECT_THAT(failure, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(failure, ::testing::StartsWith("itk::ERROR: UnivariateEntropyMultiImageMetric("))
        << c.name;
  }
}

TEST(GroupwiseEntropyMetric, RegionIsCutToTheBufferAndParametersCounted)
{
  MetricSetup setup(texturedImages(3), 50, 2, 40.0);
  FloatImage::IndexType start;
  start.Fill(10);
  FloatImage::SizeType size;
  size.Fill(30);
  setup.metric->SetFixedImageRegion({start, size});
  // B-spline entries do not matter while the transforms are affine.
  setup.metric->SetBSplineTransformArray(0, BSpline::New());
  // The cut happens here: indices 10 to 39 meet a buffer that ends at 23, which leaves 14 per
  // axis.
  setup.metric->Initialize();
  const auto region = setup.metric->GetFixedImageRegion();
  for (unsigned d = 0; d < 3; ++d)
  {
    EXPECT_EQ(region.GetIndex(d), 10);
    EXPECT_EQ(region.GetSize(d), 14u);
  }
  EXPECT_EQ(setup.metric->GetNumberOfParameters(), 36u);
}

TEST(GroupwiseEntropyMetric, SmoothingSpreadsTheBSplineDerivative)
{
  // Samples only near the middle of the grid: without smoothing a corner
  // coefficient gets no derivative, with smoothing it gets a share.
  auto cornerDerivative = [](bool smoothing)
  {
    MetricSetup setup(texturedImages(2), 200, 2, 40.0);
    setup.useBSplines(5);
    // Leaves 6 voxels per axis in the middle, out of reach of the corner coefficient, whose
    // support covers only a few grid cells.
    setup.metric->SetFixedImageRegion(interiorRegion(9));
    setup.metric->SetBSplineRegularizationFlag(smoothing);
    setup.metric->SetGaussianFilterKernelWidth(200.0);
    Parameters at = setup.parameters();
    for (unsigned k = 0; k < at.Size(); ++k)
    {
      at[k] = 0.5 * std::sin(0.3 * k);
    }
    setup.metric->Initialize();
    Metric::MeasureType value;
    Metric::DerivativeType derivative;
    setup.metric->GetValueAndDerivative(at, value, derivative);
    const unsigned count = at.Size() / 2;
    // Smoothing must keep the sum over the two images at zero, just as it is without smoothing.
    EXPECT_NEAR(derivative[0] + derivative[count], 0.0, 1e-12);
    return derivative[0];
  };
  EXPECT_EQ(cornerDerivative(false), 0.0);
  EXPECT_NE(cornerDerivative(true), 0.0);
}
