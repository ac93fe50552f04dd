// The QC run from the panel: the run button's refusals, the worker's signals
// and the hand-off of the panel's records, on small phantom DWIs.

#include "QCRunTestSupport.h"

#include "BatchTestSupport.h"
#include "DwiArtefacts.h"

#include <QFile>
#include <QSignalSpy>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::qcruntest;
using ::testing::HasSubstr;

namespace
{
// Drives a panel through its buttons and follows the worker thread by the signals it sends. The
// fixture notes the signals by name in order of arrival and samples the panel's state at some of
// them; the tests then check that list together with the controls, the trees, the dialogs and the
// result file read back from the scratch folder. A test gives a DWI, loads a protocol, runs to the
// end and then checks; the list must be cleared before another run. The array holds the result
// signals in the order a run has to send them.
const char* const kResultSignals[] = {"Set_QCedDWI",      "Set_Original_ForcedConformance_Mapping",
                                      "ResultUpdate",     "LoadQCedDWI",
                                      "QCedResultUpdate", "Set_VCStatus"};

class QCRunPanel : public PanelWithDwi
{
protected:
  QCRunPanel()
  {
    // The base class has already built the panel, so connections made in the panel's constructor
    // are older than these. Qt serves connections in the order they were made, which lets the
    // handlers below see the state after such panel slots have run.
    CThreadIntensityMotionCheck* worker = &panel->myIntensityThread;
    using W = CThreadIntensityMotionCheck;
    // Builds a handler that appends one name. It keeps only the pointer, so the name must outlive
    // the connection, as a string literal does. Signals with arguments fit too, because Qt lets a
    // handler take fewer.
    const auto note = [this](const char* name) { return [this, name] { heard.push_back(name); }; };
    QObject::connect(worker, &W::StartProgressSignal, &listener,
                     [this]
                     {
                       heard.push_back("StartProgressSignal");
                       // isHidden tells whether the bar itself was hidden, whatever the state of
                       // the widgets around it.
                       busyBarShown = !panel->progressBar2->isHidden();
                     });
    QObject::connect(worker, &W::StopProgressSignal, &listener, note("StopProgressSignal"));
    QObject::connect(worker, &W::Set_QCedDWI, &listener,
                     [this]
                     {
                       heard.push_back("Set_QCedDWI");
                       // The panel has to count as not running by the time the first result signal
                       // is delivered, since its receivers need the records back.
                       recordsFreeAtQCedDWI = !panel->IsRunning();
                     });
    QObject::connect(worker, &W::Set_Original_ForcedConformance_Mapping, &listener,
                     note("Set_Original_ForcedConformance_Mapping"));
    QObject::connect(worker, &W::ResultUpdate, &listener, note("ResultUpdate"));
    QObject::connect(worker, &W::LoadQCedDWI, &listener,
                     [this](const QString& name)
                     {
                       heard.push_back("LoadQCedDWI");
                       // Keeps its value until the next LoadQCedDWI; clearing the list of heard
                       // signals does not reset it.
                       qcedName = name;
                     });
    QObject::connect(worker, &W::QCedResultUpdate, &listener, note("QCedResultUpdate"));
    QObject::connect(worker, &W::Set_VCStatus, &listener,
                     [this]
                     {
                       heard.push_back("Set_VCStatus");
                       // Sampled at the last of the result signals: the controls must still be off
                       // here and come back only afterwards.
                       controlsOffAtVCStatus = !panel->toolButton_ResultFileOpen->isEnabled() &&
                                               !panel->pushButton_DefaultQCResult->isEnabled() &&
                                               !panel->toolButton_ProtocolFileOpen->isEnabled();
                     });
    QObject::connect(worker, &W::RunRefused, &listener, note("RunRefused"));
    QObject::connect(worker, &QThread::finished, &listener, note("finished"));
    window.resize(500, 800);
    window.show();
  }

  // Overwrites the same protocol.xml on each call and queues the dialog's answer before the click
  // that opens the dialog. The open button must be enabled, since Qt ignores a click on a disabled
  // one, and the queued answer would then be left for a later dialog.
  void loadProtocol(const zentrel::batchtest::ProtocolFile& file)
  {
    const std::string path = scratch.path("protocol.xml");
    file.write(path);
    dialogs.fileAnswers.push_back(QString::fromStdString(path));
    capturedStdout([&] { panel->toolButton_ProtocolFileOpen->click(); });
  }

  // Clicks run and serves the event loop until the worker's end has arrived.
  std::string runToEnd()
  {
    return capturedStdout(
        [&]
        {
          panel->pushButton_RunPipeline->click();
          // Looks for "finished" anywhere in the list, so an entry from an earlier run would end
          // the wait at once. Clear the list before running again in the same test. The limit is
          // 120000 ms, two minutes.
          EXPECT_TRUE(zentrel::guitest::waitUntil([&] { return heardOf("finished"); }, 120000));
        });
  }

  // The result file as the panel reads it back: the full result tree that
  // the visual-checking tree replaces on screen after a run.
  QTreeWidget* resultFileTree(const std::string& name)
  {
    // One tree serves all calls: the next call clears it, and rows taken from the earlier result
    // are gone. The records read along with it are dropped on return.
    fileTree.clear();
    QCResult read;
    XmlStreamReader reader(&fileTree);
    reader.setQCRESULT(&read);
    EXPECT_TRUE(reader.readFile_QCResult(QString::fromStdString(scratch.path(name)), 2)) << name;
    return &fileTree;
  }

  bool heardOf(const std::string& name) const
  {
    return std::find(heard.begin(), heard.end(), name) != heard.end();
  }

  // Walks the heard names in the outer loop, so arrival order and repeats survive:
  // StartProgressSignal, Set_QCedDWI, finished gives just Set_QCedDWI. Comparing the outcome with
  // the whole array therefore checks order, completeness and that no signal came twice.
  std::vector<std::string> resultSignalsHeard() const
  {
    std::vector<std::string> order;
    for (const std::string& name : heard)
      for (const char* result : kResultSignals)
        if (name == result)
          order.push_back(name);
    return order;
  }

  // Receiver of the connections above. Signals emitted in the worker thread are queued to the
  // thread this object lives in, so the list is written there without a lock, and only while
  // events are served. As a member of the derived class it goes before the base class destroys the
  // window, which ends the connections.
  QObject listener;
  QTreeWidget fileTree;
  std::vector<std::string> heard;
  QString qcedName;
  bool busyBarShown = false;
  bool controlsOffAtVCStatus = false;
  bool recordsFreeAtQCedDWI = false;
};

TEST_F(QCRunPanel, RefusedRunsStartNoWorkerAndKeepTheTree)
{
  struct Case
  {
    // The printed text is searched for as a substring, so it must follow the panel's output letter
    // for letter.
    const char* name;
    bool dwi, gradientKeyMissing, protocol;
    const char* printed;
    const char* box; // title of the critical box, "" for none
  };
  const Case cases[] = {
      {"no protocol", true, false, false, "Protocol NOT set. Load prorocol file first!", ""},
      {"gradients do not match the volumes", true, true, true,
       "Bad DWI: mismatch between gradient image # and gradient vector #", "BAD DWI !"},
      {"no DWI", false, false, true, "DWI file name not set!", "Warning"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    QMainWindow w;
    auto* p = new IntensityMotionCheckPanel(&w);
    // Puts a fresh panel in place of the fixture's, so that the helpers work on one without a DWI
    // or protocol from an earlier case. The fixture's signal connections stay with its own panel,
    // hence the checks below ask the panel and not the list. The swap at the end of the loop must
    // come before the local window goes.
    std::swap(p, panel);
    if (c.dwi)
    {
      if (c.gradientKeyMissing)
      {
        const std::string path = scratch.path("mismatch.nhdr");
        zentrel::batchtest::writeDwiWithoutLastGradientKey(smallDwi(), path);
        capturedStderr([&] { giveDwiFile(path); });
      }
      else
        giveDwi(smallDwi());
    }
    if (c.protocol)
      loadProtocol(zentrel::batchtest::ProtocolFile().on("SLICE_bCheck"));
    // Qt ignores click() on a disabled button, so it is enabled by force to reach the refusal
    // behind it.
    panel->pushButton_RunPipeline->setEnabled(true);
    // A marker row: a refused run that cleared or refilled the tree would change the count of 1.
    auto* kept = new QTreeWidgetItem(results());
    kept->setText(0, "kept");
    // Loading the protocol went through a file dialog; forgetting that call leaves only boxes
    // raised by the run button.
    dialogs.calls.clear();
    const std::string out = capturedStdout([&] { panel->pushButton_RunPipeline->click(); });
    EXPECT_THAT(out, HasSubstr(c.printed));
    EXPECT_FALSE(panel->myIntensityThread.isRunning());
    EXPECT_FALSE(panel->IsRunning());
    EXPECT_EQ(results()->topLevelItemCount(), 1);
    // Tests the first character, which is the terminating zero for "".
    if (*c.box)
    {
      ASSERT_EQ(dialogs.calls.size(), 1u);
      EXPECT_EQ(dialogs.calls[0].kind, "critical");
      EXPECT_EQ(dialogs.calls[0].title, c.box);
    }
    else
      EXPECT_TRUE(dialogs.calls.empty());
    std::swap(p, panel);
  }
}

TEST_F(QCRunPanel, ARunSendsItsResultsInOrderAndHandsTheRecordsBack)
{
  // 16 directions: enough for the slice check to see one dropout.
  auto dwi = zentrel::testing::makeDwi(zentrel::batchtest::phantom(2, 16));
  zentrel::testing::plantSliceDropout(dwi, 5, 8);
  giveDwi(dwi);
  loadProtocol(zentrel::batchtest::ProtocolFile().on("SLICE_bCheck"));
  ASSERT_TRUE(panel->pushButton_RunPipeline->isEnabled());
  ASSERT_TRUE(panel->toolButton_ResultFileOpen->isEnabled());
  // The file of an earlier run or load.
  panel->lineEdit_Result->setText("/elsewhere/earlier_XMLQCResult.xml");

  // The event loop keeps serving the window during the run.
  int ticks = 0;
  QTimer timer;
  // Adds 1 for a timeout during the run and 0 otherwise. A run that blocked the window's thread
  // would leave the count at 0.
  QObject::connect(&timer, &QTimer::timeout, [&] { ticks += panel->IsRunning(); });
  timer.start(1);

  std::string out = capturedStdout(
      [&]
      {
        panel->pushButton_RunPipeline->click();
        // The checks up to the wait come before events are served again, so queued worker signals
        // cannot have changed the panel yet. They show what the click itself has set.
        EXPECT_TRUE(panel->IsRunning());
        // While the worker owns the records: controls off (the run button
        // too), a second click and the result buttons do nothing.
        EXPECT_FALSE(panel->pushButton_RunPipeline->isEnabled());
        EXPECT_TRUE(panel->lineEdit_Result->text().isEmpty());
        EXPECT_FALSE(panel->pushButton_DefaultQCResult->isEnabled());
        EXPECT_FALSE(panel->toolButton_ResultFileOpen->isEnabled());
        EXPECT_FALSE(panel->toolButton_ProtocolFileOpen->isEnabled());
        panel->pushButton_RunPipeline->click();
        // This slot and the next call are invoked directly, past the disabled buttons, so the
        // panel's own guard has to turn them away.
        QMetaObject::invokeMethod(panel, "on_pushButton_DefaultQCResult_clicked");
        panel->OpenXML_ResultFile();
        EXPECT_TRUE(zentrel::guitest::waitUntil([&] { return heardOf("finished"); }, 120000));
      });
  // Exactly one start, although the button was clicked twice.
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "StartProgressSignal"), 1);
  EXPECT_THAT(out, HasSubstr("--------------------------------\n"));
  // One excluded volume of 18 stays within this protocol's tolerance, so the check passes while
  // the volume is still dropped.
  EXPECT_THAT(out, HasSubstr("Slice-wise check:\t\tPASS\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("QC FAILURE")));
  // An "open" entry can come from the dialog that loaded the protocol.
  EXPECT_TRUE(dialogs.calls.empty() || dialogs.calls[0].kind == "open");
  EXPECT_GT(ticks, 0);
  EXPECT_TRUE(busyBarShown);
  EXPECT_TRUE(panel->progressBar2->isHidden());
  EXPECT_TRUE(controlsOffAtVCStatus);
  EXPECT_TRUE(recordsFreeAtQCedDWI);
  EXPECT_FALSE(panel->IsRunning());
  EXPECT_EQ(resultSignalsHeard(),
            std::vector<std::string>(std::begin(kResultSignals), std::end(kResultSignals)));
  EXPECT_EQ(heard.front(), "StartProgressSignal");
  EXPECT_TRUE(panel->toolButton_ResultFileOpen->isEnabled());
  EXPECT_TRUE(panel->toolButton_ProtocolFileOpen->isEnabled());
  EXPECT_TRUE(panel->pushButton_SaveVisualChecking->isEnabled());
  EXPECT_TRUE(panel->pushButton_RunPipeline->isEnabled());
  // The field names this run's file.
  EXPECT_EQ(panel->lineEdit_Result->text().toStdString(), scratch.path("dwi_XMLQCResult.xml"));

  EXPECT_EQ(qcedName.toStdString(), scratch.path("dwi_QCed.nrrd"));
  // 2 baselines and 16 directions make 18 volumes; without the dropped one, 17 remain.
  EXPECT_EQ(panel->GetDwiOutputImage()->GetVectorLength(), 17u);
  // Shared with the driver, never copied.
  EXPECT_EQ(panel->GetDwiOutputImage().GetPointer(),
            panel->myIntensityThread.GetIntensityMotionCheck()
                ->Getm_DwiForcedConformanceImage()
                .GetPointer());
  const auto& records = panel->GetQCResult().GetIntensityMotionCheckResult();
  // Excluded volumes keep their record, so there are 18 records for 17 saved volumes, and index 5
  // is still the volume with the planted dropout.
  ASSERT_EQ(records.size(), 18u);
  EXPECT_EQ(records[5].processing, QC_EXCLUDE_SLICECHECK);
  EXPECT_EQ(textAt(resultFileTree("dwi_XMLQCResult.xml"), "DWI Check/gradient_0005", 2),
            "EXCLUDE_SLICECHECK");

  // The file written after the run holds the same records.
  QCResult read;
  QTreeWidget tree;
  XmlStreamReader reader(&tree);
  reader.setQCRESULT(&read);
  ASSERT_TRUE(
      reader.readFile_QCResult(QString::fromStdString(scratch.path("dwi_XMLQCResult.xml")), 2));
  ASSERT_EQ(read.GetIntensityMotionCheckResult().size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
  {
    EXPECT_EQ(read.GetIntensityMotionCheckResult()[i].processing, records[i].processing) << i;
    EXPECT_EQ(read.GetIntensityMotionCheckResult()[i].QCIndex, records[i].QCIndex) << i;
  }
}

TEST_F(QCRunPanel, ASecondRunOnAnotherDwiNamesItsOwnOutputs)
{
  giveDwi(smallDwi(), "first.nrrd");
  loadProtocol(zentrel::batchtest::ProtocolFile()
                   .on("SLICE_bCheck")
                   .set("SLICE_bQuitOnCheckFailure", "Yes")
                   .set("QC_badGradientPercentageTolerance", "0"));
  runToEnd();
  EXPECT_EQ(qcedName.toStdString(), scratch.path("first_QCed.nrrd"));
  // Without this the second wait would find the first run's "finished" and return too early.
  heard.clear();
  auto second = zentrel::testing::makeDwi(zentrel::batchtest::phantom(2, 16));
  zentrel::testing::plantSliceDropout(second, 4, 8);
  giveDwi(second, "second.nrrd");
  // The slice check fails and stops the run before the save.
  runToEnd();
  // The name still held first_QCed.nrrd from the first run, so an empty one shows that the second
  // run sent LoadQCedDWI with an empty name.
  EXPECT_EQ(qcedName, "");
  QTreeWidget* file = resultFileTree("second_XMLQCResult.xml");
  EXPECT_EQ(textAt(file, "ImageInformation/file name", 1), "second.nrrd");
  EXPECT_EQ(textAt(file, "DWI Check/SliceWiseCheck", 1), "Fail Pipeline Termination");
  EXPECT_TRUE(QFile::exists(QString::fromStdString(scratch.path("second_XMLQCResult.xml"))));
  EXPECT_EQ(panel->lineEdit_Result->text().toStdString(), scratch.path("second_XMLQCResult.xml"));
}

TEST_F(QCRunPanel, AWorkerThatCannotLoadTheDwiDoesNotRun)
{
  giveDwi(smallDwi());
  loadProtocol(zentrel::batchtest::ProtocolFile().on("SLICE_bCheck"));
  // The panel already holds the image in memory; removing the file makes the load fail that the
  // worker does for itself.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(dwiPath)));
  panel->lineEdit_Result->setText("/elsewhere/earlier_XMLQCResult.xml");
  // "finished" arrives for a refused run too, otherwise this wait would time out.
  const std::string out = runToEnd();
  // No result file: the field names none, not the earlier one.
  EXPECT_TRUE(panel->lineEdit_Result->text().isEmpty());
  EXPECT_THAT(out, HasSubstr("QC run not started: cannot load DWI"));
  // The divider is printed by a run that got going, as the test of a full run expects, so its
  // absence shows that no check was started.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("--------------------------------")));
  EXPECT_TRUE(heardOf("RunRefused"));
  EXPECT_TRUE(resultSignalsHeard().empty());
  EXPECT_TRUE(panel->progressBar2->isHidden());
  EXPECT_FALSE(panel->IsRunning());
  ASSERT_FALSE(dialogs.calls.empty());
  EXPECT_EQ(dialogs.calls.back().kind, "warning");
  EXPECT_TRUE(panel->toolButton_ResultFileOpen->isEnabled());
}

TEST_F(QCRunPanel, AnOutputThatCannotBeWrittenIsReported)
{
  giveDwi(smallDwi());
  writeTextFile(scratch.path("plain.txt"), "a file, not a folder");
  // plain.txt is a file, so no folder can be made below it, whatever rights the test runs with.
  loadProtocol(zentrel::batchtest::ProtocolFile().set("QC_QCOutputDirectory",
                                                      scratch.path("plain.txt/out")));
  capturedStderr([&] { runToEnd(); });
  ASSERT_FALSE(dialogs.calls.empty());
  EXPECT_EQ(dialogs.calls.back().kind, "warning");
  EXPECT_THAT(dialogs.calls.back().text.toStdString(), HasSubstr("could not be written"));
  // A failed write does not cut the sequence short: all six result signals still arrive.
  EXPECT_EQ(resultSignalsHeard().size(), 6u);
}

TEST_F(QCRunPanel, AfterTheDefaultResultARunGivesTheFullTree)
{
  giveDwi(smallDwi());
  loadProtocol(zentrel::batchtest::ProtocolFile().on("SLICE_bCheck"));
  capturedStdout([&] { panel->pushButton_DefaultQCResult->click(); });
  // The default result has no QC_Index row for this gradient, so the row found after the run must
  // come from the run.
  EXPECT_EQ(rowAt(results(), "DWI Check/gradient_0001/QC_Index"), nullptr);
  runToEnd();
  EXPECT_EQ(textAt(resultFileTree("dwi_XMLQCResult.xml"), "DWI Check/gradient_0001/QC_Index", 1),
            "1");
}

// The outcome of a run in the status bar and under the volumes of the
// result tab; a run that a check stopped says so and offers no visual check
// of the DWI as far as it got.
TEST_F(QCRunPanel, ARunTellsItsOutcomeAndAStoppedRunOffersNoVisualCheck)
{
  struct Case
  {
    const char* name;
    bool quitOnSliceFailure;
    const char* verdict;
    const char* sliceVerdict;
    bool qcedDwiWritten;
  };
  const Case cases[] = {
      {"finished", false, "PASS", "Pass", true},
      {"stopped by the slice-wise check", true, "STOPPED", "Fail Pipeline Termination", false},
  };
  auto dwi = zentrel::testing::makeDwi(zentrel::batchtest::phantom(2, 16));
  zentrel::testing::plantSliceDropout(dwi, 5, 8);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    giveDwi(dwi);
    zentrel::batchtest::ProtocolFile protocol;
    protocol.on("SLICE_bCheck");
    if (c.quitOnSliceFailure)
      protocol.set("SLICE_bQuitOnCheckFailure", "Yes")
          .set("QC_badGradientPercentageTolerance", "0");
    loadProtocol(protocol);
    // Both lists are cleared for each case: the last status text must belong to this run, and the
    // wait must not find the earlier "finished".
    statusTexts.clear();
    heard.clear();
    runToEnd();

    // Both cases use the same file names in one scratch folder, so the reported text is checked
    // rather than whether a file exists there.
    const std::string qced = c.qcedDwiWritten ? scratch.path("dwi_QCed.nrrd") : "not written";
    ASSERT_FALSE(statusTexts.empty());
    const std::string line = statusTexts.back().toStdString();
    EXPECT_THAT(line, ::testing::StartsWith(std::string("QC Result: ") + c.verdict + ";"));
    EXPECT_THAT(line, HasSubstr("Excluded: 1 of 18 gradients (1 slice-wise)"));
    EXPECT_THAT(line, HasSubstr("QC'ed DWI: " + qced));
    EXPECT_THAT(line, HasSubstr("QC result file: " + scratch.path("dwi_XMLQCResult.xml")));
    // Two truth values are compared: the phrase must be there for the stopped run and must be
    // missing for the finished one.
    EXPECT_EQ(line.find("Stopped at: the slice-wise check") != std::string::npos,
              !c.qcedDwiWritten);

    // The summary under "QC Result" and the visual-checking tree under "DWI Check" stand side by
    // side, which is why the paths below start with either name.
    ASSERT_EQ(results()->topLevelItemCount(), 2);
    EXPECT_EQ(textAt(results(), "QC Result", 1), c.verdict);
    EXPECT_EQ(textAt(results(), "QC Result/QC'ed DWI", 1), QString::fromStdString(qced));
    EXPECT_EQ(textAt(results(), "QC Result/DWI Check/SliceWiseCheck", 1), c.sliceVerdict);
    EXPECT_EQ(textAt(results(), "QC Result/DWI Check/gradient_0005", 2), "EXCLUDE_SLICECHECK");
    EXPECT_TRUE(rowAt(results(), "QC Result")->isExpanded());

    // The same panel serves both cases, so the stopped run also has to let go of the image,
    // statuses and rows that the finished run left: 17 of each volume's entries become 0.
    EXPECT_EQ(panel->GetDwiOutputImage() != nullptr, c.qcedDwiWritten);
    EXPECT_EQ(panel->GetVC_Status().size(), c.qcedDwiWritten ? 17u : 0u);
    EXPECT_EQ(rowAt(results(), "DWI Check")->childCount(), c.qcedDwiWritten ? 17 : 0);
    EXPECT_EQ(panel->pushButton_SaveVisualChecking->isEnabled(), c.qcedDwiWritten);

    // The summary's rows are for the eye: a double click starts nothing.
    QSignalSpy shown(panel, &IntensityMotionCheckPanel::currentGradient);
    QSignalSpy checked(panel, &IntensityMotionCheckPanel::currentGradientChanged_VC);
    // The tree's signal is emitted by hand, which reaches the panel's handlers without mouse
    // positions. Both counts are at least 0, so a sum of 0 means that neither signal was sent.
    emit results()->itemDoubleClicked(rowAt(results(), "QC Result/DWI Check/gradient_0005"), 0);
    emit results()->itemDoubleClicked(
        rowAt(results(), "QC Result/DWI Check/gradient_0005/Visual Check/VC_Status_0005"), 1);
    EXPECT_EQ(shown.count() + checked.count(), 0);
  }
}
} // namespace
