// The fused Mattes metric against the toolkit's: the same value, derivative
// and kept histogram, bit for bit, on a table of fixtures; the toolkit's own code for
// what the fused pass does not take; the same numbers whatever the threads.
#include "FusedMattesMutualInformationImageToImageMetric.hxx"

#include "RegistrationFixture.h"

#include <itkAffineTransform.h>
#include <itkBSplineDerivativeKernelFunction.h>
#include <itkBSplineKernelFunction.h>
#include <itkEuler3DTransform.h>
#include <itkExtractImageFilter.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMultiThreaderBase.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkScaleVersor3DTransform.h>
#include <itkShiftScaleImageFilter.h>
#include <itkVersorRigid3DTransform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace
{
namespace zt = zentrel::testing;
using FloatImage = itk::Image<float, 3>;
using ShortImage = itk::Image<unsigned short, 3>;
using TransformBase = itk::Transform<double, 3, 3>;

const zt::VolumeGeometry kGeometry{{36, 40, 28}, 3.0};

enum class Kind
{
  Rigid,
  Affine,
  ScaleVersor,
  Euler
};

enum class Moving
{
  Plain,    // the fixed grid
  Oblique,  // turned axes, other spacings and origin
  Cropped,  // a part of the grid: many samples and neighbours fall outside
  Clipped,  // plateaus at the least and the greatest value: the histogram's end bins
  Shifted,  // a buffer that starts at negative indices
  WithMask, // a moving-image mask
  Nearest,  // a nearest-neighbour interpolator
  Gradient, // the toolkit's precomputed image gradient
  Implicit  // implicit PDF derivatives
};

struct Case
{
  const char* name;
  Kind kind;
  bool unsignedShort;
  unsigned bins;
  unsigned samples; // 0: every voxel
  unsigned workUnits;
  Moving moving;
  bool fixedMask;
  bool fused; // the fused pass takes it
};

// Parameters near, not at, the truth, so that every derivative is far from 0.
TransformBase::Pointer makeTransform(Kind kind)
{
  TransformBase::InputPointType centre;
  centre[0] = 4.0;
  centre[1] = -3.0;
  centre[2] = 2.0;
  itk::Versor<double> versor;
  itk::Versor<double>::VectorType axis;
  axis[0] = 0.3;
  axis[1] = -0.2;
  axis[2] = 0.93;
  versor.Set(axis, 0.09);
  TransformBase::OutputVectorType translation;
  translation[0] = 2.5;
  translation[1] = -1.75;
  translation[2] = 1.2;
  switch (kind)
  {
  case Kind::Rigid:
  {
    auto t = itk::VersorRigid3DTransform<double>::New();
    t->SetCenter(centre);
    t->SetRotation(versor);
    t->SetTranslation(translation);
    return t.GetPointer();
  }
  case Kind::Affine:
  {
    auto t = itk::AffineTransform<double, 3>::New();
    t->SetCenter(centre);
    auto matrix = versor.GetMatrix();
    matrix[0][1] += 0.04;
    matrix[2][0] -= 0.03;
    matrix[1][1] *= 1.05;
    t->SetMatrix(matrix);
    t->SetTranslation(translation);
    return t.GetPointer();
  }
  case Kind::ScaleVersor:
  {
    auto t = itk::ScaleVersor3DTransform<double>::New();
    t->SetCenter(centre);
    t->SetRotation(versor);
    t->SetTranslation(translation);
    itk::ScaleVersor3DTransform<double>::ScaleVectorType scale;
    scale.Fill(1.03);
    t->SetScale(scale);
    return t.GetPointer();
  }
  case Kind::Euler:
  {
    auto t = itk::Euler3DTransform<double>::New();
    t->SetCenter(centre);
    t->SetRotation(0.05, -0.04, 0.08);
    t->SetTranslation(translation);
    return t.GetPointer();
  }
  }
  return nullptr;
}

template <typename TImage> typename TImage::Pointer asPixels(FloatImage* image)
{
  // Ten steps per unit of the texture, so that the short volume keeps its detail.
  auto scale = itk::ShiftScaleImageFilter<FloatImage, TImage>::New();
  scale->SetInput(image);
  scale->SetScale(10.0);
  scale->Update();
  return scale->GetOutput();
}

template <typename TImage> typename TImage::Pointer movingFor(Moving moving, FloatImage* texture)
{
  typename TImage::Pointer image = asPixels<TImage>(texture);
  if (moving == Moving::Oblique)
  {
    typename TImage::DirectionType direction;
    itk::Versor<double> turn;
    itk::Versor<double>::VectorType axis;
    axis[0] = 0.2;
    axis[1] = 0.9;
    axis[2] = -0.4;
    turn.Set(axis, 0.3);
    direction = turn.GetMatrix();
    image->SetDirection(direction);
    typename TImage::SpacingType spacing;
    spacing[0] = 2.7;
    spacing[1] = 3.3;
    spacing[2] = 3.1;
    image->SetSpacing(spacing);
    typename TImage::PointType origin = image->GetOrigin();
    origin[0] += 1.37;
    origin[2] -= 2.11;
    image->SetOrigin(origin);
  }
  if (moving == Moving::Clipped)
  {
    // The moving range becomes [100, 958]: with 25 or 40 bins the greatest
    // value's bin term rounds to just above the histogram's last window,
    // where the kernels' tails differ from their inner pieces in the last bits.
    const auto voxels = image->GetBufferedRegion().GetNumberOfPixels();
    auto* v = image->GetBufferPointer();
    using Pixel = typename TImage::PixelType;
    std::transform(v, v + voxels, v, [](Pixel x) { return std::clamp(x, Pixel{100}, Pixel{958}); });
  }
  if (moving == Moving::Shifted)
  {
    // The same buffer under indices from (-9, -7, -5): the content moves by
    // as many voxels, and indices near 0 lie inside.
    auto region = image->GetBufferedRegion();
    region.SetIndex(0, -9);
    region.SetIndex(1, -7);
    region.SetIndex(2, -5);
    image->SetRegions(region);
  }
  if (moving == Moving::Cropped)
  {
    // Extracted, so that its buffer starts at an index other than 0.
    auto crop = itk::ExtractImageFilter<TImage, TImage>::New();
    crop->SetDirectionCollapseToSubmatrix();
    typename TImage::RegionType part;
    part.SetIndex(0, 6);
    part.SetIndex(1, 3);
    part.SetIndex(2, 4);
    part.SetSize(0, 24);
    part.SetSize(1, 30);
    part.SetSize(2, 19);
    crop->SetInput(image);
    crop->SetExtractionRegion(part);
    crop->Update();
    image = crop->GetOutput();
  }
  return image;
}

struct Outcome
{
  double value = 0.0;
  std::vector<double> derivative;
  // What the metric keeps of the evaluation: GetJointPDF(), GetJointPDFDerivatives().
  std::vector<double> jointPDF;
  std::vector<double> jointPDFDerivatives;
  std::string error;
  bool fused = false;
  itk::SizeValueType counted = 0;
  itk::SizeValueType inCells = 0;
};

template <typename TPointer> std::vector<double> bufferOf(const TPointer& image)
{
  if (image.IsNull())
    return {};
  const double* v = image->GetBufferPointer();
  return {v, v + image->GetBufferedRegion().GetNumberOfPixels()};
}

// How many entries differ (all of them when the sizes do).
std::size_t differing(const std::vector<double>& a, const std::vector<double>& b)
{
  if (a.size() != b.size())
    return std::max(a.size(), b.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    count += a[i] != b[i];
  return count;
}

// An exception's text after the class name and address of its object.
std::string withoutObject(const std::string& error)
{
  const std::size_t from = error.find("): ");
  return from == std::string::npos ? error : error.substr(from);
}

template <typename TImage>
using Toolkit = itk::MattesMutualInformationImageToImageMetric<TImage, TImage>;
template <typename TImage>
using Fused = zentrel::FusedMattesMutualInformationImageToImageMetric<TImage, TImage>;

template <typename TMetric, typename TImage>
Outcome evaluate(const Case& c, TImage* fixed, TImage* moving, unsigned threads = 0)
{
  auto metric = TMetric::New();
  if (threads)
    metric->GetModifiableThreader()->SetMaximumNumberOfThreads(threads);
  auto transform = makeTransform(c.kind);
  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetTransform(transform);
  if (c.moving == Moving::Nearest)
    metric->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<TImage, double>::New());
  else
    metric->SetInterpolator(itk::LinearInterpolateImageFunction<TImage, double>::New());
  metric->SetFixedImageRegion(fixed->GetBufferedRegion());
  metric->SetNumberOfHistogramBins(c.bins);
  metric->SetNumberOfWorkUnits(c.workUnits);
  if (c.samples == 0)
    metric->SetUseAllPixels(true);
  else
  {
    metric->SetNumberOfSpatialSamples(c.samples);
    metric->ReinitializeSeed(121212);
  }
  if (c.fixedMask)
    metric->SetFixedImageMask(zt::makeBoxMask(kGeometry, {4, 6, 3}, {30, 33, 22}).GetPointer());
  if (c.moving == Moving::WithMask)
    metric->SetMovingImageMask(zt::makeBoxMask(kGeometry, {2, 2, 2}, {33, 37, 25}).GetPointer());
  if (c.moving == Moving::Gradient)
    metric->SetComputeGradient(true);
  if (c.moving == Moving::Implicit)
    metric->SetUseExplicitPDFDerivatives(false);

  Outcome outcome;
  try
  {
    metric->Initialize();
    if constexpr (std::is_same_v<TMetric, Fused<TImage>>)
      outcome.fused = metric->GetUsesFusedLoop();
    typename TMetric::DerivativeType derivative;
    typename TMetric::MeasureType value;
    metric->GetValueAndDerivative(transform->GetParameters(), value, derivative);
    outcome.value = value;
    outcome.derivative.assign(derivative.begin(), derivative.end());
    outcome.jointPDF = bufferOf(metric->GetJointPDF());
    outcome.jointPDFDerivatives = bufferOf(metric->GetJointPDFDerivatives());
    outcome.counted = metric->GetNumberOfPixelsCounted();
    if constexpr (std::is_same_v<TMetric, Fused<TImage>>)
      outcome.inCells = metric->GetNumberOfSamplesInCells();
  }
  catch (const itk::ExceptionObject& error)
  {
    outcome.error = error.GetDescription();
  }
  return outcome;
}

struct Fixtures
{
  FloatImage::Pointer fixedTexture = zt::makeTexturedVolume(kGeometry);
  FloatImage::Pointer movingTexture =
      zt::makeMovedVolume(kGeometry, makeTransform(Kind::Rigid).GetPointer());
};

const Fixtures& fixtures()
{
  static const Fixtures made;
  return made;
}

template <typename TImage> void expectTheToolkitsNumbers(const Case& c)
{
  auto fixed = asPixels<TImage>(fixtures().fixedTexture);
  auto moving = movingFor<TImage>(c.moving, fixtures().movingTexture);
  const Outcome toolkit = evaluate<Toolkit<TImage>>(c, fixed.GetPointer(), moving.GetPointer());
  const Outcome fused = evaluate<Fused<TImage>>(c, fixed.GetPointer(), moving.GetPointer());
  EXPECT_EQ(fused.fused, c.fused);
  ASSERT_EQ(withoutObject(fused.error), withoutObject(toolkit.error));
  ASSERT_TRUE(toolkit.error.empty()) << toolkit.error;
  EXPECT_EQ(fused.value, toolkit.value);
  ASSERT_EQ(fused.derivative.size(), toolkit.derivative.size());
  for (std::size_t p = 0; p < toolkit.derivative.size(); ++p)
  {
    EXPECT_EQ(fused.derivative[p], toolkit.derivative[p]) << "parameter " << p;
    EXPECT_NE(toolkit.derivative[p], 0.0) << "parameter " << p;
  }
  EXPECT_EQ(differing(fused.jointPDF, toolkit.jointPDF), 0u);
  EXPECT_EQ(differing(fused.jointPDFDerivatives, toolkit.jointPDFDerivatives), 0u);
  if (c.fused)
  {
    // Both roads ran: samples in whole cells of the buffer and, but where
    // the fixed mask keeps them away, near its edge.
    EXPECT_GT(fused.inCells, 0u);
    if (!c.fixedMask)
    {
      EXPECT_LT(fused.inCells, fused.counted);
    }
  }
}

void PrintTo(const Case& c, std::ostream* os)
{
  *os << c.name;
}

class FusedMattesMetric : public testing::TestWithParam<Case>
{
};

TEST_P(FusedMattesMetric, GivesTheToolkitsValueDerivativeAndHistogram)
{
  const Case& c = GetParam();
  if (c.unsignedShort)
    expectTheToolkitsNumbers<ShortImage>(c);
  else
    expectTheToolkitsNumbers<FloatImage>(c);
}

// name, transform, short voxels, bins, samples, work units, moving image,
// fixed mask, fused
INSTANTIATE_TEST_SUITE_P(
    Fixtures, FusedMattesMetric,
    testing::Values(
        Case{"RigidEveryVoxel", Kind::Rigid, true, 25, 0, 16, Moving::Plain, false, true},
        Case{"RigidSampledFloat", Kind::Rigid, false, 50, 9000, 16, Moving::Plain, false, true},
        Case{"AffineSampled", Kind::Affine, true, 50, 9000, 16, Moving::Plain, false, true},
        Case{"AffineEveryVoxelFloat", Kind::Affine, false, 50, 0, 16, Moving::Plain, false, true},
        Case{"RigidOneWorkUnit", Kind::Rigid, false, 50, 7000, 1, Moving::Plain, false, true},
        Case{"AffineThreeWorkUnits", Kind::Affine, true, 24, 7001, 3, Moving::Plain, false, true},
        Case{"FewerBinsThanWorkUnits", Kind::Rigid, true, 9, 0, 16, Moving::Plain, false, true},
        Case{"RigidObliqueMoving", Kind::Rigid, true, 25, 0, 16, Moving::Oblique, false, true},
        Case{"AffineObliqueMoving", Kind::Affine, false, 50, 9000, 16, Moving::Oblique, false,
             true},
        Case{"RigidCroppedMoving", Kind::Rigid, true, 25, 0, 16, Moving::Cropped, false, true},
        Case{"AffineCroppedMoving", Kind::Affine, false, 30, 9000, 16, Moving::Cropped, false,
             true},
        Case{"RigidShiftedMoving", Kind::Rigid, true, 25, 0, 16, Moving::Shifted, false, true},
        Case{"AffineShiftedMovingFloat", Kind::Affine, false, 50, 9000, 16, Moving::Shifted, false,
             true},
        Case{"RigidClippedMoving", Kind::Rigid, true, 25, 0, 16, Moving::Clipped, false, true},
        Case{"AffineClippedMovingFloat", Kind::Affine, false, 40, 9000, 16, Moving::Clipped, false,
             true},
        Case{"RigidFixedMask", Kind::Rigid, false, 50, 4000, 16, Moving::Plain, true, true},
        Case{"ScaleVersorIsTheToolkits", Kind::ScaleVersor, true, 25, 0, 16, Moving::Plain, false,
             false},
        Case{"EulerIsTheToolkits", Kind::Euler, false, 50, 9000, 16, Moving::Plain, false, false},
        Case{"MovingMaskIsTheToolkits", Kind::Rigid, false, 50, 9000, 16, Moving::WithMask, false,
             false},
        Case{"NearestNeighbourIsTheToolkits", Kind::Affine, true, 25, 9000, 16, Moving::Nearest,
             false, false},
        Case{"ImageGradientIsTheToolkits", Kind::Rigid, true, 25, 9000, 16, Moving::Gradient, false,
             false},
        Case{"ImplicitDerivativesAreTheToolkits", Kind::Affine, false, 50, 9000, 16,
             Moving::Implicit, false, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The window's weights and slopes without branches, against the toolkit's
// kernels at the arguments the metric gives them (the first bin minus the
// bin term, then one bin on at a time), on terms at, just above and just
// below whole bins, where the kernels change piece.
TEST(FusedMattesWindow, GivesTheToolkitsKernelsToTheBit)
{
  const auto kernel = itk::BSplineKernelFunction<3, double>::New();
  const auto slope = itk::BSplineDerivativeKernelFunction<3, double>::New();
  std::vector<double> terms;
  for (const double bin : {2.0, 3.0, 17.0, 46.0})
  {
    for (const double fraction : {0.0, 1e-9, 0.25, 0.5, 0.7071, 1 - 1e-9})
      terms.push_back(bin + fraction);
    terms.push_back(std::nextafter(bin, 100.0));
    terms.push_back(std::nextafter(bin + 1.0, 0.0));
  }
  for (const double term : terms)
  {
    const double first = static_cast<double>(static_cast<long>(term) - 1) - term;
    double weights[4];
    double slopes[4];
    zentrel::fusedmattes::CubicBSplineWindow(first, weights, slopes);
    double argument = first;
    for (unsigned b = 0; b < 4; ++b, argument += 1.0)
    {
      EXPECT_EQ(weights[b], kernel->Evaluate(argument)) << term << ", bin " << b;
      EXPECT_EQ(slopes[b], slope->Evaluate(argument)) << term << ", bin " << b;
    }
  }
}

// A moving volume that the samples mostly miss: the toolkit's refusal.
TEST(FusedMattesMetricRefusals, TooFewSamplesInsideTheMovingVolumeAreRefusedAsTheToolkitDoes)
{
  auto fixed = asPixels<ShortImage>(fixtures().fixedTexture);
  auto moving = asPixels<ShortImage>(fixtures().movingTexture);
  auto far = moving->GetOrigin();
  far[0] += 100.0;
  far[1] += 100.0;
  moving->SetOrigin(far);
  for (const Kind kind : {Kind::Rigid, Kind::Affine})
  {
    const Case c{"", kind, true, 25, 0, 16, Moving::Plain, false, true};
    const Outcome toolkit =
        evaluate<Toolkit<ShortImage>>(c, fixed.GetPointer(), moving.GetPointer());
    const Outcome fused = evaluate<Fused<ShortImage>>(c, fixed.GetPointer(), moving.GetPointer());
    EXPECT_TRUE(fused.fused);
    EXPECT_THAT(toolkit.error,
                testing::HasSubstr("Too many samples map outside moving image buffer"));
    EXPECT_EQ(withoutObject(fused.error), withoutObject(toolkit.error));
  }
}

// The sums are split by the fixed work units, not by the threads.
TEST(FusedMattesMetricThreads, OneThreadAndAllCoresGiveTheSameNumbers)
{
  auto fixed = asPixels<ShortImage>(fixtures().fixedTexture);
  auto moving = asPixels<ShortImage>(fixtures().movingTexture);
  const unsigned cores = std::max(4u, std::thread::hardware_concurrency());
  for (const Kind kind : {Kind::Rigid, Kind::Affine})
  {
    const Case c{"", kind, true, 50, 9000, 16, Moving::Plain, false, true};
    const Outcome one = evaluate<Fused<ShortImage>>(c, fixed.GetPointer(), moving.GetPointer(), 1);
    const Outcome all =
        evaluate<Fused<ShortImage>>(c, fixed.GetPointer(), moving.GetPointer(), cores);
    ASSERT_TRUE(one.fused && one.error.empty()) << one.error;
    EXPECT_EQ(all.value, one.value);
    EXPECT_EQ(all.derivative, one.derivative);
  }
}
} // namespace
