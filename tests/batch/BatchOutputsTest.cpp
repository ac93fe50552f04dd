// What a batch run writes: the QC'ed DWI, the report, the QC-result file, the
// summary notes and the exit code, on runs that register nothing.

#include "BatchTestSupport.h"

#include "DwiArtefacts.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

using namespace zentrel::batchtest;
using namespace zentrel::testing;
using ::testing::HasSubstr;

namespace
{
// Gives the indices 0 to count - 1 in order; allVolumes(3) is {0, 1, 2}. As the kept list of
// holdsExactlyTheVolumes it says that no volume was dropped or moved.
std::vector<unsigned> allVolumes(unsigned count)
{
  std::vector<unsigned> volumes(count);
  std::iota(volumes.begin(), volumes.end(), 0u);
  return volumes;
}

// The last record of a notes file, split into its fields.
std::vector<std::string> lastRecord(const std::string& notesFile)
{
  // The notes file must hold some text, since splitAt gives no parts for an empty string and
  // back() needs one. It must also not end in a newline: splitAt would then add an empty last
  // line, and that would be taken as the record.
  const std::vector<std::string> lines = splitAt(readTextFile(notesFile), '\n');
  // Empty fields at the end survive the split, so a record that ends in three tabs still has its
  // 14 fields.
  return splitAt(lines.back(), '\t');
}

// 2 baselines and 16 directions, enough for the slice check to see one
// dropout by its deviation rule; volume 9 loses slice 8.
DwiImage::Pointer dwiWithOneDropout()
{
  // The phantom puts its baselines first, so volumes 0 and 1 are baselines, 2 to 17 are
  // directions, and volume 9 is a direction.
  auto dwi = makeDwi(phantom(2, 16));
  plantSliceDropout(dwi, 9, 8);
  return dwi;
}

// Runs with every check and correction off, so whatever differs between input and output comes
// from reading and writing alone. The same command then runs again in the same folder to show
// which outputs are appended to and which are replaced.
TEST(BatchOutputs, EveryStepOffKeepsTheDwiAndListsEveryGradient)
{
  ScratchDir scratch;
  DwiParameters p = phantom(2, 8);
  p.size = {24, 24, 8};
  auto dwi = makeDwi(p);
  writeDwi(dwi, scratch.path("dwi.nrrd"));
  ProtocolFile().write(scratch.path("prot.xml"));
  // Must be read before the run, as the comparison after it needs the text that the program was
  // given.
  const std::string protocolText = readTextFile(scratch.path("prot.xml"));
  const std::vector<std::string> arguments = {"-w", "dwi.nrrd", "-p",       "prot.xml",
                                              "-c", "-n",       "notes.tsv"};

  const ZentrelRun r = runZentrel(arguments, scratch.path(""));
  ASSERT_FALSE(r.crashed);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readTextFile(scratch.path("prot.xml")), protocolText); // -c reads, never rewrites

  auto qced = readDwi(scratch.path("dwi_QCed.nrrd"));
  // 2 baselines and 8 directions make 10 volumes, and all must come back voxel for voxel in their
  // old order.
  EXPECT_TRUE(holdsExactlyTheVolumes(dwi, qced, allVolumes(10)));
  EXPECT_EQ(countGradientKeys(qced->GetMetaDataDictionary()), 10u);

  const std::vector<std::string> report =
      splitAt(readTextFile(scratch.path("dwi_QCReport.txt")), '\n');
  // Stops the test here if the report is shorter, because the lines up to report[6] are indexed
  // below.
  ASSERT_GE(report.size(), 7u);
  EXPECT_EQ(report[0], "================================= ");
  EXPECT_EQ(report[1], "* DWI QC Report ( Zentrel 1.5 ) * ");
  EXPECT_EQ(report[2], "================================= ");
  EXPECT_EQ(report[3], "DWI File: dwi.nrrd");
  EXPECT_EQ(report[4], "xml File: dwi_XMLQCResult.xml");
  // The day takes two places and a one-digit day is padded with a space, hence the blank in its
  // first character class.
  EXPECT_THAT(report[5],
              ::testing::MatchesRegex("Check Time: [A-Z][a-z]{2} [A-Z][a-z]{2} "
                                      "[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}"));
  EXPECT_EQ(report[6], "");

  const QCResultFile result(scratch.path("dwi_XMLQCResult.xml"));
  EXPECT_EQ(result.topLevelEntries(),
            (std::vector<std::string>{"ImageInformation", "DiffusionInformation", "DWI Check"}));
  EXPECT_EQ(result.value("ImageInformation"), "Info Not Check");
  EXPECT_EQ(result.value("ImageInformation/file name"), "dwi.nrrd");
  EXPECT_EQ(result.value("DWI Check/SliceWiseCheck"), "Not Set");
  // With nothing excluded, the QC index of each gradient equals its place in the input. The names
  // are built with three fixed zeros, which fits only because i stays below 10.
  const std::vector<GradientEntry> gradients = result.gradients();
  ASSERT_EQ(gradients.size(), 10u);
  for (int i = 0; i < 10; ++i)
  {
    EXPECT_EQ(gradients[i].name, "gradient_000" + std::to_string(i));
    EXPECT_EQ(gradients[i].processing, "INCLUDE") << i;
    EXPECT_EQ(gradients[i].qcIndex, i);
  }

  // The pairs are counts before and after the run, in the order of kNotesHeader: 10 gradients, 2
  // baselines, 8 gradient volumes, 8 directions. Five verdicts follow, then three empty message
  // fields.
  const std::string record =
      "dwi.nrrd\t10/10\t2/2\t8/8\t8/8\t1/-\tPASS\tPASS\tPASS\tPASS\tPASS\t\t\t";
  // The newline stands between records and not after the last one, which lastRecord relies on.
  EXPECT_EQ(readTextFile(scratch.path("notes.tsv")), std::string(kNotesHeader) + "\n" + record);
  EXPECT_THAT(r.out, HasSubstr("DWI file name: dwi.nrrd\n"));

  // A second run appends its record and starts the report afresh.
  EXPECT_EQ(runZentrel(arguments, scratch.path("")).exitCode, 0);
  // The header appears once: the second run finds the file there and adds only a newline and its
  // record.
  EXPECT_EQ(readTextFile(scratch.path("notes.tsv")),
            std::string(kNotesHeader) + "\n" + record + "\n" + record);
  const std::string secondReport = readTextFile(scratch.path("dwi_QCReport.txt"));
  // The first and the last place of the title are the same, so it stands there once; an appended
  // report would hold it twice.
  EXPECT_EQ(secondReport.find("* DWI QC Report"), secondReport.rfind("* DWI QC Report"));
}

// Each case breaks one or two of the final conditions and expects their bits together in the exit
// code: 0x20 for fewer than 6 directions, 0x40 for no baseline, 0x80 for too many lost. With 5
// directions and no baseline that is 0x20 | 0x40 = 0x60. The 6-direction case is the boundary that
// still passes.
TEST(BatchOutputs, FinalValidationSetsTheTopBits)
{
  struct Case
  {
    const char* name;
    unsigned baselines;
    unsigned directions;
    bool sliceCheckWithoutTolerance; // with a dropout in volume 9
    int exitCode;
    // Fields 10 to 13: the gradient-wise verdict and the three messages, each empty when its
    // condition holds.
    std::vector<std::string> notesTail; // the record's last four fields
  };
  const std::string lessThan6 = "Gradient direction # is less than 6!";
  const std::string noBaseline = "Single b-value DWI without a b0/baseline!";
  const std::string tooMany = "Too many bad gradient directions found!";
  // clang-format off
  const Case cases[] = {
      {"6 directions",               1, 6,  false, 0x00, {"PASS", "", "", ""}},
      {"5 directions",               1, 5,  false, 0x20, {"PASS", lessThan6, "", ""}},
      {"no baseline",                0, 8,  false, 0x40, {"PASS", "", noBaseline, ""}},
      {"no baseline, 5 directions",  0, 5,  false, 0x60, {"PASS", lessThan6, noBaseline, ""}},
      // The slice check's own verdict fails as well: one loss is too many for it too.
      {"one direction lost",         2, 16, true,  0x84, {"PASS", "", "", tooMany}},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    ProtocolFile protocol;
    if (c.sliceCheckWithoutTolerance)
    {
      writeDwi(dwiWithOneDropout(), scratch.path("dwi.nrrd"));
      // With no tolerance the loss of a single volume is too much. Under the 0.2 that ProtocolFile
      // starts with, one volume of 18, about 0.06, would be within it.
      protocol.on("SLICE_bCheck").set("QC_badGradientPercentageTolerance", "0");
    }
    else
    {
      DwiParameters p = phantom(c.baselines, c.directions);
      p.size = {24, 24, 8};
      writeDwi(makeDwi(p), scratch.path("dwi.nrrd"));
    }
    protocol.write(scratch.path("prot.xml"));
    const ZentrelRun r =
        runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-n", "notes.tsv"}, scratch.path(""));
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, c.exitCode);
    const std::vector<std::string> record = lastRecord(scratch.path("notes.tsv"));
    // The iterators and indices below need all 14 fields, so a shorter record must end the test
    // here.
    ASSERT_EQ(record.size(), 14u);
    EXPECT_EQ(record[8], c.sliceCheckWithoutTolerance ? "FAILURE" : "PASS");
    EXPECT_EQ(std::vector<std::string>(record.begin() + 10, record.end()), c.notesTail);
  }
}

// Blanks enough volumes for one check to exclude all of them, then looks at each output for how it
// tells that nothing is left. The second case differs from the first only in the quit flag: exit
// code and excluded file stay the same, and just the word in the result file changes.
TEST(BatchOutputs, ACheckThatDropsEveryVolumeLeavesNoQCedDwi)
{
  // The exit code carries what was lost: fewer than 6 directions, no
  // baseline, too many directions lost.
  constexpr int kEverythingLost = 0x20 | 0x40 | 0x80;
  struct Case
  {
    const char* name;
    std::vector<unsigned> blank;
    const char* check; // the switch of the check that drops every volume
    const char* quit;  // its quit flag
    bool quits;
    // kEverythingLost is 0xE0, so the slice-wise cases expect 0x04 | 0xE0 = 0xE4 and the
    // gradient-wise case 0x10 | 0xE0 = 0xF0.
    int exitCode;
    const char* processing; // every gradient's word
    const char* excludedFile;
    // An empty word means that the entry is there without a verdict; for an absent entry
    // QCResultFile::value returns "<missing>", so the two cannot be confused.
    std::string summary, interlace, gradient; // the DWI Check words
  };
  // clang-format off
  const Case cases[] = {
      {"every volume blank, slice-wise check", {0, 1, 2, 3, 4, 5, 6, 7}, "SLICE_bCheck",
       "SLICE_bQuitOnCheckFailure", false, 0x04 | kEverythingLost, "EXCLUDE_SLICECHECK",
       "dwi_SliceExcluded.nrrd", "Fail", "", ""},
      {"the same, its quit flag set", {0, 1, 2, 3, 4, 5, 6, 7}, "SLICE_bCheck",
       "SLICE_bQuitOnCheckFailure", true, 0x04 | kEverythingLost, "EXCLUDE_SLICECHECK",
       "dwi_SliceExcluded.nrrd", "Fail Pipeline Termination", "", ""},
      {"every baseline blank: no reference for the gradient-wise check", {0, 1}, "GRADIENT_bCheck",
       "GRADIENT_bQuitOnCheckFailure", false, 0x10 | kEverythingLost, "EXCLUDE_GRADIENTCHECK",
       "dwi_GradientExcluded.nrrd", "Fail", "", ""},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    // Makes 8 volumes, so the blank list 0 to 7 covers them all and {0, 1} covers just the two
    // baselines. The 8 slices set below must match the slice loop, which blanks a volume slice by
    // slice.
    DwiParameters p = phantom(2, 6);
    p.size = {24, 24, 8};
    auto dwi = makeDwi(p);
    for (unsigned v : c.blank)
      for (unsigned z = 0; z < 8; ++z)
        plantSliceDropout(dwi, v, z);
    writeDwi(dwi, scratch.path("dwi.nrrd"));
    // A QC'ed DWI of an earlier run must not pass for this run's.
    writeDwi(dwi, scratch.path("dwi_QCed.nrrd"));
    ProtocolFile protocol;
    // The flag is written in both cases, so the expectation does not lean on the default of
    // ProtocolFile.
    protocol.on(c.check).set(c.quit, c.quits ? "Yes" : "No");
    // The later checks are switched on so that their empty entries show that they were skipped,
    // not that they were off.
    if (std::string(c.check) == "SLICE_bCheck")
      protocol.on("INTERLACE_bCheck").on("GRADIENT_bCheck");
    protocol.write(scratch.path("prot.xml"));
    const ZentrelRun r =
        runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-n", "notes.tsv"}, scratch.path(""));
    ASSERT_FALSE(r.crashed) << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;

    EXPECT_FALSE(fileExists(scratch.path("dwi_QCed.nrrd")));
    // All 8 volumes are expected in the excluded file, also when only the baselines were blank:
    // without a reference the directions go too.
    EXPECT_TRUE(holdsExactlyTheVolumes(dwi, readDwi(scratch.path(c.excludedFile)), allVolumes(8)));
    const QCResultFile result(scratch.path("dwi_XMLQCResult.xml"));
    const std::string checkEntry =
        std::string(c.check) == "SLICE_bCheck" ? "SliceWiseCheck" : "GradientWiseCheck";
    EXPECT_EQ(result.value("DWI Check/" + checkEntry), c.summary);
    if (!c.quits && checkEntry == "SliceWiseCheck")
    {
      EXPECT_EQ(result.value("DWI Check/InterlaceWiseCheck"), c.interlace);
      EXPECT_EQ(result.value("DWI Check/GradientWiseCheck"), c.gradient);
    }
    for (const GradientEntry& g : result.gradients())
    {
      EXPECT_EQ(g.processing, c.processing) << g.name;
      EXPECT_EQ(g.qcIndex, -1) << g.name;
    }
    EXPECT_THAT(readTextFile(scratch.path("dwi_QCReport.txt")),
                HasSubstr("\nNo volume is left: the "));
    EXPECT_THAT(r.out, HasSubstr("No QC'ed DWI is written; the later steps do not run.\n"));
    const std::vector<std::string> record = lastRecord(scratch.path("notes.tsv"));
    ASSERT_EQ(record.size(), 14u);
    EXPECT_EQ(record[1], "8/0");
    // Field 8 is the slice-wise verdict and field 10 the gradient-wise one.
    EXPECT_EQ(record[checkEntry == "SliceWiseCheck" ? 8 : 10], "FAILURE");
  }
}

// A header with fewer gradient vectors than volumes is refused before any check runs, although the
// slice-wise check is on. The run must still leave a well-formed result file and a full notes
// record.
TEST(BatchOutputs, ARefusedRunEndsTheResultFileAfterTheImageEntry)
{
  ScratchDir scratch;
  DwiParameters p = phantom(1, 8);
  p.size = {24, 24, 8};
  // The image keeps its 9 volumes, but only 8 gradient keys remain. The notes count the keys,
  // hence 8 gradients, 1 baseline and 7 directions below.
  writeDwiWithoutLastGradientKey(makeDwi(p), scratch.path("dwi.nhdr"));
  ProtocolFile().on("SLICE_bCheck").write(scratch.path("prot.xml"));

  const ZentrelRun r =
      runZentrel({"-w", "dwi.nhdr", "-p", "prot.xml", "-n", "notes.tsv"}, scratch.path(""));
  EXPECT_FALSE(r.crashed);
  // 255 is 0xFF, all eight bits of the exit code.
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_THAT(r.out, HasSubstr("Bad DWI: mismatch between gradient image # and gradient vector #"));
  EXPECT_FALSE(fileExists(scratch.path("dwi_QCed.nrrd")));

  const QCResultFile result(scratch.path("dwi_XMLQCResult.xml"));
  EXPECT_EQ(result.topLevelEntries(), std::vector<std::string>{"ImageInformation"});
  EXPECT_EQ(result.value("ImageInformation"), "Fail Pipeline Terminated");
  EXPECT_EQ(result.value("ImageInformation/file name"), "dwi.nhdr");

  // Every bit is set; the counts of what is left were never made.
  EXPECT_EQ(splitAt(readTextFile(scratch.path("notes.tsv")), '\n').back(),
            "dwi.nhdr\t8/-\t1/-\t7/-\t7/-\t1/-\tFAILURE\tFAILURE\tFAILURE\tFAILURE\tFAILURE\t"
            "Gradient direction # is less than 6!\tSingle b-value DWI without a b0/baseline!\t"
            "Too many bad gradient directions found!");
}

// A run that an information check stops has failed: the batch sees its bit
// in the exit code and its line in the notes.
TEST(BatchOutputs, AnInformationCheckThatStopsTheRunFailsIt)
{
  struct Case
  {
    const char* name;
    // Keys that ProtocolFile does not start with, such as IMAGE_size, are added to the section of
    // their prefix by set().
    std::vector<std::pair<const char*, const char*>> entries;
    int exitCode;
    const char* termination;
    const char* notesVerdicts;
  };
  const Case cases[] = {
      {"image size",
       {{"IMAGE_bCheck", "Yes"}, {"IMAGE_size", "24"}, {"IMAGE_bQuitOnCheckSizeFailure", "Yes"}},
       0x01,
       "Image size check failed, pipeline terminated. \n",
       "FAILURE\tPASS"},
      {"diffusion b-value",
       {{"DIFFUSION_bCheck", "Yes"},
        {"DIFFUSION_DWMRI_bValue", "3000"},
        {"DIFFUSION_bQuitOnCheckFailure", "Yes"}},
       0x02,
       "Diffusion Check failed, pipeline terminated. \n",
       "PASS\tFAILURE"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    DwiParameters p = phantom(2, 8);
    // No axis is 24 long, so the IMAGE_size of the first case cannot match. The second case leaves
    // the image check off and is not touched by this.
    p.size = {20, 20, 8};
    writeDwi(makeDwi(p), scratch.path("dwi.nrrd"));
    ProtocolFile protocol;
    for (const auto& [key, value] : c.entries)
      protocol.set(key, value);
    protocol.write(scratch.path("prot.xml"));

    const ZentrelRun r =
        runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-n", "notes.tsv"}, scratch.path(""));
    ASSERT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.termination));
    EXPECT_FALSE(fileExists(scratch.path("dwi_QCed.nrrd")));
    const std::vector<std::string> record = lastRecord(scratch.path("notes.tsv"));
    ASSERT_GE(record.size(), 8u);
    EXPECT_EQ(record[0], "dwi.nrrd");
    // Fields 6 and 7 are the image and diffusion verdicts; only the one that stopped the run may
    // read FAILURE.
    EXPECT_EQ(record[6] + "\t" + record[7], c.notesVerdicts);
  }
}

TEST(BatchOutputs, AQuitFlagStopsTheRunAfterItsCheck)
{
  ScratchDir scratch;
  auto dwi = dwiWithOneDropout();
  writeDwi(dwi, scratch.path("dwi.nrrd"));
  // The later checks are on but never run.
  ProtocolFile()
      .on("SLICE_bCheck")
      .set("SLICE_bQuitOnCheckFailure", "Yes")
      .on("INTERLACE_bCheck")
      .on("GRADIENT_bCheck")
      .set("QC_badGradientPercentageTolerance", "0")
      // Asks for a new file, but the run header is in it already.
      .set("SLICE_reportFileMode", "0")
      .write(scratch.path("prot.xml"));

  const ZentrelRun r =
      runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-n", "notes.tsv"}, scratch.path(""));
  EXPECT_FALSE(r.crashed);
  // Only the slice-wise bit. The same loss at zero tolerance gives 0x84 in
  // FinalValidationSetsTheTopBits, where the run goes on to the end; here 0x80 is not added.
  EXPECT_EQ(r.exitCode, 0x04);
  EXPECT_THAT(r.out, HasSubstr("SliceWise Check failed, pipeline terminated. \n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("InterlaceWiseCheck ... ")));
  EXPECT_FALSE(fileExists(scratch.path("dwi_QCed.nrrd")));
  EXPECT_TRUE(holdsExactlyTheVolumes(dwi, readDwi(scratch.path("dwi_SliceExcluded.nrrd")), {9}));
  // Its one volume keeps the volume axis and the gradient key of a DWI.
  const std::string excluded = readTextFile(scratch.path("dwi_SliceExcluded.nrrd"));
  // An NRRD header ends at the first blank line and binary data follows. The + 1 keeps the newline
  // of the last header line, so the searches for whole lines below can match that line as well.
  const std::string excludedHeader = excluded.substr(0, excluded.find("\n\n") + 1);
  // One volume in front of the 48 x 48 x 16 voxels.
  EXPECT_THAT(excludedHeader, HasSubstr("\nsizes: 1 48 48 16\n"));
  EXPECT_THAT(excludedHeader, HasSubstr("\nkinds: vector domain domain domain\n"));
  // Gradient keys are numbered anew in the excluded file: volume 9 of the input is gradient 0000
  // here.
  EXPECT_THAT(excludedHeader, HasSubstr("\nDWMRI_gradient_0000:="));
  const std::string report = readTextFile(scratch.path("dwi_QCReport.txt"));
  EXPECT_THAT(report, ::testing::StartsWith("================================= \n"));
  EXPECT_THAT(report, HasSubstr("Slice-wise checking"));

  const QCResultFile result(scratch.path("dwi_XMLQCResult.xml"));
  EXPECT_EQ(result.value("DWI Check/SliceWiseCheck"), "Fail Pipeline Termination");
  EXPECT_EQ(result.value("DWI Check/InterlaceWiseCheck"), "");
  EXPECT_EQ(result.value("DWI Check/GradientWiseCheck"), "");
  const std::vector<GradientEntry> gradients = result.gradients();
  // Excluded gradients stay listed, so all 2 + 16 entries are there and index 9 is still input
  // volume 9.
  ASSERT_EQ(gradients.size(), 18u);
  EXPECT_EQ(gradients[9].processing, "EXCLUDE_SLICECHECK");
  // The QC indices are never given.
  for (const GradientEntry& g : gradients)
    EXPECT_EQ(g.qcIndex, -1) << g.name;

  // The run stopped before counting what is left, so each count has a dash in its second half, and
  // the message fields are empty even though a volume was lost at zero tolerance.
  EXPECT_EQ(lastRecord(scratch.path("notes.tsv")),
            (std::vector<std::string>{"dwi.nrrd", "18/-", "2/-", "16/-", "16/-", "1/-", "PASS",
                                      "PASS", "FAILURE", "PASS", "PASS", "", "", ""}));
}
} // namespace
