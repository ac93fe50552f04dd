// How the registration driver fails: unworkable settings are refused before
// any work, fatal inconsistencies are thrown instead of ending the process, a
// stage that cannot be built is reported to the caller, and the union of the
// region-of-interest masks never wraps round.

#include "MERLOXFitHelper.h"
#include "MERLOXFitHelperTemplate.h"
#include "MERLOXFitHelperTemplate.hxx"
#include "RegistrationFixture.h"

#include <itkBSplineDeformableTransform.h>
#include <itkEuler3DTransform.h>
#include <itkMattesMutualInformationImageToImageMetric.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
namespace zt = zentrel::testing;
using FrontEnd = itk::MERLOXFitHelper;
using ImageType = itk::Image<float, 3>;
using MattesType = itk::MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using DriverType = itk::MERLOXFitHelperTemplate<ImageType, ImageType>;
using RigidType = itk::VersorRigid3DTransform<double>;
using BSplineType = itk::BSplineDeformableTransform<double, 3, 3>;

// Volumes and masks are built from this one geometry so that they share the same voxel grid. Box
// corners used below have to stay within 0 to 23 in x and y and 0 to 19 in z.
const zt::VolumeGeometry kSmall{{24, 24, 20}, 4.0};

// A front end set up as baseline averaging sets it, on small images, with a
// few samples: nothing here is about the quality of a registration.
FrontEnd::Pointer baselineFrontEnd()
{
  auto frontEnd = FrontEnd::New();
  frontEnd->SetObserveIterations(false);
  frontEnd->SetNumberOfSamples(2000);
  frontEnd->SetNumberOfHistogramBins(50);
  // A list with one entry serves whatever number of stages is asked for. That lets a case replace
  // the transform types alone and still pass the length checks. The same holds for the minimum
  // step length below.
  frontEnd->SetNumberOfIterations({5});
  frontEnd->SetTranslationScale(1000);
  // Fixed and moving volumes come from identical calls but are separate objects, so changing one
  // of them cannot alter the other.
  frontEnd->SetFixedVolume(zt::makeTexturedVolume(kSmall));
  frontEnd->SetMovingVolume(zt::makeTexturedVolume(kSmall));
  frontEnd->SetMinimumStepLength({0.00005});
  frontEnd->SetTransformType({"Rigid"});
  return frontEnd;
}

struct Outcome
{
  // True only for the driver's own failure type. Another toolkit exception leaves it false, so a
  // test that asserts it also rejects errors that merely escaped from the toolkit.
  bool threwFailure = false;
  // Stays empty when neither kind of exception was caught. Text from another toolkit exception
  // carries a prefix, so it cannot be mistaken for the driver's message.
  std::string description;
  std::string out;
  std::string err;
};

// Runs the action with both output streams captured and turns an exception into data that a test
// can compare. The test framework allows one capture per stream at a time, so the action must not
// start a capture of its own.
Outcome run(const std::function<void()>& action)
{
  Outcome outcome;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try
  {
    action();
  }
  catch (const itk::MERLOXFitFailure& failure)
  {
    // The driver's failure type is handled first, because the handler for general toolkit
    // exceptions must not claim it and lose the distinction.
    outcome.threwFailure = true;
    outcome.description = failure.GetDescription();
  }
  catch (const itk::ExceptionObject& other)
  {
    outcome.description = std::string("other toolkit exception: ") + other.GetDescription();
  }
  // The captures are read after the handlers, so text printed before an exception was thrown is
  // kept along with its description.
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// The upper corner lies below the lower one, so no voxel falls inside the box. The result is a
// real mask object without content, which exercises the check for empty masks and not the one for
// missing masks.
zt::MaskObject::Pointer emptyMask()
{
  return zt::makeBoxMask(kSmall, {0, 0, 0}, {-1, -1, -1});
}
// Both corners belong to the box, so it measures 12 x 12 x 10 voxels, 1440 in all, away from the
// image border.
zt::MaskObject::Pointer centralMask()
{
  return zt::makeBoxMask(kSmall, {6, 6, 5}, {17, 17, 14});
}

// ------------------------------------------------- refused before any work

struct RefusedCase
{
  // Becomes the suffix of the test's name, so it may hold only letters and digits and must be
  // unique within the list.
  const char* name;
  // Applied on top of the baseline set-up, so a case states only what makes it unworkable.
  std::function<void(FrontEnd*)> configure;
  // The complete description, compared exactly, and not just a part of it.
  std::string message;
};

class MERLOXFitRefusedSetting : public ::testing::TestWithParam<RefusedCase>
{
};

// Two observations show that the refusal comes first. Standard output holds the message and
// nothing else, so no stage or preprocessing text came before it, and the preprocessed moving
// volume is still null.
TEST_P(MERLOXFitRefusedSetting, IsThrownWithItsMessageBeforeAnyWork)
{
  auto frontEnd = baselineFrontEnd();
  GetParam().configure(frontEnd);
  const Outcome outcome = run([&] { frontEnd->StartRegistration(); });
  // A failed assertion ends the test here and shows the description, which tells a different
  // toolkit exception from a registration that simply went through.
  ASSERT_TRUE(outcome.threwFailure) << outcome.description;
  EXPECT_EQ(outcome.description, GetParam().message);
  EXPECT_EQ(outcome.out, GetParam().message + "\n");
  EXPECT_EQ(frontEnd->GetPreprocessedMovingVolume(), nullptr) << "preprocessing ran";
}

// Each grid case appends the sizes it set, separated by blanks. A grid of {14, 10} is thus
// reported as the message followed by " 14 10", showing the list as given and not padded to three.
const std::string kGridMessage =
    "ERROR:  SplineGridSize needs three grid sizes, each greater than 1, for a BSpline stage:";

// Each case breaks one rule and leaves the baseline otherwise intact. The limit for the outlier
// fraction is exclusive, so 0.5 itself is refused. 0.5 and 0.75 are exact in binary, which makes
// their printed form predictable.
INSTANTIATE_TEST_SUITE_P(
    MERLOXFitUnworkableSettings, MERLOXFitRefusedSetting,
    ::testing::Values(
        RefusedCase{"OutlierFractionOneHalf",
                    [](FrontEnd* f) { f->SetRemoveIntensityOutliers(0.5f); },
                    "ERROR:  RemoveIntensityOutliers must be below 0.5, not 0.5."},
        RefusedCase{"OutlierFractionAboveOneHalf",
                    [](FrontEnd* f) { f->SetRemoveIntensityOutliers(0.75f); },
                    "ERROR:  RemoveIntensityOutliers must be below 0.5, not 0.75."},
        RefusedCase{"GridSizeOfOne",
                    [](FrontEnd* f)
                    {
                      // A single size that is too small is enough to refuse the grid, even though
                      // 10 and 12 would be accepted.
                      f->SetTransformType({"BSpline"});
                      f->SetSplineGridSize({1, 10, 12});
                    },
                    kGridMessage + " 1 10 12"},
        RefusedCase{"GridOfTwoSizes",
                    [](FrontEnd* f)
                    {
                      // The B-spline stage comes second here. The refusal must still precede the
                      // rigid stage, so the whole list of stages is looked through before the
                      // first one runs.
                      f->SetTransformType({"Rigid", "BSpline"});
                      f->SetSplineGridSize({14, 10});
                    },
                    kGridMessage + " 14 10"},
        RefusedCase{"GridSizeOfZeroForTheRegionOfInterest",
                    [](FrontEnd* f)
                    {
                      // The region-of-interest stage follows the same grid rule as the plain
                      // B-spline stage. No masks are set in this case, and it is the grid that
                      // gets reported.
                      f->SetTransformType({"ROIBSpline"});
                      f->SetSplineGridSize({14, 0, 12});
                    },
                    kGridMessage + " 14 0 12"},
        RefusedCase{"IterationListOfTwoForThreeStages",
                    [](FrontEnd* f)
                    {
                      // With three stages, a list of one or three entries would do. Two entries
                      // cannot be assigned to stages without guessing, so they are refused.
                      f->SetTransformType({"Rigid", "Affine", "BSpline"});
                      f->SetNumberOfIterations({100, 200});
                    },
                    "ERROR:  Wrong number of parameters for NumberOfIterations. It either needs "
                    "to be 1 or the same size as TransformType."},
        RefusedCase{"StepListOfTwoForThreeStages",
                    [](FrontEnd* f)
                    {
                      // The iteration list still has the baseline's single entry and passes its
                      // own check, so the step list is the one at fault.
                      f->SetTransformType({"Rigid", "Affine", "BSpline"});
                      f->SetMinimumStepLength({0.1, 0.2});
                    },
                    "ERROR:  Wrong number of parameters for MinimumStepLength.It either needs to "
                    "be 1 or the same size as TransformType."},
        RefusedCase{"EmptyFixedMaskForTheSamples",
                    [](FrontEnd* f) { f->SetFixedBinaryVolume(emptyMask()); },
                    "ERROR:  The fixed mask holds no voxel."},
        RefusedCase{"EmptyMovingMaskForHistogramMatching",
                    [](FrontEnd* f)
                    {
                      // The fixed mask is filled so that its check passes and the moving mask is
                      // the one reported.
                      f->SetHistogramMatch(true);
                      f->SetFixedBinaryVolume(centralMask());
                      f->SetMovingBinaryVolume(emptyMask());
                    },
                    "ERROR:  The moving mask holds no voxel."},
        RefusedCase{"HistogramMatchingWithoutMasks",
                    [](FrontEnd* f) { f->SetHistogramMatch(true); },
                    "ERROR:  Histogram matching requires a fixed mask."},
        RefusedCase{"HistogramMatchingWithoutMovingMask",
                    [](FrontEnd* f)
                    {
                      // With neither mask set, the case above is told about the fixed mask.
                      // Supplying that one moves the refusal on to the moving mask.
                      f->SetHistogramMatch(true);
                      f->SetFixedBinaryVolume(centralMask());
                    },
                    "ERROR:  Histogram matching requires a moving mask."},
        RefusedCase{"CentreOfMasksWithoutMovingMask",
                    [](FrontEnd* f)
                    {
                      // Aligning the centres of the masks needs both of them, independently of
                      // histogram matching, which is off in this case.
                      f->SetInitializeTransformMode("useCenterOfROIAlign");
                      f->SetFixedBinaryVolume(centralMask());
                    },
                    "ERROR:  useCenterOfROIAlign requires a moving mask."},
        RefusedCase{"RegionOfInterestStageWithEmptyFixedMask",
                    [](FrontEnd* f)
                    {
                      // One filled mask does not make up for an empty one. The union of the two
                      // would still hold voxels, yet the empty fixed mask is refused on its own.
                      f->SetTransformType({"ROIBSpline"});
                      f->SetFixedBinaryVolume(emptyMask());
                      f->SetMovingBinaryVolume(centralMask());
                    },
                    "ERROR:  The fixed mask holds no voxel."}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver checks list lengths itself, so it is covered even when used without the front end. It
// has no images here, and the list must still be what is reported.
TEST(MERLOXFitRefusedSetting, TheDriverRefusesAWrongListBeforeListingItsStages)
{
  auto driver = DriverType::New();
  driver->SetTransformType({"Rigid", "Affine", "Rigid"});
  driver->SetMinimumStepLength({0.1, 0.2});
  const Outcome outcome = run([&] { driver->StartRegistration(); });
  ASSERT_TRUE(outcome.threwFailure);
  // The text searched for has to match the driver's spelling letter by letter. If only one of the
  // two were changed, this negative check would pass whatever the driver printed.
  EXPECT_THAT(outcome.out, Not(HasSubstr("TranformTypes: ")));
  EXPECT_THAT(outcome.out, HasSubstr("ERROR:  Wrong number of parameters for MinimumStepLength."
                                     "It either needs to be 1 or the same size as "
                                     "TransformType.\n"));
}

// Covers values just inside the limits, as the counterpart of the refused cases. With no transform
// types listed no stage is run, so the checks and the preparation are exercised without the cost
// of a fit.
TEST(MERLOXFitRefusedSetting, WorkableEdgesAreAccepted)
{
  for (const float fraction : {0.0f, 0.49f})
  {
    auto frontEnd = baselineFrontEnd();
    frontEnd->SetTransformType({});
    frontEnd->SetRemoveIntensityOutliers(fraction);
    frontEnd->SetSplineGridSize({1, 1, 1}); // no B-spline stage uses it
    const Outcome outcome = run([&] { frontEnd->StartRegistration(); });
    // An empty description means that neither the driver's failure nor another toolkit exception
    // was caught.
    EXPECT_TRUE(outcome.description.empty()) << fraction << ": " << outcome.description;
  }
}

// ---------------------------------------- thrown instead of ending the run

struct ThrownCase
{
  const char* name;
  std::function<void(FrontEnd*)> configure;
  std::string expectedOut; // a part of standard output
  std::string expectedErr; // a part of standard error
};

class MERLOXFitThrownFailure : public ::testing::TestWithParam<ThrownCase>
{
};

// These settings pass the first checks and fail once the run is under way, so other text may come
// before the message. Parts of the two streams are therefore compared, not the whole output.
// Having threwFailure set shows that the process went on and the caller received the failure.
TEST_P(MERLOXFitThrownFailure, ReachesTheCallerAfterItsMessage)
{
  auto frontEnd = baselineFrontEnd();
  GetParam().configure(frontEnd);
  const Outcome outcome = run([&] { frontEnd->StartRegistration(); });
  ASSERT_TRUE(outcome.threwFailure) << outcome.description;
  EXPECT_THAT(outcome.out, HasSubstr(GetParam().expectedOut));
  EXPECT_THAT(outcome.err, HasSubstr(GetParam().expectedErr));
}

// The node count refers to the grid inside the image. A cubic spline needs three more nodes per
// axis to cover the borders, so 4 gives a grid size of 7 and 5 gives 8.
BSplineType::Pointer bsplineOnGrid(const ImageType* image, unsigned nodes)
{
  auto transform = BSplineType::New();
  BSplineType::SizeType size;
  size.Fill(nodes);
  itk::InitializeBSplineGridInsideImage(transform.GetPointer(), image, size);
  return transform;
}

// A stage accepts a start transform of its own class or of a simpler one in the chain: rigid,
// scale versor, scale skew versor, affine. The test is on the class name, not on the mathematics,
// so an Euler transform is refused even though it describes a rigid motion. B-spline stages report
// on standard error, the other cases on standard output.
INSTANTIATE_TEST_SUITE_P(
    MERLOXFitFatalInconsistencies, MERLOXFitThrownFailure,
    ::testing::Values(
        ThrownCase{"TransformTypeNotInTheList", [](FrontEnd* f) { f->SetTransformType({"Bogus"}); },
                   "Error choosing what kind of transform to fit \"Bogus(1 of 1). \n", ""},
        ThrownCase{"InitialisationModeInTheWrongCase",
                   [](FrontEnd* f)
                   {
                     // The mode is examined even though no stage is to run, and its spelling is
                     // compared with regard to upper and lower case.
                     f->SetTransformType({});
                     f->SetInitializeTransformMode("usemomentsalign");
                   },
                   "FAILURE:  Improper mode for initializeTransformMode: usemomentsalign\n", ""},
        ThrownCase{"RigidStageFromABSpline",
                   [](FrontEnd* f)
                   { f->SetCurrentGenericTransform(bsplineOnGrid(f->GetFixedVolume(), 4)); },
                   "Unsupported initial transform file -- TransformBase first transform "
                   "typestring, BSplineDeformableTransform not equal to required type "
                   "VersorRigid3DTransform\n",
                   ""},
        ThrownCase{"ScaleVersorStageFromAnEulerTransform",
                   [](FrontEnd* f)
                   {
                     // The expected text starts in the middle of the message and concentrates on
                     // the two class names this stage accepts.
                     f->SetTransformType({"ScaleVersor3D"});
                     f->SetCurrentGenericTransform(itk::Euler3DTransform<double>::New());
                   },
                   "typestring, Euler3DTransform not equal to required type "
                   "VersorRigid3DTransform OR ScaleVersor3DTransform\n",
                   ""},
        ThrownCase{"ScaleSkewVersorStageFromAnEulerTransform",
                   [](FrontEnd* f)
                   {
                     // This stage accepts one class more than the scale versor stage, so the list
                     // in its message is longer by one name.
                     f->SetTransformType({"ScaleSkewVersor3D"});
                     f->SetCurrentGenericTransform(itk::Euler3DTransform<double>::New());
                   },
                   "typestring, Euler3DTransform not equal to required type "
                   "VersorRigid3DTransform OR ScaleVersor3DTransform OR "
                   "ScaleSkewVersor3DTransform\n",
                   ""},
        ThrownCase{"AffineStageFromAnEulerTransform",
                   [](FrontEnd* f)
                   {
                     f->SetTransformType({"Affine"});
                     f->SetCurrentGenericTransform(itk::Euler3DTransform<double>::New());
                   },
                   "typestring, Euler3DTransform not equal to any recognized type "
                   "VersorRigid3DTransform OR ScaleVersor3DTransform OR "
                   "ScaleSkewVersor3DTransform OR AffineTransform\n",
                   ""},
        ThrownCase{"BSplineStageFromAnEulerTransform",
                   [](FrontEnd* f)
                   {
                     // The grid is valid, so the run gets as far as examining the start transform.
                     f->SetTransformType({"BSpline"});
                     f->SetSplineGridSize({4, 4, 4});
                     f->SetCurrentGenericTransform(itk::Euler3DTransform<double>::New());
                   },
                   "", "ERROR:  Invalid transform initializer type found:  Euler3DTransform\n"},
        ThrownCase{"BSplineStageFromAnotherGrid",
                   [](FrontEnd* f)
                   {
                     // The class is right but the grids differ: the stage asks for 4 nodes, hence
                     // size 7, and the start transform was built with 5, hence 8. The first three
                     // fixed parameters of a B-spline transform are its grid sizes, which gives
                     // the same line once per axis.
                     f->SetTransformType({"BSpline"});
                     f->SetSplineGridSize({4, 4, 4});
                     f->SetCurrentGenericTransform(bsplineOnGrid(f->GetFixedVolume(), 5));
                   },
                   "",
                   "ERROR FIXED PARAMETERS DO NOT MATCH: 7 != 8\n"
                   "ERROR FIXED PARAMETERS DO NOT MATCH: 7 != 8\n"
                   "ERROR FIXED PARAMETERS DO NOT MATCH: 7 != 8\n"},
        ThrownCase{"MetricCodeInTheWrongCase", [](FrontEnd* f) { f->SetCostMetric("mmi"); },
                   "Metric \"mmi\" not valid.\n", ""},
        ThrownCase{"EmptyMetricCode", [](FrontEnd* f) { f->SetCostMetric(""); },
                   "Metric \"\" not valid.\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed start must not disturb what the caller can read afterwards. The start transform is
// still the very same object, the list of results stays empty and the metric value is the one a
// new front end has. A caller can therefore catch the failure, correct the settings and still have
// its own transform.
TEST(MERLOXFitThrownFailure, ARigidStageThatCannotStartLeavesTheResultsAlone)
{
  auto frontEnd = baselineFrontEnd();
  auto start = bsplineOnGrid(frontEnd->GetFixedVolume(), 4);
  frontEnd->SetCurrentGenericTransform(start);
  const Outcome outcome = run([&] { frontEnd->StartRegistration(); });
  ASSERT_TRUE(outcome.threwFailure);
  EXPECT_EQ(frontEnd->GetCurrentGenericTransform().GetPointer(), start.GetPointer());
  EXPECT_TRUE(frontEnd->GetGenericTransformListPtr()->empty());
  EXPECT_EQ(frontEnd->GetFinalMetricValue(), 0.0);
}

// Masks and grid are valid, so the refusals made before any work do not apply. The missing start
// transform shows up only when the stage is prepared, and it must stop the run before the
// optimizer starts.
TEST(MERLOXFitThrownFailure, ARegionOfInterestStageWithoutAStartTransformIsThrownNotRun)
{
  auto frontEnd = baselineFrontEnd();
  frontEnd->SetTransformType({"ROIBSpline"});
  frontEnd->SetSplineGridSize({4, 4, 4});
  frontEnd->SetFixedBinaryVolume(centralMask());
  frontEnd->SetMovingBinaryVolume(centralMask());
  const Outcome outcome = run([&] { frontEnd->StartRegistration(); });
  ASSERT_TRUE(outcome.threwFailure) << outcome.description;
  EXPECT_EQ(outcome.description, "Transform not set");
  EXPECT_THAT(outcome.out, Not(HasSubstr("Starting Registration")));
}

// Every sample of the fixed image maps outside a one-voxel moving mask, so
// every attempt of the registration fails.
FrontEnd::Pointer hopelessFrontEnd(unsigned numberOfSamples)
{
  auto frontEnd = baselineFrontEnd();
  frontEnd->SetNumberOfSamples(numberOfSamples);
  // Both corners are the same voxel and belong to the box, so the mask holds exactly one voxel.
  // That is enough to pass the check for empty masks and lets the failure arise in the
  // registration itself.
  frontEnd->SetMovingBinaryVolume(zt::makeBoxMask(kSmall, {0, 0, 0}, {0, 0, 0}));
  return frontEnd;
}

// Each retry uses 200 samples fewer, a tenth of the original 2000, which makes eleven attempts
// from 2000 down to 0. The failure reaches the caller only after the last of them, with the text
// of the toolkit's error in its description.
TEST(MERLOXFitThrownFailure, ARegistrationFailingAfterItsRetriesIsThrown)
{
  auto frontEnd = hopelessFrontEnd(2000);
  const Outcome outcome = run([&] { frontEnd->StartRegistration(); });
  ASSERT_TRUE(outcome.threwFailure) << outcome.description;
  EXPECT_THAT(outcome.description, HasSubstr("ERROR OCCURED: "));
  EXPECT_THAT(outcome.out, HasSubstr("ERROR OCCURED: "));
  // 2000, 1800, ..., 200 and 0 samples were tried: the last reduction stays.
  const auto metric = frontEnd->GetCostMetric<MattesType>();
  // The getter returns null when no metric of this type is stored, so the pointer is checked
  // before it is used.
  ASSERT_TRUE(metric.IsNotNull());
  EXPECT_EQ(metric->GetNumberOfFixedImageSamples(), 0u);
}

// A tenth of 5 is 0 in whole numbers, so there is no smaller count to step down to. The metric
// still holding 5 samples shows that no reduction took place.
TEST(MERLOXFitThrownFailure, FewerThanTenSamplesAreNotRetried)
{
  auto frontEnd = hopelessFrontEnd(5);
  const Outcome outcome = run([&] { frontEnd->StartRegistration(); });
  ASSERT_TRUE(outcome.threwFailure) << outcome.description;
  EXPECT_EQ(frontEnd->GetCostMetric<MattesType>()->GetNumberOfFixedImageSamples(), 5u);
}

// The rigid stage is listed second to show that it is not started after the B-spline stage fails.
// Going on would hand it a transform that was never fitted.
TEST(MERLOXFitThrownFailure, AFailedBSplineFitEndsTheChain)
{
  auto frontEnd = hopelessFrontEnd(2000);
  frontEnd->SetTransformType({"BSpline", "Rigid"});
  frontEnd->SetSplineGridSize({4, 4, 4});
  const Outcome outcome = run([&] { frontEnd->StartRegistration(); });
  ASSERT_TRUE(outcome.threwFailure) << outcome.description;
  // The message is expected twice in direct succession, so other output between the two lines
  // would fail the check. The toolkit's own error text goes to standard error and is checked
  // there.
  EXPECT_THAT(outcome.out, HasSubstr("Error -- the BSpline fit has failed.\n"
                                     "Error -- the BSpline fit has failed.\n"));
  EXPECT_THAT(outcome.err, HasSubstr("ExceptionObject caught !"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Starting Transform Estimations for Rigid")));
  // "AUTO": the B-spline stage ran without explicit PDF derivatives.
  EXPECT_FALSE(frontEnd->GetCostMetric<MattesType>()->GetUseExplicitPDFDerivatives());
}

// ------------------------------------------------ union of the ROI masks

struct UnionCase
{
  // Mask values are bytes, so a sum of two of them wraps at 256: 255 + 1 and 128 + 128 both become
  // 0. The pair 1 and 1 gives 2 and serves as the ordinary case.
  unsigned char fixedValue;
  unsigned char movingValue;
};

class MERLOXFitMaskUnion : public ::testing::TestWithParam<UnionCase>
{
};

// The union spans x 4 to 10, y 5 to 11 and z 3 to 15, which is 7 x 7 x 13 voxels. If the overlap
// vanished, only z 10 to 15 would remain, giving 6 layers and an origin at layer 10. Size and
// origin would both reveal it.
TEST_P(MERLOXFitMaskUnion, CoversEveryVoxelOfEitherMask)
{
  // The moving box covers the fixed one and reaches further along z; where
  // both lie, a wrapping sum of the two values would be 0.
  auto fixedMask = zt::makeBoxMask(kSmall, {4, 5, 3}, {10, 11, 9}, GetParam().fixedValue);
  auto movingMask = zt::makeBoxMask(kSmall, {4, 5, 3}, {10, 11, 15}, GetParam().movingValue);
  auto fixedVolume = zt::makeTexturedVolume(kSmall);
  // A new rigid transform is the identity, so the moving mask lands on the fixed grid without a
  // shift and the expected sizes are exact.
  auto identity = RigidType::New();
  const auto roi =
      itk::MakeRegionOfInterestImage<ImageType>(fixedVolume, fixedMask, movingMask, identity);
  const auto region = roi->GetLargestPossibleRegion();
  EXPECT_EQ(region.GetSize()[0], 7u);
  EXPECT_EQ(region.GetSize()[1], 7u);
  EXPECT_EQ(region.GetSize()[2], 13u);
  // The cropped image counts its voxels from 0 and carries its position in the origin instead.
  // Voxel {4, 5, 3} of the fixed volume thus becomes {0, 0, 0}, and the expected origin is the
  // physical position of that voxel.
  EXPECT_EQ(region.GetIndex()[2], 0);
  ImageType::PointType expectedOrigin;
  fixedVolume->TransformIndexToPhysicalPoint({{4, 5, 3}}, expectedOrigin);
  EXPECT_EQ(roi->GetOrigin(), expectedOrigin);
  // The region is marked with 1 whatever values the masks used, so later steps need not know them.
  EXPECT_EQ(roi->GetPixel({{0, 0, 0}}), 1.0f);
}

// 255 and 1 appear in both orders, so the result must not depend on which mask holds the large
// value.
INSTANTIATE_TEST_SUITE_P(MERLOXFitMaskValues, MERLOXFitMaskUnion,
                         ::testing::Values(UnionCase{255, 1}, UnionCase{128, 128},
                                           UnionCase{1, 255}, UnionCase{1, 1}));

// The function is called directly, without the front end's check for empty masks in front of it.
// It has to refuse an empty union itself, because a box around no voxels has no extent on which a
// grid could be placed.
TEST(MERLOXFitMaskUnion, AnEmptyUnionIsRefused)
{
  auto fixedVolume = zt::makeTexturedVolume(kSmall);
  const Outcome outcome = run(
      [&]
      {
        itk::MakeRegionOfInterestImage<ImageType>(fixedVolume, emptyMask(), emptyMask(),
                                                  RigidType::New());
      });
  EXPECT_TRUE(outcome.threwFailure);
  EXPECT_THAT(outcome.out, HasSubstr("ROIBSpline has no region for its grid"));
}
} // namespace
