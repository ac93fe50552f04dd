/*
 * Tests the check that compares the two halves of a volume, its odd and its even slices, by
 * correlation and by registration. The decision and report tests hand made-up records to
 * PreparedChecker, which runs the real rules and report code on them; the measurement tests plant
 * artefacts in phantoms and let the real checker register the halves. Both kinds go through
 * update(), which captures the console and starts the pipeline. Settings and records must be in
 * place before that call, and flags, reasons and statistics are read after it.
 */
#include "itkDWIQCInterlaceChecker.h"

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

namespace
{
using namespace zentrel::testing;
using Checker = itk::DWIQCInterlaceChecker<itk::DwiImage>;
using Record = Checker::InterlaceResults;

// Runs the check on records given by the test instead of measured ones, so
// the decision rules and the report can be tried without registering.
class PreparedChecker : public Checker
{
public:
  using Self = PreparedChecker;
  using Pointer = itk::SmartPointer<Self>;
  // Without its own New(), PreparedChecker::New() would be the inherited one and create a plain
  // Checker, which measures.
  itkNewMacro(Self);

  // One record for each volume of the DWI, in volume order, since the list replaces the measured
  // results as a whole.
  std::vector<Record> prepared;

  using Checker::computeCorrelation;
  // The statistics are filled in while the check runs, so these accessors tell something only
  // after update().
  double baselineMean() const { return interlaceBaselineMeans; }
  double baselineDeviation() const { return interlaceBaselineDeviations; }
  double gradientMean() const { return interlaceGradientMeans; }
  double gradientDeviation() const { return interlaceGradientDeviations; }
  double fittedMean() const { return quardraticFittedMeans; }
  double fittedDeviation() const { return quardraticFittedDeviations; }

protected:
  void GenerateOutputInformation() override
  {
    // Calls the base filter's step by name and so passes over Checker's own version, which would
    // measure the halves.
    itk::DWIQCFilterBase<itk::DwiImage>::GenerateOutputInformation();
    PrepareGradientBookkeeping();
    // The records go in after the bookkeeping and before DoCheck, which judges them. The
    // statistics of what is left and the report depend on the flags that DoCheck sets, so they
    // follow it.
    ResultsContainer = prepared;
    DoCheck();
    collectLeftDiffusionStatistics();
    writeReport();
    FinishOutputInformation();
  }
};

// Leaves the angles and translations at the record's defaults, so a test needs to set only the
// field it is about.
Record registered(double correlation)
{
  Record r;
  r.bRegister = true;
  r.Metric = 1.0;
  r.Correlation = correlation;
  return r;
}

// Relies on bRegister being false by default; the correlation is still given, as it is measured
// apart from the registration.
Record failed(double correlation)
{
  Record r;
  r.Correlation = correlation;
  return r;
}

// A tiny DWI for prepared records: only its header and geometry matter.
DwiImage::Pointer tinyDwi(const GradientTable& gradients)
{
  DwiParameters p;
  p.size = {4, 4, 2};
  p.gradients = gradients;
  return makeDwi(p);
}

const Gradient kBaseline = makeGradient(0, 0, 0);

// Baselines come first, so volume i is a baseline exactly when i is below their number: table(1,
// {d}) gives baseline 0 and gradient volume 1.
GradientTable table(unsigned baselines, const GradientTable& directions)
{
  GradientTable t(baselines, kBaseline);
  t.insert(t.end(), directions.begin(), directions.end());
  return t;
}

// Directions on shells of b = 1000 n for the header's b-value of 1000.
Gradient onShell(unsigned n, unsigned axis = 0)
{
  Gradient g = makeGradient(0, 0, 0);
  // The b-value of a volume grows with the squared length of its vector: for n = 3 the component
  // is 1.732, its square 3, and b is 3000. Another axis, from 0 to 2, gives a second direction on
  // the same shell.
  g[axis] = std::sqrt(double(n));
  return g;
}

struct Captured
{
  std::string out;
  std::string err;
};

// The console lines of an update; an exception leaves after the capture ends.
template <typename Filter> Captured update(Filter* filter)
{
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Ends both captures. GoogleTest allows one capture per stream at a time, so one left open would
  // abort the test that starts the next.
  const auto release = []
  {
    return Captured{::testing::internal::GetCapturedStdout(),
                    ::testing::internal::GetCapturedStderr()};
  };
  try
  {
    filter->Update();
  }
  catch (...)
  {
    // The captured text is dropped, but the exception goes on to the caller, so EXPECT_THROW
    // around update() works.
    release();
    throw;
  }
  return release();
}

// Judges with the default thresholds. A test that needs other settings builds its checker itself,
// because they must be set before the update.
PreparedChecker::Pointer judge(DwiImage* dwi, std::vector<Record> records)
{
  auto checker = PreparedChecker::New();
  checker->SetInput(dwi);
  checker->prepared = std::move(records);
  update(checker.GetPointer());
  return checker;
}

std::string readFile(const std::filesystem::path& path)
{
  // A file that cannot be opened reads as empty text, just like an empty one; nothing is thrown.
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class TempFolder
{
public:
  // The process id keeps test processes running side by side apart, and the name does so for tests
  // within one process. Removing the folder first clears what an earlier process with the same id
  // may have left.
  explicit TempFolder(const std::string& name)
      : path(std::filesystem::temp_directory_path() /
             ("zentrel-interlace-" + name + "-" + std::to_string(::getpid())))
  {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  const std::filesystem::path path;
};

// ---------------------------------------------------------------------------
// Correlation of the halves

TEST(InterlaceCorrelation, UncentredNormalisedWithBlankHalvesGuarded)
{
  using Half = Checker::HalfVolumeType;
  // Lays the values out along x. The two lists of a case need the same length, because the
  // correlation pairs voxels by position.
  const auto half = [](std::vector<unsigned short> values)
  {
    auto image = Half::New();
    Half::SizeType size = {{values.size(), 1, 1}};
    image->SetRegions(size);
    image->Allocate();
    std::copy(values.begin(), values.end(), image->GetBufferPointer());
    return image;
  };
  struct Case
  {
    const char* name;
    std::vector<unsigned short> odd, even;
    // The sum of products over the root of the product of the two sums of squares. {1, 1} with {1,
    // 0} gives 1 / sqrt(2 * 1), and {3, 4} with {6, 8} gives 50 / sqrt(25 * 100) = 1. A blank half
    // would make that 0 / 0, so its results are fixed: 1 if both are blank, 0 if one is. In the
    // last case the sum is 8589672450, more than 32 bits hold.
    double correlation;
  };
  // clang-format off
  const Case cases[] = {
      {"both blank",              {0, 0},         {0, 0},         1.0},
      {"odd blank",               {0, 0},         {3, 4},         0.0},
      {"even blank",              {3, 4},         {0, 0},         0.0},
      {"no common voxel",         {1, 0},         {0, 1},         0.0},
      {"no mean is subtracted",   {1, 1},         {1, 0},         1.0 / std::sqrt(2.0)},
      {"scale does not matter",   {3, 4},         {6, 8},         1.0},
      {"products beyond 32 bits", {65535, 65535}, {65535, 65535}, 1.0},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(PreparedChecker::computeCorrelation(half(c.odd), half(c.even)), c.correlation);
  }
}

// ---------------------------------------------------------------------------
// Decision rules, on prepared records

TEST(InterlaceDecision, MotionAndFixedThresholdsAreStrict)
{
  // One field of one volume's record is set; the other volume stays clean.
  struct Case
  {
    const char* name;
    bool baseline;   // the record of the baseline, else of the gradient volume
    bool registered; // false: the registration failed
    // A pointer to member lets each row name the one field it changes, which the loop then sets
    // through record.*c.field.
    double Record::*field;
    double value;
    bool kept;
  };
  // 0.95f widened to double is about 0.949999988, slightly less than the double 0.95. The row at
  // the threshold needs exactly this value to show that equality is kept.
  const double threshold = double(0.95f);
  // clang-format off
  const Case cases[] = {
      {"rotation at its limit",      false, true,  &Record::AngleX,       0.5,              true},
      {"rotation beyond, negative",  false, true,  &Record::AngleY,       -0.5000001,       false},
      {"rotation about z beyond",    true,  true,  &Record::AngleZ,       0.51,             false},
      {"x translation beyond",       false, true,  &Record::TranslationX, 2.1,              false},
      {"y translation beyond",       true,  true,  &Record::TranslationY, -2.1,             false},
      {"z within the allowance",     false, true,  &Record::TranslationZ, 2.9,              true},
      {"z at the allowance",         false, true,  &Record::TranslationZ, 3.0,              true},
      {"z beyond the allowance",     false, true,  &Record::TranslationZ, -3.1,             false},
      {"correlation at threshold",   false, true,  &Record::Correlation,  threshold,        true},
      {"correlation below",          false, true,  &Record::Correlation,  threshold - 1e-9, false},
      {"baseline's own threshold",   true,  true,  &Record::Correlation,  0.9,              true},
      {"gradient's own threshold",   false, true,  &Record::Correlation,  0.9,              false},
      {"failed: no motion to judge", false, false, &Record::AngleX,       0.0,              false},
      {"failed, correlation too low", true,  false, &Record::Correlation,  0.5,              false},
      {"motion that is not a number", false, true,  &Record::TranslationY,
       std::numeric_limits<double>::quiet_NaN(),                                            false},
  };
  // clang-format on
  auto dwi = tinyDwi(table(1, {makeGradient(1, 0, 0)}));
  // The z rows depend on the slice spacing: at 2.0 a z translation of 3.0 still passes, while x
  // fails at 2.1. With another spacing their expectations would not hold.
  ASSERT_EQ(dwi->GetSpacing()[2], 2.0);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // With one volume of each kind, a volume's correlation is also the mean of its kind, so the
    // outlier rule finds nothing and only the fixed limits decide.
    std::vector<Record> records = {registered(0.99), registered(0.99)};
    Record& record = records[c.baseline ? 0 : 1];
    record.bRegister = c.registered;
    record.*c.field = c.value;
    auto checker = PreparedChecker::New();
    checker->SetInput(dwi);
    // Lowered for baselines alone, so a correlation of 0.9 keeps the baseline but drops the
    // gradient volume, while 0.5 fails both.
    checker->SetCorrelationThresholdBaseline(0.8f);
    checker->prepared = records;
    update(checker.GetPointer());
    const std::vector<bool> flags = checker->getQCResults();
    EXPECT_EQ(flags[c.baseline ? 0 : 1], c.kept);
    EXPECT_TRUE(flags[c.baseline ? 1 : 0]) << "the other volume";
    const std::string reason = checker->GetExclusionReasons()[c.baseline ? 0 : 1];
    // Volumes dropped by a threshold get no reason text; a reason appears only where there was no
    // motion to judge, because the registration failed or gave a value that is not finite.
    const bool judged = c.registered && !std::isnan(c.value);
    EXPECT_EQ(reason, judged         ? ""
                      : c.registered ? "registration failed: no finite motion"
                                     : "registration failed");
  }
}

TEST(InterlaceDecision, KindStatisticsIncludeMotionDroppedVolumes)
{
  const GradientTable gradients =
      table(2, {makeGradient(1, 0, 0), makeGradient(0, 1, 0), makeGradient(0, 0, 1)});
  std::vector<Record> records = {registered(0.96), registered(0.98), registered(0.99),
                                 registered(0.97), registered(0.98)};
  // Far beyond the translation limit, so volume 4 is dropped although its correlation is fine.
  records[4].TranslationX = 5.0;
  auto dwi = tinyDwi(gradients);
  auto checker = judge(dwi, records);
  EXPECT_EQ(checker->getQCResults(), (std::vector<bool>{true, true, true, true, false}));
  EXPECT_NEAR(checker->baselineMean(), 0.97, 1e-12);
  EXPECT_NEAR(checker->baselineDeviation(), 0.01, 1e-12) << "population deviation";
  EXPECT_NEAR(checker->gradientMean(), 0.98, 1e-12);
  // This is where the dropped volume shows. Over 0.99, 0.97 and 0.98 the deviation is 0.00816;
  // without the 0.98 of volume 4 it would be 0.01, while the mean would be 0.98 either way.
  EXPECT_NEAR(checker->gradientDeviation(), 0.01 * std::sqrt(2.0 / 3.0), 1e-12);
  // All gradient volumes lie on one shell, so no parabola is fitted and the fit's statistics stay
  // 0.
  EXPECT_EQ(checker->fittedMean(), 0.0);
  EXPECT_EQ(checker->fittedDeviation(), 0.0);

  // Without baselines their statistics stay 0.
  auto noBaselines = tinyDwi(table(0, {makeGradient(1, 0, 0), makeGradient(0, 1, 0)}));
  auto gradientsOnly = judge(noBaselines, {registered(0.97), registered(0.99)});
  EXPECT_EQ(gradientsOnly->baselineMean(), 0.0);
  EXPECT_EQ(gradientsOnly->baselineDeviation(), 0.0);
  EXPECT_NEAR(gradientsOnly->gradientMean(), 0.98, 1e-12);
}

TEST(InterlaceDecision, OutlierRuleUsesTheDeviationMultipleOfItsKind)
{
  // One low volume among n - 1 equal ones lies sqrt(n - 1) population
  // deviations below the mean, whatever the values: 3 for baselines and 3.5
  // for gradient volumes decide. All correlations pass the fixed 0.95.
  struct Case
  {
    bool baselines;
    // If the low value lies d below the others, the mean drops by d / n, the low one is d (n - 1)
    // / n below it, and the deviation is d sqrt(n - 1) / n. The ratio is sqrt(n - 1), so n alone
    // sets the distance: n = 11 gives 3.16, beyond 3 but within 3.5.
    unsigned n;
    bool lowKept;
  };
  // clang-format off
  const Case cases[] = {
      {true,   9, true},  // 2.83 deviations
      {true,  11, false}, // 3.16
      {false, 11, true},
      {false, 13, true},  // 3.46
      {false, 14, false}, // 3.61
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << (c.baselines ? "baselines " : "gradients ") << c.n);
    // The other kind gets a single volume, which cannot be an outlier. Repeating one direction
    // keeps all gradient volumes on one shell, so the plain statistics apply and not the fit.
    const GradientTable gradients = c.baselines
                                        ? table(c.n, {makeGradient(1, 0, 0)})
                                        : table(1, GradientTable(c.n, makeGradient(1, 0, 0)));
    std::vector<Record> records(gradients.size(), registered(0.99));
    // Both indices fall within the kind under test: baselines start at volume 0, gradient volumes
    // at 1 behind the single baseline.
    const std::size_t low = c.baselines ? 2 : 3;
    records[low].Correlation = 0.96;
    auto dwi = tinyDwi(gradients);
    const std::vector<bool> flags = judge(dwi, records)->getQCResults();
    for (std::size_t i = 0; i < flags.size(); ++i)
      EXPECT_EQ(flags[i], i == low ? c.lowKept : true) << "volume " << i;
  }
}

TEST(InterlaceDecision, QuadraticFitModeByShellsAndBaselines)
{
  struct Case
  {
    const char* name;
    GradientTable gradients;
    bool withBValue;
    bool fitted;
  };
  // A parabola needs three different b-values, and baselines count as one with b = 0: two shells
  // and a baseline suffice, two shells alone or one shell with baselines do not. The fitted cases
  // have a second volume on shell 1, since a parabola through just three points would leave no
  // residuals and a deviation of 0.
  const Case cases[] = {
      {"three shells", table(0, {onShell(1), onShell(2), onShell(3), onShell(1, 1)}), true, true},
      {"two shells and a baseline", table(1, {onShell(1), onShell(2), onShell(1, 1)}), true, true},
      {"two shells, no baseline", table(0, {onShell(1), onShell(2), onShell(1, 1)}), true, false},
      {"one shell", table(2, {onShell(1), onShell(1, 1), onShell(1, 2)}), true, false},
      {"no b-value to fit", table(1, {onShell(1), onShell(2), onShell(3)}), false, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto dwi = tinyDwi(c.gradients);
    // Without this header entry the vectors' lengths cannot be turned into b-values, so even three
    // shells fall back to the plain statistics.
    if (!c.withBValue)
      dwi->GetMetaDataDictionary().Erase("DWMRI_b-value");
    std::vector<Record> records;
    // Each correlation is 0.001 below the one before, so whichever statistics the check uses get a
    // deviation above 0. That tells the mode, as the unused one stays 0.
    for (std::size_t i = 0; i < c.gradients.size(); ++i)
      records.push_back(registered(0.99 - 0.001 * double(i)));
    auto checker = judge(dwi, records);
    EXPECT_EQ(checker->fittedDeviation() > 0.0, c.fitted);
    EXPECT_EQ(checker->gradientDeviation() > 0.0, !c.fitted);
  }
}

TEST(InterlaceDecision, QuadraticFitFindsAnOutlierWithinItsShell)
{
  // Correlations fall with b along a parabola; one volume of the lowest
  // shell lies 0.01 below it, well inside the spread over all shells.
  GradientTable gradients(2, kBaseline);
  // The baselines lie on the same parabola, 0.99 - 0.01 n * n at n = 0. The shells follow with
  // 0.98, 0.95 and 0.90.
  std::vector<Record> records(2, registered(0.99));
  for (unsigned shell = 1; shell <= 3; ++shell)
    for (unsigned k = 0; k < 10; ++k)
    {
      gradients.push_back(onShell(shell, k % 3));
      records.push_back(registered(0.99 - 0.01 * shell * shell));
    }
  // Volumes 2 to 11 form the lowest shell, so this is its third. Its 0.97 is above the mean of all
  // gradient volumes, about 0.94, and the plain rule would keep it; measured from the fitted curve
  // it lies more than five deviations low.
  const std::size_t outlier = 4;
  records[outlier].Correlation -= 0.01;
  auto dwi = tinyDwi(gradients);
  auto checker = PreparedChecker::New();
  checker->SetInput(dwi);
  // The highest shell has a correlation of 0.90 and would fail the default 0.95, so the fixed
  // threshold is moved out of the way.
  checker->SetCorrelationThresholdGradient(0.5f);
  checker->prepared = records;
  update(checker.GetPointer());
  const std::vector<bool> flags = checker->getQCResults();
  for (std::size_t i = 0; i < flags.size(); ++i)
    EXPECT_EQ(flags[i], i != outlier) << "volume " << i;
  EXPECT_NEAR(checker->fittedMean(), 0.0, 1e-12) << "least-squares residuals sum to 0";
}

// ---------------------------------------------------------------------------
// Report texts, on prepared records

std::string expectedReport(const std::string& name)
{
  // The reports are compared character by character with files in the test data folder, so a
  // change to wording, spacing or columns needs those files changed too.
  return readFile(std::filesystem::path(ZENTREL_CHECKER_TEST_DATA) / name);
}

// Four volumes: a kept baseline, one dropped for its motion, one whose
// registration failed and whose correlation drops it, one kept.
std::string reportOf(int type, const std::filesystem::path& file)
{
  auto dwi = tinyDwi(table(
      1, {makeGradient(1, 0, 0), makeGradient(0, 0.707107, 0.707107), makeGradient(1, 0, 0)}));
  std::vector<Record> records = {registered(0.99), registered(0.98), failed(0.0), registered(1.0)};
  // The values differ in sign and in digits before and after the point, so the expected files also
  // pin down rounding and column widths.
  records[0].AngleX = 0.012345;
  records[0].TranslationZ = 1.0;
  records[0].Metric = 1.5;
  // Exactly at the rotation limit and so allowed; the translation of 123.4 is what drops volume 1.
  records[1].AngleY = -0.5;
  records[1].TranslationX = 123.4;
  auto checker = PreparedChecker::New();
  checker->SetInput(dwi);
  checker->SetReportFileName(file.string());
  checker->SetReportType(type);
  checker->prepared = records;
  update(checker.GetPointer());
  // Checked here for each report type, so a wrong decision shows up as such and not merely as a
  // differing text.
  EXPECT_EQ(checker->getQCResults(), (std::vector<bool>{true, false, false, true}));
  return readFile(file);
}

TEST(InterlaceReport, ShortText)
{
  TempFolder folder("short");
  EXPECT_EQ(reportOf(0, folder.path / "report.txt"), expectedReport("interlace_report_short.txt"));
}

TEST(InterlaceReport, FullText)
{
  TempFolder folder("full");
  EXPECT_EQ(reportOf(1, folder.path / "report.txt"), expectedReport("interlace_report_full.txt"));
}

TEST(InterlaceReport, MachineReadableLines)
{
  TempFolder folder("machine");
  EXPECT_EQ(reportOf(2, folder.path / "report.txt"),
            expectedReport("interlace_report_machine.txt"));
}

TEST(InterlaceReport, AppendsAndWritesNothingForUnknownTypes)
{
  TempFolder folder("modes");
  const auto file = folder.path / "report.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // checker opens the file.
  std::ofstream(file) << "before\n";
  auto dwi = tinyDwi(table(1, {makeGradient(1, 0, 0)}));
  auto checker = PreparedChecker::New();
  checker->SetInput(dwi);
  checker->SetReportFileName(file.string());
  // Mode 1 appends. The second checker below leaves the mode at its default, which replaces the
  // file.
  checker->SetReportFileMode(1);
  checker->SetReportType(0);
  checker->prepared = {registered(0.99), registered(0.99)};
  update(checker.GetPointer());
  // rfind with position 0 looks only at the start, so a result of 0 means the file begins with
  // this text: the old line, then the report.
  EXPECT_EQ(readFile(file).rfind("before\n\n================================\n", 0), 0u);

  auto unknown = PreparedChecker::New();
  unknown->SetInput(dwi);
  unknown->SetReportFileName(file.string());
  unknown->SetReportType(3);
  unknown->prepared = {registered(0.99), registered(0.99)};
  update(unknown.GetPointer());
  // The file is opened and emptied even though an unknown type writes nothing into it, so the
  // earlier report is gone.
  EXPECT_EQ(readFile(file), "");
}

TEST(InterlaceChecker, NameAndPrintedSelf)
{
  auto checker = Checker::New();
  EXPECT_STREQ(checker->GetNameOfClass(), "DWIQCInterlaceChecker");
  std::ostringstream printed;
  checker->Print(printed);
  EXPECT_THAT(printed.str(), HasSubstr("DWI QC interlace-wise check filter: \n"));
  // Also fixes the default type, which is the full text, for a checker on which nothing was set.
  EXPECT_THAT(printed.str(), HasSubstr("ReportType: 1"));
}

// ---------------------------------------------------------------------------
// Measurement on phantoms (one registration per volume)

// Few volumes: each costs a registration.
DwiParameters phantom(unsigned baselines, unsigned directions, unsigned slices = 16)
{
  // The baselines take the first volume numbers. The default 16 slices give 8 to each half; an odd
  // count leaves the last slice out.
  DwiParameters p;
  p.size = {48, 48, slices};
  p.gradients = makeGradientTable({baselines, directions, 1, BaselinePlacement::First});
  return p;
}

struct Measured
{
  Checker::Pointer checker;
  Captured run;
};

// Runs the real check with its default settings and keeps the checker, since results, flags and
// output are read from it afterwards.
Measured measure(DwiImage* dwi)
{
  Measured m{Checker::New(), {}};
  m.checker->SetInput(dwi);
  m.run = update(m.checker.GetPointer());
  return m;
}

TEST(InterlaceMeasurement, CleanPhantomKeepsEveryVolume)
{
  auto dwi = makeDwi(phantom(2, 4));
  const Measured m = measure(dwi);
  const std::vector<Record> results = m.checker->GetResultsContainer();
  ASSERT_EQ(results.size(), 6u);
  for (std::size_t i = 0; i < results.size(); ++i)
  {
    SCOPED_TRACE(::testing::Message() << "volume " << i);
    const Record& r = results[i];
    EXPECT_TRUE(r.bRegister);
    EXPECT_GT(r.Correlation, 0.99);
    EXPECT_GT(r.Metric, 0.5);
    // 0.45 lies inside the rotation limit of 0.5, so a clean volume passes with some room for the
    // optimiser's drift.
    for (double angle : {r.AngleX, r.AngleY, r.AngleZ})
      EXPECT_LT(std::fabs(angle), 0.45);
    EXPECT_LT(std::fabs(r.TranslationX), 0.1);
    EXPECT_LT(std::fabs(r.TranslationY), 0.1);
    // The halves share the volume's grid, so their content lies half a slice apart.
    EXPECT_NEAR(r.TranslationZ, 1.0, 0.2);
  }
  EXPECT_EQ(m.checker->getQCResults(), std::vector<bool>(6, true));
  EXPECT_EQ(m.checker->GetOutput()->GetVectorLength(), 6u);
  EXPECT_THAT(m.run.out, HasSubstr("Interlace calculating \n"));
  // Volume 5 is the last of the six, so this line also shows that the loop reached the end.
  EXPECT_THAT(m.run.out, HasSubstr("Interlace correlation for gradient 5: 0.99"));
  EXPECT_THAT(m.run.out, HasSubstr("Interlace checking ... DONE\n"));
}

TEST(InterlaceMeasurement, ShiftedOrShadedOddSlicesDropTheVolumeAndCopiedSlicesCorrelateFully)
{
  // An odd slice count: the last slice belongs to neither half.
  const unsigned slices = 15;
  // Volume 0 is the baseline and volume 1 stays untouched; volumes 2, 3 and 4 get one artefact
  // each.
  auto dwi = makeDwi(phantom(1, 4, slices));
  const unsigned shifted = 2;
  const unsigned shaded = 3;
  const unsigned copied = 4;
  plantInterlaceShift(dwi, shifted, 3);
  // Must match the in-plane size that phantom() sets, as the offsets below count whole slices with
  // it.
  const std::size_t sliceVoxels = 48 * 48;

  // The odd slices' intensity changes across the slice (0.2 to 1.8 times in
  // bands of 24 voxels).
  // A uniform scale would not show: the correlation and the mutual
  // information both ignore it.
  VolumeImage::Pointer shading = extractVolume(dwi, shaded);
  float* shadedValues = shading->GetBufferPointer();
  // Starts at 1 and steps by 2 to touch the odd slices only. n % 48 is the x position: at x = 6
  // the sine is 1 and the factor 1.8, at x = 18 it is -1 and the factor 0.2, so no voxel turns
  // negative.
  for (std::size_t k = 1; k < slices; k += 2)
    for (std::size_t n = 0; n < sliceVoxels; ++n)
      shadedValues[k * sliceVoxels + n] *=
          static_cast<float>(1.0 + 0.8 * std::sin(2.0 * 3.141592653589793 * (n % 48) / 24.0));
  storeVolume(dwi, shaded, shading);

  VolumeImage::Pointer volume = extractVolume(dwi, copied);
  float* values = volume->GetBufferPointer();
  // Copies each even slice onto the odd one after it: 0 to 1, up to 12 to 13. The bound k + 1 <
  // slices leaves slice 14 alone; without it the copy would write past the end of the buffer.
  for (std::size_t k = 0; k + 1 < slices; k += 2)
    std::copy(values + k * sliceVoxels, values + (k + 1) * sliceVoxels,
              values + (k + 1) * sliceVoxels);
  storeVolume(dwi, copied, volume);

  const Measured m = measure(dwi);
  const std::vector<Record> results = m.checker->GetResultsContainer();
  const std::vector<bool> flags = m.checker->getQCResults();
  for (unsigned i = 0; i < flags.size(); ++i)
    EXPECT_EQ(flags[i], i != shifted && i != shaded) << "volume " << i;
  // The intensities, not the positions, were changed here, so the low correlation is what must
  // catch this volume.
  EXPECT_LT(results[shaded].Correlation, 0.95);

  // Even onto odd: the odd slices' content sits 3 voxels (6 mm) further along x.
  EXPECT_NEAR(results[shifted].TranslationX, -6.0, 0.5);
  // The shifted volume breaks both rules: 6 mm is beyond the translation limit, and the
  // correlation is too low as well.
  EXPECT_LT(results[shifted].Correlation, 0.95);

  const Record& same = results[copied];
  EXPECT_EQ(same.Correlation, 1.0);
  // The optimiser drifts a little in rotation even on identical halves.
  for (double angle : {same.AngleX, same.AngleY, same.AngleZ})
    EXPECT_NEAR(angle, 0.0, 0.15);
  // Here z is near 0 and not 1.0 as in the clean phantom, because a copied slice brings the same
  // content to the same place in both halves.
  for (double translation : {same.TranslationX, same.TranslationY, same.TranslationZ})
    EXPECT_NEAR(translation, 0.0, 0.05);
  // Volumes 0, 1 and 4 are left.
  EXPECT_EQ(m.checker->GetOutput()->GetVectorLength(), 3u);
}

TEST(InterlaceMeasurement, BlankVolumesAndFailedRegistrationsFailTheCheck)
{
  TempFolder folder("failed");
  // The registered volume comes after the failed ones: the check goes on.
  auto dwi = makeDwi(phantom(1, 2));
  // Two different ways to fail: in volume 0 both halves are zero and no registration is tried,
  // while in volume 1 only the odd half is zero and the registration starts and throws.
  const unsigned blank = 0;
  const unsigned blankOdd = 1;
  VolumeImage::Pointer zeros = extractVolume(dwi, blank);
  zeros->FillBuffer(0.0f);
  storeVolume(dwi, blank, zeros);
  plantInterlaceIntensity(dwi, blankOdd, 0.0);

  // Both passes write to the same file. The default mode replaces it, so each pass reads only its
  // own report.
  for (int type : {1, 2})
  {
    SCOPED_TRACE(type);
    auto checker = Checker::New();
    checker->SetInput(dwi);
    checker->SetReportFileName((folder.path / "report.txt").string());
    checker->SetReportType(type);
    const Captured run = update(checker.GetPointer());
    EXPECT_THAT(run.out, HasSubstr("Interlace correlation for gradient 0: blank volume, not "
                                   "measured\n"));
    EXPECT_THAT(run.err, HasSubstr("ExceptionObject caught !")) << "the odd half has no mass";

    const std::vector<Record> results = checker->GetResultsContainer();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[blank].bRegister) << "a blank volume is not registered";
    EXPECT_FALSE(results[blankOdd].bRegister);
    EXPECT_TRUE(results[2].bRegister);
    // computeCorrelation gives 1.0 for two blank halves, which would look like a perfect match, so
    // a blank volume must be recognised before that and keep 0.
    EXPECT_EQ(results[blank].Correlation, 0.0) << "two blank halves measure nothing";
    EXPECT_EQ(results[blankOdd].Correlation, 0.0);
    EXPECT_EQ(checker->getQCResults(), (std::vector<bool>{false, false, true}));
    const std::vector<std::string> reasons = checker->GetExclusionReasons();
    EXPECT_EQ(reasons[blank], "blank volume");
    EXPECT_THAT(reasons[blankOdd], ::testing::StartsWith("registration failed: "));
    // The exception's own text is passed on in the reason, so the report tells why the
    // registration failed.
    EXPECT_THAT(reasons[blankOdd], HasSubstr("Total Mass of the image was zero"));
    EXPECT_EQ(reasons[2], "");

    // The rows keep their columns; the reasons follow the artefact table.
    const std::string report = readFile(folder.path / "report.txt");
    // The machine-readable type puts a tag before each row so that lines can be picked out by it;
    // the full text has none.
    const std::string prefix = type == 2 ? "Interlacewise_artifacts" : "";
    // The volume number is right-aligned in ten columns, followed by eight values. The row ends in
    // a newline straight after them, so a reason added to the row itself would break the match.
    const std::string blankRow = prefix + "\t         0\t 0.000000\t 0.000000\t 0.000000\t "
                                          "0.000000\t 0.000000\t 0.000000\t 0.000000\t 0.000000\n";
    EXPECT_THAT(report, HasSubstr(blankRow));
    const std::string reasonLines =
        type == 2 ? "Interlacewise_reason\t         0\tblank volume\nInterlacewise_reason\t  "
                    "       1\t" +
                        reasons[blankOdd] + "\n"
                  : "  Gradient 0: blank volume\n  Gradient 1: " + reasons[blankOdd] + "\n";
    EXPECT_THAT(report, HasSubstr(blankRow.substr(0, blankRow.size() - 1)));
    const auto table = report.find(blankRow);
    ASSERT_NE(table, std::string::npos);
    // The search starts at the blank volume's row, so the reasons must stand after it, one
    // directly behind the other in volume order.
    EXPECT_NE(report.find(reasonLines, table), std::string::npos) << report;
  }
}

TEST(InterlaceMeasurement, SingleSliceDwiHasEmptyHalvesAndNoVolumeToJudge)
{
  // With one slice each half gets 1 / 2 = 0 slices, and the only slice belongs to neither.
  auto dwi = makeDwi(phantom(1, 2, 1));
  auto checker = Checker::New();
  checker->SetInput(dwi);
  // Every volume fails, and a DWI without volumes cannot be output.
  EXPECT_THROW(update(checker.GetPointer()), itk::ExceptionObject);
  // The check itself finishes before the output fails, so results, flags and reasons can still be
  // read after the exception.
  EXPECT_TRUE(checker->GetCheckDone());
  const std::vector<Record> results = checker->GetResultsContainer();
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t v = 0; v < results.size(); ++v)
  {
    EXPECT_FALSE(results[v].bRegister);
    EXPECT_FALSE(checker->getQCResults()[v]);
    EXPECT_THAT(checker->GetExclusionReasons()[v], ::testing::StartsWith("registration failed"));
  }
}
} // namespace
