// The further-QC pipeline on a DWI handed over in memory: what it refuses,
// what the loader makes of a header, the output names, and the gradient-wise
// check's verdict.
#include "FurtherQCSupport.h"

#include "DwiArtefacts.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{
// The table decides the number of volumes, so each test sets its volumes and baselines through it.
DwiParameters smallDwi(const GradientTable& table)
{
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = table;
  return p;
}

bool exists(const std::string& file)
{
  return QFile::exists(QString::fromStdString(file));
}

// The name is asked of the driver directly, with no run and no file, so paths of folders that do
// not exist can be tried.
TEST(FurtherQC, OutputNamesTakeTheExtensionOffTheFileNameOnly)
{
  struct Case
  {
    const char* dwi;
    const char* directory;
    const char* expected;
  };
  // With an output directory the tag leads and the DWI's own folder is dropped; without one the
  // tag follows the base name. The '.' in run.1 belongs to a folder and stays, and scan.v2.nrrd
  // loses .nrrd alone. A backslash counts as a separator, and the directory may end in a separator
  // or not.
  const Case cases[] = {
      {"/data/scan.nhdr", "/out", "/out/FurtherQC_scan_QCed.nrrd"},
      {"/data/scan.nhdr", "", "/data/scan_FurtherQC_QCed.nrrd"},
      {"/data/run.1/scan", "", "/data/run.1/scan_FurtherQC_QCed.nrrd"},
      {"/data/run.1/scan", "out/", "out/FurtherQC_scan_QCed.nrrd"},
      {"C:\\data\\scan.nrrd", "out\\", "out/FurtherQC_scan_QCed.nrrd"},
      {"scan.v2.nrrd", "", "scan.v2_FurtherQC_QCed.nrrd"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.dwi);
    FurtherQCRun r(c.dwi);
    r.protocol.GetQCOutputDirectory() = c.directory;
    // run() would hand the protocol over; here it is done by hand, because the output directory is
    // read from it.
    r.driver.SetProtocol(&r.protocol);
    EXPECT_EQ(r.driver.FurtherQCOutputFileName("_QCed.nrrd"), c.expected);
  }
}

// A run with every step off writes its report and the DWI under the
// further-QC names, in the DWI's own folder even when that folder's name
// has a '.'.
TEST(FurtherQC, WritesItsReportAndItsDwiBesideTheInput)
{
  ScratchDir dir;
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.path("run.1"))));
  auto dwi = makeDwi(smallDwi(tableWithBaselinesAt(8, {0})));
  FurtherQCRun r(dir.path("run.1/scan"));
  EXPECT_EQ(r.run(dwi), 0);

  const std::string saved = dir.path("run.1/scan_FurtherQC_QCed.nrrd");
  EXPECT_THAT(r.out,
              HasSubstr("Save QC'ed DWI in Further QC... OutPut File name: " + saved + "\nDONE\n"));
  EXPECT_EQ(readDwi(saved)->GetVectorLength(), 8u);
  // The report is matched in two pieces, since the text between the program's name and the closing
  // bracket, and the time at the end, are not fixed here.
  const std::string report = readTextFile(dir.path("run.1/scan_QC_CheckReports_FurtherQC.txt"));
  EXPECT_THAT(report, StartsWith("================================= \n"
                                 "* DWI Further QC Report ( Zentrel "));
  EXPECT_THAT(report, HasSubstr(" ) * \n================================= \nDWI File: " +
                                dir.path("run.1/scan") + "\nxml File: protocol.xml\nCheck Time: "));
  // This is what cutting the whole path at its last '.' would give: run.1/scan would shrink to
  // run.
  EXPECT_FALSE(exists(dir.path("run_FurtherQC_QCed.nrrd")));
}

// Near-zero directions on either side of zero make the averager's counts
// disagree: it throws, the step keeps its DWI, the run goes on and saves it,
// and the further-QC report names the failure.
TEST(FurtherQC, AFailedAveragingKeepsTheDwiAndTheRunGoesOn)
{
  ScratchDir dir;
  GradientTable table = tableWithBaselinesAt(9, {});
  table[0] = makeGradient(9e-8, 0, 0);
  table[5] = makeGradient(-9e-8, 0, 0);
  auto dwi = makeDwi(smallDwi(table));
  FurtherQCRun r(dir.path("scan.nrrd"));
  r.protocol.GetBaselineAverageProtocol().bAverage = true;
  // The byte stays 0: a failed averaging sets no bit, so the console and the report are where it
  // shows.
  EXPECT_EQ(r.run(dwi), 0);

  EXPECT_THAT(r.out, HasSubstr("Number of baselines found does not match previous estimates!"));
  EXPECT_THAT(r.out, HasSubstr("Baseline averaging failed: the DWI goes on with its baselines as "
                               "they were.\nBaselineAverage DONE \n"));
  // The very same image object, not an equal copy, so nothing of the half-done averaging has
  // replaced it.
  EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage(), dwi);
  EXPECT_EQ(r.codes(), std::vector<int>(9, QC_INCLUDE));
  EXPECT_EQ(readDwi(dir.path("scan_FurtherQC_QCed.nrrd"))->GetVectorLength(), 9u);
  EXPECT_THAT(readTextFile(dir.path("scan_QC_CheckReports_FurtherQC.txt")),
              HasSubstr("Baseline averaging: FAILED\n"));
}

// The DWI in memory may have come from its file: a step output whose name
// falls on that file is refused and the file stays as it was.
TEST(FurtherQC, NoOutputGoesOntoTheDwisFile)
{
  ScratchDir dir;
  auto dwi = makeDwi(smallDwi(tableWithBaselinesAt(9, {0, 5})));
  const std::string file = writeDwiFile(dir, dwi);
  const std::string before = readTextFile(file);
  FurtherQCRun r(file);
  r.protocol.GetBaselineAverageProtocol().bAverage = true;
  // Step outputs carry no further-QC tag. The base name dwi with this suffix is therefore
  // dwi.nrrd, the input itself.
  r.protocol.GetBaselineAverageProtocol().outputDWIFileNameSuffix = ".nrrd";
  std::string errors;
  errors = capturedStderr([&] { r.run(dwi); });

  EXPECT_THAT(errors, HasSubstr("Error: Cannot write file " + file));
  EXPECT_TRUE(r.driver.HadWriteFailure());
  EXPECT_EQ(readTextFile(file), before);
  // Only that one output is refused. The averaging holds in memory, so the final DWI has 8 volumes
  // from 9, two baselines having become one.
  EXPECT_EQ(readDwi(dir.path("dwi_FurtherQC_QCed.nrrd"))->GetVectorLength(), 8u);
}

// The DWI is loaded first in both cases and the refusal comes from the run, so the loader's
// entries must be there and untouched afterwards.
TEST(FurtherQC, RefusedRunsWriteNothingAndKeepTheLoadedEntries)
{
  struct Case
  {
    const char* name;
    bool protocolLoaded;
    bool dropKey;
    const char* line;
  };
  const Case cases[] = {
      {"no protocol handed over", false, false, "Protocol NOT set (in Further QC).\n"},
      {"a volume without a header direction", true, true,
       "New DWI gradients:9and DWI Forced9\n"
       "Bad DWI: mismatch between gradient image # and gradient vector # (in Further QC)\n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto dwi = makeDwi(smallDwi(tableWithBaselinesAt(9, {0})));
    if (c.dropKey)
      dwi->GetMetaDataDictionary().Erase("DWMRI_gradient_0008");
    FurtherQCRun r(dir.path("scan.nrrd"));
    r.protocolLoaded = c.protocolLoaded;
    // A step is switched on so that its absence from the console means something: a run that was
    // not refused would print its name.
    r.protocol.GetBaselineAverageProtocol().bAverage = true;
    // All bits of the byte are set, unlike a failed check, which sets its own bit.
    EXPECT_EQ(r.run(dwi), 255);
    EXPECT_THAT(r.out, HasSubstr(c.line));
    EXPECT_THAT(r.out, Not(HasSubstr("BaselineAverage")));
    // The DWI was never written to this folder, so whatever lay in it would come from the run.
    EXPECT_TRUE(QDir(QString::fromStdString(dir.path(""))).isEmpty());
    EXPECT_EQ(r.codes(), std::vector<int>(9, QC_INCLUDE));
  }
}

// The loader is called alone, without a protocol or a run. A header it cannot use costs the
// baseline statistics but not the entries, and it still returns true.
TEST(FurtherQC, LoaderFillsOneEntryPerVolumeWhateverTheHeaderLacks)
{
  struct Case
  {
    const char* name;
    unsigned volumes;
    bool dropBValue;
    const char* line; // nullptr: none, and the statistics are collected
  };
  const Case cases[] = {
      {"a usable header", 9, false, nullptr},
      {"no b-value", 9, true, "BValue not specified in header file (in Further QC Process)\n"},
      {"six volumes", 6, false, "Gradient Images Less than 7(in Further QC Process)\n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto dwi = makeDwi(smallDwi(tableWithBaselinesAt(c.volumes, {0, 3})));
    if (c.dropBValue)
      dwi->GetMetaDataDictionary().Erase("DWMRI_b-value");
    FurtherQCRun r("scan.nrrd");
    // The entries are written into this result, so it has to be set before loading.
    r.driver.SetQCResult(&r.result);
    bool loaded = false;
    const std::string out = capturedStdout([&] { loaded = r.driver.LoadDwiImage_FurtherQC(dwi); });
    EXPECT_TRUE(loaded);
    // The size printed is the one before filling, 0 because the constructor cleared the result.
    EXPECT_THAT(out, HasSubstr("Pixel Vector Length:" + std::to_string(c.volumes) +
                               "\nintensityMotionCheckResult.size()0\n"));
    if (c.line)
    {
      EXPECT_THAT(out, HasSubstr(c.line));
      // The table does hold two baselines. The count stays 0 because the statistics are not
      // collected for such a header.
      EXPECT_EQ(r.driver.getBaselineNumber(), 0);
    }
    else
      EXPECT_EQ(r.driver.getBaselineNumber(), 2);

    const GradientTable table = tableWithBaselinesAt(c.volumes, {0, 3});
    const auto& entries = r.result.GetIntensityMotionCheckResult();
    ASSERT_EQ(entries.size(), c.volumes);
    for (unsigned j = 0; j < c.volumes; ++j)
    {
      // All three directions of an entry start as the header's; later steps change them. The
      // tolerance covers the header's numbers being kept as text.
      const Direction expected{table[j][0], table[j][1], table[j][2]};
      for (const Direction& d :
           {entries[j].OriginalDir, entries[j].ReplacedDir, entries[j].CorrectedDir})
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR(d[k], expected[k], 1e-6) << j;
      EXPECT_EQ(entries[j].processing, QC_INCLUDE);
      EXPECT_EQ(entries[j].VisualChecking, VC_NO_CHANGE);
      EXPECT_EQ(entries[j].QCIndex, -1);
    }
  }
}

// One driver and one result serve both runs, so a mapping or codes left over from the first would
// show in the second.
TEST(FurtherQC, ASecondRunStartsFromTheNewDwisIdentityMapping)
{
  ScratchDir dir;
  FurtherQCRun r(dir.path("scan.nrrd"));
  r.protocol.GetBaselineAverageProtocol().bAverage = true;
  r.run(makeDwi(smallDwi(tableWithBaselinesAt(10, {0, 5}))));
  EXPECT_EQ(r.mapping().front(), (std::vector<int>{0, 5}));
  EXPECT_EQ(r.mapping().size(), 9u);
  EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), 9u);

  // Averaging is still on, but a single baseline leaves nothing to merge. The mapping must be
  // eight rows of one volume each, where the first run left nine with a pair in front.
  r.run(makeDwi(smallDwi(tableWithBaselinesAt(8, {0}))));
  std::vector<std::vector<int>> identity;
  for (int v = 0; v < 8; ++v)
    identity.push_back({v});
  EXPECT_EQ(r.mapping(), identity);
  EXPECT_EQ(r.codes(), std::vector<int>(8, QC_INCLUDE));
}

// One volume moved far and no correction: the gradient-wise check drops it,
// which with no tolerance for lost directions fails the check.
TEST(FurtherQC, AFailedGradientCheckSetsItsBitAndStopsOnlyWhenAsked)
{
  for (bool quit : {false, true})
  {
    SCOPED_TRACE(quit ? "quit on failure" : "go on");
    ScratchDir dir;
    DwiParameters p = smallDwi(tableWithBaselinesAt(8, {0}));
    p.size = {16, 16, 8};
    auto dwi = makeDwi(p);
    plantRigidMotion(dwi, 4, {0, 0, 0}, {8.0, 0, 0});
    FurtherQCRun r(dir.path("scan.nrrd"));
    // With a tolerance of zero, one dropped volume in eight is enough to fail the whole check.
    r.protocol.SetBadGradientPercentageTolerance(0.0);
    GradientCheckProtocol& check = r.protocol.GetGradientCheckProtocol();
    check.bCheck = true;
    check.bQuitOnCheckFailure = quit;
    check.reportFileNameSuffix = "_GradientCheck.txt";
    // The byte is the same whether the run quits or goes on; the flag decides what happens after
    // the check, not its verdict.
    EXPECT_EQ(r.run(dwi), RESULT_GRADIENT_CHECK_FAILED);

    EXPECT_EQ(r.codes()[4], QC_EXCLUDE_GRADIENTCHECK);
    EXPECT_EQ(r.result.GetGradientWiseCheckResult().size(), 8u);
    EXPECT_TRUE(exists(dir.path("scan_GradientCheck.txt")));
    const std::string saved = dir.path("scan_FurtherQC_QCed.nrrd");
    // The check's report is written either way. Quitting comes before the save, so no DWI appears;
    // going on saves it without the dropped volume, 7 of 8.
    if (quit)
    {
      EXPECT_THAT(r.out, HasSubstr("GradientWise Check failed, pipeline terminated. \n"
                                   "GradientCheck DONE \n"));
      EXPECT_THAT(r.out, Not(HasSubstr("Save QC'ed DWI")));
      EXPECT_FALSE(exists(saved));
    }
    else
      EXPECT_EQ(readDwi(saved)->GetVectorLength(), 7u);
  }
}
} // namespace
