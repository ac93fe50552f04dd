// The registration driver's classes on their own: defaults, accessors,
// printing, the stage's output and scales, and the iteration observer.

#include "MERLOXFitHelper.h"
#include "MERLOXFitHelperTemplate.h"
#include "RegistrationFixture.h"
#include "genericRegistrationHelper.h"

#include <itkAmoebaOptimizer.h>
#include <itkMattesMutualInformationImageToImageMetric.h>
#include <itkMeanSquaresImageToImageMetric.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
namespace zt = zentrel::testing;
using ImageType = itk::Image<float, 3>;
using MetricType = itk::ImageToImageMetric<ImageType, ImageType>;
using MattesType = itk::MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using DriverType = itk::MERLOXFitHelperTemplate<ImageType, ImageType>;
using RigidType = itk::VersorRigid3DTransform<double>;

// Print is the public entry point of toolkit objects: it writes a header, calls PrintSelf with a
// deeper indent and then writes a trailer. Tests therefore look for parts of the text, because the
// header holds an object address that differs from run to run.
std::string printout(const itk::LightObject* object)
{
  std::ostringstream text;
  object->Print(text);
  return text.str();
}

// ---------------------------------------------------------------- front end

TEST(MERLOXFitFrontEnd, NewHasTheDefaultsOfTheSettingsTable)
{
  auto frontEnd = itk::MERLOXFitHelper::New();
  EXPECT_STREQ(frontEnd->GetNameOfClass(), "MERLOXFitHelper");
  EXPECT_EQ(frontEnd->GetNumberOfSamples(), 500000u);
  EXPECT_EQ(frontEnd->GetNumberOfHistogramBins(), 50u);
  EXPECT_EQ(frontEnd->GetNumberOfMatchPoints(), 10u);
  EXPECT_FALSE(frontEnd->GetHistogramMatch());
  // In the front end this setting is a float fraction, where 0 leaves intensities alone. The
  // driver's setting of the same name is a flag, so the two are compared differently in their
  // default tests.
  EXPECT_EQ(frontEnd->GetRemoveIntensityOutliers(), 0.0f);
  EXPECT_EQ(frontEnd->GetMaximumStepLength(), 0.2);
  EXPECT_EQ(frontEnd->GetRelaxationFactor(), 0.5);
  EXPECT_EQ(frontEnd->GetTranslationScale(), 1000.0);
  EXPECT_EQ(frontEnd->GetReproportionScale(), 1.0);
  EXPECT_EQ(frontEnd->GetSkewScale(), 1.0);
  // The front end starts from "AUTO" while a new driver starts from "Off". A driver built by hand
  // thus differs from the front end in this mode until it is set.
  EXPECT_EQ(frontEnd->GetUseExplicitPDFDerivativesMode(), "AUTO");
  EXPECT_EQ(frontEnd->GetUseCachingOfBSplineWeightsMode(), "ON");
  EXPECT_EQ(frontEnd->GetBackgroundFillValue(), 0.0);
  EXPECT_EQ(frontEnd->GetInitializeTransformMode(), "Off");
  EXPECT_EQ(frontEnd->GetMaskInferiorCutOffFromCenter(), 1000.0);
  EXPECT_EQ(frontEnd->GetCostFunctionConvergenceFactor(), 1e9);
  EXPECT_EQ(frontEnd->GetProjectedGradientTolerance(), 1e-5);
  EXPECT_EQ(frontEnd->GetMaxBSplineDisplacement(), 0.0);
  EXPECT_EQ(frontEnd->GetActualNumberOfIterations(), 0u);
  EXPECT_EQ(frontEnd->GetPermittedNumberOfIterations(), 0u);
  EXPECT_EQ(frontEnd->GetDebugLevel(), 0u);
  EXPECT_FALSE(frontEnd->GetDisplayDeformedImage());
  EXPECT_FALSE(frontEnd->GetPromptUserAfterDisplay());
  EXPECT_EQ(frontEnd->GetFinalMetricValue(), 0.0);
  EXPECT_TRUE(frontEnd->GetObserveIterations());
  EXPECT_EQ(frontEnd->GetCostMetric(), "MMI");
  EXPECT_EQ(frontEnd->GetFixedVolume(), nullptr);
  EXPECT_EQ(frontEnd->GetMovingVolume(), nullptr);
  EXPECT_EQ(frontEnd->GetPreprocessedMovingVolume(), nullptr);
  EXPECT_EQ(frontEnd->GetFixedBinaryVolume(), nullptr);
  EXPECT_EQ(frontEnd->GetMovingBinaryVolume(), nullptr);
  EXPECT_TRUE(frontEnd->GetCurrentGenericTransform().IsNull());
  // The getter hands out a pointer that is dereferenced here without a check, so the list object
  // itself has to exist from New onwards. A new front end holds an empty list, not a null one.
  EXPECT_TRUE(frontEnd->GetGenericTransformListPtr()->empty());
}

// Modification times come from one growing counter, so a larger value means that a setter called
// Modified. Repeating the values a new object holds, 500000 and "MMI", must leave the time alone,
// otherwise a pipeline would see a change where there is none.
TEST(MERLOXFitFrontEnd, ScalarSettersMarkOnlyRealChangesListSettersEveryCall)
{
  auto frontEnd = itk::MERLOXFitHelper::New();
  auto before = frontEnd->GetMTime();
  frontEnd->SetNumberOfSamples(500000);
  frontEnd->SetCostMetric("MMI");
  EXPECT_EQ(frontEnd->GetMTime(), before);
  frontEnd->SetNumberOfSamples(1000);
  EXPECT_GT(frontEnd->GetMTime(), before);

  // The time is read again here, since the change to 1000 samples has already raised it. Without
  // this the following check would pass even if the list setter marked nothing.
  before = frontEnd->GetMTime();
  frontEnd->SetTransformType({"Rigid"});
  EXPECT_GT(frontEnd->GetMTime(), before);
}

// List settings print each entry followed by a blank inside the brackets, so {1500, 1000} becomes
// "[1500 1000 ]". Objects that are not set print "IS NULL" instead of being dereferenced, which
// lets a front end be printed before it has any input.
TEST(MERLOXFitFrontEnd, PrintsNullLinesForMissingMasksAndTransform)
{
  auto frontEnd = itk::MERLOXFitHelper::New();
  frontEnd->SetNumberOfIterations({1500, 1000});
  const std::string text = printout(frontEnd);
  EXPECT_THAT(text, HasSubstr("FixedBinaryVolume: IS NULL\n"));
  EXPECT_THAT(text, HasSubstr("MovingBinaryVolume: IS NULL\n"));
  EXPECT_THAT(text, HasSubstr("CurrentGenericTransform: IS NULL\n"));
  EXPECT_THAT(text, HasSubstr("NumberOfIterations:    [1500 1000 ]\n"));
  EXPECT_THAT(text, HasSubstr("NumberOfHistogramBins:50\n"));
  EXPECT_THAT(text, HasSubstr("UseExplicitPDFDerivativesMode:  AUTO\n"));
  EXPECT_THAT(text, HasSubstr("CostMetric:       MMI\n"));
}

// The templated getter converts the stored metric to the requested type. With nothing stored it
// returns a null pointer and reports on standard output instead of throwing, so a caller has to
// test the pointer. The untemplated GetCostMetric, in contrast, returns the metric's code as text.
TEST(MERLOXFitFrontEnd, HasNoMetricBeforeItsFirstSetUp)
{
  auto frontEnd = itk::MERLOXFitHelper::New();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(frontEnd->GetCostMetric<MattesType>().IsNull());
  // The message is read back in the same statement that checks it, which also ends the capture
  // begun above.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("ERROR:  Invalid MERLOXFitHelper conversion"));
}

// ------------------------------------------------------------------- driver

TEST(MERLOXFitDriver, NewHasItsOwnDefaults)
{
  auto driver = DriverType::New();
  EXPECT_STREQ(driver->GetNameOfClass(), "MERLOXFitHelperTemplate");
  EXPECT_EQ(driver->GetNumberOfSamples(), 500000u);
  EXPECT_EQ(driver->GetNumberOfHistogramBins(), 50u);
  EXPECT_EQ(driver->GetNumberOfMatchPoints(), 10u);
  EXPECT_EQ(driver->GetInitializeTransformMode(), "Off");
  EXPECT_EQ(driver->GetUseExplicitPDFDerivativesMode(), "Off");
  EXPECT_EQ(driver->GetOutputFixedVolumeROI(), "");
  EXPECT_EQ(driver->GetOutputMovingVolumeROI(), "");
  EXPECT_TRUE(driver->GetObserveIterations());
  // This is a flag in the driver, unlike the front end's fraction.
  EXPECT_FALSE(driver->GetRemoveIntensityOutliers());
  EXPECT_FALSE(driver->GetHistogramMatch());
  EXPECT_FALSE(driver->GetDisplayDeformedImage());
  EXPECT_FALSE(driver->GetPromptUserAfterDisplay());
  EXPECT_EQ(driver->GetActualNumberOfIterations(), 0u);
  EXPECT_EQ(driver->GetPermittedNumberOfIterations(), 0u);
  EXPECT_EQ(driver->GetDebugLevel(), 0u);
  EXPECT_EQ(driver->GetFinalMetricValue(), 0.0);
  EXPECT_EQ(driver->GetCostMetricObject(), nullptr);
  EXPECT_TRUE(driver->GetCurrentGenericTransform().IsNull());
  EXPECT_EQ(driver->GetFixedVolume(), nullptr);
  EXPECT_EQ(driver->GetMovingVolume(), nullptr);
  EXPECT_EQ(driver->GetFixedBinaryVolume(), nullptr);
  EXPECT_EQ(driver->GetMovingBinaryVolume(), nullptr);
}

// The expected block is one unbroken string, so the test fixes spelling, column padding, order and
// adjacency together. A new setting printed between two of these lines breaks it even when the old
// lines are unchanged. The two leading blanks are the indent that Print adds for PrintSelf.
TEST(MERLOXFitDriver, PrintsItsSettingsInOrder)
{
  auto driver = DriverType::New();
  const zt::VolumeGeometry small{{8, 8, 8}, 2.0};
  // Images are supplied so that this test covers printing with volumes present. The next test
  // covers the null lines for missing volumes.
  driver->SetFixedVolume(zt::makeTexturedVolume(small));
  driver->SetMovingVolume(zt::makeTexturedVolume(small));
  std::ostringstream text;
  driver->Print(text);
  const std::string expectedItems = "  NumberOfSamples:      500000\n"
                                    "  NumberOfIterations:    [1500 ]\n"
                                    "  NumberOfHistogramBins:50\n"
                                    "  MaximumStepLength:    0.2\n"
                                    "  MinimumStepLength:     [0.005 ]\n"
                                    "  TransformType:     [Rigid ]\n"
                                    "  RelaxationFactor:    0.5\n"
                                    "  TranslationScale:    1000\n"
                                    "  ReproportionScale:   1\n"
                                    "  SkewScale:           1\n"
                                    "  BackgroundFillValue:            0\n"
                                    "  InitializeTransformMode:        Off\n"
                                    "  MaskInferiorCutOffFromCenter:   1000\n"
                                    "  ActualNumberOfIterations:       0\n"
                                    "  PermittedNumberOfIterations:       0\n"
                                    "  SplineGridSize:     [14 10 12 ]\n"
                                    "  PermitParameterVariation:     []\n"
                                    "  CurrentGenericTransform: IS NULL\n";
  EXPECT_THAT(text.str(), HasSubstr(expectedItems));
  // The mask lines are checked apart from the block above, so their place relative to it is left
  // open. They must still follow one another directly.
  EXPECT_THAT(text.str(),
              HasSubstr("  FixedBinaryVolume: IS NULL\n  MovingBinaryVolume: IS NULL\n"));
}

// Setters store lists without judging them: a grid of two sizes is kept and printed as given.
// Lengths and sizes are checked when a registration is started, so printing has to cope with lists
// of unusual length, including an empty one, which prints "[]" with no blank inside.
TEST(MERLOXFitDriver, PrintsAnEmptyTransformListAndWhateverGridItIsGiven)
{
  auto driver = DriverType::New();
  driver->SetTransformType({});
  driver->SetSplineGridSize({5, 6});
  std::ostringstream text;
  driver->Print(text);
  EXPECT_THAT(text.str(), HasSubstr("TransformType:     []\n"));
  EXPECT_THAT(text.str(), HasSubstr("SplineGridSize:     [5 6 ]\n"));
  EXPECT_THAT(text.str(), HasSubstr("FixedVolume: IS NULL\n"));
}

// Three kinds of setter are covered. Scalar setters mark a change of value, list setters such as
// the one for transform types mark the object even without a change, and the setter for
// permissions marks nothing.
TEST(MERLOXFitDriver, AccessorsFollowTheToolkitConventions)
{
  auto driver = DriverType::New();
  auto before = driver->GetMTime();
  driver->SetNumberOfSamples(500000);
  EXPECT_EQ(driver->GetMTime(), before);
  // "Rigid" is already the list a new driver prints, so this call changes no content. The time
  // must rise all the same, which shows that the list setter does not compare before marking.
  driver->SetTransformType({"Rigid"});
  EXPECT_GT(driver->GetMTime(), before);

  before = driver->GetMTime();
  // Neither a list of six nor one of a single entry raises the time. Code that relies on
  // modification times to notice new settings will not notice new permissions.
  driver->SetPermitParameterVariation({1, 1, 1, 0, 0, 0});
  driver->SetPermitParameterVariation({1});
  EXPECT_EQ(driver->GetMTime(), before);

  driver->SetRemoveIntensityOutliers(true);
  EXPECT_TRUE(driver->GetRemoveIntensityOutliers());
  driver->SetRemoveIntensityOutliers(false);
  EXPECT_FALSE(driver->GetRemoveIntensityOutliers());

  auto mask = zt::makeBoxMask({{8, 8, 8}, 2.0}, {1, 1, 1}, {4, 4, 4});
  driver->SetFixedBinaryVolume(mask);
  // The count is taken after the first set, so it includes the driver's own reference. If it is 2,
  // for the local pointer and the driver, setting the same mask again must keep it at 2 and
  // setting null must bring it to 1. A higher count would be a leak, a lower one a mask released
  // too early.
  const int held = mask->GetReferenceCount();
  driver->SetFixedBinaryVolume(mask);
  EXPECT_EQ(mask->GetReferenceCount(), held);
  driver->SetFixedBinaryVolume(nullptr);
  EXPECT_EQ(mask->GetReferenceCount(), held - 1);
  std::ostringstream text;
  driver->Print(text);
  EXPECT_THAT(text.str(), HasSubstr("FixedBinaryVolume: IS NULL\n"));
}

// The toolkit's set and get macros can write debug text at each call, but only for an object whose
// debug flag is on. Both streams are captured, since the toolkit's text output may go to either,
// and the calls cover a scalar setter, a list setter and a getter.
TEST(MERLOXFitDriver, WritesNoDebugTextWithTheDebugFlagOff)
{
  auto driver = DriverType::New();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  driver->SetNumberOfSamples(7);
  driver->SetTransformType({"Affine"});
  (void)driver->GetFixedVolume();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// -------------------------------------------------------------------- stage

template <typename TTransform, typename TOptimizer> struct StageCase
{
  using TransformType = TTransform;
  using StageType = itk::MultiModal3DMutualRegistrationHelper<TTransform, TOptimizer, ImageType,
                                                              ImageType, MetricType>;
};

// The fixture is empty because the type parameter carries the whole variation: a StageCase that
// pairs a transform with the optimizer able to run it. Image and metric types are the same for the
// four pairs, so a difference between instances comes from the transform or the optimizer.
template <typename TCase> class MERLOXFitStageInstances : public ::testing::Test
{
};
using AllStages = ::testing::Types<
    StageCase<RigidType, itk::VersorRigid3DTransformOptimizer>,
    StageCase<itk::ScaleVersor3DTransform<double>, itk::VersorTransformOptimizer>,
    StageCase<itk::ScaleSkewVersor3DTransform<double>, itk::VersorTransformOptimizer>,
    StageCase<itk::AffineTransform<double, 3>, itk::RegularStepGradientDescentOptimizer>>;
// Each typed test below is compiled and run once per entry of the list. A further kind of stage
// gets the same coverage by adding its StageCase there, with no change to the tests.
TYPED_TEST_SUITE(MERLOXFitStageInstances, AllStages);

TYPED_TEST(MERLOXFitStageInstances, NewHoldsTheDefaultsAndAnIdentityOfItsClass)
{
  using StageType = typename TypeParam::StageType;
  using TransformType = typename TypeParam::TransformType;
  auto stage = StageType::New();
  EXPECT_STREQ(stage->GetNameOfClass(), "MultiModal3DMutualRegistrationHelper");
  EXPECT_EQ(stage->GetFinalMetricValue(), 0.0);
  EXPECT_TRUE(stage->GetObserveIterations());
  EXPECT_EQ(stage->GetCostMetricObject(), nullptr);
  EXPECT_EQ(stage->GetFixedImage(), nullptr);
  EXPECT_EQ(stage->GetInitialTransform(), nullptr);
  auto identity = TransformType::New();
  identity->SetIdentity();
  ASSERT_NE(stage->GetOutput(), nullptr);
  // The stage wraps its resulting transform in a decorator so that it can travel as pipeline data.
  // The cast succeeds only for a decorator of this exact transform class, so a stage that built
  // its output for another transform would give null here.
  EXPECT_NE(dynamic_cast<const itk::DataObjectDecorator<TransformType>*>(stage->GetOutput()),
            nullptr);
  EXPECT_EQ(stage->GetNumberOfIndexedOutputs(), 1u);

  std::ostringstream text;
  stage->Print(text);
  // The stage prints a missing image as the pointer value 0, whereas the front end and the driver
  // print "IS NULL". Text that is searched for one form will not match the other.
  EXPECT_THAT(text.str(), HasSubstr("Fixed Image: 0\n"));
  EXPECT_THAT(text.str(), HasSubstr("Moving Image: 0\n"));
}

TYPED_TEST(MERLOXFitStageInstances, MakeOutputBeyondTheFirstThrows)
{
  auto stage = TypeParam::StageType::New();
  // Both temporary smart pointers live until the comparison is over, so two different objects
  // cannot share an address here. Equal pointers would mean that MakeOutput hands out one shared
  // object instead of a new one per call.
  EXPECT_NE(stage->MakeOutput(0).GetPointer(), stage->MakeOutput(0).GetPointer());
  try
  {
    stage->MakeOutput(1);
    // FAIL records the failure and returns from the test, so the handler below runs only for an
    // exception thrown by MakeOutput itself.
    FAIL() << "MakeOutput(1) returned";
  }
  catch (const itk::ExceptionObject& error)
  {
    // A toolkit description has the form "itk::ERROR: Class(address): message". The address
    // changes from run to run, so the text after it and the text before it are checked separately.
    EXPECT_THAT(error.GetDescription(),
                HasSubstr("): MakeOutput request for an output number larger than the expected "
                          "number of outputs"));
    EXPECT_THAT(error.GetDescription(),
                HasSubstr("itk::ERROR: MultiModal3DMutualRegistrationHelper("));
  }
}

// The stage's modification time takes in that of its initial transform but leaves out that of the
// metric. Changing the metric in place therefore does not make the stage look out of date, while
// changing the initial transform does.
TYPED_TEST(MERLOXFitStageInstances, ModificationTimeFollowsItsPartsButNotTheMetric)
{
  using TransformType = typename TypeParam::TransformType;
  auto stage = TypeParam::StageType::New();
  auto metric = MattesType::New();
  auto initial = TransformType::New();
  stage->SetCostMetricObject(metric);
  stage->SetInitialTransform(initial);
  auto before = stage->GetMTime();
  // Repeating a value must not raise the time. That 0 is the stage's present iteration count
  // follows from the later call with 12, which goes through the same setter and does raise it.
  stage->SetNumberOfIterations(0);
  stage->SetMinimumStepLength(0.0001);
  EXPECT_EQ(stage->GetMTime(), before);
  metric->Modified();
  EXPECT_EQ(stage->GetMTime(), before);
  initial->Modified();
  EXPECT_GT(stage->GetMTime(), before);
  before = stage->GetMTime();
  stage->SetNumberOfIterations(12);
  EXPECT_GT(stage->GetMTime(), before);
  before = stage->GetMTime();
  // As in the driver, permissions are stored without marking the object, even though the list is
  // new.
  stage->SetPermitParameterVariation({1, 0});
  EXPECT_EQ(stage->GetMTime(), before);
}

// Setting an image does two things: it stores the image and connects it as a pipeline input, fixed
// at index 0 and moving at index 1. Two separate volumes are used so that swapped indices would
// show up as differing pointers.
TEST(MERLOXFitStage, ImageSettersConnectTheInputsOnAChange)
{
  using StageType = StageCase<RigidType, itk::VersorRigid3DTransformOptimizer>::StageType;
  auto stage = StageType::New();
  auto image = zt::makeTexturedVolume({{8, 8, 8}, 2.0});
  stage->SetFixedImage(image);
  // The at call throws when the index has no entry, so an image that was stored but not connected
  // fails the test instead of reading outside the list.
  EXPECT_EQ(stage->GetIndexedInputs().at(0).GetPointer(), image.GetPointer());
  const auto before = stage->GetMTime();
  stage->SetFixedImage(image);
  EXPECT_EQ(stage->GetMTime(), before);
  auto other = zt::makeTexturedVolume({{8, 8, 8}, 2.0});
  stage->SetMovingImage(other);
  EXPECT_EQ(stage->GetIndexedInputs().at(1).GetPointer(), other.GetPointer());
}

struct InitializeCase
{
  // One flag per transform parameter, in parameter order: 1 leaves the parameter free and 0 holds
  // it. An empty list leaves them free without a warning.
  std::vector<int> permissions;
  // The whole standard output of Initialize, compared exactly, so an additional line printed there
  // fails the case.
  std::string expectedOutput;
};

class MERLOXFitStageInitialize : public ::testing::TestWithParam<InitializeCase>
{
};

// A rigid transform has six parameters, three for rotation and then three for translation. With a
// translation scale of 1000 the last three optimizer scales become 1/1000 = 0.001 and the first
// three stay 1. The optimizer divides the gradient by these scales, so the huge scale given to a
// forbidden parameter leaves it practically no step.
TEST_P(MERLOXFitStageInitialize, PrintsScalesAndPermissionWarnings)
{
  using StageType = StageCase<RigidType, itk::VersorRigid3DTransformOptimizer>::StageType;
  const zt::VolumeGeometry small{{16, 16, 16}, 2.0};
  auto stage = StageType::New();
  stage->SetFixedImage(zt::makeTexturedVolume(small));
  stage->SetMovingImage(zt::makeTexturedVolume(small));
  // Images, metric and initial transform are in place before Initialize. The capture starts only
  // afterwards, so output from the set-up cannot mix with the text under test.
  stage->SetCostMetricObject(MattesType::New());
  stage->SetInitialTransform(RigidType::New());
  stage->SetTranslationScale(1000);
  stage->SetPermitParameterVariation(GetParam().permissions);
  ::testing::internal::CaptureStdout();
  stage->Initialize();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().expectedOutput);
}

// A list of the wrong length is repaired with a warning, not refused. {1, 0, 1} is padded to 1 0 1
// 1 1 1, so only the second rotation parameter is held. The list of eight is cut to its first six
// entries, so its two trailing zeros have no effect and the translations keep 0.001.
INSTANTIATE_TEST_SUITE_P(
    MERLOXFitPermissionLists, MERLOXFitStageInitialize,
    ::testing::Values(
        InitializeCase{{}, "Initializer, optimizerScales: [1, 1, 1, 0.001, 0.001, 0.001].\n"},
        InitializeCase{{1, 1, 1, 0, 0, 0},
                       "Initializer, optimizerScales: [1, 1, 1, 1.7014117331926443e+38, "
                       "1.7014117331926443e+38, 1.7014117331926443e+38].\n"},
        InitializeCase{{1, 0, 1},
                       "WARNING:  The permit parameters SHOULD match the number of parameters "
                       "used for this registration type.\n"
                       "WARNING:  Padding with 1's for the unspecified parameters\n"
                       "m_PermitParameterVariation 3 != 6\n"
                       "\nUSING: [ 1 0 1 1 1 1  ]\n"
                       "Initializer, optimizerScales: [1, 1.7014117331926443e+38, 1, 0.001, "
                       "0.001, 0.001].\n"},
        InitializeCase{{1, 1, 1, 1, 1, 1, 0, 0},
                       "WARNING:  The permit parameters SHOULD match the number of parameters "
                       "used for this registration type.\n"
                       "WARNING:  Padding with 1's for the unspecified parameters\n"
                       "m_PermitParameterVariation 8 != 6\n"
                       "\nUSING: [ 1 1 1 1 1 1  ]\n"
                       "Initializer, optimizerScales: [1, 1, 1, 0.001, 0.001, 0.001].\n"}));

// The parts are checked in a fixed order: fixed image, moving image, initial transform. One part
// is added after each refusal, so each attempt gets one check further, and a refused Initialize
// must leave the stage fit for another call.
TEST(MERLOXFitStage, InitializeRefusesMissingImagesAndInitialTransform)
{
  using StageType = StageCase<RigidType, itk::VersorRigid3DTransformOptimizer>::StageType;
  const zt::VolumeGeometry small{{8, 8, 8}, 2.0};
  auto stage = StageType::New();
  try
  {
    stage->Initialize();
    FAIL() << "no fixed image accepted";
  }
  catch (const itk::ExceptionObject& error)
  {
    // Matching the end of the description skips the object address in front of it.
    EXPECT_THAT(error.GetDescription(), EndsWith("): FixedImage is not present"));
  }
  stage->SetFixedImage(zt::makeTexturedVolume(small));
  try
  {
    stage->Initialize();
    FAIL() << "no moving image accepted";
  }
  catch (const itk::ExceptionObject& error)
  {
    EXPECT_THAT(error.GetDescription(), EndsWith("): MovingImage is not present"));
  }
  stage->SetMovingImage(zt::makeTexturedVolume(small));
  ::testing::internal::CaptureStdout();
  // A missing initial transform raises the driver's own failure type and prints its message,
  // whereas missing images raise a plain toolkit exception. The metric is not set here either, yet
  // the transform is what gets reported.
  EXPECT_THROW(stage->Initialize(), itk::MERLOXFitFailure);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("FAILURE:  InitialTransform must be set in "
                        "MultiModal3DMutualRegistrationHelper before Initialize is called.\n"));
}

// ----------------------------------------------------------------- observer

// Stands in for an optimizer in the middle of its run.
class PlacedOptimizer : public itk::VersorRigid3DTransformOptimizer
{
public:
  using Self = PlacedOptimizer;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  // Puts the optimizer into a chosen state without running it. The iteration count and the value
  // are protected members normally written by the optimization loop, hence the derived class. No
  // cost function is needed.
  void Place(unsigned iteration, double value, const ParametersType& position)
  {
    m_CurrentIteration = iteration;
    m_Value = value;
    SetCurrentPosition(position);
  }
};

using RigidObserver =
    MERLOXFit::CommandIterationUpdate<itk::VersorRigid3DTransformOptimizer, RigidType, ImageType>;

// Captures just one Execute call, so the returned text is what that single event printed. An empty
// result means the event was ignored.
std::string observe(RigidObserver* observer, const itk::Object* caller,
                    const itk::EventObject& event)
{
  ::testing::internal::CaptureStdout();
  observer->Execute(caller, event);
  return ::testing::internal::GetCapturedStdout();
}

TEST(MERLOXFitObserver, PrintsIterationValueAndNonZeroPosition)
{
  auto observer = RigidObserver::New();
  auto optimizer = PlacedOptimizer::New();
  // The constructor sets the length but not the contents, so both entries are assigned before use.
  // Two entries are enough because the position is printed, not evaluated.
  itk::OptimizerParameters<double> position(2);
  position[0] = 0.0;
  position[1] = 0.1;
  optimizer->Place(7, -0.5, position);
  // The iteration is right-aligned in 4 columns and the value ends 13 columns further on, followed
  // by three blanks. One entry other than zero is enough to have the whole position printed, zeros
  // included.
  EXPECT_EQ(observe(observer, optimizer, itk::IterationEvent()), "   7         -0.5   [0, 0.1]\n");

  position.Fill(0.0);
  optimizer->Place(12345, 2.0, position);
  // 12345 is wider than its 4 columns and shifts the rest of the line instead of being cut. With a
  // position of zeros the brackets are left out, but the three blanks before them stay.
  EXPECT_EQ(observe(observer, optimizer, itk::IterationEvent()), "12345            2   \n");

  EXPECT_EQ(observe(observer, optimizer, itk::StartEvent()), "");
  EXPECT_EQ(observe(observer, optimizer, itk::EndEvent()), "");
  // Switching off the parameters silences the whole iteration line, not just the position at its
  // end.
  observer->SetPrintParameters(false);
  EXPECT_EQ(observe(observer, optimizer, itk::IterationEvent()), "");
}

// The other optimizer is a valid toolkit object but not of the type the observer casts to, and a
// null caller fails the same cast. Both must end in an exception that the caller can catch.
TEST(MERLOXFitObserver, RefusesACallerOfAnotherTypeWithoutEndingTheProcess)
{
  auto observer = RigidObserver::New();
  auto other = itk::AmoebaOptimizer::New();
  // The casts give both entries the one type that the loop's initializer list needs in order to be
  // deduced.
  for (const itk::Object* caller : {static_cast<const itk::Object*>(other.GetPointer()),
                                    static_cast<const itk::Object*>(nullptr)})
  {
    ::testing::internal::CaptureStdout();
    // A start event prints nothing for a proper caller, so the exception shows that the caller's
    // type is checked before the kind of event is looked at.
    EXPECT_THROW(observer->Execute(caller, itk::StartEvent()), itk::MERLOXFitFailure);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("ERROR::"));
  }
}

// Four digits are a minimum width, not a limit: 7 becomes 0007 and 345 becomes 0345, while 20000
// keeps its five digits. Names therefore sort in counter order only while the counters stay below
// 10000.
TEST(MERLOXFitJointHistogram, FileNamesPadBothCountersToFourDigits)
{
  EXPECT_EQ(itk::DebugJointHistogramFileName("d", 20000, 7), "d/DEBUGHistogram_20000_0007.png");
  EXPECT_EQ(itk::DebugJointHistogramFileName("/tmp/x", 12, 345),
            "/tmp/x/DEBUGHistogram_0012_0345.png");
}
} // namespace
