// The visual-check road through the main window after a run: the decisions
// come from the include/exclude question, the save writes the chosen volumes.

#include "QCResultBatchWriter.h"
#include "QCRunWindowFixture.h"
#include "VisualCheckSupport.h"

#include <QFile>
#include <QMainWindow>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include <vtkPropAssembly.h>
#include <vtkPropCollection.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

using namespace zentrel::guitest;
using ::testing::HasSubstr;
using zentrel::qcruntest::resultRows;

namespace
{
class VisualCheckRoad : public WindowWithViews
{
protected:
  void SetUp() override
  {
    showWindow();
    open(files.dwiPath());
    dialogs.fileAnswers.push_back(files.protocolPath());
    panel()->OpenXML();
    RunAndHandOver(*panel());
  }

  // The double-click on a status row asks the main window, whose question
  // the seam answers.
  void decide(int volume, const char* answer)
  {
    dialogs.choiceAnswers.push_back(answer);
    emit panel()->currentGradientChanged_VC(volume);
  }

  int originalOf(int volume) const
  {
    return panel()->GetOriginal_ForcedConformance_Mapping()[volume].index_original.front();
  }

  VisualCheckScratch files;
};

TEST_F(VisualCheckRoad, TheChosenVolumesAreSavedWithTheirGradientKeys)
{
  ASSERT_EQ(window->ShownDwi()->GetVectorLength(), kQCedVolumes);
  ASSERT_EQ(panel()->GetVC_Status().size(), kQCedVolumes);

  decide(5, "Exclude");
  decide(0, "Exclude"); // the merged baseline
  decide(9, "Exclude");
  decide(9, "Include");
  EXPECT_EQ(dialogs.choiceButtons.back(), QStringList({"Include", "Exclude", "NoChange"}));
  EXPECT_TRUE(panel()->pushButton_SaveVisualChecking->isEnabled());

  const auto& records = panel()->GetQCResult().GetIntensityMotionCheckResult();
  for (int baseline : {0, 1, 2})
    EXPECT_EQ(records[baseline].VisualChecking, VC_EXCLUDE) << baseline;
  EXPECT_EQ(records[originalOf(5)].VisualChecking, VC_EXCLUDE);
  EXPECT_EQ(records[originalOf(9)].VisualChecking, VC_INCLUDE);
  EXPECT_EQ(records[kDropped].VisualChecking, VC_NO_CHANGE);
  panel()->treeWidget_Results->expandAll();
  saveArtefact(window->grab().toImage(), "visual_check_decisions");

  const QString target = files.path("dwi_VC.nrrd");
  dialogs.fileAnswers.push_back(target);
  panel()->pushButton_SaveVisualChecking->click();
  ASSERT_TRUE(panel()->IsVisualCheckingDwiSaved());

  const auto qced = DwiFile::ReadDwiFile(files.qcedPath().toStdString());
  const auto checked = DwiFile::ReadDwiFile(target.toStdString());
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->GetVectorLength(), kQCedVolumes - 2);
  unsigned k = 0;
  for (unsigned v = 0; v < kQCedVolumes; ++v)
  {
    if (v == 0 || v == 5)
      continue;
    SCOPED_TRACE(v);
    EXPECT_EQ(VolumeValues(checked, k), VolumeValues(qced, v));
    const std::string key = QString::asprintf("DWMRI_gradient_%04u", v).toStdString();
    const std::string newKey = QString::asprintf("DWMRI_gradient_%04u", k).toStdString();
    std::istringstream was(HeaderText(qced->GetMetaDataDictionary(), key));
    std::istringstream is(HeaderText(checked->GetMetaDataDictionary(), newKey));
    for (int axis = 0; axis < 3; ++axis)
    {
      double a = 0, b = 1;
      was >> a;
      is >> b;
      EXPECT_NEAR(a, b, 5e-7) << axis;
    }
    ++k;
  }
  EXPECT_EQ(CountGradientKeys(checked->GetMetaDataDictionary()), static_cast<int>(k));
}
// ---------------------------------------------------------------------------
// A fresh start on the files of an earlier run: the QC'ed DWI opened for
// visual checking, its QC-result file loaded, one volume excluded, saved.

struct FreshStartCase
{
  const char* name;
  bool batchFile;          // the result file written by the batch run
  bool defaultResultFirst; // the Default Result button first, its file kept
};

void PrintTo(const FreshStartCase& c, std::ostream* out)
{
  *out << c.name;
}

class FreshStart : public WindowWithViews, public ::testing::WithParamInterface<FreshStartCase>
{
protected:
  void SetUp() override
  {
    WriteEarlierRun(GetParam().batchFile);
    showWindow();
  }

  // The default protocol of the DWI without the checks and corrections that
  // register every volume: the file has the verdicts of the information
  // checks and of the slice-wise check. (The marks of measurements are the
  // tree writer's own test.)
  QString DefaultProtocolFile()
  {
    Protocol protocol;
    QCResult result;
    CIntensityMotionCheck driver;
    driver.SetDwiFileName(files.dwiPath().toStdString());
    driver.SetProtocol(&protocol);
    driver.SetQCResult(&result);
    std::ostringstream quiet;
    std::streambuf* console = std::cout.rdbuf(quiet.rdbuf());
    driver.GetImagesInformation();
    driver.MakeDefaultProtocol(&protocol);
    std::cout.rdbuf(console);
    protocol.GetBaselineAverageProtocol().averageMethod = 0;
    protocol.GetEddyMotionCorrectionProtocol().bCorrect = false;
    protocol.GetGradientCheckProtocol().bCheck = false;
    protocol.GetInterlaceCheckProtocol().bCheck = false;
    protocol.GetDTIProtocol().bCompute = false;
    const QString file = files.path("default.xml");
    protocol.Save(file.toStdString());
    return file;
  }

  // The run of an earlier session: the QC'ed DWI and its QC-result file.
  void WriteEarlierRun(bool batchFile)
  {
    QMainWindow earlier;
    auto* panel = new IntensityMotionCheckPanel(&earlier);
    LoadProtocolAndDwi(*panel, dialogs, DefaultProtocolFile(), files.dwiPath());
    std::ostringstream quiet;
    std::streambuf* console = std::cout.rdbuf(quiet.rdbuf());
    RunAndHandOver(*panel);
    const bool written =
        !batchFile ||
        WriteBatchQCResult(resultPath().toStdString(), panel->GetProtocol(), panel->GetQCResult())
            .written;
    std::cout.rdbuf(console);
    ASSERT_TRUE(written);
    ASSERT_TRUE(QFile::exists(resultPath()));
  }

  QString resultPath() const { return files.path("dwi_XMLQCResult.xml"); }

  std::vector<std::string> boxTitles() const
  {
    std::vector<std::string> titles;
    for (const DialogCall& call : dialogs.calls)
      if (call.kind == "choice" || call.kind == "warning" || call.kind == "question")
        titles.push_back(str(call.title));
    return titles;
  }

  VisualCheckScratch files;
};

TEST_P(FreshStart, TheSaveWritesTheLoadedResultWithTheDecision)
{
  const FreshStartCase& c = GetParam();
  const QString loadedText = readText(resultPath());
  std::map<std::string, std::string> expected = resultRows(str(resultPath()));
  // The earlier run's verdicts, which the panel's cleared protocol knows nothing of.
  ASSERT_EQ(expected["/ImageInformation/size"], "Pass|");
  ASSERT_EQ(expected["/DWI Check/SliceWiseCheck"], "Pass|");

  const unsigned volumes = DwiFile::ReadDwiFile(files.qcedPath().toStdString())->GetVectorLength();
  ASSERT_GT(volumes, 5u);
  dialogs.choiceAnswers = {"Yes"};
  open(files.qcedPath());
  ASSERT_EQ(window->ShownDwi()->GetVectorLength(), volumes);
  if (c.defaultResultFirst)
  {
    dialogs.questionAnswer = QMessageBox::No; // keep the earlier run's file
    panel()->pushButton_DefaultQCResult->click();
    ASSERT_EQ(readText(resultPath()), loadedText);
  }
  dialogs.calls.clear();
  dialogs.fileAnswers = {resultPath()};
  dialogs.choiceAnswers = {"Passed_QCedResult"};
  panel()->toolButton_ResultFileOpen->click();
  ASSERT_EQ(panel()->GetVC_Status().size(), volumes);
  // The QC'ed result of the DWI is no mismatch to warn about.
  EXPECT_EQ(boxTitles(), std::vector<std::string>{"Warnning!"});

  const int original = panel()->GetOriginal_ForcedConformance_Mapping()[5].index_original.front();
  dialogs.choiceAnswers = {"Exclude"};
  emit panel()->currentGradientChanged_VC(5);
  dialogs.fileAnswers = {files.path("dwi_VC.nrrd")};
  panel()->pushButton_SaveVisualChecking->click();
  ASSERT_TRUE(panel()->IsVisualCheckingDwiSaved());

  const std::string status = str(QString::asprintf(
      "/DWI Check/gradient_%04d/Visual Check/VC_Status_%04d", original, original));
  ASSERT_EQ(expected.count(status), 1u);
  expected[status] = "Exclude|";
  EXPECT_EQ(resultRows(str(resultPath())), expected);
  // Written in the form it was read: each verdict in the element it had.
  QString saved = readText(resultPath());
  saved.replace("<value>Exclude</value>", "<value>NoChange</value>");
  EXPECT_EQ(saved, loadedText);
  // Read back as a result, the decision is there for the next session.
  QCResult read;
  XmlStreamReader reader;
  reader.setQCRESULT(&read);
  ASSERT_TRUE(reader.readFile_QCResult(resultPath(), 2));
  EXPECT_EQ(read.GetIntensityMotionCheckResult()[original].VisualChecking, VC_EXCLUDE);

  const auto checked = DwiFile::ReadDwiFile(files.path("dwi_VC.nrrd").toStdString());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->GetVectorLength(), volumes - 1);
}

INSTANTIATE_TEST_SUITE_P(Files, FreshStart,
                         ::testing::Values(FreshStartCase{"PanelFile", false, false},
                                           FreshStartCase{"BatchFile", true, false},
                                           FreshStartCase{"AfterTheDefaultResult", false, true}),
                         [](const ::testing::TestParamInfo<FreshStartCase>& info)
                         { return info.param.name; });

// A loaded result whose rows cannot take every decision is not written, and
// nothing else of the save is either.
TEST_F(VisualCheckRoad, ALoadedResultWithoutARowForADecisionIsNotWritten)
{
  const QString result = files.path("dwi_XMLQCResult.xml");
  QString text = readText(result);
  const int at = text.indexOf("<entry parameter=\"VC_Status_0007\">");
  ASSERT_GE(at, 0);
  text.replace(at, QString("<entry parameter=\"VC_Status_0007\">").size(),
               "<entry parameter=\"Status_0007\">");
  QFile file(result);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text.toUtf8());
  file.close();

  dialogs.calls.clear();
  dialogs.fileAnswers = {result};
  dialogs.choiceAnswers = {"Passed_QCedResult"};
  panel()->toolButton_ResultFileOpen->click();
  decide(3, "Exclude");
  dialogs.fileAnswers = {files.path("dwi_VC.nrrd")};
  panel()->pushButton_SaveVisualChecking->click();

  EXPECT_EQ(readText(result), text);
  EXPECT_FALSE(QFile::exists(files.path("dwi_VC.nrrd")));
  ASSERT_FALSE(dialogs.calls.empty());
  EXPECT_EQ(dialogs.calls.back().kind, "warning");
  EXPECT_THAT(str(dialogs.calls.back().text), HasSubstr("gradient_0007"));
  EXPECT_TRUE(panel()->pushButton_SaveVisualChecking->isEnabled());
}

struct CloseCase
{
  const char* name;
  bool decided;                       // a decision made since the run
  QMessageBox::StandardButton answer; // to the close question
  const char* saveAs;                 // the save dialog's answer ("": cancel)
  bool asked;
  bool closed;
  bool saved;
};

// Closing the window with decisions not yet saved asks whether to save them,
// discard them or stay; a save that does not happen keeps the window open.
TEST_F(VisualCheckRoad, ClosingWithUnsavedDecisionsAsksToSaveDiscardOrStay)
{
  const CloseCase cases[] = {
      {"nothing decided", false, QMessageBox::Cancel, "", false, true, false},
      {"stay", true, QMessageBox::Cancel, "", true, false, false},
      {"discard", true, QMessageBox::Discard, "", true, true, false},
      {"save", true, QMessageBox::Save, "closing_VC.nrrd", true, true, true},
      {"save, then cancel its dialog", true, QMessageBox::Save, "", true, false, false},
  };
  for (const CloseCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    RunAndHandOver(*panel());
    window->show();
    if (c.decided)
      decide(5, "Exclude");
    dialogs.calls.clear();
    dialogs.questionAnswer = c.answer;
    if (*c.saveAs)
      dialogs.fileAnswers = {files.path(c.saveAs)};
    window->close();
    int questions = 0;
    for (const DialogCall& call : dialogs.calls)
      if (call.kind == "question" && call.text.contains("not saved"))
        ++questions;
    EXPECT_EQ(questions, c.asked ? 1 : 0);
    EXPECT_EQ(window->isVisible(), !c.closed);
    EXPECT_EQ(*c.saveAs && QFile::exists(files.path(c.saveAs)), c.saved);
    if (c.saved)
    {
      EXPECT_TRUE(panel()->IsVisualCheckingDwiSaved());
    }
    // What stays open keeps its decision.
    if (!c.closed)
    {
      EXPECT_EQ(panel()->GetVC_Status()[5].VC_status, VC_EXCLUDE);
    }
  }
}

// The "Output" glyphs keep the decisions through a save and go with the DWI.
TEST_F(VisualCheckRoad, TheOutputGlyphsShowTheDecisionsAndBelongToTheDwiOnScreen)
{
  const auto glyphs = [&] { return window->IncludedGlyphs()->GetParts()->GetNumberOfItems(); };
  // Every direction but the dropped one; the baselines draw none.
  const int kept = static_cast<int>(kDirections) - 1;
  EXPECT_EQ(glyphs(), kept);
  decide(5, "Exclude");
  EXPECT_EQ(glyphs(), kept - 1);
  dialogs.fileAnswers.push_back(files.path("dwi_VC.nrrd"));
  panel()->pushButton_SaveVisualChecking->click();
  ASSERT_TRUE(panel()->IsVisualCheckingDwiSaved());
  EXPECT_EQ(glyphs(), kept - 1);

  open(files.dwiPath());
  EXPECT_EQ(glyphs(), 0);
}
} // namespace
