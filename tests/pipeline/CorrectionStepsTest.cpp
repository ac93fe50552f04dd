// The baseline-averaging and correction steps of the pipeline: the mapping,
// the codes, and what a failed step leaves.
#include "CorrectionStepsSupport.h"

#include "DwiArtefacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// Runs the pipeline on small synthetic DWIs with baseline averaging, correction or neither
// switched on, and checks the traces left behind: the mapping from working volumes to original
// ones, a code for each original, the console text, the report and the saved files. Defects are
// planted before the DWI is written, since the CorrectionRun constructor loads the file; switches
// are set between construction and run(). Codes follow the original order, while mapping positions
// follow the working DWI, and the tests check one against the other.
DwiParameters parameters(const GradientTable& table)
{
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = table;
  return p;
}

// Three baselines among 20 volumes become one, which leaves 18: the merged volume in front and the
// 17 gradients behind it in their old order.
TEST(CorrectionSteps, AveragingMergesTheBaselinesIntoTheFirstEntry)
{
  ScratchDir dir;
  auto dwi = makeDwi(parameters(tableWithBaselinesAt(20, {0, 7, 14})));
  CorrectionRun r(writeDwiFile(dir, dwi));
  r.protocol.GetBaselineAverageProtocol().bAverage = true;
  // The suffix is added to the base name of the input, so dwi.nrrd gives dwi_Averaged.nrrd.
  r.protocol.GetBaselineAverageProtocol().outputDWIFileNameSuffix = "_Averaged.nrrd";
  EXPECT_EQ(r.run(), 0);

  // Built by hand from the baseline numbers, so the expectation does not depend on the driver's
  // own mapping.
  std::vector<std::vector<int>> expected{{0, 7, 14}};
  for (int v = 0; v < 20; ++v)
    if (v != 0 && v != 7 && v != 14)
      expected.push_back({v});
  EXPECT_EQ(r.mapping(), expected);
  EXPECT_EQ(r.driver.get_Original_ForcedConformance_Mapping()[0].index_ForcedConformance, -1);
  EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), 18u);
  const auto& entries = r.result.GetIntensityMotionCheckResult();
  for (int v = 0; v < 20; ++v)
  {
    const bool baseline = v == 0 || v == 7 || v == 14;
    EXPECT_EQ(entries[v].processing, baseline ? QC_BASELINE_AVERAGED : QC_INCLUDE) << v;
  }
  // QCIndex is the position in the working DWI. Originals 0, 7 and 14 share 0, original 8 moves up
  // to 7 and original 15 to 13.
  for (std::size_t p = 0; p < expected.size(); ++p)
    for (int o : expected[p])
      EXPECT_EQ(entries[o].QCIndex, static_cast<int>(p)) << o;

  const std::string averaged = dir.path("dwi_Averaged.nrrd");
  EXPECT_THAT(r.out, HasSubstr("Saving output of baseline average: " + averaged + " ... DONE\n"));
  EXPECT_EQ(readDwi(averaged)->GetVectorLength(), 18u);
  // The final output is made from the averaged DWI, so it has lost the two extra baselines as
  // well.
  EXPECT_EQ(readDwi(dir.path("dwi_QCed.nrrd"))->GetVectorLength(), 18u);
  EXPECT_THAT(readTextFile(dir.path("dwi_QCReport.txt")),
              HasSubstr("       Baseline averaging       \n"));
}

// Averaging is on in each case. It should act only when several baselines are left, and it should
// leave out one that the slice-wise check has already excluded.
TEST(CorrectionSteps, AveragingLeavesFewBaselinesAndEarlierExclusionsAlone)
{
  struct Case
  {
    const char* name;
    std::vector<unsigned> baselines;
    int droppedBaseline; // by the slice-wise check; -1: none
    // Original numbers expected in the merged entry; empty means that the DWI should pass through
    // unmerged.
    std::vector<int> merged;
  };
  const Case cases[] = {
      {"one baseline", {4}, -1, {}},
      {"no baseline", {}, -1, {}},
      // Baseline statistics need many baselines to tell one apart.
      {"a baseline dropped earlier",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
       7,
       {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto dwi = makeDwi(parameters(tableWithBaselinesAt(20, c.baselines)));
    // The sentinel -1 must be kept from the cast, which would turn it into a huge volume number.
    if (c.droppedBaseline >= 0)
      plantSliceDropout(dwi, static_cast<unsigned>(c.droppedBaseline), 4);
    CorrectionRun r(writeDwiFile(dir, dwi));
    r.protocol.GetBaselineAverageProtocol().bAverage = true;
    // Switched on only where a dropout was planted, so the other cases show averaging by itself.
    r.protocol.GetSliceCheckProtocol().bCheck = c.droppedBaseline >= 0;
    r.protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
    r.run();

    const auto mapping = r.mapping();
    const std::vector<int> codes = r.codes();
    if (c.merged.empty())
    {
      // A lone baseline has nothing to be averaged with, so it keeps the plain include code
      // although the step was on.
      EXPECT_EQ(codes, std::vector<int>(20, QC_INCLUDE));
      // Stops the test here if the size is wrong, because the loop indexes 20 entries.
      ASSERT_EQ(mapping.size(), 20u);
      for (int v = 0; v < 20; ++v)
        EXPECT_EQ(mapping[v], std::vector<int>{v});
    }
    else
    {
      EXPECT_EQ(codes[c.droppedBaseline], QC_EXCLUDE_SLICECHECK);
      for (int o : c.merged)
        EXPECT_EQ(codes[o], QC_BASELINE_AVERAGED) << o;
      // Volume 7 is absent from the merged list. Of 20 volumes, 13 baselines become one and 6
      // gradients remain, so the mapping has 7 entries.
      EXPECT_EQ(mapping.front(), c.merged);
    }
    EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), mapping.size());
  }
}

// Both steps print their start and end lines even when off, with the notice between them. The text
// is matched as one piece, so the order counts too.
TEST(CorrectionSteps, SwitchedOffStepsSaySo)
{
  ScratchDir dir;
  auto dwi = makeDwi(parameters(tableWithBaselinesAt(8, {0, 4})));
  CorrectionRun r(writeDwiFile(dir, dwi));
  EXPECT_EQ(r.run(), 0);
  EXPECT_THAT(r.out, HasSubstr("BaselineAverage ... \nBaseline average NOT set.\n"
                               "BaselineAverage DONE \n"));
  EXPECT_THAT(r.out, HasSubstr("EddyCurrentHeadMotionCorrect ... \n"
                               "EddyCurrentHeadMotionCorrectVarnok ... \n"
                               "Eddy-current and head motion correction NOT set.\n"
                               "EddyCurrentHeadMotionCorrect DONE \n"));
  // Two baselines were there to merge; all 8 volumes remain because averaging was off.
  EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), 8u);
}

// Either step that fails keeps the DWI it was given, changes no code, says
// so on the console and in the report, and the run goes on.
TEST(CorrectionSteps, AFailedStepKeepsItsInput)
{
  // Near-zero directions on either side of zero: the averager's counts disagree.
  GradientTable disagreeing = tableWithBaselinesAt(9, {});
  // The table was made without baselines, so these two entries are the only ones near zero.
  disagreeing[0] = makeGradient(9e-8, 0, 0);
  disagreeing[5] = makeGradient(-9e-8, 0, 0);
  struct Case
  {
    const char* name;
    GradientTable table;
    bool blankBaseline;
    bool average;
    bool correct;
    // The cause, looked for on the console.
    const char* failure;
    // What the failure means for the run: the console shows it in full, the report without the
    // part before the colon.
    const char* consequence;
  };
  const Case cases[] = {
      {"averaging with counts that disagree", disagreeing, false, true, false,
       "Number of baselines found does not match previous estimates!",
       "Baseline averaging failed: the DWI goes on with its baselines as they were."},
      {"correction against a blank reference", tableWithBaselinesAt(8, {0}), true, false, true,
       "ITK ERROR: VectorImageRegisterAffineFilter: The fixed image is blank: no volume can be "
       "registered to it.\n",
       "Eddy-current and head motion correction failed: the DWI goes on uncorrected."},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto dwi = makeDwi(parameters(c.table));
    if (c.blankBaseline)
    {
      // Volume 0 is the only baseline in this case and so the reference for the registration.
      auto blank = extractVolume(dwi, 0);
      blank->FillBuffer(0);
      storeVolume(dwi, 0, blank);
    }
    CorrectionRun r(writeDwiFile(dir, dwi));
    r.protocol.GetBaselineAverageProtocol().bAverage = c.average;
    r.protocol.GetEddyMotionCorrectionProtocol().bCorrect = c.correct;
    r.protocol.GetEddyMotionCorrectionProtocol().outputDWIFileNameSuffix = "_Corrected.nrrd";
    // Held as a smart pointer, so the loaded image stays alive and the later comparison of
    // pointers is meaningful.
    const auto loaded = r.driver.Getm_DwiForcedConformanceImage();
    // A failed step does not show in the returned byte, which stays 0.
    EXPECT_EQ(r.run(), 0);

    EXPECT_THAT(r.out, HasSubstr(c.failure));
    EXPECT_THAT(r.out, Not(HasSubstr("(0x"))) << "an address in a toolkit message";
    EXPECT_THAT(r.out, HasSubstr(std::string(c.consequence) + "\n"));
    // This line comes from a later step, so finding it proves that the run did not stop at the
    // failure.
    EXPECT_THAT(r.out, HasSubstr("GradientCheck DONE"));
    // The same image object, not merely one with equal content: a failed step must not swap in a
    // partial result.
    EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage(), loaded);
    EXPECT_EQ(r.codes(), std::vector<int>(c.table.size(), QC_INCLUDE));
    EXPECT_EQ(r.mapping().size(), c.table.size());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path("dwi_Corrected.nrrd"))));
    const std::string report = readTextFile(dir.path("dwi_QCReport.txt"));
    EXPECT_THAT(report, HasSubstr(": FAILED\n"));
    EXPECT_THAT(
        report,
        HasSubstr(std::string(c.consequence).substr(std::string(c.consequence).find(": ") + 2)));
    EXPECT_EQ(readDwi(dir.path("dwi_QCed.nrrd"))->GetVectorLength(), c.table.size());
  }
}

// A blank volume reaching the correction is left as it was, whether it would
// be the reference or one of the volumes registered to it; the others are
// corrected. Short registrations: what they find is not the point here.
TEST(CorrectionSteps, ABlankVolumeIsLeftAsItWasAndNamed)
{
  struct Case
  {
    const char* name;
    std::vector<unsigned> baselines;
    unsigned blank;
  };
  const Case cases[] = {
      {"a gradient volume", {0}, 3},
      {"the reference of a DWI without baselines", {}, 2},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // In the case without baselines the chosen volume gets (0.5, 0.5, 0), of length about 0.71.
    // The others have unit length, so it becomes the reference and is blank at the same time.
    GradientTable table = tableWithBaselinesAt(6, c.baselines);
    // Without baselines the reference is the volume of the shortest gradient.
    if (c.baselines.empty())
      table[c.blank] = makeGradient(0.5, 0.5, 0);
    auto dwi = makeDwi(parameters(table));
    auto zero = extractVolume(dwi, c.blank);
    zero->FillBuffer(0);
    storeVolume(dwi, c.blank, zero);
    CorrectionRun r(writeDwiFile(dir, dwi));
    // Has to be set before run(), which performs the registrations.
    r.driver.SetCorrectionIterationsForTests(1);
    r.protocol.GetEddyMotionCorrectionProtocol().bCorrect = true;
    r.run();

    EXPECT_THAT(r.out, Not(HasSubstr("correction failed")));
    const std::string named =
        "Gradient " + std::to_string(c.blank) + " left uncorrected: blank volume\n";
    // Six dots for six volumes: the blank one is counted in the progress line and named right
    // after it.
    EXPECT_THAT(r.out, HasSubstr("Register Volume ......\n" + named));
    EXPECT_THAT(readTextFile(dir.path("dwi_QCReport.txt")),
                HasSubstr("volumes left as they were\n  Gradient " + std::to_string(c.blank) +
                          ": blank volume\n"));
    // Starts from all volumes corrected, then takes out the exceptions. In the case without
    // baselines, the blank volume is the only one with another code.
    std::vector<int> codes(6, QC_EDDY_MOTION_CORRECTED);
    for (unsigned b : c.baselines)
      codes[b] = QC_BASELINE_AVERAGED;
    codes[c.blank] = QC_INCLUDE;
    EXPECT_EQ(r.codes(), codes);
  }
}
} // namespace
