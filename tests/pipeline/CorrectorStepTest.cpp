// The correction step through the ten-parameter corrector, on short runs:
// the merged baselines, codes and directions through the gradient mapping,
// the protocol's settings in the corrector's report, and what a failed
// correction leaves.
#include "FurtherQCSupport.h"

#include "DwiArtefacts.h"

#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;

namespace
{
// Calls EddyMotionCorrect directly on the driver's working DWI and checks its return value, the
// mapping, the codes and the files it leaves. Each test first calls run() with the correction
// still off, which brings the driver to the state the step expects, and only then changes the
// correction settings. Console text is captured anew around the direct call, so it holds nothing
// from the earlier run. On failure the working image and the mapping must be the ones from before
// the call.
DwiParameters smallDwi(const GradientTable& table)
{
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = table;
  return p;
}

// A few iterations on a few samples: the bookkeeping, not the alignment.
void shortSettings(EddyMotionCorrectionProtocol& section)
{
  // Without this switch the step returns true and does nothing, so a test would pass its return
  // check without a correction.
  section.bCorrect = true;
  section.numberOfBins = 16;
  section.numberOfSamples = 2000;
  section.translationScale = 0.002;
  // The step length and relaxation factor are not set here; they keep the values left by the
  // CorrectionRun constructor.
  section.maxNumberOfIterations = 3;
  // A suffix of its own keeps the corrector's report apart from the pipeline's _QCReport.txt.
  section.reportFileNameSuffix = "_Corrector.txt";
  section.reportFileMode = REPORT_FILE_NEW;
  section.outputDWIFileNameSuffix = "_Corrected.nrrd";
}

// A run with the slice-wise check on, so that the mapping has lost a volume,
// then the correction on the working DWI.
struct CheckedThenCorrected
{
  static constexpr unsigned kVolumes = 18;
  // Must not be among the baselines passed in, or the counts expected from the mapping would
  // change.
  static constexpr unsigned kDropped = 2;
  ScratchDir dir;
  DwiImage::Pointer dwi;
  // Built in the constructor body, since it loads a file that exists only after the DWI has been
  // made, damaged and written.
  std::unique_ptr<CorrectionRun> r;
  bool corrected = false;

  explicit CheckedThenCorrected(const std::vector<unsigned>& baselines)
  {
    dwi = makeDwi(smallDwi(tableWithBaselinesAt(kVolumes, baselines)));
    plantSliceDropout(dwi, kDropped, 4);
    r = std::make_unique<CorrectionRun>(writeDwiFile(dir, dwi));
    r->protocol.GetSliceCheckProtocol().bCheck = true;
    r->protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
    // Only the slice-wise check is on here; the correction settings come later from the test.
    r->run();
  }

  void correct()
  {
    // Replaces the text of the first run with that of the correction alone.
    r->out = capturedStdout(
        [&]
        { corrected = r->driver.EddyMotionCorrect(r->driver.Getm_DwiForcedConformanceImage()); });
  }
};

TEST(CorrectorStep, MergesTheBaselinesAndSetsCodesThroughTheMapping)
{
  CheckedThenCorrected run({0, 9, 13});
  // If nothing had been dropped, positions and original numbers would differ only by the merging,
  // and the test would lose part of its point.
  ASSERT_EQ(run.r->codes()[CheckedThenCorrected::kDropped], QC_EXCLUDE_SLICECHECK);
  shortSettings(run.r->protocol.GetEddyMotionCorrectionProtocol());
  run.correct();
  EXPECT_TRUE(run.corrected);

  const auto mapping = run.r->mapping();
  // Fetched after the correction, because on success the driver holds a new state with the
  // baselines merged.
  const DwiImage* working = run.r->driver.Getm_DwiForcedConformanceImage();
  // One volume dropped and three baselines merged into one take 3 from 18, which leaves 15.
  ASSERT_EQ(mapping.size(), CheckedThenCorrected::kVolumes - 3);
  EXPECT_EQ(working->GetVectorLength(), mapping.size());
  EXPECT_EQ(mapping.front(), (std::vector<int>{0, 9, 13}));

  const auto& entries = run.r->result.GetIntensityMotionCheckResult();
  const auto& dropped = entries[CheckedThenCorrected::kDropped];
  EXPECT_EQ(dropped.processing, QC_EXCLUDE_SLICECHECK);
  // The dropped volume has no place in the mapping, so no corrected direction may reach it.
  EXPECT_EQ(dropped.CorrectedDir, dropped.ReplacedDir);
  for (int o : mapping.front())
    EXPECT_EQ(entries[o].processing, QC_BASELINE_AVERAGED) << o;
  // Position 0 is the merged baseline, checked above; from 1 on each position stands for one
  // original.
  for (unsigned p = 1; p < mapping.size(); ++p)
  {
    ASSERT_EQ(mapping[p].size(), 1u);
    const int o = mapping[p].front();
    EXPECT_EQ(entries[o].processing, QC_EDDY_MOTION_CORRECTED) << o;
    const Direction header = headerDirection(working, p);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(entries[o].CorrectedDir[k], header[k]) << o;
  }

  const std::string corrected = run.dir.path("dwi_Corrected.nrrd");
  EXPECT_THAT(run.r->out, HasSubstr("Saving output of eddy current motion correction: " +
                                    corrected + " ... DONE\n"));
  EXPECT_EQ(readDwi(corrected)->GetVectorLength(), mapping.size());
  const std::string report = readTextFile(run.dir.path("dwi_Corrector.txt"));
  // The first three and the last value come from shortSettings. The step length 0.1 and factor 0.5
  // were not set there, so they show what the protocol held already.
  for (const char* line :
       {"  NumberOfBins: 16\n", "  m_Samples: 2000\n", "  m_TranslationScale: 0.002\n",
        "  m_StepLength: 0.1\n", "  m_Factor: 0.5\n", "  m_MaxNumberOfIterations: 3\n"})
    EXPECT_THAT(report, HasSubstr(line));
}

// One baseline that is not the first volume: the corrector puts it first,
// and the mapping moves its entry with it.
TEST(CorrectorStep, ASingleBaselineMovesToTheFront)
{
  ScratchDir dir;
  auto dwi = makeDwi(smallDwi(tableWithBaselinesAt(8, {3})));
  CorrectionRun r(writeDwiFile(dir, dwi));
  r.run();
  shortSettings(r.protocol.GetEddyMotionCorrectionProtocol());
  // An empty suffix means that no corrected file is saved, which the check for "Saving output"
  // confirms.
  r.protocol.GetEddyMotionCorrectionProtocol().outputDWIFileNameSuffix.clear();
  bool corrected = false;
  r.out = capturedStdout(
      [&] { corrected = r.driver.EddyMotionCorrect(r.driver.Getm_DwiForcedConformanceImage()); });
  EXPECT_TRUE(corrected);
  // Baseline 3 moves to position 0 and volumes 0 to 2 shift back by one; from 4 on, positions and
  // numbers agree again.
  EXPECT_EQ(r.mapping(), (std::vector<std::vector<int>>{{3}, {0}, {1}, {2}, {4}, {5}, {6}, {7}}));
  // The codes stay in original order, so the baseline's 1 is at index 3 although its volume moved
  // to the front.
  EXPECT_EQ(r.codes(), (std::vector<int>{2, 2, 2, 1, 2, 2, 2, 2}));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Saving output")));
}

// One failure lies in the data and one in the settings; both must leave the driver just as it was.
TEST(CorrectorStep, AFailedCorrectionKeepsItsInput)
{
  struct Case
  {
    const char* name;
    std::vector<unsigned> baselines;
    int numberOfBins;
    const char* failure;
  };
  const Case cases[] = {
      {"no baseline", {}, 16, "The DWI has no baseline to register its gradients to."},
      {"a setting the corrector refuses", {0, 5}, 1, "NumberOfBins is 1"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    CorrectionRun r(writeDwiFile(dir, makeDwi(smallDwi(tableWithBaselinesAt(8, c.baselines)))));
    r.run();
    // Image pointer and mapping are kept from before the call, to be compared with the state after
    // it.
    const auto before = r.driver.Getm_DwiForcedConformanceImage();
    const auto mapping = r.mapping();
    EddyMotionCorrectionProtocol& section = r.protocol.GetEddyMotionCorrectionProtocol();
    shortSettings(section);
    // Comes after shortSettings, which would otherwise put its own 16 bins back.
    section.numberOfBins = c.numberOfBins;
    // Starts as true, so that the false checked below can only come from the call.
    bool corrected = true;
    r.out = capturedStdout([&] { corrected = r.driver.EddyMotionCorrect(before); });

    EXPECT_FALSE(corrected);
    EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage(), before);
    EXPECT_EQ(r.mapping(), mapping);
    EXPECT_EQ(r.codes(), std::vector<int>(8, QC_INCLUDE));
    EXPECT_THAT(r.out, HasSubstr(c.failure));
    EXPECT_THAT(r.out, HasSubstr("Eddy-current and head motion correction failed: the DWI goes "
                                 "on uncorrected.\n"));
    const std::string report = readTextFile(dir.path("dwi_QCReport.txt"));
    EXPECT_THAT(report, HasSubstr("Eddy-current and head motion correction: FAILED\n"));
    EXPECT_THAT(report, HasSubstr(c.failure));
    // shortSettings did ask for this file, so its absence shows that a failed correction saves
    // nothing.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path("dwi_Corrected.nrrd"))));
  }
}

// A step that is switched off counts as a success: true means that nothing failed, not that
// volumes were corrected.
TEST(CorrectorStep, SwitchedOffItLeavesTheDwiAlone)
{
  ScratchDir dir;
  CorrectionRun r(writeDwiFile(dir, makeDwi(smallDwi(tableWithBaselinesAt(8, {0, 4})))));
  r.run();
  const auto before = r.driver.Getm_DwiForcedConformanceImage();
  bool corrected = false;
  r.out = capturedStdout([&] { corrected = r.driver.EddyMotionCorrect(before); });
  EXPECT_TRUE(corrected);
  // The whole output is compared, so any further line from the step would fail the test.
  EXPECT_EQ(r.out, "Eddy-current and head motion correction NOT set.\n");
  EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage(), before);
}
} // namespace
