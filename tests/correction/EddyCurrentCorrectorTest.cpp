/*
 * Runs the corrector and the registration engine below it on small synthetic DWIs, with few
 * iterations and samples so that structure rather than alignment is tested. One fixture performs a
 * single correction for its whole suite and shares the input, output, console text and report,
 * which its tests then read without altering. The tests after it build their own corrector to try
 * an input without baselines, a volume that fails, settings or headers that must be refused, voxel
 * conversion and defaults. The last group drives the engine directly, feeding it one moving image
 * and one direction at a time. Console output is captured around the runs, because several tests
 * check the printed text.
 */
#include "CorrectorTestSupport.h"

#include "itkDWIEddyCurrentHeadMotionCorrector.hxx"
#include "itkDWIHeadMotionEddyCurrentCorrection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

using namespace correctortest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{
using Engine = itk::DWIHeadMotionEddyCurrentCorrection;

// Registrations cut short: these tests look at what the corrector builds
// around them, not at how well they align.
void shortRegistrations(Corrector* corrector)
{
  // The report and console tests expect these two numbers in their literal text, so a change here
  // must be made there too.
  corrector->SetMaxNumberOfIterations(2);
  corrector->SetSamples(5000);
}

// The second baseline one above the first, so that their mean truncates to
// the first.
DwiImage::Pointer dwiWithBaselinesOneApart(unsigned directions = 6)
{
  DwiImage::Pointer dwi = makeDwi(correctorGeometry(directions));
  VolumeImage::Pointer first = extractVolume(dwi, 0);
  // Both copies come from volume 0, so the baselines differ by one and not by noise. A voxel of
  // 100 gives 100 and 101, whose mean 100.5 truncates to 100; rounding up would give 101 and fail
  // the comparison of output volume 0.
  VolumeImage::Pointer second = extractVolume(dwi, 0);
  float* values = second->GetBufferPointer();
  for (std::size_t i = 0; i < second->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
    values[i] = std::min(values[i] + 1.0f, 65534.0f);
  storeVolume(dwi, 0, first); // keeps the first below 65535 as well
  storeVolume(dwi, 1, second);
  return dwi;
}

// Reads volume k back as 16-bit values. Any 16-bit integer is exact in a float, so the detour
// through a float image loses nothing and the tests can compare whole volumes for equality.
std::vector<unsigned short> component(const DwiImage* dwi, unsigned k)
{
  // The smart pointer has to stay in scope until the return: the vector is filled from the raw
  // buffer it owns. The braces with two pointers pick the iterator-range constructor.
  VolumeImage::Pointer v = extractVolume(dwi, k);
  const float* values = v->GetBufferPointer();
  return {values, values + v->GetLargestPossibleRegion().GetNumberOfPixels()};
}

// A key that is absent, or that holds something other than a string, yields an empty text, since
// the result of ExposeMetaData is not looked at. Use HasKey where presence itself matters.
std::string headerText(const DwiImage* dwi, const std::string& key)
{
  std::string text;
  itk::ExposeMetaData(dwi->GetMetaDataDictionary(), key, text);
  return text;
}

// The correction runs once in SetUpTestSuite, and the members are static because no test object
// exists at that point. A test that needs another Update or other settings must make its own
// corrector, as SecondUpdateAfterAChangeStartsAfresh does, or the tests after it would see changed
// results.
class ShortCorrection : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    input = dwiWithBaselinesOneApart();
    // Taken before Update and by value, so that a later test can tell whether the correction wrote
    // into its input. Volume 3 is a gradient volume, as the baselines are 0 and 1.
    before = component(input, 3);
    corrector = Corrector::New();
    corrector->SetInput(input);
    corrector->SetReportFileName(folder.file("report.txt"));
    shortRegistrations(corrector);
    ::testing::internal::CaptureStdout();
    corrector->Update();
    console = ::testing::internal::GetCapturedStdout();
    output = corrector->GetOutput();
  }
  // Lets go of the images and the corrector when the suite ends, not at static destruction. The
  // folder is not reset here and lives until the program ends.
  static void TearDownTestSuite()
  {
    output = input = nullptr;
    corrector = nullptr;
  }

  static inline TempFolder folder{"corrector"};
  static inline DwiImage::Pointer input;
  static inline std::vector<unsigned short> before;
  static inline Corrector::Pointer corrector;
  static inline DwiImage::Pointer output;
  static inline std::string console;
};

TEST_F(ShortCorrection, OutputIsTheMeanBaselineThenOneVolumePerGradient)
{
  // Eight input volumes, two baselines and six gradients, become 1 + 6 = 7.
  ASSERT_EQ(output->GetVectorLength(), 7u);
  EXPECT_EQ(output->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
  EXPECT_EQ(output->GetSpacing(), input->GetSpacing());
  EXPECT_EQ(output->GetOrigin(), input->GetOrigin());
  // The mean of T and T + 1 truncates to T.
  EXPECT_EQ(component(output, 0), component(input, 0));
  EXPECT_TRUE(corrector->GetCorrectDone());
  // The input is left as it was.
  EXPECT_EQ(component(input, 3), before);
}

TEST_F(ShortCorrection, HeaderStartsWithTheZeroDirectionAndKeepsTheFamilyKeys)
{
  // The text is compared character by character, including the leading blank and the column
  // spacing.
  EXPECT_EQ(headerText(output, "DWMRI_gradient_0000"), " 0.000000     0.000000     0.000000");
  EXPECT_EQ(countGradientKeys(output->GetMetaDataDictionary()), 7u);
  const auto directions = corrector->GetOutputGradientDirectionContainer();
  ASSERT_EQ(directions->Size(), 6u);
  // Header keys count the mean baseline as 0000 while the container holds gradients alone, so key
  // n belongs to element n - 1: key 0006 is element 5. Comparing with FormatGradient ties the
  // header to the same directions the corrector hands out.
  EXPECT_EQ(headerText(output, "DWMRI_gradient_0006"),
            Corrector::FormatGradient(directions->ElementAt(5)));
  EXPECT_EQ(headerText(output, "DWMRI_b-value"), headerText(input, "DWMRI_b-value"));
  EXPECT_EQ(headerText(output, "modality"), "DWMRI");
  // The frame is needed to interpret the directions and must survive, whereas the entry for the
  // kind of the first axis must not be carried over.
  EXPECT_TRUE(output->GetMetaDataDictionary().HasKey("NRRD_measurement frame"));
  EXPECT_FALSE(output->GetMetaDataDictionary().HasKey("NRRD_kinds[0]"));
}

TEST_F(ShortCorrection, FeedsTheEngineTheNonBaselineDirectionsInHeaderOrder)
{
  const GradientTable table = gradientsFromHeader(input->GetMetaDataDictionary());
  const auto feedin = corrector->GetFeedinGradientDirectionContainer();
  ASSERT_EQ(feedin->Size(), 6u);
  // The offset of 2 skips the baselines in the header table. The comparison is exact, because
  // these are the directions as read, before any rotation found by the registration is applied.
  for (unsigned i = 0; i < 6; ++i)
    for (unsigned c = 0; c < 3; ++c)
      EXPECT_EQ(feedin->ElementAt(i)[c], table[i + 2][c]);
}

TEST_F(ShortCorrection, ConsoleShowsTheKeysTheCountsAndTheEngine)
{
  EXPECT_THAT(console, HasSubstr(headerText(input, "DWMRI_gradient_0003") + "\n"));
  EXPECT_THAT(console, HasSubstr("gradient size:6  baseline size: 2\n"));
  EXPECT_THAT(console, HasSubstr("staring registration... \n"));
  EXPECT_THAT(console, HasSubstr("registration DWI:5\n"));
  EXPECT_THAT(console, HasSubstr("\nSamples Size: 5000\n"));
  EXPECT_THAT(console, HasSubstr(" Stop Condition  = 5\n"));
}

TEST_F(ShortCorrection, ReportSectionHasItsLayout)
{
  const std::string report = readText(folder.file("report.txt"));
  // The two baselines appear as two rows in the table but as a baselineLeftNumber of 1, since they
  // end up as one mean volume. The parameters not set by shortRegistrations are the defaults that
  // NamesAndDefaults checks.
  const std::string head = "\n"
                           "=============================================\n"
                           "*  Eddy-Current and Head Motion Correcting  *\n"
                           "=============================================\n"
                           "\n"
                           "Parameters:\n"
                           "  NumberOfBins: 24\n"
                           "  m_Samples: 5000\n"
                           "  m_TranslationScale: 0.001\n"
                           "  m_StepLength: 0.1\n"
                           "  m_Factor: 0.5\n"
                           "  m_MaxNumberOfIterations: 2\n"
                           "\n"
                           "======\n"
                           " Input Diffusion Gradient information:\n"
                           "\tbValueLeftNumber: 1\n"
                           "\tbaselineLeftNumber: 1\n"
                           "\tgradientDirLeftNumber: 6\n"
                           "\n"
                           "\t# \tDirVector\tIncluded                         \n"
                           "\t0\t[  0.000000,  0.000000,  0.000000 ] \t1\n"
                           "\t1\t[  0.000000,  0.000000,  0.000000 ] \t1\n";
  // The literal stops after the two baseline rows because the rows that follow depend on the
  // gradient table. As a prefix match it also proves that nothing is written before this section.
  EXPECT_THAT(report, StartsWith(head));
  // Every input direction is listed as included.
  EXPECT_THAT(report, HasSubstr("\t7\t[ " +
                                zentrel::dwiqcreport::fixedValue(
                                    gradientsFromHeader(input->GetMetaDataDictionary())[7][0]) +
                                ","));
  // The histogram lists the output, so its row 0 is the mean baseline with a count of 1.
  EXPECT_THAT(report, HasSubstr("\n\nOutput Gradient Direction Histogram: \n"
                                "\t# \tDirVector" +
                                std::string(26, ' ') +
                                "\tRepLeft\n"
                                "\t0\t[  0.000000,  0.000000,  0.000000 ] \t1\n"));
}

TEST_F(ShortCorrection, SecondUpdateAfterAChangeStartsAfresh)
{
  auto again = Corrector::New();
  again->SetInput(input);
  shortRegistrations(again);
  ::testing::internal::CaptureStdout();
  again->Update();
  // ITK runs a filter again if it or its input has changed, so the second Update needs a different
  // value to do any work. State left over from the first run would show below as 12 directions in
  // place of 6, or as surplus gradient keys.
  again->SetMaxNumberOfIterations(1);
  again->Update();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(again->GetOutput()->GetVectorLength(), 7u);
  EXPECT_EQ(again->GetOutputGradientDirectionContainer()->Size(), 6u);
  EXPECT_EQ(countGradientKeys(again->GetOutput()->GetMetaDataDictionary()), 7u);
}

TEST(EddyCurrentCorrector, WithoutBaselinesVolumeZeroIsTheReference)
{
  DwiParameters p = correctorGeometry(6);
  // The leading 0 asks for no baselines, so the table holds six gradient volumes and nothing else.
  p.gradients = makeGradientTable({0, 6, 1, BaselinePlacement::First});
  DwiImage::Pointer dwi = makeDwi(p);
  auto corrector = Corrector::New();
  corrector->SetInput(dwi);
  shortRegistrations(corrector);
  ::testing::internal::CaptureStdout();
  corrector->Update();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("gradient size:6  baseline size: 0"));
  DwiImage::Pointer output = corrector->GetOutput();
  // Volume 0 is used twice, as the reference and as the first gradient volume, so six inputs give
  // 1 + 6 outputs and input k ends up in output k + 1.
  ASSERT_EQ(output->GetVectorLength(), 7u);
  EXPECT_EQ(component(output, 0), component(dwi, 0));
  EXPECT_EQ(headerText(output, "DWMRI_gradient_0000"), " 0.000000     0.000000     0.000000");
  // Volume 0 is also registered to itself as a gradient volume.
  EXPECT_GT(headCorrelation(extractVolume(output, 1), extractVolume(dwi, 0)), 0.99);
}

// The failure shows in two places: the registration's own exception is reported on stderr, and
// what reaches the caller is the corrector's error about the counts not matching.
TEST(EddyCurrentCorrector, FailedVolumeRegistrationThrowsAndGivesNoOutput)
{
  DwiImage::Pointer dwi = makeDwi(correctorGeometry(6));
  VolumeImage::Pointer empty = extractVolume(dwi, 4);
  empty->FillBuffer(0.0f); // no centre of mass: its registration throws
  storeVolume(dwi, 4, empty);
  TempFolder folder("corrector-failed");
  auto corrector = Corrector::New();
  corrector->SetInput(dwi);
  corrector->SetReportFileName(folder.file("report.txt"));
  shortRegistrations(corrector);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A try block in place of EXPECT_THROW gives access to the description. ADD_FAILURE makes a run
  // without an exception fail, which would otherwise pass unnoticed.
  try
  {
    corrector->Update();
    ADD_FAILURE() << "no exception";
  }
  catch (const itk::ExceptionObject& error)
  {
    EXPECT_THAT(error.GetDescription(),
                StartsWith("itk::ERROR: DWIEddyCurrentHeadMotionCorrector("));
    EXPECT_THAT(error.GetDescription(),
                HasSubstr("Gradient # and Diffusion Direction # mismatch!"));
  }
  // Read outside the catch block so that both captures end on either path; GoogleTest accepts one
  // capture of a stream at a time, and a capture left open would upset the next test.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("ExceptionObject caught !"));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("ERROR: Gradient # and Diffusion Direction # mismatch!\n"));
  EXPECT_FALSE(corrector->GetCorrectDone());
  EXPECT_FALSE(std::filesystem::exists(folder.file("report.txt")));
}

// One setting or header that must be refused. The name becomes part of the test's name, so it has
// to be unique and made of letters and digits, and the message is a fragment that the exception's
// description must contain.
struct RefusedCase
{
  const char* name;
  // Receives both objects because a case alters either the settings or the image header; each
  // lambda leaves the one it does not need unnamed.
  std::function<void(Corrector*, DwiImage*)> change;
  const char* message;
};

class RefusedCorrections : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(RefusedCorrections, ThrowBeforeAnyRegistration)
{
  DwiImage::Pointer dwi = makeDwi(correctorGeometry(6));
  auto corrector = Corrector::New();
  corrector->SetInput(dwi);
  // The change comes after SetInput but before Update, on an image and corrector made for this
  // case alone, so no case affects another.
  GetParam().change(corrector, dwi);
  ::testing::internal::CaptureStdout();
  try
  {
    corrector->Update();
    ADD_FAILURE() << "no exception";
  }
  catch (const itk::ExceptionObject& error)
  {
    EXPECT_THAT(error.GetDescription(), HasSubstr(GetParam().message));
  }
  // The spelling must be the one the corrector prints, which
  // ConsoleShowsTheKeysTheCountsAndTheEngine checks. With any other spelling this negative match
  // would hold whatever happened.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("staring registration")));
}

// Replaces the entry with the nested vector type that ITK's NRRD reader stores. Stored as another
// type, the value would not be found by a typed lookup.
void setFrame(DwiImage* dwi, std::vector<std::vector<double>> frame)
{
  itk::EncapsulateMetaData(dwi->GetMetaDataDictionary(), "NRRD_measurement frame", frame);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCorrections,
    ::testing::Values(RefusedCase{"OneBin", [](Corrector* c, DwiImage*) { c->SetNumberOfBins(1); },
                                  "NumberOfBins is 1"},
                      RefusedCase{"NegativeSamples",
                                  [](Corrector* c, DwiImage*) { c->SetSamples(-5); },
                                  "Samples is -5"},
                      RefusedCase{"NegativeIterations",
                                  [](Corrector* c, DwiImage*) { c->SetMaxNumberOfIterations(-1); },
                                  "MaxNumberOfIterations is -1"},
                      RefusedCase{"SingularFrame",
                                  [](Corrector*, DwiImage* dwi) {
                                    // The third vector is the sum of the first two, so the
                                    // determinant is 0 whether the vectors are taken as rows or as
                                    // columns.
                                    setFrame(dwi, {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
                                  },
                                  "The measurement frame cannot be inverted"},
                      RefusedCase{"FrameOfTwoVectors",
                                  [](Corrector*, DwiImage* dwi) {
                                    setFrame(dwi, {{1, 0, 0}, {0, 1, 0}});
                                  },
                                  "measurement frame is not three vectors of three numbers"},
                      RefusedCase{"MoreGradientKeysThanVolumes",
                                  [](Corrector*, DwiImage* dwi)
                                  {
                                    // The image has eight volumes with keys 0000 to 0007, so 0008
                                    // is a ninth direction. The explicit std::string keeps the
                                    // literal from being deduced as a character array, which a
                                    // string lookup would not find.
                                    itk::EncapsulateMetaData<std::string>(
                                        dwi->GetMetaDataDictionary(), "DWMRI_gradient_0008",
                                        "1 0 0");
                                  },
                                  "gradient directions for 8 volumes"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(EddyCurrentCorrector, RegisteredValuesBecomeVoxelsTruncatedWithinTheirRange)
{
  using zentrel::eddycorrection::voxelValue;
  // Fractions are dropped, not rounded: 1234.9 gives 1234 and 0.99 gives 0. Values outside the
  // 16-bit range go to its nearer end.
  EXPECT_EQ(voxelValue(1234.9f), 1234);
  EXPECT_EQ(voxelValue(0.99f), 0);
  EXPECT_EQ(voxelValue(-3.5f), 0);
  EXPECT_EQ(voxelValue(65535.0f), 65535);
  EXPECT_EQ(voxelValue(70000.0f), 65535);
  // NaN fails all ordered comparisons, so a clamp written with them does not catch it by itself.
  // Converting NaN or an out-of-range float to an integer type is undefined in C++, hence a
  // defined result is required for both.
  EXPECT_EQ(voxelValue(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(voxelValue(std::numeric_limits<float>::infinity()), 65535);
}

TEST(EddyCurrentCorrector, NamesAndDefaults)
{
  auto corrector = Corrector::New();
  EXPECT_STREQ(corrector->GetNameOfClass(), "DWIEddyCurrentHeadMotionCorrector");
  EXPECT_EQ(corrector->GetNumberOfBins(), 24);
  EXPECT_EQ(corrector->GetSamples(), 100000);
  EXPECT_FLOAT_EQ(corrector->GetTranslationScale(), 0.001f);
  EXPECT_FLOAT_EQ(corrector->GetStepLength(), 0.1f);
  EXPECT_FLOAT_EQ(corrector->GetFactor(), 0.5f);
  EXPECT_EQ(corrector->GetMaxNumberOfIterations(), 500);
  EXPECT_FALSE(corrector->GetCorrectDone());
  std::ostringstream text;
  corrector->Print(text);
  EXPECT_THAT(text.str(), HasSubstr("DWI Eddy-Current Head Motion Corrector"));
}

// The engine alone: three volumes, the same samples in every run.
class EngineRuns : public ::testing::Test
{
protected:
  // Registers volumes 2 to 4 against volume 0 and returns the engine's result. The image is built
  // once and reused by later calls, while the engine is new each time, so two calls with equal
  // samples start from the same state.
  static Engine::DwiType::Pointer run(unsigned samples, std::string* console = nullptr)
  {
    static DwiImage::Pointer dwi = makeDwi(correctorGeometry(6));
    Engine engine;
    engine.SetFixedImage(extractVolume(dwi, 0));
    std::vector<Engine::DirectionType> directions;
    const GradientTable table = gradientsFromHeader(dwi->GetMetaDataDictionary());
    // Starts at 2 to pass over the baselines. Image and direction are added in the same step,
    // which keeps their numbers and order equal; Registration throws when a moving image lacks its
    // direction.
    for (unsigned k = 2; k < 5; ++k)
    {
      engine.SetMovingImage(extractVolume(dwi, k));
      directions.emplace_back(table[k][0], table[k][1], table[k][2]);
    }
    engine.SetGradients(directions);
    engine.SetSamples(samples);
    engine.SetMaxNumberOfIterations(3);
    ::testing::internal::CaptureStdout();
    Engine::DwiType::Pointer result = engine.Registration();
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (console)
      *console = text;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(engine.GetGradients().size(), 3u);
    return result;
  }
};

TEST_F(EngineRuns, ResultHoldsTheReferenceThenEachRegisteredVolume)
{
  std::string console;
  Engine::DwiType::Pointer result = run(4000, &console);
  ASSERT_EQ(result->GetVectorLength(), 4u);
  EXPECT_THAT(console, HasSubstr("\nSamples Size: 4000\n"));
  const std::size_t n = result->GetLargestPossibleRegion().GetNumberOfPixels();
  DwiImage::Pointer dwi = makeDwi(correctorGeometry(6));
  VolumeImage::Pointer reference = extractVolume(dwi, 0);
  // Components are interleaved, so voxel i has its reference value at i * 4, followed by the three
  // registered volumes. The stride of 97 checks a spread of voxels without a comparison for each.
  for (std::size_t i = 0; i < n; i += 97)
    EXPECT_EQ(result->GetBufferPointer()[i * 4], reference->GetBufferPointer()[i]);
}

TEST_F(EngineRuns, SampledPositionsAreTheSameInEveryRun)
{
  Engine::DwiType::Pointer first = run(4000);
  Engine::DwiType::Pointer second = run(4000);
  // Counts all four components of each voxel, so the registered volumes are compared too. Equality
  // is exact: a different draw of sample positions could shift the result slightly and would be
  // noticed.
  const std::size_t values = first->GetLargestPossibleRegion().GetNumberOfPixels() * 4;
  EXPECT_TRUE(std::equal(first->GetBufferPointer(), first->GetBufferPointer() + values,
                         second->GetBufferPointer()));
}

TEST_F(EngineRuns, WithoutSamplesEveryVoxelIsUsedSilently)
{
  std::string console;
  // Zero turns sampling off instead of asking for an empty sample, and the engine then prints no
  // sample line.
  run(0, &console);
  EXPECT_THAT(console, Not(HasSubstr("Samples Size")));
}

TEST(Engine, RegistrationNeedsOneDirectionPerMovingImage)
{
  DwiImage::Pointer dwi = makeDwi(correctorGeometry(6));
  Engine engine;
  engine.SetFixedImage(extractVolume(dwi, 0));
  // One moving image is set and SetGradients is left out, so there are no directions to pair with
  // it.
  engine.SetMovingImage(extractVolume(dwi, 2));
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(engine.Registration(), itk::ExceptionObject);
  ::testing::internal::GetCapturedStdout();
}
} // namespace
