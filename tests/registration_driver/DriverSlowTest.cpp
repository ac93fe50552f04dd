// Registrations long enough to be left out of the sanitizer build: the rigid
// main road on a moved copy, frozen parameters, the affine and the B-spline
// stages.

#include "MERLOXFitHelperTemplate.h"
#include "MainRoadSupport.h"
#include "TestConsole.h"

#include <itkAffineTransform.h>
#include <itkBSplineDeformableTransform.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMattesMutualInformationImageToImageMetric.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace
{
namespace zt = zentrel::testing;
using ImageType = itk::Image<float, 3>;
using MetricType = itk::ImageToImageMetric<ImageType, ImageType>;
using MattesType = itk::MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using AffineType = itk::AffineTransform<double, 3>;
using BSplineType = itk::BSplineDeformableTransform<double, 3, 3>;
using DriverType = itk::MERLOXFitHelperTemplate<ImageType, ImageType>;

// Voxel centres run from -63 to 63 mm in x and y and from -47 to 47 mm in z, which leaves
// background around the head with its radii of 45, 50 and 36 mm.
const zt::VolumeGeometry kTest{{64, 64, 48}, 2.0};

// Gives null when the current transform is of another type. The pointer is borrowed, so the front
// end has to stay alive while it is used.
const zt::RigidTransform* rigidResult(const itk::MERLOXFitHelper* frontEnd)
{
  return dynamic_cast<const zt::RigidTransform*>(
      frontEnd->GetCurrentGenericTransform().GetPointer());
}

// The volumes are built once for the suite, since each voxel sums 70 Gaussians. The tests share
// them as input, so neither test may write to them.
class MERLOXFitMovedCopy : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Fixed content at x lies at truth(x) in the moving volume, so the registration is expected to
    // return truth itself, not its inverse.
    truth = zt::rigidTransform(5.0, {3.0, -2.0, 1.0});
    fixed = zt::makeTexturedVolume(kTest);
    moving = zt::makeMovedVolume(kTest, truth);
  }
  static void TearDownTestSuite()
  {
    truth = nullptr;
    fixed = nullptr;
    moving = nullptr;
  }
  static zt::RigidTransform::Pointer truth;
  static ImageType::Pointer fixed;
  static ImageType::Pointer moving;
};
zt::RigidTransform::Pointer MERLOXFitMovedCopy::truth;
ImageType::Pointer MERLOXFitMovedCopy::fixed;
ImageType::Pointer MERLOXFitMovedCopy::moving;

TEST_F(MERLOXFitMovedCopy, TheRigidMainRoadRecoversTheMotion)
{
  auto start = zt::rigidTransform(0.0, {0.0, 0.0, 0.0});
  // Copied by value, so that a start changed in place would show up after the run. Two later runs
  // begin from the same object.
  const auto startParameters = start->GetParameters();
  const auto startFixedParameters = start->GetFixedParameters();
  auto frontEnd = zt::asBaselineAveraging(fixed, moving, start);
  zt::quietly([&] { frontEnd->StartRegistration(); });

  const auto* result = rigidResult(frontEnd);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result->GetNameOfClass(), "VersorRigid3DTransform");
  // A 5 degree turn alone carries a corner 90.5 mm from the z axis by about 7.9 mm, so a run that
  // stayed at the start misses both limits by far.
  EXPECT_LT(zt::largestCornerDistance(kTest, result, truth), 0.3);
  EXPECT_LT(zt::rotationBetweenDegrees(result, truth), 0.2);
  EXPECT_NE(result, start.GetPointer());
  EXPECT_EQ(start->GetParameters(), startParameters);
  EXPECT_EQ(start->GetFixedParameters(), startFixedParameters);
  EXPECT_LT(frontEnd->GetFinalMetricValue(), 0.0);

  // A second run in the process picks the same samples and ends bit for bit
  // where the first did.
  auto again = zt::asBaselineAveraging(fixed, moving, start);
  zt::quietly([&] { again->StartRegistration(); });
  EXPECT_EQ(rigidResult(again)->GetParameters(), result->GetParameters());
  EXPECT_EQ(again->GetFinalMetricValue(), frontEnd->GetFinalMetricValue());

  // The driver set up by hand as the front end sets it up: the front end
  // hands its result and metric value back unchanged.
  auto metric = MattesType::New();
  // The seed fixes the random choice of samples. The exact comparisons below rest on both metrics
  // drawing the same ones.
  metric->ReinitializeSeed(76926294);
  metric->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetFixedImageRegion(fixed->GetBufferedRegion());
  // Repeats the number in asBaselineAveraging and has to change with it. The volume itself has 64
  // x 64 x 48 = 196608 voxels.
  metric->SetNumberOfFixedImageSamples(500000);
  metric->SetNumberOfHistogramBins(50);
  metric->SetUseCachingOfBSplineWeights(true);
  auto driver = DriverType::New();
  driver->SetFixedVolume(fixed);
  driver->SetMovingVolume(moving);
  driver->SetNumberOfIterations({1500});
  driver->SetMinimumStepLength({0.00005});
  driver->SetUseExplicitPDFDerivativesMode("AUTO");
  driver->SetObserveIterations(false);
  driver->SetCurrentGenericTransform(start.GetPointer());
  driver->SetCostMetricObject(metric);
  zt::quietly([&] { driver->StartRegistration(); });
  EXPECT_EQ(driver->GetFinalMetricValue(), frontEnd->GetFinalMetricValue());
  EXPECT_EQ(driver->GetCurrentGenericTransform()->GetParameters(), result->GetParameters());
  EXPECT_EQ(driver->GetActualNumberOfIterations(), frontEnd->GetActualNumberOfIterations());
}

TEST_F(MERLOXFitMovedCopy, FrozenParametersStayWhereTheyStart)
{
  auto start = zt::rigidTransform(0.0, {0.0, 0.0, 0.0});
  auto frontEnd = zt::asBaselineAveraging(fixed, moving, start);
  // The flags follow the parameter order of the versor transform: three versor components, then
  // three translations. The rotation is left free and the translation is held at its start of
  // zero, although the true motion has (3, -2, 1) mm.
  frontEnd->SetPermitParameterVariation({1, 1, 1, 0, 0, 0});
  frontEnd->SetNumberOfIterations({200});
  zt::quietly([&] { frontEnd->StartRegistration(); });
  const auto* result = rigidResult(frontEnd);
  ASSERT_NE(result, nullptr);
  for (unsigned d = 0; d < 3; ++d)
    EXPECT_NEAR(result->GetTranslation()[d], 0.0, 1e-6);
  EXPECT_GT(result->GetVersor().GetAngle(), 1.0 * zt::kDegree) << "the rotation was free";
}

TEST(MERLOXFitAffineStage, RecoversAScaleAfterTheRigidStage)
{
  // A rigid transform keeps lengths and cannot express the 5 percent stretch along x, so it takes
  // the affine stage to bring the first diagonal element to 1.05. The limit of 0.0105 is one
  // percent of that.
  auto truth = AffineType::New();
  AffineType::OutputVectorType scale;
  scale[0] = 1.05;
  scale[1] = 1.0;
  scale[2] = 1.0;
  truth->Scale(scale);
  auto fixed = zt::makeTexturedVolume(kTest);
  auto moving = zt::makeMovedVolume(kTest, truth);
  auto start = zt::rigidTransform(0.0, {0.0, 0.0, 0.0});
  auto frontEnd = zt::asBaselineAveraging(fixed, moving, start);
  frontEnd->SetTransformType({"Rigid", "Affine"});
  zt::quietly([&] { frontEnd->StartRegistration(); });

  const auto result = frontEnd->GetCurrentGenericTransform();
  ASSERT_STREQ(result->GetNameOfClass(), "AffineTransform");
  const auto* affine = dynamic_cast<const AffineType*>(result.GetPointer());
  EXPECT_NEAR(affine->GetMatrix()(0, 0), 1.05, 0.0105);
  EXPECT_NEAR(affine->GetMatrix()(1, 1), 1.0, 0.01);
  EXPECT_NEAR(affine->GetMatrix()(2, 2), 1.0, 0.01);
  ASSERT_EQ(frontEnd->GetGenericTransformListPtr()->size(), 2u);
  EXPECT_STREQ(frontEnd->GetGenericTransformListPtr()->at(0)->GetNameOfClass(),
               "VersorRigid3DTransform");
}

// A copy to evaluate: the metric's set-up of a B-spline transform points the
// transform at parameters of its own, so the chain's results stay untouched.
itk::Transform<double, 3, 3>::Pointer evaluationCopy(const itk::Transform<double, 3, 3>* transform)
{
  if (const auto* bspline = dynamic_cast<const BSplineType*>(transform))
  {
    auto copy = BSplineType::New();
    // The fixed parameters describe the grid and so set how many parameters are expected; they
    // have to come first.
    copy->SetFixedParameters(bspline->GetFixedParameters());
    // By value, because SetParameters on this class keeps a pointer to the caller's array, and the
    // copy would then share the coefficients of the original.
    copy->SetParametersByValue(bspline->GetParameters());
    // The bulk transform is not part of the parameters. Left out, the copy would lose whatever
    // alignment it carries.
    copy->SetBulkTransform(bspline->GetBulkTransform());
    return copy.GetPointer();
  }
  return transform->Clone().GetPointer();
}

// Mattes mutual information over every voxel, as a judge independent of the
// stages' own samples.
double metricValue(ImageType* fixed, ImageType* moving, const itk::Transform<double, 3, 3>* at)
{
  auto metric = MattesType::New();
  metric->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetFixedImageRegion(fixed->GetBufferedRegion());
  metric->SetUseAllPixels(true);
  metric->SetNumberOfHistogramBins(50);
  auto transform = evaluationCopy(at);
  // A copy made before Initialize, which may repoint the transform; a reference could follow it to
  // other values.
  const auto parameters = transform->GetParameters();
  metric->SetTransform(transform);
  metric->Initialize();
  return metric->GetValue(parameters);
}

TEST(MERLOXFitBSplineStage, ImprovesOnTheAffineStageOfAWarpedPair)
{
  auto fixed = zt::makeTexturedVolume(kTest);
  const double pi = std::acos(-1.0);
  // Each shift swings with another coordinate, so no affine transform can undo it. At y[1] = 27.5
  // mm the x shift is 3 sin(pi / 2) = 3 mm, at -27.5 mm it is -3 mm.
  auto moving = zt::makeTexturedVolume(kTest,
                                       [pi](const zt::PhysicalPoint& y)
                                       {
                                         zt::PhysicalPoint p = y;
                                         p[0] += 3.0 * std::sin(2.0 * pi * y[1] / 110.0);
                                         p[1] += 2.5 * std::sin(2.0 * pi * y[2] / 90.0);
                                         p[2] += 2.0 * std::cos(2.0 * pi * y[0] / 120.0);
                                         return p;
                                       });
  auto frontEnd = zt::asBaselineAveraging(fixed, moving, zt::rigidTransform(0.0, {0, 0, 0}));
  frontEnd->SetTransformType({"Affine", "BSpline"});
  frontEnd->SetNumberOfSamples(50000);
  frontEnd->SetSplineGridSize({5, 5, 4});
  frontEnd->SetCostFunctionConvergenceFactor(1e11);
  zt::quietly([&] { frontEnd->StartRegistration(); });

  const auto& list = *frontEnd->GetGenericTransformListPtr();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_STREQ(list[1]->GetNameOfClass(), "BSplineDeformableTransform");
  // Cubic splines need three nodes more per axis than the 5 x 5 x 4 asked for, giving 8 x 8 x 7 =
  // 448 nodes with three components each, 1344 in all.
  EXPECT_EQ(list[1]->GetNumberOfParameters(), 3u * 8u * 8u * 7u);
  EXPECT_EQ(frontEnd->GetActualNumberOfIterations(), 1u);
  EXPECT_EQ(frontEnd->GetPermittedNumberOfIterations(), 3u);
  const double affineValue = metricValue(fixed, moving, list[0]);
  const double bsplineValue = metricValue(fixed, moving, list[1]);
  // The metric is negated mutual information, so lower is better. Without the margin of 0.05 a
  // negligible gain would pass.
  EXPECT_LT(bsplineValue, affineValue - 0.05) << affineValue << " -> " << bsplineValue;
}

// No grid size is set, so the default is what gets checked: 17, 13 and 15 nodes are 14, 10 and 12
// plus three each. The fit is not judged, so one image against itself and 2000 samples are enough.
TEST(MERLOXFitBSplineStage, TheDefaultGridHasItsNodesInsideAndThreeMore)
{
  auto image = zt::makeTexturedVolume(kTest);
  auto frontEnd = zt::asBaselineAveraging(image, image, zt::rigidTransform(0.0, {0, 0, 0}));
  frontEnd->SetTransformType({"BSpline"});
  frontEnd->SetNumberOfSamples(2000);
  frontEnd->SetCostFunctionConvergenceFactor(1e13);
  zt::quietly([&] { frontEnd->StartRegistration(); });
  const auto result = frontEnd->GetCurrentGenericTransform();
  ASSERT_STREQ(result->GetNameOfClass(), "BSplineDeformableTransform");
  EXPECT_EQ(result->GetNumberOfParameters(), 9945u); // 3 x 17 x 13 x 15
}
} // namespace
