// The set-up, the chain and the options of the registration driver, on runs
// short enough for every build: start-transform conversions (stages of zero
// iterations keep their start), the fixed-image sampling, the preprocessing,
// the centred initialisation, the eleven metrics and the command line.

#include "MERLOXFitHelper.h"
#include "MERLOXFitHelperTemplate.hxx"
#include "MainRoadSupport.h"
#include "RegistrationFixture.h"
#include "TestConsole.h"
#include "itkBSplineGridInsideImage.h"

#include <itkAffineTransform.h>
#include <itkBSplineDeformableTransform.h>
#include <itkImageFileReader.h>
#include <itkImageRegionConstIterator.h>
#include <itkMattesMutualInformationImageToImageMetric.h>
#include <itkScaleSkewVersor3DTransform.h>
#include <itkScaleVersor3DTransform.h>
#include <itkTranslationTransform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{
namespace zt = zentrel::testing;
namespace fs = std::filesystem;
using FrontEnd = itk::MERLOXFitHelper;
using ImageType = itk::Image<float, 3>;
using MattesType = itk::MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using RigidType = itk::VersorRigid3DTransform<double>;
using ScaleVersorType = itk::ScaleVersor3DTransform<double>;
using ScaleSkewVersorType = itk::ScaleSkewVersor3DTransform<double>;
using AffineType = itk::AffineTransform<double, 3>;
using GenericPointer = itk::Transform<double, 3, 3>::Pointer;
using BSplineType = itk::BSplineDeformableTransform<double, 3, 3>;

using zt::quietly;
// Both geometries give a voxel count per axis and a spacing in millimetres. This one holds 24 x 24
// x 20 = 11520 voxels of 4 mm. Box masks, corner distances and expected offsets below are worked
// out from these numbers, so changing them changes the expected values too.
const zt::VolumeGeometry kSmall{{24, 24, 20}, 4.0};
const zt::VolumeGeometry kTest{{64, 64, 48}, 2.0};

// Every driver starts from here, so later expectations depend on these settings: the 3000 samples
// and the minimum step length of 5e-05 turn up again in printed output. Without a moving volume it
// makes a second textured volume, so both images have equal voxels but remain separate objects,
// which the pointer checks on preprocessing need.
FrontEnd::Pointer frontEndOn(const zt::VolumeGeometry& geometry,
                             ImageType::Pointer moving = nullptr)
{
  auto frontEnd = FrontEnd::New();
  frontEnd->SetObserveIterations(false);
  frontEnd->SetNumberOfSamples(3000);
  frontEnd->SetFixedVolume(zt::makeTexturedVolume(geometry));
  frontEnd->SetMovingVolume(moving ? moving : zt::makeTexturedVolume(geometry));
  frontEnd->SetMinimumStepLength({0.00005});
  return frontEnd;
}

// Compares two transforms as mappings, so classes with different parameters can be set side by
// side. The corners are enough for linear transforms: the difference of two such mappings is
// itself linear plus a constant, and its length over a box is greatest at a corner. That does not
// hold for a B-spline.
double largestPointDistance(const itk::Transform<double, 3, 3>* a,
                            const itk::Transform<double, 3, 3>* b)
{
  return zt::largestCornerDistance(kSmall, a, b);
}

// ------------------------------------------------------------- the road

TEST(MERLOXFitChain, TheRoadOfBaselineAveragingRunsOneRigidStage)
{
  auto frontEnd = frontEndOn(kSmall);
  // With zero iterations the optimiser moves nothing, so the stage's result shows how its start
  // was made.
  frontEnd->SetNumberOfIterations({0});
  frontEnd->SetTransformType({"Rigid"});
  auto start = zt::rigidTransform(2.0, {1.0, -1.0, 0.5}, {3.0, 2.0, 1.0});
  frontEnd->SetCurrentGenericTransform(start);
  const std::string out = quietly([&] { frontEnd->StartRegistration(); });

  // The text is matched character by character from the very first output, spelling and blank
  // lines included. Anything printed before the list of transform types breaks this test.
  EXPECT_THAT(out,
              StartsWith("TranformTypes: Rigid(1 of 1).\n\n\n\n\n=============================== "
                         "Starting Transform Estimations for Rigid(1 of 1)."
                         "===============================\n\n"));
  const auto result = frontEnd->GetCurrentGenericTransform();
  ASSERT_TRUE(result.IsNotNull());
  EXPECT_STREQ(result->GetNameOfClass(), "VersorRigid3DTransform");
  // The stage returns a transform of its own with the same numbers, not the object the caller
  // passed in.
  EXPECT_NE(result.GetPointer(), start.GetPointer());
  EXPECT_EQ(result->GetParameters(), start->GetParameters());
  EXPECT_EQ(result->GetFixedParameters(), start->GetFixedParameters());
  ASSERT_EQ(frontEnd->GetGenericTransformListPtr()->size(), 1u);
  // The last list entry and the current transform are one object, so a change made through one
  // shows in the other.
  EXPECT_EQ(frontEnd->GetGenericTransformListPtr()->at(0).GetPointer(), result.GetPointer());
  EXPECT_EQ(frontEnd->GetPermittedNumberOfIterations(), 0u);
  EXPECT_TRUE(frontEnd->GetCostMetric<MattesType>()->GetUseExplicitPDFDerivatives());
  EXPECT_EQ(frontEnd->GetCostMetric<MattesType>()->GetNumberOfHistogramBins(), 50u);
  EXPECT_TRUE(frontEnd->GetCostMetric<MattesType>()->GetUseCachingOfBSplineWeights());
}

// The mode is compared with case: "AUTO" and "ON" turn the explicit derivatives on for this stage,
// while "auto" is treated like "OFF". A new driver is made for each mode so that no setting
// carries over.
TEST(MERLOXFitChain, ExplicitPDFDerivativesFollowTheMode)
{
  for (const auto& [mode, expected] : std::vector<std::pair<std::string, bool>>{
           {"AUTO", true}, {"ON", true}, {"OFF", false}, {"auto", false}})
  {
    auto frontEnd = frontEndOn(kSmall);
    frontEnd->SetNumberOfIterations({0});
    frontEnd->SetUseExplicitPDFDerivativesMode(mode);
    quietly([&] { frontEnd->StartRegistration(); });
    EXPECT_EQ(frontEnd->GetCostMetric<MattesType>()->GetUseExplicitPDFDerivatives(), expected)
        << mode;
  }
}

// ---------------------------------------------------- start conversions

struct ConversionCase
{
  // Becomes part of the test's name through the generator at the end of the instantiation, so it
  // must be unique and made of letters and digits.
  const char* name;
  std::string stage;
  // A function rather than a ready transform, so the object is made inside the running test and no
  // two cases share one.
  std::function<GenericPointer()> start;
  // Compared as text with what ITK's GetNameOfClass returns. The class is checked apart from the
  // mapping, since an affine and a versor transform can map points identically.
  const char* resultClass;
  // What the stage must start from, as a mapping.
  std::function<GenericPointer()> expected;
  // Checked both ways: true demands the message about extracting the rigid part, false demands
  // that it is absent.
  bool warnsOfRigidPart;
};

// Adds nothing to the base class. It exists because TEST_P needs a fixture type that carries the
// parameter.
class MERLOXFitStartConversion : public ::testing::TestWithParam<ConversionCase>
{
};

TEST_P(MERLOXFitStartConversion, FollowsTheTableOfStartTransforms)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetNumberOfIterations({0});
  frontEnd->SetTransformType({GetParam().stage});
  frontEnd->SetCurrentGenericTransform(GetParam().start());
  const std::string out = quietly([&] { frontEnd->StartRegistration(); });
  const auto result = frontEnd->GetCurrentGenericTransform();
  EXPECT_STREQ(result->GetNameOfClass(), GetParam().resultClass);
  // Here the expected transform may be of another class than the result, because only the mapped
  // corners are compared. The tolerance of 1e-9 mm leaves room for rounding but not for a lost
  // scale or a shifted centre.
  EXPECT_LT(largestPointDistance(result, GetParam().expected()), 1e-9);
  EXPECT_EQ(out.find("WARNING:  Extracting Rigid component type from transform.\n") !=
                std::string::npos,
            GetParam().warnsOfRigidPart);
}

// Builds an affine with the same centre, matrix and translation as the rigid source, then puts the
// scale into the matrix. With the default factors of 1 the mapping is that of the source.
AffineType::Pointer affineOf(const RigidType* source, std::array<double, 3> scale = {1, 1, 1})
{
  auto affine = AffineType::New();
  affine->SetCenter(source->GetCenter());
  affine->SetMatrix(source->GetMatrix());
  affine->SetTranslation(source->GetTranslation());
  AffineType::OutputVectorType factors;
  for (unsigned d = 0; d < 3; ++d)
    factors[d] = scale[d];
  // The flag true applies the scale before the rotation, giving matrix R times S and leaving the
  // translation alone. The rigid part of R times S is again R, which the cases that drop the scale
  // rely on. Scaling after the rotation would also stretch the translation and in general give a
  // different rigid part.
  affine->Scale(factors, true);
  return affine;
}

// Keeps centre, versor and translation in their own fields and adds the scale beside them, so a
// stage can carry the scale on or leave it out without having to split a matrix.
ScaleVersorType::Pointer scaleVersorOf(const RigidType* source, std::array<double, 3> scale)
{
  auto transform = ScaleVersorType::New();
  transform->SetCenter(source->GetCenter());
  transform->SetRotation(source->GetVersor());
  ScaleVersorType::ScaleVectorType factors;
  for (unsigned d = 0; d < 3; ++d)
    factors[d] = scale[d];
  transform->SetScale(factors);
  transform->SetTranslation(source->GetTranslation());
  return transform;
}

// Each call returns a new transform with the same numbers. A test can therefore use one as the
// start and another as the expected value without the driver being able to change both.
const auto kRotated = [] { return zt::rigidTransform(4.0, {2.0, -3.0, 1.0}, {5.0, -4.0, 2.0}); };

INSTANTIATE_TEST_SUITE_P(
    MERLOXFitStagesAndStarts, MERLOXFitStartConversion,
    ::testing::Values(
        ConversionCase{"AffineFromRigidKeepsCentreMatrixAndTranslation", "Affine",
                       []() -> GenericPointer { return kRotated(); }, "AffineTransform",
                       []() -> GenericPointer { return kRotated(); }, false},
        ConversionCase{"RigidFromAffineTakesTheRigidPart", "Rigid",
                       []() -> GenericPointer { return affineOf(kRotated()); },
                       "VersorRigid3DTransform", []() -> GenericPointer { return kRotated(); },
                       true},
        ConversionCase{"ScaleVersorFromAffineDropsTheScale", "ScaleVersor3D",
                       []() -> GenericPointer {
                         // The 5 percent stretch on the first axis must vanish. That axis spans at
                         // least 23 steps of 4 mm, or 92 mm, so wherever the centre lies some
                         // corner is 46 mm or more from it, and a scale kept by mistake would show
                         // as at least 2.3 mm.
                         return affineOf(kRotated(), {1.05, 1.0, 1.0});
                       },
                       "ScaleVersor3DTransform", []() -> GenericPointer { return kRotated(); },
                       true},
        ConversionCase{"ScaleVersorFromRigid", "ScaleVersor3D",
                       []() -> GenericPointer { return kRotated(); }, "ScaleVersor3DTransform",
                       []() -> GenericPointer { return kRotated(); }, false},
        ConversionCase{"ScaleSkewVersorKeepsTheScaleOfAScaleVersor", "ScaleSkewVersor3D",
                       []() -> GenericPointer {
                         // The scale-versor start is not reduced to its rigid part here: the
                         // expected mapping has the same three factors and no warning may be
                         // printed.
                         return scaleVersorOf(kRotated(), {1.1, 0.9, 1.0});
                       },
                       "ScaleSkewVersor3DTransform",
                       []() -> GenericPointer {
                         return scaleVersorOf(kRotated(), {1.1, 0.9, 1.0});
                       },
                       false},
        ConversionCase{"RigidFromScaleVersorDropsTheScale", "Rigid",
                       []() -> GenericPointer {
                         // The same start as in the case above, but a rigid stage has no field for
                         // scale. The expected mapping is the bare rotation and translation, and
                         // the warning must appear.
                         return scaleVersorOf(kRotated(), {1.1, 0.9, 1.0});
                       },
                       "VersorRigid3DTransform", []() -> GenericPointer { return kRotated(); },
                       true},
        ConversionCase{"AffineFromScaleVersorKeepsTheScale", "Affine",
                       []() -> GenericPointer {
                         // An affine matrix can hold rotation and scale together, so nothing is
                         // lost and no warning is due.
                         return scaleVersorOf(kRotated(), {1.1, 0.9, 1.0});
                       },
                       "AffineTransform",
                       []() -> GenericPointer {
                         return scaleVersorOf(kRotated(), {1.1, 0.9, 1.0});
                       },
                       false},
        ConversionCase{"AffineFromAffineIsACopy", "Affine",
                       []() -> GenericPointer {
                         // Unequal factors on two axes make sure that the whole matrix is carried
                         // over. Had it gone through the rigid part, both the mapping and the
                         // warning would give that away.
                         return affineOf(kRotated(), {1.05, 0.95, 1.0});
                       },
                       "AffineTransform",
                       []() -> GenericPointer {
                         return affineOf(kRotated(), {1.05, 0.95, 1.0});
                       },
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs three stages of zero iterations, so each result is just the conversion of the one before.
// The caller's start has no scale, which is why going from Affine to ScaleVersor3D, a step that
// keeps only the rigid part, still ends at the same mapping.
TEST(MERLOXFitChain, EachStageStartsFromTheOneBeforeAndIsRecorded)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetNumberOfIterations({0});
  frontEnd->SetTransformType({"Rigid", "Affine", "ScaleVersor3D"});
  frontEnd->SetCurrentGenericTransform(kRotated());
  quietly([&] { frontEnd->StartRegistration(); });
  const auto& list = *frontEnd->GetGenericTransformListPtr();
  // One entry for each stage: a start set by the caller is not recorded, whereas one computed by
  // centred initialisation is.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0]->GetNameOfClass(), "VersorRigid3DTransform");
  EXPECT_STREQ(list[1]->GetNameOfClass(), "AffineTransform");
  EXPECT_STREQ(list[2]->GetNameOfClass(), "ScaleVersor3DTransform");
  EXPECT_EQ(list[2].GetPointer(), frontEnd->GetCurrentGenericTransform().GetPointer());
  for (const auto& transform : list)
    EXPECT_LT(largestPointDistance(transform, kRotated()), 1e-9);
}

// An empty list still runs the set-up, and many later tests use it to look at masks, samples and
// preprocessing without paying for an optimisation.
TEST(MERLOXFitChain, AnEmptyListRunsNoStage)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetTransformType({});
  auto start = kRotated();
  frontEnd->SetCurrentGenericTransform(start);
  const std::string out = quietly([&] { frontEnd->StartRegistration(); });
  EXPECT_THAT(out, Not(HasSubstr("TranformTypes")));
  EXPECT_TRUE(frontEnd->GetGenericTransformListPtr()->empty());
  // With no stage there is no copy either. The current transform is still the caller's own object,
  // unlike after a stage of zero iterations.
  EXPECT_EQ(frontEnd->GetCurrentGenericTransform().GetPointer(), start.GetPointer());
}

// At level 4 the driver's settings come ahead of all other output, even when no stage is run.
TEST(MERLOXFitChain, DebugLevelFourPrintsTheDriverFirst)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetTransformType({});
  frontEnd->SetDebugLevel(4);
  const std::string out = quietly([&] { frontEnd->StartRegistration(); });
  EXPECT_THAT(out, StartsWith("   FixedVolume:\n"));
  EXPECT_THAT(out, HasSubstr("   NumberOfSamples:      3000\n"));
}

TEST(MERLOXFitChain, TheRegionOfInterestStageLaysItsGridOverTheMasks)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetNumberOfIterations({0});
  frontEnd->SetNumberOfSamples(500);
  frontEnd->SetTransformType({"Rigid", "ROIBSpline"});
  frontEnd->SetSplineGridSize({4, 4, 4});
  // Ten thousand times the 1e+09 that the command-line test shows as the default. A larger factor
  // lets the spline optimisation stop at a coarser gain, which keeps the run short.
  frontEnd->SetCostFunctionConvergenceFactor(1e13);
  frontEnd->SetFixedBinaryVolume(zt::makeBoxMask(kSmall, {4, 5, 6}, {13, 14, 15}));
  // On the third axis this box has only 7 voxels, from 6 to 12, where the fixed one has 10. A grid
  // laid over it would have a spacing of 6 x 4 / 3 = 8 mm there, so the equal spacing expected
  // below shows that the smaller moving box does not set the grid.
  frontEnd->SetMovingBinaryVolume(zt::makeBoxMask(kSmall, {4, 5, 6}, {13, 14, 12}));
  quietly([&] { frontEnd->StartRegistration(); });
  const auto result = frontEnd->GetCurrentGenericTransform();
  // Asserted rather than expected, because the pointer from the cast below is used without a check
  // of its own.
  ASSERT_STREQ(result->GetNameOfClass(), "BSplineDeformableTransform");
  const auto* bspline = dynamic_cast<const BSplineType*>(result.GetPointer());
  ImageType::PointType boxStart;
  frontEnd->GetFixedVolume()->TransformIndexToPhysicalPoint({{4, 5, 6}}, boxStart);
  // Four nodes span the box's ten voxels of 4 mm; one more lies before it.
  for (unsigned d = 0; d < 3; ++d)
  {
    // The 4 nodes asked for plus 3 more that a cubic spline needs to have full support up to the
    // edges of the box.
    EXPECT_EQ(bspline->GetGridRegion().GetSize()[d], 7u);
    // Ten voxels have nine steps between their centres, so 9 x 4 = 36 mm are divided by the 3 gaps
    // between 4 nodes, which gives 12 mm.
    EXPECT_NEAR(bspline->GetGridSpacing()[d], 12.0, 1e-9);
    // The grid starts one spacing before the centre of the box's first voxel.
    EXPECT_NEAR(bspline->GetGridOrigin()[d], boxStart[d] - 12.0, 1e-9);
  }
  EXPECT_EQ(frontEnd->GetPermittedNumberOfIterations(), 3u);
  ASSERT_NE(bspline->GetBulkTransform(), nullptr);
  // The bulk is an affine even though the stage before it was rigid, so that stage's result
  // reaches the spline in converted form.
  EXPECT_STREQ(bspline->GetBulkTransform()->GetNameOfClass(), "AffineTransform");
}

// Starts from a finished B-spline and lets the stage optimise it for real, since no iteration
// count of zero is set. It checks what the result shares with the start and what it must own.
TEST(MERLOXFitChain, ABSplineStageContinuesABSplineOnItsGrid)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetNumberOfSamples(500);
  frontEnd->SetTransformType({"BSpline"});
  frontEnd->SetSplineGridSize({4, 4, 4});
  frontEnd->SetCostFunctionConvergenceFactor(1e13);
  auto start = BSplineType::New();
  BSplineType::SizeType nodes;
  nodes.Fill(4);
  // The grid has to be laid before the coefficients are made, because the number of parameters
  // depends on the size of the grid. The node count matches the driver's spline grid size above.
  itk::InitializeBSplineGridInsideImage(start.GetPointer(), frontEnd->GetFixedVolume(), nodes);
  BSplineType::ParametersType coefficients(start->GetNumberOfParameters());
  coefficients.Fill(0.25);
  // Setting by value gives the transform its own copy. Plain SetParameters on this class keeps a
  // reference to the caller's array, so the last check would compare the array with itself and
  // miss any change.
  start->SetParametersByValue(coefficients);
  auto bulk = AffineType::New();
  start->SetBulkTransform(bulk);
  frontEnd->SetCurrentGenericTransform(start);
  quietly([&] { frontEnd->StartRegistration(); });
  const auto* result =
      dynamic_cast<const BSplineType*>(frontEnd->GetCurrentGenericTransform().GetPointer());
  ASSERT_NE(result, nullptr);
  EXPECT_NE(result, start.GetPointer());
  // The bulk transform is passed on as the same object, not copied, so start and result share it.
  EXPECT_EQ(result->GetBulkTransform(), bulk.GetPointer());
  // The fixed parameters of this class describe the grid, so equality means that the stage
  // continues on the start's grid and does not lay a new one.
  EXPECT_EQ(result->GetFixedParameters(), start->GetFixedParameters());
  EXPECT_EQ(start->GetParameters(), coefficients) << "the start's coefficients were changed";
}

// -------------------------------------------------- fixed-image sampling

struct SamplingCase
{
  const char* name;
  // Zero asks for every voxel rather than for none.
  unsigned numberOfSamples;
  bool withFixedMask;
  unsigned expectedNumberOfSamples; // the front end's, after set-up
};

class MERLOXFitSampling : public ::testing::TestWithParam<SamplingCase>
{
};

TEST_P(MERLOXFitSampling, TakesTheFixedImageOrTheVoxelsInsideItsMask)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetTransformType({});
  frontEnd->SetNumberOfSamples(GetParam().numberOfSamples);
  // Both corners belong to the box: 2 to 5 is 4 voxels, 3 to 7 is 5 and 4 to 9 is 6.
  if (GetParam().withFixedMask) // 4 x 5 x 6 = 120 voxels
    frontEnd->SetFixedBinaryVolume(zt::makeBoxMask(kSmall, {2, 3, 4}, {5, 7, 9}));
  quietly([&] { frontEnd->StartRegistration(); });
  // With a mask the driver writes back the count it really uses, the smaller of the request and
  // the voxels inside: 500000 becomes 120, 50 stays 50, and 0 becomes 120. Without a mask the
  // request stays as it is, even 500000 on an image of 11520 voxels.
  EXPECT_EQ(frontEnd->GetNumberOfSamples(), GetParam().expectedNumberOfSamples);
  const auto metric = frontEnd->GetCostMetric<MattesType>();
  // Only the whole image with a count of zero goes through the metric's flag for all pixels. In
  // the other cases the metric has to hold a count of its own.
  if (!GetParam().withFixedMask && GetParam().numberOfSamples == 0)
    EXPECT_TRUE(metric->GetUseAllPixels());
  else
    EXPECT_EQ(metric->GetNumberOfFixedImageSamples(), GetParam().expectedNumberOfSamples);
}

INSTANTIATE_TEST_SUITE_P(MERLOXFitMasksAndCounts, MERLOXFitSampling,
                         ::testing::Values(SamplingCase{"WholeImageEveryVoxel", 0, false, 0},
                                           SamplingCase{"WholeImageSampled", 500000, false, 500000},
                                           SamplingCase{"MaskEveryVoxelInside", 0, true, 120},
                                           SamplingCase{"MaskSmallerThanTheCount", 500000, true,
                                                        120},
                                           SamplingCase{"MaskLargerThanTheCount", 50, true, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// A moving mask must not affect how the fixed image is sampled, so the 3000 samples from the
// shared set-up remain, and the metric gets the caller's mask object itself.
TEST(MERLOXFitSampling, AMovingMaskAloneMasksTheMovingImage)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetTransformType({});
  auto mask = zt::makeBoxMask(kSmall, {2, 2, 2}, {20, 20, 16});
  frontEnd->SetMovingBinaryVolume(mask);
  quietly([&] { frontEnd->StartRegistration(); });
  const auto metric = frontEnd->GetCostMetric<MattesType>();
  EXPECT_EQ(metric->GetMovingImageMask(), mask.GetPointer());
  EXPECT_EQ(metric->GetNumberOfFixedImageSamples(), 3000u);
}

// -------------------------------------------------------- preprocessing

// Fractions up to FLT_EPSILON skip the clamp, negative and NaN ones too.
TEST(MERLOXFitPreprocessing, WithoutClampingTheCallersImagesAreRegistered)
{
  // FLT_EPSILON itself is in the list, so the limit belongs to the side that does not clamp. NaN
  // makes each ordered comparison false, so a condition written as "fraction greater than the
  // limit" skips it, while its negated opposite would clamp.
  for (const float fraction : {0.0f, FLT_EPSILON, -0.01f, -1.0f, std::nanf("")})
  {
    SCOPED_TRACE(fraction);
    auto frontEnd = frontEndOn(kSmall);
    frontEnd->SetTransformType({});
    frontEnd->SetRemoveIntensityOutliers(fraction);
    const ImageType* fixed = frontEnd->GetFixedVolume();
    const ImageType* moving = frontEnd->GetMovingVolume();
    quietly([&] { frontEnd->StartRegistration(); });
    // Equal pointers mean that the driver registers the caller's images themselves and makes no
    // unchanged copy.
    EXPECT_EQ(frontEnd->GetFixedVolume(), fixed);
    EXPECT_EQ(frontEnd->GetPreprocessedMovingVolume(), moving);
  }
}

TEST(MERLOXFitPreprocessing, ClampingRegistersClampedCopies)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetTransformType({});
  frontEnd->SetRemoveIntensityOutliers(0.01f);
  // A smart pointer, since the driver replaces its fixed volume during the run and may let go of
  // this one, which is read again afterwards.
  ImageType::ConstPointer fixed = frontEnd->GetFixedVolume();
  const float before = fixed->GetPixel({{12, 12, 10}});
  const std::string out = quietly([&] { frontEnd->StartRegistration(); });
  EXPECT_NE(frontEnd->GetFixedVolume(), fixed.GetPointer());
  // The two images are handled differently: the clamped fixed image takes the place of the fixed
  // volume, while the clamped moving image is kept beside the original one.
  EXPECT_NE(frontEnd->GetPreprocessedMovingVolume(), frontEnd->GetMovingVolume());
  EXPECT_EQ(fixed->GetPixel({{12, 12, 10}}), before);
  EXPECT_THAT(out, HasSubstr(" Quantile Fixed Points "));
}

// Each voxel becomes 255 where the original is at least 1 and 0 elsewhere. Both results are
// compared with the moving original, which works because the shared set-up fills both images with
// equal voxels.
TEST(MERLOXFitPreprocessing, KappaBinarisesBothImages)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetTransformType({});
  frontEnd->SetCostMetric("KS");
  ImageType::ConstPointer moving = frontEnd->GetMovingVolume();
  quietly([&] { frontEnd->StartRegistration(); });
  for (const ImageType* image :
       {frontEnd->GetFixedVolume(),
        static_cast<const ImageType*>(frontEnd->GetPreprocessedMovingVolume())})
  {
    // The two iterators advance together, so the images must have the same buffered region for the
    // voxels to correspond.
    itk::ImageRegionConstIterator<ImageType> binarised(image, image->GetBufferedRegion());
    itk::ImageRegionConstIterator<ImageType> original(moving, moving->GetBufferedRegion());
    for (; !binarised.IsAtEnd(); ++binarised, ++original)
      ASSERT_EQ(binarised.Get(), original.Get() >= 1.0f ? 255.0f : 0.0f);
  }
}

TEST(MERLOXFitPreprocessing, KappaRefusesHistogramMatchingAfterTheMatching)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetTransformType({});
  frontEnd->SetCostMetric("KS");
  frontEnd->SetHistogramMatch(true);
  frontEnd->SetFixedBinaryVolume(zt::makeBoxMask(kSmall, {2, 2, 2}, {20, 20, 16}));
  frontEnd->SetMovingBinaryVolume(zt::makeBoxMask(kSmall, {2, 2, 2}, {20, 20, 16}));
  std::string description;
  std::string location;
  ::testing::internal::CaptureStdout();
  // The output is captured by hand because a return value is lost when the call throws. No
  // explicit failure is needed for a run without exception: the strings then stay empty and the
  // checks below fail.
  try
  {
    frontEnd->StartRegistration();
  }
  catch (const itk::ExceptionObject& error)
  {
    description = error.GetDescription();
    location = error.GetLocation();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Matched in two pieces because ITK prints the object's address between the brackets, and that
  // differs from run to run.
  EXPECT_THAT(description, HasSubstr("itk::ERROR: MERLOXFitHelper("));
  EXPECT_THAT(description, HasSubstr("): The KS cost metric is not compatible with histogram "
                                     "matching."));
  // This is the full signature, so renaming the method or changing its return type or arguments
  // means changing this text.
  EXPECT_EQ(location, "void itk::MERLOXFitHelper::StartRegistration()");
  // The statistics are printed before the exception, which shows that the refusal comes only after
  // the matching has run.
  EXPECT_THAT(out, HasSubstr("output stats"));
}

// ------------------------------------------------ centred initialisation

TEST(MERLOXFitInitialisation, MomentsPairTheCentresOfMass)
{
  auto shift = itk::TranslationTransform<double, 3>::New();
  itk::TranslationTransform<double, 3>::OutputVectorType offset;
  offset[0] = 10.0;
  offset[1] = 0.0;
  offset[2] = 0.0;
  shift->SetOffset(offset);
  // The shift of 10 mm is 5 voxels of the finer geometry. The moving image is resampled and
  // moments are sums over voxels, so the translation is checked to 0.01 mm only.
  auto frontEnd = frontEndOn(kTest, zt::makeMovedVolume(kTest, shift));
  frontEnd->SetTransformType({});
  frontEnd->SetInitializeTransformMode("useMomentsAlign");
  const std::string out = quietly([&] { frontEnd->StartRegistration(); });
  const auto result = frontEnd->GetCurrentGenericTransform();
  ASSERT_STREQ(result->GetNameOfClass(), "VersorRigid3DTransform");
  const auto* versorRigid = dynamic_cast<const RigidType*>(result.GetPointer());
  EXPECT_NEAR(versorRigid->GetTranslation()[0], 10.0, 0.01);
  EXPECT_NEAR(versorRigid->GetTranslation()[1], 0.0, 0.01);
  EXPECT_NEAR(versorRigid->GetTranslation()[2], 0.0, 0.01);
  // Compared exactly: aligning moments sets centre and translation and must leave the versor at
  // identity.
  EXPECT_EQ(versorRigid->GetVersor().GetAngle(), 0.0);
  // There is no stage in this run, so the single entry is the initial transform itself.
  ASSERT_EQ(frontEnd->GetGenericTransformListPtr()->size(), 1u);
  EXPECT_EQ(frontEnd->GetGenericTransformListPtr()->at(0).GetPointer(), result.GetPointer());
  EXPECT_THAT(out, HasSubstr("Initializing transform with useMomentsAlign to \n"));
  EXPECT_THAT(out, HasSubstr("\n===============================================\n"));
}

TEST(MERLOXFitInitialisation, TheStagesComeAfterTheInitialTransformInTheList)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetNumberOfIterations({0});
  frontEnd->SetTransformType({"Rigid", "Affine"});
  frontEnd->SetInitializeTransformMode("useGeometryAlign");
  // The process number keeps runs that happen at the same time apart. This folder is not created,
  // because without a mask there is no region of interest to write.
  const auto dir = fs::temp_directory_path() / ("zentrel-roi-none-" + std::to_string(::getpid()));
  frontEnd->SetOutputFixedVolumeROI((dir / "fixedROI.nrrd").string());
  quietly([&] { frontEnd->StartRegistration(); });
  const auto& list = *frontEnd->GetGenericTransformListPtr();
  // The initial transform comes first, followed by the Rigid and the Affine stage, so stage
  // results are found one place further on than in a run with a start set by the caller.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0]->GetNameOfClass(), "VersorRigid3DTransform");
  EXPECT_STREQ(list[2]->GetNameOfClass(), "AffineTransform");
  EXPECT_FALSE(fs::exists(dir / "fixedROI.nrrd")) << "written without a mask";
}

TEST(MERLOXFitInitialisation, CentreOfMasksSearchesTheRotationAndKeepsTheMasks)
{
  auto shift = itk::TranslationTransform<double, 3>::New();
  itk::TranslationTransform<double, 3>::OutputVectorType offset;
  offset.Fill(0.0);
  offset[0] = 8.0; // two voxels of kSmall
  shift->SetOffset(offset);
  auto frontEnd = frontEndOn(kSmall, zt::makeMovedVolume(kSmall, shift));
  frontEnd->SetTransformType({});
  frontEnd->SetInitializeTransformMode("useCenterOfROIAlign");
  // Zero takes every voxel inside the fixed mask, here 13 x 15 x 11 = 2145, so the search does not
  // hang on a random choice of samples.
  frontEnd->SetNumberOfSamples(0);
  auto fixedMask = zt::makeBoxMask(kSmall, {4, 4, 4}, {16, 18, 14});
  // The same box as the fixed one, moved by 2 voxels on the first axis to follow the 8 mm shift of
  // the image. The centres differ by exactly that, which gives the expected translation.
  auto movingMask = zt::makeBoxMask(kSmall, {6, 4, 4}, {18, 18, 14});
  frontEnd->SetFixedBinaryVolume(fixedMask);
  frontEnd->SetMovingBinaryVolume(movingMask);
  const auto dir = fs::temp_directory_path() / ("zentrel-roi-" + std::to_string(::getpid()));
  // The folder has to exist before the run, since the image writer does not make one.
  fs::create_directories(dir);
  frontEnd->SetOutputFixedVolumeROI((dir / "fixedROI.nrrd").string());
  quietly([&] { frontEnd->StartRegistration(); });

  const auto* result =
      dynamic_cast<const RigidType*>(frontEnd->GetCurrentGenericTransform().GetPointer());
  ASSERT_NE(result, nullptr);
  ImageType::PointType fixedCentroid;
  // The centre is the middle of the two corners: (4 + 16) / 2 = 10, (4 + 18) / 2 = 11 and (4 + 14)
  // / 2 = 9. Going through the mask's image applies its origin, spacing and direction.
  fixedMask->GetImage()->TransformContinuousIndexToPhysicalPoint(
      itk::ContinuousIndex<double, 3>(std::array<double, 3>{10.0, 11.0, 9.0}.data()),
      fixedCentroid);
  for (unsigned d = 0; d < 3; ++d)
    EXPECT_NEAR(result->GetCenter()[d], fixedCentroid[d], 1e-9);
  EXPECT_NEAR(result->GetTranslation()[0], 8.0, 1e-9);
  EXPECT_NEAR(result->GetVersor().GetAngle(), 0.0, 1e-9) << "the pair differs by no rotation";
  // This mode only reads the masks. The head mode in the next test replaces them.
  EXPECT_EQ(frontEnd->GetFixedBinaryVolume(), fixedMask.GetPointer());
  EXPECT_EQ(frontEnd->GetMovingBinaryVolume(), movingMask.GetPointer());
  EXPECT_TRUE(fs::exists(dir / "fixedROI.nrrd"));
  fs::remove_all(dir);
}

// Calls the initialisation directly instead of going through the driver, so that the two mask
// pointers can be looked at afterwards.
TEST(MERLOXFitInitialisation, CentreOfHeadReplacesBothMasks)
{
  using MetricType = itk::ImageToImageMetric<ImageType, ImageType>;
  ImageType::Pointer fixed = zt::makeTexturedVolume(kSmall);
  ImageType::Pointer moving = zt::makeTexturedVolume(kSmall);
  auto mattes = MattesType::New();
  // The metric is evaluated during the initialisation, so it needs both images, an interpolator, a
  // region and a sample count beforehand.
  mattes->SetFixedImage(fixed);
  mattes->SetMovingImage(moving);
  mattes->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
  mattes->SetFixedImageRegion(fixed->GetBufferedRegion());
  mattes->SetNumberOfFixedImageSamples(3000);
  // Held as a pointer to the base class, because that is the metric type the template below is
  // called with.
  MetricType::Pointer metric = mattes.GetPointer();
  // Both masks start as null pointers and must have been filled in by the call.
  itk::SpatialObject<3>::Pointer fixedMask;
  itk::SpatialObject<3>::Pointer movingMask;
  std::string mode = "useCenterOfHeadAlign";
  RigidType::Pointer result;
  quietly(
      [&]
      {
        result = itk::DoCenteredInitialization<
            ImageType, ImageType, RigidType,
            itk::CenteredVersorTransformInitializer<ImageType, ImageType>, MetricType>(
            fixed, moving, fixedMask, movingMask, mode, metric);
      });
  ASSERT_TRUE(result.IsNotNull());
  EXPECT_TRUE(fixedMask.IsNotNull());
  EXPECT_TRUE(movingMask.IsNotNull());
  // The two volumes have equal voxels, so neither the rotation search nor the pairing of centres
  // may find any movement.
  EXPECT_NEAR(result->GetVersor().GetAngle(), 0.0, 1e-9) << "the pair differs by no rotation";
  for (unsigned d = 0; d < 3; ++d)
    EXPECT_NEAR(result->GetTranslation()[d], 0.0, 1e-9);
}

// ------------------------------------------------------ eleven metrics

class MERLOXFitMetricCode : public ::testing::TestWithParam<const char*>
{
};

TEST_P(MERLOXFitMetricCode, RunsAShortRigidRegistration)
{
  // Small images: this is about each metric running, not about its result.
  auto frontEnd =
      frontEndOn(kSmall, zt::makeMovedVolume(kSmall, zt::rigidTransform(2.0, {1.0, 0.0, 0.0})));
  // Two iterations are enough to make each metric deliver values and derivatives. No transform
  // type is set, and the class checked below shows that the default stage is rigid.
  frontEnd->SetNumberOfIterations({2});
  frontEnd->SetCostMetric(GetParam());
  EXPECT_NO_THROW(quietly([&] { frontEnd->StartRegistration(); }));
  const auto result = frontEnd->GetCurrentGenericTransform();
  ASSERT_TRUE(result.IsNotNull());
  EXPECT_STREQ(result->GetNameOfClass(), "VersorRigid3DTransform");
  // A metric that divides by zero or overflows would leave NaN or infinity in the parameters
  // without throwing, so each one is checked.
  for (const double parameter : result->GetParameters())
    EXPECT_TRUE(std::isfinite(parameter));
}

// No name generator is given, so the tests are numbered by position. Adding a code at the end
// keeps the existing test names.
INSTANTIATE_TEST_SUITE_P(MERLOXFitAllCodes, MERLOXFitMetricCode,
                         ::testing::Values("MMI", "MSE", "NC", "KS", "MRSD", "MIH", "GD", "CCH",
                                           "MC", "MSEH", "NMIH"));

// -------------------------------------------------- equivalent command line

// Runs `action` with the working directory in a fresh folder, and removes it.
class MERLOXFitInScratchFolder : public ::testing::Test
{
protected:
  // The driver writes its DEBUG files under relative names, so the working directory decides where
  // they land. The process number and the test's name keep tests that run at the same time out of
  // each other's folders.
  void SetUp() override
  {
    m_Previous = fs::current_path();
    m_Folder = fs::temp_directory_path() /
               ("zentrel-cmdline-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_Folder);
    fs::current_path(m_Folder);
  }
  // Also runs when an assertion ends the test early. The old directory is restored first, since
  // removing the current one would leave the process without a valid place for relative paths.
  void TearDown() override
  {
    fs::current_path(m_Previous);
    fs::remove_all(m_Folder);
  }
  // Copies the whole file unchanged, line ends included. A missing file gives an empty string,
  // which then fails the comparison.
  static std::string contents(const fs::path& file)
  {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The working directory belongs to the whole process, so it has to be put back for the tests
  // that follow.
  fs::path m_Previous;
  fs::path m_Folder;
};

TEST_F(MERLOXFitInScratchFolder, CommandLineIsPrintedTwiceAndSavedNeverRun)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetNumberOfIterations({1500, 1000});
  frontEnd->SetTransformType({"Rigid", "Affine"});
  frontEnd->SetHistogramMatch(true);
  frontEnd->SetInitializeTransformMode("useMomentsAlign");
  ::testing::internal::CaptureStdout();
  // With false the volumes and transforms are named in the text but not written. The script is
  // still saved. The second argument ends up in each file name.
  frontEnd->PrintCommandLine(false, "MF");
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Compared exactly, so the single or double space before each backslash matters. Lists are
  // joined by commas, and numbers have the default stream format, which turns 0.00005 into 5e-05.
  // The moments mode appears twice, as an option of its own and as the value of the mode option.
  const std::string expected = "MERLOXFit \\\n"
                               "--costMetric MMI \\\n"
                               "--fixedVolume DEBUGFixedVolume_MF.nii.gz  \\\n"
                               "--movingVolume DEBUGMovingVolume_MF.nii.gz  \\\n"
                               "--histogramMatch   \\\n"
                               "--numberOfSamples 3000  \\\n"
                               "--numberOfIterations 1500,1000 \\\n"
                               "--numberOfHistogramBins 50  \\\n"
                               "--maximumStepLength 0.2  \\\n"
                               "--minimumStepLength 5e-05 \\\n"
                               "--transformType Rigid,Affine \\\n"
                               "--relaxationFactor 0.5  \\\n"
                               "--translationScale 1000  \\\n"
                               "--reproportionScale 1  \\\n"
                               "--skewScale 1  \\\n"
                               "--useExplicitPDFDerivativesMode AUTO  \\\n"
                               "--useCachingOfBSplineWeightsMode ON  \\\n"
                               "--maxBSplineDisplacement 0 \\\n"
                               "--projectedGradientTolerance 1e-05 \\\n"
                               "--costFunctionConvergenceFactor 1e+09 \\\n"
                               "--backgroundFillValue 0  \\\n"
                               "--useMomentsAlign \\\n"
                               "--initializeTransformMode useMomentsAlign  \\\n"
                               "--maskInferiorCutOffFromCenter 1000  \\\n"
                               "--splineGridSize 14,10,12 \\\n"
                               "--outputVolume DEBUGOutputVolume_MF.nii.gz  \\\n";
  // Only the second printout and the script end with this line, so it is kept apart from the
  // common text.
  const std::string last = "--outputTransform DEBUGOutputTransformMF.mat  \\\n";
  EXPECT_EQ(out, "The equivalent command line to the current run would be:\n" + expected + "\n" +
                     expected + last + "\n");
  EXPECT_EQ(contents("DEBUGScriptMF.sh"), expected + last + "\n");
  EXPECT_FALSE(fs::exists("DEBUGFixedVolume_MF.nii.gz"));
  EXPECT_FALSE(fs::exists("DEBUGOutputTransformMF.mat"));
}

// Here the flag is true, so what the driver holds is written as well as named. Only a moving mask
// is set, and that alone is enough to bring in the mask processing option.
TEST_F(MERLOXFitInScratchFolder, CommandLineNamesAndWritesWhatItHas)
{
  auto frontEnd = frontEndOn(kSmall);
  frontEnd->SetMovingBinaryVolume(zt::makeBoxMask(kSmall, {2, 2, 2}, {20, 20, 16}));
  frontEnd->SetPermitParameterVariation({1, 1, 1, 0, 0, 0});
  frontEnd->SetCurrentGenericTransform(kRotated());
  frontEnd->SetInitializeTransformMode("useCenterOfROIAlign");
  ::testing::internal::CaptureStdout();
  frontEnd->PrintCommandLine(true, "MF");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("--movingBinaryVolume DEBUGMovingBinaryVolume_MF.nii.gz  \\\n"
                             "--maskProcessingMode ROI   \\\n"));
  EXPECT_THAT(out, Not(HasSubstr("--fixedBinaryVolume")));
  // Unlike the moments mode, this one has no option of its own and is found only as the value of
  // the mode option.
  EXPECT_THAT(out, Not(HasSubstr("--useCenterOfROIAlign")));
  EXPECT_THAT(out, HasSubstr("--initializeTransformMode useCenterOfROIAlign  \\\n"));
  EXPECT_THAT(out, HasSubstr("--permitParameterVariation 1,1,1,0,0,0 \\\n"));
  EXPECT_THAT(out, HasSubstr("--initialTransform DEBUGInitialTransform_MF.mat  \\\n"));
  for (const char* file :
       {"DEBUGFixedVolume_MF.nii.gz", "DEBUGMovingVolume_MF.nii.gz",
        "DEBUGMovingBinaryVolume_MF.nii.gz", "DEBUGInitialTransform_MF.mat", "DEBUGScriptMF.sh"})
    EXPECT_TRUE(fs::exists(file)) << file;
  // A mask that is not set leaves neither an option in the text nor a file in the folder.
  EXPECT_FALSE(fs::exists("DEBUGFixedBinaryVolume_MF.nii.gz"));
}

TEST_F(MERLOXFitInScratchFolder, DebugLevelEightPrintsTheCommandLineAtSetUp)
{
  // The order matters: both levels use the same scratch folder, and the script left behind by
  // level 8 would make the check for level 7 fail if it came second.
  for (const unsigned level : {7u, 8u})
  {
    auto frontEnd = frontEndOn(kSmall);
    frontEnd->SetTransformType({});
    frontEnd->SetDebugLevel(level);
    const std::string out = quietly([&] { frontEnd->StartRegistration(); });
    EXPECT_EQ(out.find("The equivalent command line") != std::string::npos, level == 8) << level;
    EXPECT_EQ(fs::exists("DEBUGScriptMF.sh"), level == 8) << level;
  }
}
} // namespace
