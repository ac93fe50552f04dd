/*
 * Tests the gradient-wise check from the choice of a reference volume through registration to
 * verdicts, output image and report. Tests of measured motion run the real checker on a phantom
 * with planted shifts and turns; tests of rules and layouts use CannedChecker, which replaces the
 * registration with fixed records, so that tiny volumes are enough. In both cases update runs the
 * filter and returns its console lines, and the test then reads verdicts, reasons and records from
 * the checker by volume index. Reports go to a scratch folder that the test empties first and
 * removes at its end.
 */
#include "itkDWIQCGradientChecker.h"

#include "DWIRigidRegistration.h"
#include "DwiArtefacts.h"
#include "DwiFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
namespace zt = zentrel::testing;
using itk::DwiImage;
using Checker = itk::DWIQCGradientChecker<DwiImage>;
using Result = Checker::GradientResult;

const zt::Gradient baseline = zt::makeGradient(0, 0, 0);

// Stands in for the registration: each registered volume, in volume order,
// gets the next canned record.
class CannedChecker : public Checker
{
public:
  using Self = CannedChecker;
  using Pointer = itk::SmartPointer<Self>;
  // Supplies New() for this class. Without it the inherited New() would create a plain Checker,
  // and the real registration would run.
  itkNewMacro(Self);

  // Must hold at least one record before an update that registers a volume, because the index is
  // taken modulo its size. Records are reused in a circle: with one record every registered volume
  // gets the same, with two a third registration gets the first again.
  std::vector<Result> canned;

protected:
  // The records go out in call order: one registration at a time.
  CannedChecker() { this->SetRegistrationWorkers(1); }

  // Takes the place of the real registration and ignores the volumes passed in. The reference and
  // blank volumes are not registered, so they use up no record.
  void rigidRegistration(const VolumePointer&, const VolumePointer&, unsigned int, double,
                         Result& regResult) override
  {
    regResult = canned.at(next++ % canned.size());
  }

private:
  // Counts on across updates of the same checker; a second update starts with the record after the
  // last one used.
  std::size_t next = 0;
};

// Builds the record of a registration that succeeded: bRegister is true and the failure text is
// empty. The fields are filled by position, so their order here must match that of GradientResult.
Result registered(double angleX, double angleY, double angleZ, double translationX,
                  double translationY, double translationZ, double mutualInformation)
{
  return {angleX, angleY, angleZ, translationX, translationY, translationZ, mutualInformation,
          true, {}};
}

// A record with no field filled in, handed out by the tests as the result of a registration that
// failed.
const Result failed{};

DwiImage::Pointer phantom(const zt::GradientTable& gradients,
                          const std::array<unsigned, 3>& size = {48, 48, 16})
{
  zt::DwiParameters parameters;
  parameters.gradients = gradients;
  parameters.size = size;
  return zt::makeDwi(parameters);
}

// Small enough that the canned checker costs nothing.
DwiImage::Pointer tinyPhantom(const zt::GradientTable& gradients)
{
  return phantom(gradients, {8, 8, 4});
}

void blankVolume(DwiImage* dwi, unsigned volume)
{
  // Every slice is scaled down to nothing, so the whole volume is left without signal and the
  // checker calls it blank.
  for (unsigned slice = 0; slice < dwi->GetLargestPossibleRegion().GetSize()[2]; ++slice)
    zt::plantSliceDropout(dwi, volume, slice, 0.0);
}

struct Console
{
  std::string out;
  std::string err;
};

// The console lines of an update; an exception leaves after the capture ends.
Console update(itk::ProcessObject* checker)
{
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Ends both captures, and has to run on either way out of update: GoogleTest allows one capture
  // of a stream at a time, so a capture left open would abort the next one.
  const auto release = []
  {
    Console console;
    console.out = ::testing::internal::GetCapturedStdout();
    console.err = ::testing::internal::GetCapturedStderr();
    return console;
  };
  try
  {
    checker->Update();
  }
  catch (...)
  {
    // The text is dropped here; a caller that expects an exception gets only the exception.
    release();
    throw;
  }
  return release();
}

std::string readText(const std::filesystem::path& path)
{
  std::ifstream in(path);
  std::stringstream all;
  // A file that cannot be opened yields an empty string rather than an error.
  all << in.rdbuf();
  return all.str();
}

std::filesystem::path scratchFolder(const std::string& name)
{
  // One folder per process: other builds may run the same test at the same time.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("zentrel-gradient-" + name + "-" + std::to_string(::getpid()));
  // Clears what an earlier call left behind. Tests that loop over cases ask for the same name
  // again and must not read the previous case's report.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Lets a list of verdicts stand inside EXPECT_EQ: the preprocessor would split a bare braced list
// at its commas, but not one inside a call's parentheses.
std::vector<bool> flags(std::initializer_list<bool> values)
{
  return values;
}

TEST(GradientCheckerSetUp, DefaultsAndPrintedName)
{
  auto checker = Checker::New();
  // Later tests lean on these defaults: most of them set no threshold and choose motions just
  // inside or outside 2.0 and 0.5.
  EXPECT_EQ(checker->GetTranslationThreshold(), 2.0f);
  EXPECT_EQ(checker->GetRotationThreshold(), 0.5f);
  EXPECT_TRUE(checker->GetExcludeGradientsWithLargeMotionArtifacts());
  EXPECT_FALSE(checker->GetCheckDone());
  EXPECT_STREQ(checker->GetNameOfClass(), "DWIQCGradientChecker");
  std::ostringstream printed;
  checker->Print(printed);
  EXPECT_THAT(printed.str(), HasSubstr("DWI QC gradient-wise check filter: \n"));
}

TEST(GradientCheckerMotion, MovedVolumesAreDroppedWithTheirMeasuredMotion)
{
  // Volume 0 becomes the reference, volume 1 is shifted, volume 2 is turned, and volume 3 is a
  // diffusion-weighted volume left alone, which shows that different contrast by itself is not
  // read as motion.
  auto dwi = phantom({baseline, baseline, baseline, zt::spreadDirections(6)[0]});
  const std::array<double, 3> shift{4.0, -3.0, 0.0};
  zt::plantRigidMotion(dwi, 1, {0, 0, 0}, shift);
  zt::plantRigidMotion(dwi, 2, {0, 0, 3.0}, {0, 0, 0});

  auto checker = Checker::New();
  checker->SetInput(dwi);
  const Console console = update(checker);

  EXPECT_EQ(checker->getQCResults(), flags({true, false, false, true}));
  const std::vector<Result> results = checker->GetResultsContainer();
  ASSERT_EQ(results.size(), 4u);
  // Content moved by +t reads as +t: the transform maps reference points
  // into the moving volume.
  EXPECT_NEAR(results[1].TranslationX, shift[0], 0.3);
  EXPECT_NEAR(results[1].TranslationY, shift[1], 0.3);
  EXPECT_NEAR(results[1].TranslationZ, shift[2], 0.3);
  // The versor's z component of a 3 degree turn, scaled by 180/pi.
  const double pi = std::acos(-1.0);
  // sin(1.5 degrees) times 180/pi is about 1.4998, so a 3 degree turn reads as about 1.5. On this
  // scale the default limit of 0.5 corresponds to a turn of about 1 degree.
  EXPECT_NEAR(results[2].AngleZ, std::sin(1.5 * pi / 180) * 180 / pi, 0.15);
  const Result& untouched = results[3];
  EXPECT_TRUE(untouched.bRegister);
  EXPECT_GT(untouched.MutualInformation, 0.0);
  for (double t : {untouched.TranslationX, untouched.TranslationY, untouched.TranslationZ})
    EXPECT_LT(std::fabs(t), 0.5);
  EXPECT_THAT(console.out, HasSubstr("Register Gradient 1 to Baseline or first Image ...\n"));
  EXPECT_THAT(console.out, Not(HasSubstr("Register Gradient 0 ")));

  // The input's four volumes are divided between the two images: 0 and 3 in the output, 1 and 2
  // among the excluded.
  EXPECT_EQ(checker->GetOutput()->GetVectorLength(), 2u);
  DwiImage::Pointer excluded = checker->GetExcludedGradients();
  ASSERT_TRUE(excluded);
  EXPECT_EQ(excluded->GetVectorLength(), 2u);
}

TEST(GradientCheckerMotion, NothingPlantedDropsNothing)
{
  auto dwi = phantom({baseline, baseline});
  auto checker = Checker::New();
  checker->SetInput(dwi);
  update(checker);

  EXPECT_EQ(checker->getQCResults(), flags({true, true}));
  const Result measured = checker->GetResultsContainer().at(1);
  EXPECT_TRUE(measured.bRegister);
  for (double t : {measured.TranslationX, measured.TranslationY, measured.TranslationZ})
    EXPECT_LT(std::fabs(t), 0.5);
  ::testing::internal::CaptureStdout();
  // With nothing dropped the result is null, and the message is printed by this call, not by the
  // update. That is why it needs a capture of its own.
  EXPECT_FALSE(checker->GetExcludedGradients());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No gradient excluded\n");
}

TEST(GradientCheckerMotion, BlankVolumesAndFailedRegistrationsFailTheCheck)
{
  // A blank volume is not registered (its centre of mass does not exist); a
  // registration that fails leaves nothing to judge either.
  auto dwi =
      tinyPhantom({baseline, baseline, zt::makeGradient(1, 0, 0), zt::makeGradient(0, 1, 0)});
  blankVolume(dwi, 2);
  const auto folder = scratchFolder("failure");
  auto checker = CannedChecker::New();
  Result failedWithReason = failed;
  failedWithReason.RegistrationFailure = "Total Mass of the image was zero";
  // Volume 0 is the reference and volume 2 is blank, so only volumes 1 and 3 are registered: the
  // first record goes to volume 1, the failure to volume 3.
  checker->canned = {registered(0, 0, 0, 0, 0, 0, 0.5), failedWithReason};
  checker->SetInput(dwi);
  checker->SetReportFileName((folder / "report.txt").string());
  checker->SetReportType(2);
  const Console console = update(checker);

  EXPECT_EQ(checker->getQCResults(), flags({true, true, false, false}));
  // One entry per volume, empty for a volume that was kept. The reason text of a failed
  // registration is appended after "registration failed: ".
  EXPECT_EQ(checker->GetExclusionReasons(),
            (std::vector<std::string>{"", "", "blank volume",
                                      "registration failed: Total Mass of the image was zero"}));
  EXPECT_THAT(console.out, HasSubstr("Gradient 2 is blank: not registered\n"));
  EXPECT_THAT(console.out, Not(HasSubstr("Register Gradient 2 ")));
  const std::string report = readText(folder / "report.txt");
  // The blank volume is still listed, with all seven numbers zero. Zeros here mean that nothing
  // was measured, so the reason lines below are what tells it from a volume that did not move.
  EXPECT_THAT(report, HasSubstr("Gradientwise_check_artifacts\t         2\t 0.000000\t 0.000000\t "
                                "0.000000\t 0.000000\t 0.000000\t 0.000000\t 0.000000\n"));
  EXPECT_THAT(report, HasSubstr("Gradientwise_reason\t         2\tblank volume\n"
                                "Gradientwise_reason\t         3\tregistration failed: Total Mass "
                                "of the image was zero\n"));
  std::filesystem::remove_all(folder);
}

TEST(GradientCheckerMotion, ABlankFirstBaselineGivesWayToTheNext)
{
  // The blank reference would fail every registration and judge nothing,
  // keeping the volume moved 6 mm.
  auto dwi = phantom({baseline, baseline, zt::spreadDirections(6)[0], zt::spreadDirections(6)[1]});
  blankVolume(dwi, 0);
  zt::plantRigidMotion(dwi, 3, {0, 0, 0}, {6.0, 0.0, 0.0});
  const auto folder = scratchFolder("blank-reference");
  // The real checker is needed here, as the test must see the 6 mm shift measured against the
  // replacement reference.
  auto checker = Checker::New();
  checker->SetInput(dwi);
  checker->SetReportFileName((folder / "report.txt").string());
  checker->SetReportType(0);
  const Console console = update(checker);

  EXPECT_EQ(checker->getQCResults(), flags({false, true, true, false}));
  EXPECT_EQ(checker->GetExclusionReasons()[0], "blank volume");
  const std::vector<Result> results = checker->GetResultsContainer();
  // The reference is not registered to itself; its record carries a fixed 1.0, which marks it
  // among the results.
  EXPECT_EQ(results[1].MutualInformation, 1.0) << "the reference";
  EXPECT_NEAR(results[3].TranslationX, 6.0, 0.5);
  EXPECT_LT(std::fabs(results[2].TranslationX), 0.5);
  EXPECT_THAT(console.err, Not(HasSubstr("ExceptionObject caught !")));
  const std::string report = readText(folder / "report.txt");
  EXPECT_THAT(report, HasSubstr("  Reference: gradient 1, the first baseline that is not blank\n"
                                "  Gradient 0: blank volume\n"));
  std::filesystem::remove_all(folder);
}

TEST(GradientCheckerReference, WithoutAUsableReferenceNoVolumeIsJudged)
{
  const zt::Gradient x = zt::makeGradient(1, 0, 0);
  struct Case
  {
    const char* name;
    zt::GradientTable gradients;
    // Indices of the volumes whose signal is removed before the check.
    std::vector<unsigned> blank;
    std::vector<bool> kept;
    std::string referenceLine; // the report's, type 2
  };
  // In the first case volumes 1 and 3 do have signal, but they are not used as a fallback, because
  // the table has baselines. Only a table without any baseline, as in the second case, lets
  // another volume serve: volume 0 is blank there, so volume 1 does.
  const Case cases[] = {
      {"every baseline blank",
       {baseline, x, baseline, zt::makeGradient(0, 1, 0)},
       {0, 2},
       {false, false, false, false},
       "Gradientwise_reference\t        -1\tno usable reference: every baseline is blank\n"},
      {"no baseline, volume 0 blank: the next volume",
       {x, zt::makeGradient(0, 1, 0), zt::makeGradient(0, 0, 1)},
       {0},
       {false, true, true},
       "Gradientwise_reference\t         1\tthe first volume that is not blank\n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto dwi = tinyPhantom(c.gradients);
    for (unsigned v : c.blank)
      blankVolume(dwi, v);
    const auto folder = scratchFolder("no-reference");
    auto checker = CannedChecker::New();
    checker->canned = {registered(0, 0, 0, 0, 0, 0, 0.5)};
    checker->SetInput(dwi);
    checker->SetReportFileName((folder / "report.txt").string());
    checker->SetReportType(2);
    const bool nothingKept = std::find(c.kept.begin(), c.kept.end(), true) == c.kept.end();
    // A DWI without volumes cannot be output: the update ends with the
    // toolkit's refusal, after the verdicts and the report.
    if (nothingKept)
      EXPECT_THROW(update(checker), itk::ExceptionObject);
    else
      update(checker);
    // Holds after the exception too: the verdicts were complete before the output was refused.
    EXPECT_TRUE(checker->GetCheckDone());
    EXPECT_EQ(checker->getQCResults(), c.kept);
    for (std::size_t v = 0; v < c.kept.size(); ++v)
    {
      const bool blank = std::count(c.blank.begin(), c.blank.end(), v) > 0;
      // A blank volume keeps its own reason even when there is no reference. In the first case
      // volumes 0 and 2 read "blank volume", while 1 and 3 read "no usable reference".
      EXPECT_EQ(checker->GetExclusionReasons()[v], blank         ? "blank volume"
                                                   : nothingKept ? "no usable reference"
                                                                 : "")
          << v;
    }
    EXPECT_THAT(readText(folder / "report.txt"), HasSubstr(c.referenceLine));
    std::filesystem::remove_all(folder);
  }
}

TEST(GradientCheckerReference, TheFirstExactBaselineIsTheReference)
{
  const zt::Gradient x = zt::makeGradient(1, 0, 0);
  // Close to zero is not enough: a component of 0.000001 makes this an ordinary gradient, so
  // volume 1 is passed over as reference.
  const zt::Gradient almost = zt::makeGradient(0, 0, 0.000001);
  // Volume 3 is the first exact baseline. Volume 4 is one as well, but it is registered like any
  // other volume.
  auto dwi = tinyPhantom({x, almost, x, baseline, baseline});
  const auto folder = scratchFolder("reference");
  auto checker = CannedChecker::New();
  checker->canned = {registered(0.1, 0, 0, 0.2, 0, 0, 0.5)};
  checker->SetInput(dwi);
  checker->SetReportFileName((folder / "report.txt").string());
  checker->SetReportType(2);
  const Console console = update(checker);

  const std::vector<Result> results = checker->GetResultsContainer();
  ASSERT_EQ(results.size(), 5u);
  const Result& reference = results[3];
  EXPECT_EQ(reference.MutualInformation, 1.0);
  EXPECT_TRUE(reference.bRegister);
  for (double field : {reference.AngleX, reference.AngleY, reference.AngleZ, reference.TranslationX,
                       reference.TranslationY, reference.TranslationZ})
    EXPECT_EQ(field, 0.0);
  // The canned value, which shows that the second baseline went through registration.
  EXPECT_EQ(results[4].MutualInformation, 0.5);
  EXPECT_THAT(console.out, Not(HasSubstr("Register Gradient 3 ")));
  EXPECT_THAT(console.out, HasSubstr("Register Gradient 4 to Baseline or first Image ...\n"));

  const std::string report = readText(folder / "report.txt");
  // The labels name the registered volume first and the reference second, so each of them ends in
  // 3.
  for (const char* label : {"Register 0-3\t", "Register 1-3\t", "Register 2-3\t", "Register 4-3\t"})
    EXPECT_THAT(report, HasSubstr(std::string("Gradientwise_motion_check\t") + label));
  EXPECT_THAT(report, Not(HasSubstr("Register 3-")));
  std::filesystem::remove_all(folder);
}

TEST(GradientCheckerReference, WithoutAnExactBaselineVolumeZero)
{
  const zt::Gradient x = zt::makeGradient(1, 0, 0);
  // Neither table has an exact zero vector; the near-zero one at volume 1 of the second table does
  // not draw the choice away from volume 0.
  const zt::GradientTable tables[] = {{x, x, x}, {x, zt::makeGradient(0, 0, 0.000001)}};
  for (const zt::GradientTable& gradients : tables)
  {
    auto dwi = tinyPhantom(gradients);
    auto checker = CannedChecker::New();
    checker->canned = {registered(0, 0, 0, 0, 0, 0, 0.5)};
    checker->SetInput(dwi);
    const Console console = update(checker);
    // The canned records hold 0.5, so a value of 1.0 can only come from the checker marking its
    // reference.
    EXPECT_EQ(checker->GetResultsContainer().at(0).MutualInformation, 1.0);
    EXPECT_THAT(console.out, Not(HasSubstr("Register Gradient 0 ")));
  }
}

TEST(GradientCheckerDecision, ThresholdEdges)
{
  // The next double after the limit. A value equal to the limit is kept and this one is dropped,
  // so the comparison must be strictly greater, on the absolute value. Both 0.5 and 2.0 are exact
  // as float, so the edge does not shift when the threshold is converted.
  const double above = std::nextafter(0.5, 1.0);
  const double aboveTwo = std::nextafter(2.0, 3.0);
  // Each ordering comparison with NaN is false, so a plain "greater than the limit" would keep
  // such a volume; the check has to drop it all the same.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char* name;
    Result record;
    float rotationThreshold;
    bool kept;
  };
  // clang-format off
  const Case cases[] = {
      {"angle equal to the threshold",   registered(0, 0.5, 0, 0, 0, 0, 0),       0.5f, true},
      {"angle just above",               registered(0, above, 0, 0, 0, 0, 0),     0.5f, false},
      {"angle just below minus",         registered(0, -above, 0, 0, 0, 0, 0),    0.5f, false},
      {"angle equal to minus",           registered(-0.5, 0, 0, 0, 0, 0, 0),      0.5f, true},
      {"translation equal",              registered(0, 0, 0, 0, 0, 2.0, 0),       0.5f, true},
      {"translation just above",         registered(0, 0, 0, 0, 0, aboveTwo, 0),  0.5f, false},
      {"translation just below minus",   registered(0, 0, 0, -aboveTwo, 0, 0, 0), 0.5f, false},
      {"NaN angle: no motion to judge",  registered(0, 0, nan, 0, 0, 0, 0),       0.5f, false},
      {"NaN translation",                registered(0, 0, 0, 0, nan, 0, 0),       0.5f, false},
      {"metric plays no part",           registered(0, 0, 0, 0, 0, 0, -1e9),      0.5f, true},
      // The float nearest 0.1 lies above 0.1: the comparison uses that float.
      {"between 0.1 and the float 0.1",  registered(0, 0, 0.1000000012, 0, 0, 0, 0), 0.1f, true},
      {"above the float 0.1",            registered(0, 0, 0.1000000016, 0, 0, 0, 0), 0.1f, false},
      {"failed registration",            {0, 0, 0, 0, 0, 0, 0, false, {}},        0.5f, false},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto dwi = tinyPhantom({baseline, zt::makeGradient(1, 0, 0)});
    auto checker = CannedChecker::New();
    // Volume 0 is the reference, so this record goes to volume 1, the only one judged.
    checker->canned = {c.record};
    checker->SetRotationThreshold(c.rotationThreshold);
    checker->SetInput(dwi);
    update(checker);
    EXPECT_EQ(checker->getQCResults(), flags({true, c.kept}));
  }
}

TEST(GradientCheckerDecision, ExclusionOffKeepsEveryVolumeInTheOutput)
{
  auto dwi = tinyPhantom({baseline, zt::makeGradient(1, 0, 0), zt::makeGradient(0, 1, 0)});
  auto checker = CannedChecker::New();
  checker->canned = {registered(0, 0, 0, 3.0, 0, 0, 0.5), registered(0, 0, 0, 0, 0, 0, 0.5)};
  // Changes only what goes into the output. Volume 1, moved by 3.0 against a limit of 2.0, still
  // gets a false verdict and still appears among the excluded gradients.
  checker->ExcludeGradientsWithLargeMotionArtifactsOff();
  checker->SetInput(dwi);
  update(checker);

  EXPECT_EQ(checker->getQCResults(), flags({true, false, true}));
  EXPECT_EQ(checker->GetResultsContainer()[1].TranslationX, 3.0);
  DwiImage* output = checker->GetOutput();
  EXPECT_EQ(output->GetVectorLength(), 3u);
  // Gradient keys count from 0000, so this is the entry of the third volume; the header keeps all
  // three as the voxels do.
  EXPECT_TRUE(output->GetMetaDataDictionary().HasKey("DWMRI_gradient_0002"));
  DwiImage::IndexType voxel = {{4, 4, 2}};
  EXPECT_EQ(output->GetPixel(voxel), dwi->GetPixel(voxel));
  DwiImage::Pointer excluded = checker->GetExcludedGradients();
  ASSERT_TRUE(excluded);
  EXPECT_EQ(excluded->GetVectorLength(), 1u);
  // The excluded image has one component, and it must be the input's component 1, the volume that
  // moved.
  EXPECT_EQ(excluded->GetPixel(voxel)[0], dwi->GetPixel(voxel)[1]);
}

TEST(GradientCheckerDecision, ASecondCheckStartsAfresh)
{
  auto dwi = tinyPhantom({baseline, zt::makeGradient(1, 0, 0)});
  auto checker = CannedChecker::New();
  // A shift of 1.5 lies between the two limits used below: under the default 2.0, over the later
  // 1.0.
  checker->canned = {registered(0, 0, 0, 1.5, 0, 0, 0.5)};
  checker->SetInput(dwi);
  update(checker);
  EXPECT_EQ(checker->getQCResults(), flags({true, true}));

  // The new limit must mark the filter as modified, as an unchanged ITK filter does not run again
  // on Update.
  checker->SetTranslationThreshold(1.0f);
  update(checker);
  EXPECT_EQ(checker->getQCResults(), flags({true, false}));
  // Two records, not four: the second run replaces the results of the first instead of adding to
  // them.
  EXPECT_EQ(checker->GetResultsContainer().size(), 2u);
  EXPECT_EQ(checker->GetOutput()->GetVectorLength(), 1u);
}

// Five volumes, the reference second; volume 2 moved too far, volume 3 failed
// to register.
CannedChecker::Pointer reportingChecker(DwiImage* dwi)
{
  auto checker = CannedChecker::New();
  // Registration skips the reference, volume 1, so these go to volumes 0, 2, 3 and 4. Volume 2 is
  // over the limit with 2.5; volume 4 stays under it with 1.75. The DWI passed in must have its
  // first exact baseline at index 1 for this to hold.
  checker->canned = {
      registered(-0.25, 0.1, 0, 0.5, -1.25, 0, 0.75),
      registered(0.01, 0.02, 0.03, 0.1, 2.5, -0.2, 0.6),
      failed,
      registered(0, 0, 0.125, 0, 0, 1.75, 0.9),
  };
  checker->SetInput(dwi);
  return checker;
}

TEST(GradientCheckerReport, Layouts)
{
  struct Case
  {
    int type;
    const char* expectedFile; // null: nothing written
  };
  const Case cases[] = {
      {0, "gradient_report_short.txt"},
      {1, "gradient_report_full.txt"},
      {2, "gradient_report_machine.txt"},
      {3, nullptr},
  };
  const zt::Gradient x = zt::makeGradient(1, 0, 0);
  auto dwi =
      tinyPhantom({x, baseline, zt::makeGradient(0, 1, 0), zt::makeGradient(-0.6, 0.8, 0), x});
  const auto folder = scratchFolder("layouts");
  const auto file = folder / "report.txt";
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.type);
    // The file has content before each check. For type 3 the expected text is empty, so even a
    // type that writes no report must clear what was there.
    std::ofstream(file) << "earlier section\n";
    auto checker = reportingChecker(dwi);
    checker->SetReportFileName(file.string());
    checker->SetReportType(c.type);
    const Console console = update(checker);
    const std::string expected =
        c.expectedFile ? readText(std::filesystem::path(ZENTREL_CHECKER_TEST_DATA) / c.expectedFile)
                       : "";
    EXPECT_EQ(readText(file), expected);
    // The 5 is the number of records, one per volume including the reference. This line goes to
    // the console for the short layout only.
    EXPECT_EQ(console.out.find("DWIGradientResultsContainer5\n") != std::string::npos, c.type == 0);
  }
  std::filesystem::remove_all(folder);
}

TEST(GradientCheckerReport, SingleVolumeHeadingsPadAfterTheFirstCell)
{
  struct Case
  {
    int type;
    std::string includedHeading;
    std::string repLeftHeading;
  };
  // With a single volume the headings are padded with fixed runs of blanks, 25 after "Included"
  // and 26 after the direction cell; the expected text spells them out so that a change in width
  // shows.
  const std::string blanks25(25, ' ');
  const std::string blanks26(26, ' ');
  const Case cases[] = {
      {1, "\t# \tDirVector\tIncluded" + blanks25 + "\n",
       "\t# \tDirVector" + blanks26 + "\tRepLeft\n"},
      {2, "Post_gradientwise_diff_grad\tGradientNum \tx\ty\tz\tIncluded" + blanks25 + "\n",
       "Post_gradientwise_grad_dir_histogram\tGradientNum \tx\ty\tz" + blanks26 + "\tRepLeft\n"},
  };
  auto dwi = phantom({baseline});
  const auto folder = scratchFolder("single");
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.type);
    // The real checker costs little here: the only volume is the reference, so nothing is
    // registered.
    auto checker = Checker::New();
    checker->SetInput(dwi);
    checker->SetReportFileName((folder / "report.txt").string());
    checker->SetReportType(c.type);
    const Console console = update(checker);
    EXPECT_THAT(console.out, Not(HasSubstr("Register Gradient")));
    EXPECT_EQ(checker->GetResultsContainer().size(), 1u);
    EXPECT_EQ(checker->getQCResults(), flags({true}));
    const std::string report = readText(folder / "report.txt");
    EXPECT_THAT(report, HasSubstr(c.includedHeading));
    EXPECT_THAT(report, HasSubstr(c.repLeftHeading));
    // The reference gets no motion line against itself, even when it is the only volume.
    EXPECT_THAT(report, Not(HasSubstr("Register 0-0")));
  }
  std::filesystem::remove_all(folder);
}
} // namespace
