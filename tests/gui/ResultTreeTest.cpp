// The result tree: its rows and words for a QC result, the QC-result file it
// writes and reads back, the Default Result button and the loading checks.

#include "QCRunTestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTreeWidgetItem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::qcruntest;
using ::testing::HasSubstr;

namespace
{
// Tests hand the panel a made-up QC result and protocol, let it build its result tree and file,
// and read the rows back by path, so no QC run is needed. The order matters: giveDwi first, then
// the protocol flags, setCodes, extra check records, and fill last. Anything put into the result
// before setCodes is lost, because setCodes clears it.
class ResultTree : public PanelWithDwi
{
protected:
  // One record per volume of the DWI, codes as given.
  void setCodes(std::initializer_list<int> codes, unsigned char bits)
  {
    // A reference to the panel's own result, so the records land where ResultUpdate reads them.
    // Clearing it first lets a test call setCodes again in a loop without piling up records.
    QCResult& r = panel->GetQCResult();
    r.Clear();
    int n = 0;
    for (int code : codes)
    {
      GradientIntensityMotionCheckResult g;
      g.processing = code;
      // The same direction for every record; GradientRowsCarryTheirValuesAndWords expects it as
      // "0.500000 -0.250000 1.000000".
      g.OriginalDir = {0.5, -0.25, 1.0};
      // Counts from 0 in the order of the codes, so the third code gets index 2.
      g.QCIndex = n++;
      r.GetIntensityMotionCheckResult().push_back(g);
    }
    // The bits are not derived from the codes: a caller has to pass a pair that fits together,
    // such as code 3 with 0x04 for a slice-wise exclusion.
    r.Set_result(bits);
  }

  // Builds the tree and, unless the image check terminated the run, writes the result file. The
  // slot is called by its name as text, so renaming it breaks this at run time, not when
  // compiling.
  void fill()
  {
    capturedStdout([&] { invoke("ResultUpdate"); });
  }

  // Asked anew on each use, because the path follows the panel's current DWI name and changes with
  // SetName.
  QString resultFile() const { return panel->QCResultFileName(); }
};

// Termination needs a failed size or spacing check together with that check's own quit flag, or
// the bits 0xFF of a refused run. A size failure with quit set on spacing alone goes on, as does
// an origin failure.
TEST_F(ResultTree, MarksARunTerminatedOnlyWhereTheImageCheckStoppedIt)
{
  struct Case
  {
    const char* name;
    // Written as failures for reading the table; the loop negates them, since true in the image
    // check result means passed.
    bool sizeFailed, spacingFailed, originFailed;
    bool quitSize, quitSpacing;
    unsigned char bits;
    // Drives the expectations together: a terminated run has the termination text, no rows under
    // "DWI Check" and no result file.
    bool terminated;
  };
  // clang-format off
  const Case cases[] = {
      {"size failed, quit on size",            true,  false, false, true,  false, 0x01, true},
      {"spacing failed, quit on spacing",      false, true,  false, false, true,  0x01, true},
      {"origin failed, quit on size",          false, false, true,  true,  false, 0x01, false},
      {"size failed, quit on spacing only",    true,  false, false, false, true,  0x01, false},
      {"refused run",                          false, false, false, false, false, 0xFF, true},
      {"passed",                               false, false, false, true,  true,  0x00, false},
  };
  // clang-format on
  giveDwi(smallDwi());
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Protocol& p = panel->GetProtocol();
    p.GetImageProtocol().bCheck = true;
    p.GetImageProtocol().bQuitOnCheckSizeFailure = c.quitSize;
    p.GetImageProtocol().bQuitOnCheckSpacingFailure = c.quitSpacing;
    p.GetDiffusionProtocol().bCheck = false;
    // The file of an earlier case would otherwise satisfy the check below. The refused run, which
    // must write none, follows a case that does write one.
    QFile::remove(resultFile());
    setCodes({0, 0}, c.bits);
    // Set after setCodes, whose Clear would wipe these flags.
    ImageInformationCheckResult& image = panel->GetQCResult().GetImageInformationCheckResult();
    image.size = !c.sizeFailed;
    image.spacing = !c.spacingFailed;
    image.origin = !c.originFailed;
    fill();
    // Compared as a yes or no, so the cases that go on also prove that the termination text is
    // absent.
    EXPECT_EQ(textAt(results(), "ImageInformation", 1) == "Fail Pipeline Terminated", c.terminated);
    EXPECT_EQ(textAt(results(), "ImageInformation/file name", 1), "dwi.nrrd");
    EXPECT_EQ(rowAt(results(), "DWI Check")->childCount() == 0, c.terminated);
    EXPECT_EQ(QFile::exists(resultFile()), !c.terminated);
    // The row is looked up just for the runs that went on; there an origin failure reads "Failed"
    // without ending anything.
    if (!c.terminated)
    {
      EXPECT_EQ(textAt(results(), "ImageInformation/origin", 1),
                c.originFailed ? "Failed" : "Pass");
    }
  }
}

// A check that stopped the run leaves "NA" on later checks that are on and "Not Set" on those that
// are off. The quit flag alone stops nothing: with slice quit set but bits 0x00, the slice row
// reads "Pass".
TEST_F(ResultTree, OverallAndGradientRowsFollowWhereTheRunStopped)
{
  struct Case
  {
    const char* name;
    bool sliceOn, sliceQuit, interlaceOn, interlaceQuit, gradientOn;
    // The lists stay valid as long as the table because the table is brace-initialised as an
    // aggregate. Giving Case a constructor that takes the list would leave them dangling.
    std::initializer_list<int> codes;
    unsigned char bits;
    const char *slice, *interlace, *gradient;         // overall rows
    // Follows the code of gradient 1: 3 gives "NA" for both, 4 gives "EXCLUDE" then "NA", 5 gives
    // "INCLUDE" then "EXCLUDE". With the checks off the rows are there but blank.
    const char *gradientInterlace, *gradientGradient; // column 2 of gradient_0001's check rows
    // Separate from the verdict: in the last case the verdict is "NA" and the values are still
    // shown, since nothing stopped the run.
    bool gradientValues;                              // gradient_0001's gradient-wise values shown
  };
  // clang-format off
  const Case cases[] = {
      {"slice stopped the run", true, true, true, false, true, {0, 3}, 0x04,
       "Fail Pipeline Termination", "NA", "NA", "NA", "NA", false},
      {"slice stopped, later checks off", true, true, false, false, false, {0, 3}, 0x04,
       "Fail Pipeline Termination", "Not Set", "Not Set", "NA", "NA", false},
      {"slice quit flag set, slice passed", true, true, true, false, true, {0, 5}, 0x00,
       "Pass", "Pass", "Pass", "INCLUDE", "EXCLUDE", true},
      {"interlace failed without quitting, slice quit set", true, true, true, false, true,
       {0, 4}, 0x08, "Pass", "Pass", "Pass", "EXCLUDE", "NA", true},
      {"interlace stopped the run", true, false, true, true, true, {0, 4}, 0x08,
       "Pass", "Fail Pipeline Termination", "NA", "EXCLUDE", "NA", false},
      {"checks off", false, false, false, false, false, {0, 0}, 0x00,
       "Not Set", "Not Set", "Not Set", "", "", false},
      {"slice excluded every volume without quitting: the later checks judged nothing",
       true, false, true, false, true, {3, 3}, 0x04,
       "Fail", "NA", "NA", "NA", "NA", true},
  };
  // clang-format on
  giveDwi(smallDwi());
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Protocol& p = panel->GetProtocol();
    // Both off in all cases, so the image row reads "Info NOT check" and cannot end the run before
    // the checks under test.
    p.GetImageProtocol().bCheck = false;
    p.GetDiffusionProtocol().bCheck = false;
    p.GetSliceCheckProtocol().bCheck = c.sliceOn;
    p.GetSliceCheckProtocol().bQuitOnCheckFailure = c.sliceQuit;
    p.GetInterlaceCheckProtocol().bCheck = c.interlaceOn;
    p.GetInterlaceCheckProtocol().bQuitOnCheckFailure = c.interlaceQuit;
    p.GetGradientCheckProtocol().bCheck = c.gradientOn;
    p.GetGradientCheckProtocol().bQuitOnCheckFailure = false;
    // Well above the correlation of 0.5 given below. The case with code 5 still expects "INCLUDE",
    // so the word has to come from the record's code, not from comparing the two numbers.
    p.GetInterlaceCheckProtocol().correlationThresholdGradient = 0.9;
    setCodes(c.codes, c.bits);
    // Added in every case, even where the check is off or was not reached, so that a row reading
    // "NA" or blank is shown to ignore a record that exists.
    InterlaceWiseCheckResult interlace;
    interlace.GradientNum = 1;
    interlace.Correlation = 0.5;
    panel->GetQCResult().GetInterlaceWiseCheckResult().push_back(interlace);
    GradientWiseCheckResult gradient;
    gradient.GradientNum = 1;
    // Shown as "1.25" where the run got that far. Where a check stopped it, the row must be absent
    // although this record is there.
    gradient.AngleX = 1.25;
    panel->GetQCResult().GetGradientWiseCheckResult().push_back(gradient);
    fill();
    EXPECT_EQ(textAt(results(), "ImageInformation", 1), "Info NOT check");
    EXPECT_EQ(textAt(results(), "DWI Check/SliceWiseCheck", 1), c.slice);
    EXPECT_EQ(textAt(results(), "DWI Check/InterlaceWiseCheck", 1), c.interlace);
    EXPECT_EQ(textAt(results(), "DWI Check/GradientWiseCheck", 1), c.gradient);
    EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/InterlaceWiseCheck", 2),
              c.gradientInterlace);
    EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/GradientWiseCheck", 2),
              c.gradientGradient);
    EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/GradientWiseCheck/GradientAngleX", 1),
              c.gradientValues ? "1.25" : "<missing>");
  }
}

// The fallback text has to reach both the tree and the file, and must disappear with the next
// result.
TEST_F(ResultTree, AnAveragingThatFellBackSaysWhichAverageWasWritten)
{
  giveDwi(smallDwi());
  setCodes({1, 0}, 0x00);
  panel->GetQCResult().GetBaselineAverageFallback() =
      "the registered average did not settle after 16 passes";
  fill();
  EXPECT_EQ(textAt(results(), "DWI Check/BaselineAverage", 1),
            "Direct: the registered average did not settle after 16 passes");
  QFile written(resultFile());
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  // The raw text is matched, so the line break and the twelve spaces of indentation are part of
  // what is expected.
  EXPECT_THAT(written.readAll().toStdString(),
              HasSubstr("<entry parameter=\"BaselineAverage\">\n            <value>Direct: the "
                        "registered average did not settle after 16 passes</value>"));

  // Clearing the result drops the fallback text too, and the row goes away instead of staying from
  // the previous fill.
  setCodes({1, 0}, 0x00);
  fill();
  EXPECT_EQ(textAt(results(), "DWI Check/BaselineAverage", 1), "<missing>");
}

TEST_F(ResultTree, GradientRowsCarryTheirValuesAndWords)
{
  giveDwi(smallDwi());
  Protocol& p = panel->GetProtocol();
  p.GetSliceCheckProtocol().bCheck = true;
  // With quitting on, bits 0x04 would count as a stopped run and the later checks of the other
  // gradients would read "NA".
  p.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
  p.GetInterlaceCheckProtocol().bCheck = true;
  setCodes({0, 3, 0}, 0x04);
  auto& records = panel->GetQCResult().GetIntensityMotionCheckResult();
  records[0].VisualChecking = VC_EXCLUDE;
  records[1].VisualChecking = 3; // no word of its own
  records[2].VisualChecking = VC_NO_CHANGE;
  // Gradient 1, slice 4, correlation. The correlation is shown to six significant digits,
  // 0.123456789 as "0.123457", whereas directions have six fixed decimals.
  panel->GetQCResult().GetSliceWiseCheckResult().push_back({1, 4, 0.123456789});
  // Gradient 1 is left out: its slice-wise exclusion means the interlace check did not judge it,
  // and its row reads "NA".
  for (int g : {0, 2})
  {
    InterlaceWiseCheckResult r;
    r.GradientNum = g;
    r.Correlation = 0.75;
    panel->GetQCResult().GetInterlaceWiseCheckResult().push_back(r);
  }
  fill();
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001", 2), "EXCLUDE_SLICECHECK");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/OriginalDir", 1),
            "0.500000 -0.250000 1.000000");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/SliceWiseCheck", 2), "EXCLUDE");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/SliceWiseCheck/Slice#", 1), "4");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/SliceWiseCheck/Correlation", 1), "0.123457");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/InterlaceWiseCheck", 2), "NA");
  // Gradient 0 has its correlation under the row name with the baseline suffix, gradient 2 under
  // the plain name.
  EXPECT_EQ(textAt(results(),
                   "DWI Check/gradient_0000/InterlaceWiseCheck/InterlaceCorrelation_Baseline", 1),
            "0.75");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0002/InterlaceWiseCheck/InterlaceCorrelation", 1),
            "0.75");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0002/QC_Index", 1), "2");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0000/Visual Check/VC_Status_0000", 1), "Exclude");
  // The value 3 has no word, so the row exists with empty text; a row that was absent would read
  // "<missing>".
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0001/Visual Check/VC_Status_0001", 1), "");
  EXPECT_EQ(textAt(results(), "DWI Check/gradient_0002/Visual Check/VC_Status_0002", 1),
            "NoChange");
  EXPECT_TRUE(panel->pushButton_SaveVisualChecking->isEnabled());
}

TEST_F(ResultTree, AResultWithoutGradientsHoldsOnlyTheOverallRows)
{
  giveDwi(smallDwi());
  setCodes({}, 0);
  fill();
  // The three are the slice-wise, interlace-wise and gradient-wise rows, with no averaging row as
  // no fallback was set.
  EXPECT_EQ(rowAt(results(), "DWI Check")->childCount(), 3);
}

// The extension is cut at the last dot of the file name, then a trailing "_QCed" goes. Folders
// stay untouched: the dot in "/d/v1.2/case" is no extension, and "run_QCed" keeps its ending while
// "case_QCed.nhdr" becomes "case".
TEST_F(ResultTree, ResultFileNameDropsQCedFromTheFileNameOnly)
{
  struct Case
  {
    const char* dwi;
    const char* file;
  };
  const Case cases[] = {
      {"/d/case.nrrd", "/d/case_XMLQCResult.xml"},
      {"/d/case_QCed.nrrd", "/d/case_XMLQCResult.xml"},
      {"/d/v1.2/case", "/d/v1.2/case_XMLQCResult.xml"},
      {"/d/run_QCed/case_QCed.nhdr", "/d/run_QCed/case_XMLQCResult.xml"},
      {"/d/a.b.nrrd", "/d/a.b_XMLQCResult.xml"},
  };
  for (const Case& c : cases)
  {
    panel->SetName(c.dwi);
    EXPECT_EQ(panel->QCResultFileName(), c.file) << c.dwi;
  }
}

TEST_F(ResultTree, WrittenFileReadsBackIntoTheSameRecords)
{
  giveDwi(smallDwi());
  Protocol& p = panel->GetProtocol();
  p.GetSliceCheckProtocol().bCheck = true;
  p.GetGradientCheckProtocol().bCheck = true;
  // Eight codes, one for each gradient of the small DWI, mixing included and excluded volumes so
  // that several codes make the round trip.
  setCodes({0, 1, 3, 5, 6, 2, 0, 0}, 0x14);
  auto& records = panel->GetQCResult().GetIntensityMotionCheckResult();
  records[4].VisualChecking = VC_EXCLUDE;
  records[6].VisualChecking = VC_INCLUDE;
  records[5].CorrectedDir = {0.1, 0.2, 0.3};
  // A copy, taken after the edits above and before fill, so the comparison does not depend on what
  // the panel later does to its records.
  const std::vector<GradientIntensityMotionCheckResult> written = records;
  fill();
  ASSERT_TRUE(QFile::exists(resultFile()));

  QCResult read;
  QTreeWidget tree;
  XmlStreamReader reader(&tree);
  // The reader needs its target before it reads: the records go into this separate result, not
  // into the panel's.
  reader.setQCRESULT(&read);
  // Two checks in one: the read reports success, and nothing was printed to the error stream.
  ASSERT_TRUE(
      capturedStderr([&] { EXPECT_TRUE(reader.readFile_QCResult(resultFile(), 2)); }).empty());
  // Stops the test on a difference in size, as the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(read.GetIntensityMotionCheckResult().size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i)
  {
    SCOPED_TRACE(i);
    const GradientIntensityMotionCheckResult& r = read.GetIntensityMotionCheckResult()[i];
    EXPECT_EQ(r.processing, written[i].processing);
    EXPECT_EQ(r.VisualChecking, written[i].VisualChecking);
    EXPECT_EQ(r.QCIndex, written[i].QCIndex);
    // Compared with a tolerance because the directions pass through text on their way to the file
    // and back.
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(r.CorrectedDir[a], written[i].CorrectedDir[a], 1e-6);
  }
}

TEST_F(ResultTree, AWriteFailureShowsInTheStatusBar)
{
  giveDwi(smallDwi());
  // The folder "missing" is not created, so the file beside this name cannot be opened for
  // writing. The DWI itself is already loaded and unaffected.
  panel->SetName(QString::fromStdString(scratch.path("missing/dwi.nrrd")));
  setCodes({0, 0}, 0);
  capturedStderr([&] { fill(); });
  ASSERT_EQ(statusTexts.size(), 1);
  EXPECT_THAT(statusTexts[0].toStdString(), HasSubstr("Cannot write the QC result file"));
}

// A question comes up just where a file is in the way, and "No" keeps that file. The tree takes
// the default result whatever the answer.
TEST_F(ResultTree, DefaultResultNeverReplacesAFileUnasked)
{
  struct Case
  {
    const char* name;
    bool fileThere;
    QMessageBox::StandardButton answer;
    bool asked, replaced;
  };
  const Case cases[] = {
      {"no file yet", false, QMessageBox::No, false, true},
      {"file kept", true, QMessageBox::No, true, false},
      {"file replaced", true, QMessageBox::Yes, true, true},
  };
  giveDwi(smallDwi());
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    QFile::remove(resultFile());
    if (c.fileThere)
      writeTextFile(resultFile().toStdString(), "earlier result");
    // Calls and status texts from the previous case would spoil the counts below.
    dialogs.calls.clear();
    statusTexts.clear();
    dialogs.questionAnswer = c.answer;
    capturedStdout([&] { panel->pushButton_DefaultQCResult->click(); });
    EXPECT_EQ(dialogs.calls.size(), c.asked ? 1u : 0u);
    const std::string text = readTextFile(resultFile().toStdString());
    // The marker text tells a kept file from a new one; without a file before, any written result
    // differs from it.
    EXPECT_EQ(text != "earlier result", c.replaced);
    // Either way the status bar says what became of the file.
    ASSERT_EQ(statusTexts.size(), 1);
    if (c.replaced)
    {
      // Gradient 7 is the last of the eight, so finding it shows that the file reaches the end of
      // the list.
      EXPECT_THAT(text, HasSubstr("VC_Status_0007"));
      EXPECT_EQ(statusTexts[0], "Default result written to " + resultFile() +
                                    ": every gradient included, no check run.");
    }
    else
      EXPECT_THAT(statusTexts[0].toStdString(), HasSubstr("was kept"));
    // The tree shows the default result either way.
    EXPECT_EQ(textAt(results(), "DWI Check/gradient_0007/Visual Check/VC_Status_0007", 1),
              "Include");
    // No check ran, so the default result has no QC index to show, unlike the tree of a real
    // result.
    EXPECT_EQ(rowAt(results(), "DWI Check/gradient_0007/QC_Index"), nullptr);
  }
}

TEST_F(ResultTree, DefaultResultRowsTakeEditsIntoTheResult)
{
  giveDwi(smallDwi());
  capturedStdout([&] { panel->pushButton_DefaultQCResult->click(); });
  // A reference to the panel's own records, so the edits below show up without fetching them
  // again.
  const auto& records = panel->GetQCResult().GetIntensityMotionCheckResult();
  ASSERT_EQ(records.size(), 8u);
  struct Case
  {
    const char* row;
    const char* text;
    int gradient;
    int code;
  };
  // Case does not matter for "exclude", and another word such as "keep" means included. The second
  // case edits the row of the first, so it also proves that an exclusion can be undone.
  const Case cases[] = {
      {"DWI Check/gradient_0003", "ExClUdE", 3, QC_EXCLUDE_MANUALLY},
      {"DWI Check/gradient_0003", "keep", 3, QC_INCLUDE},
      {"DWI Check/gradient_0005", "exclude", 5, QC_EXCLUDE_MANUALLY},
  };
  for (const Case& c : cases)
  {
    // Setting the text makes the tree widget report a changed item, the same path an edit by hand
    // takes.
    rowAt(results(), c.row)->setText(2, c.text);
    EXPECT_EQ(records[static_cast<std::size_t>(c.gradient)].processing, c.code) << c.text;
  }
  // A row naming no record changes nothing.
  auto* stray = new QTreeWidgetItem(rowAt(results(), "DWI Check"));
  // The row sits in the live tree, so the next setText is handled as an edit of gradient 99, far
  // beyond the eight records. It must be ignored, not used as an index or added as a record.
  stray->setText(0, "gradient_0099");
  stray->setText(2, "exclude");
  EXPECT_EQ(records.size(), 8u);
}

TEST_F(ResultTree, DoubleClickShowsTheGradientOfTheRow)
{
  giveDwi(smallDwi());
  // Thirteen records, so that gradient 12 exists and a row name with two significant digits has to
  // be parsed whole.
  setCodes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
  fill();
  // The spies start after fill, so just the double clicks are counted.
  QSignalSpy shown(panel, &IntensityMotionCheckPanel::currentGradient);
  QSignalSpy checked(panel, &IntensityMotionCheckPanel::currentGradientChanged_VC);
  const auto doubleClick = [&](const QString& path)
  { emit results()->itemDoubleClicked(rowAt(results(), path), 1); };
  doubleClick("DWI Check/gradient_0012");
  // One signal for each of the three views, carrying the view's number and the gradient.
  ASSERT_EQ(shown.count(), 3);
  for (int w = 0; w < 3; ++w)
    EXPECT_EQ(shown[w], (QList<QVariant>{w, 12}));
  doubleClick("DWI Check/gradient_0012/Visual Check/VC_Status_0012");
  ASSERT_EQ(checked.count(), 1);
  EXPECT_EQ(checked[0][0].toInt(), 12);
  doubleClick("DWI Check/gradient_0012/OriginalDir");
  // The counts are running totals: still 3 and 1 means that the direction row sent neither signal,
  // and that the visual-check row did not send the first one.
  EXPECT_EQ(shown.count(), 3);
  EXPECT_EQ(checked.count(), 1);
}

// Loading a result file.
class LoadingResult : public ResultTree
{
protected:
  // A result file written for a DWI of the given number of gradients.
  QString resultFileWith(int gradients, const std::string& name)
  {
    // A vector because the number is known just at run time, while setCodes takes a list written
    // out in the code.
    std::vector<int> codes(static_cast<std::size_t>(gradients), 0);
    QCResult& r = panel->GetQCResult();
    r.Clear();
    for (int code : codes)
    {
      GradientIntensityMotionCheckResult g;
      g.processing = code;
      r.GetIntensityMotionCheckResult().push_back(g);
    }
    fill();
    // The copy keeps the file from being overwritten by the next fill. It holds the DWI name the
    // panel had at this moment, so call this before any SetName meant to cause a mismatch.
    const QString target = QString::fromStdString(scratch.path(name));
    // QFile::copy refuses to overwrite an existing file.
    QFile::remove(target);
    EXPECT_TRUE(QFile::copy(resultFile(), target));
    return target;
  }

  void load(const QString& file)
  {
    // The scripted answer has to be in place before the click, as the click opens the file dialog
    // and finishes the load before returning.
    dialogs.fileAnswers = {file};
    capturedStdout([&] { capturedStderr([&] { panel->toolButton_ResultFileOpen->click(); }); });
  }

  std::vector<std::string> boxTitles() const
  {
    std::vector<std::string> titles;
    // Leaves out the file dialog itself, so that the titles are those of the message boxes in the
    // order they came up.
    for (const auto& call : dialogs.calls)
      if (call.kind != "open")
        titles.push_back(call.title.toStdString());
    return titles;
  }
};

// The QC'ed result of a DWI differs from it in gradients and in name: only a
// box left without either answer checks the file against the DWI.
TEST_F(LoadingResult, CountAndNameChecksRunOnlyWhereTheBoxIsLeftWithoutAnAnswer)
{
  giveDwi(smallDwi());
  const QString wrongCount = resultFileWith(5, "five.xml");
  const QString fitting = resultFileWith(8, "eight.xml");
  // Renamed after both files were written, so even the file with the fitting count disagrees in
  // name.
  panel->SetName("/elsewhere/other.nrrd"); // the files name dwi.nrrd

  struct Case
  {
    const char* answer;
    bool countFits;
    // Without an answer, a wrong count raises the error box and the name is not asked about; a
    // fitting count goes on to the name warning.
    std::vector<std::string> boxes;
  };
  const std::vector<Case> cases = {
      {"Cancel", false, {"Warnning!"}},
      {"Passed_QCedResult", false, {"Warnning!"}},
      {"", false, {"Warnning!", "IMPORTANT ERROR"}},
      {"Cancel", true, {"Warnning!"}},
      {"Passed_QCedResult", true, {"Warnning!"}},
      {"", true, {"Warnning!", "WARNING"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string(c.answer) + (c.countFits ? ", count fits" : ", count differs"));
    dialogs.calls.clear();
    // "Ok" answers the second box where one comes up. The list is replaced for each case, so an
    // unused answer does not carry over.
    dialogs.choiceAnswers = {c.answer, "Ok"};
    QSignalSpy loaded(panel, &IntensityMotionCheckPanel::LoadQCResult);
    load(c.countFits ? fitting : wrongCount);
    EXPECT_EQ(boxTitles(), c.boxes);
    // Neither check rejects the file: even after the error box, the five records are in the panel.
    EXPECT_EQ(panel->GetQCResult().GetIntensityMotionCheckResult().size(), c.countFits ? 8u : 5u);
    EXPECT_GE(loaded.count(), 1);
  }
}

// Three ways to fail: XML that breaks off inside an attribute, well-formed XML with another root
// element, and a file that does not exist.
TEST_F(LoadingResult, AFileThatCannotBeReadStopsTheLoadWithAMessage)
{
  giveDwi(smallDwi());
  const std::string broken = scratch.path("broken.xml");
  writeTextFile(broken, "<QCResultSettings><entry parameter=");
  const std::string other = scratch.path("other.xml");
  writeTextFile(other, "<ProtocolSettings/>");
  for (const std::string& file : {broken, other, scratch.path("absent.xml")})
  {
    SCOPED_TRACE(file);
    dialogs.calls.clear();
    dialogs.choiceAnswers = {"Cancel"};
    load(QString::fromStdString(file));
    // Exactly one box, so the load ended before the question about the result; it also makes the
    // back() below valid.
    ASSERT_EQ(boxTitles().size(), 1u);
    EXPECT_EQ(dialogs.calls.back().kind, "warning");
    // Nothing of a partly read file may stay behind as a result.
    EXPECT_TRUE(panel->GetQCResult().GetIntensityMotionCheckResult().empty());
  }
}

TEST_F(LoadingResult, CancelKeepsWhatTheFileHolds)
{
  giveDwi(smallDwi());
  const QString file = resultFileWith(8, "eight.xml");
  dialogs.choiceAnswers = {"Cancel"};
  // Both spies have to exist before the load, during which the signals are sent.
  QSignalSpy sphere(panel, &IntensityMotionCheckPanel::SignalActivateSphere);
  QSignalSpy actors(panel, &IntensityMotionCheckPanel::UpdateOutputDWIDiffusionVectorActors);
  load(file);
  // The answer "Cancel" ends the questions: no count or name box follows, and the file's eight
  // records stay loaded.
  EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Warnning!"}));
  EXPECT_EQ(textAt(results(), "ImageInformation/file name", 1), "dwi.nrrd");
  EXPECT_EQ(panel->GetQCResult().GetIntensityMotionCheckResult().size(), 8u);
  EXPECT_EQ(sphere.count(), 2);
  EXPECT_EQ(actors.count(), 1);
}
} // namespace
