// The QC panel's frame: its form in the starting state, the setters through
// which the main window hands over a DWI, and the busy bars.

#include "GuiTestSupport.h"
#include "IntensityMotionCheckPanel.h"

#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace
{
// Gives each test a fresh panel in a window that is not shown. No dialogs are scripted here, so a
// test that opens one has to set up its own ScriptedDialogs first.
class QCPanel : public ::testing::Test
{
protected:
  // Declared before panel, whose initializer needs its address.
  QMainWindow window;
  IntensityMotionCheckPanel* panel = new IntensityMotionCheckPanel(&window);
};

TEST_F(QCPanel, StartsOnTheResultsTabWithOnlyTheLoadButtonsEnabled)
{
  EXPECT_EQ(panel->windowTitle(), "Zentrel");
  EXPECT_EQ(panel->objectName(), "IntensityMotionCheckPanel");
  EXPECT_FALSE(panel->windowIcon().isNull());
  // The order of the pages matters beyond this test: another one reaches the DWI page as
  // widget(0).
  EXPECT_EQ(panel->tabWidgetm->currentIndex(), 2);
  EXPECT_EQ(panel->tabWidgetm->tabText(2), "QCResults");
  EXPECT_EQ(panel->tabWidgetm->tabText(0), "DWI");
  EXPECT_EQ(panel->tabWidgetm->tabText(1), "Protocol");
  EXPECT_EQ(panel->treeWidget->headerItem()->text(0), "Parameter");
  EXPECT_EQ(panel->treeWidget->headerItem()->text(1), "Value");

  for (QPushButton* button :
       {panel->pushButton_DefaultProtocol, panel->pushButton_Save, panel->pushButton_SaveProtocolAs,
        panel->pushButton_RunPipeline, panel->pushButton_DefaultQCResult,
        panel->pushButton_SaveVisualChecking})
    EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
  // Qt shows a doubled ampersand as a single one, while text() returns it as it was set. A single
  // one would mark a keyboard shortcut.
  EXPECT_EQ(panel->pushButton_Save->text(), "Save&&Update");
  EXPECT_EQ(panel->pushButton_SaveVisualChecking->text(), "Save Dwi and QCResult ");
  EXPECT_TRUE(panel->toolButton_ProtocolFileOpen->isEnabled());
  EXPECT_TRUE(panel->toolButton_ResultFileOpen->isEnabled());
  EXPECT_TRUE(panel->lineEdit_Protocol->isEnabled());
  EXPECT_TRUE(panel->lineEdit_Result->isEnabled());
  EXPECT_FALSE(panel->IsProtocolTreeEditable());
  EXPECT_FALSE(panel->IsRunning());
}

TEST_F(QCPanel, ANewPanelHoldsNoProtocolAndNoResult)
{
  Protocol& protocol = panel->GetProtocol();
  EXPECT_FALSE(protocol.GetImageProtocol().bCheck);
  EXPECT_FALSE(protocol.GetDTIProtocol().bCompute);
  EXPECT_TRUE(protocol.GetDiffusionProtocol().gradients.empty());
  QCResult& result = panel->GetQCResult();
  EXPECT_TRUE(result.GetIntensityMotionCheckResult().empty());
  EXPECT_EQ(result.Get_result(), 0);
}

TEST_F(QCPanel, TheDwiFieldsAreReadOnlyAndEmptyAndTheSpaceListHasTheEightWords)
{
  const QList<QLineEdit*> fields = panel->tabWidgetm->widget(0)->findChildren<QLineEdit*>();
  // The exact count keeps the loop below from passing with nothing to check if the fields were
  // moved or removed.
  ASSERT_EQ(fields.size(), 27);
  for (const QLineEdit* field : fields)
  {
    EXPECT_TRUE(field->isReadOnly()) << field->objectName().toStdString();
    EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
    EXPECT_EQ(field->alignment(), Qt::AlignRight | Qt::AlignVCenter);
  }
  const char* words[] = {"left-anterior-inferior",   "left-anterior-superior",
                         "left-posterior-inferior",  "left-posterior-superior",
                         "right-anterior-inferior",  "right-anterior-superior",
                         "right-posterior-inferior", "right-posterior-superior"};
  // The position counts as well as the word: "left-posterior-superior" has to be item 3. A wrong
  // count ends the test before the items are compared.
  ASSERT_EQ(panel->comboBox_Space->count(), 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(panel->comboBox_Space->itemText(i), words[i]);
}

struct NameCase
{
  const char* path;
  const char* name;
};

TEST_F(QCPanel, SetNameKeepsThePathAndTakesTheNameAfterTheLastSlash)
{
  // A path that ends in a slash has nothing after it, so the name is empty while the path is kept
  // whole.
  const NameCase cases[] = {{"/data/case1.nrrd", "case1.nrrd"},
                            {"case1.nrrd", "case1.nrrd"},
                            {"/data/cases/", ""},
                            {"", ""}};
  // One panel takes all the cases in turn, so the third also shows that an empty name replaces the
  // "case1.nrrd" left by the second.
  for (const NameCase& c : cases)
  {
    panel->SetName(c.path);
    EXPECT_EQ(panel->GetDwiFilePath(), c.path);
    EXPECT_EQ(panel->GetDwiName(), c.name) << c.path;
  }
}

TEST_F(QCPanel, SetFileNameGivesTheToolkitTheFileSystemsBytesAndTouchesNothingElse)
{
  // The escapes are the UTF-8 bytes of two non-ASCII characters, which keeps the test independent
  // of the source file's encoding.
  const QString path = QString::fromUtf8("/data/Patient \xc3\xbc\xe6\x97\xa5/dwi.nhdr");
  panel->SetFileName(path);
  EXPECT_EQ(panel->GetDwiFileName(), QFile::encodeName(path).toStdString());
  // The way back must give the same path, so no character may be lost in the file system's
  // encoding.
  EXPECT_EQ(QFile::decodeName(panel->GetDwiFileName().c_str()), path);
  panel->SetName(path);
  // Names alone fill neither the size field nor the diffusion tree, as no image has been handed
  // over.
  EXPECT_TRUE(panel->lineEdit_SizeX->text().isEmpty());
  EXPECT_EQ(panel->treeWidget_DiffusionInformation->topLevelItemCount(), 0);
}

TEST_F(QCPanel, TheBusyBarsAreHiddenUntilStartedAndRunWithoutAValue)
{
  // isHidden is asked because the window is never shown: isVisible would be false even for a
  // started bar.
  EXPECT_TRUE(panel->progressBar2->isHidden());
  EXPECT_TRUE(panel->f_progressBar->isHidden());
  for (QProgressBar* bar : {panel->progressBar2, panel->f_progressBar})
  {
    // With minimum and maximum both 0, Qt draws a busy indicator instead of a percentage.
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0);
  }

  panel->StopProgressSlot(); // on a hidden bar: nothing
  EXPECT_TRUE(panel->progressBar2->isHidden());
  // Started twice but stopped once: the single stop must hide the bar, so starts are not counted.
  panel->StartProgressSlot();
  panel->StartProgressSlot();
  EXPECT_FALSE(panel->progressBar2->isHidden());
  panel->StopProgressSlot();
  EXPECT_TRUE(panel->progressBar2->isHidden());

  panel->f_StartProgressSlot();
  EXPECT_FALSE(panel->f_progressBar->isHidden());
  panel->f_StopProgressSlot();
  EXPECT_TRUE(panel->f_progressBar->isHidden());
}

// The worker's progress signals come queued: the bar changes on the event loop.
TEST_F(QCPanel, TheWorkersProgressSignalsArriveQueued)
{
  emit panel->myIntensityThread.StartProgressSignal();
  // Sender and panel live in the same thread here, where an automatic connection would call the
  // slot at once. The bar still being hidden shows that the connection is explicitly queued.
  EXPECT_TRUE(panel->progressBar2->isHidden());
  QCoreApplication::processEvents();
  EXPECT_FALSE(panel->progressBar2->isHidden());
  emit panel->myIntensityThread.StopProgressSignal();
  QCoreApplication::processEvents();
  EXPECT_TRUE(panel->progressBar2->isHidden());
}

TEST_F(QCPanel, ADoubleClickOnTheDiffusionTreeCollapsesIt)
{
  auto* row =
      new QTreeWidgetItem(panel->treeWidget_DiffusionInformation, {"DWMRI_b-value", "1000"});
  // The child gives the row something to expand, so that the collapse can be seen.
  new QTreeWidgetItem(row, {"child", ""});
  row->setExpanded(true);
  // The signal is sent directly, without a mouse event, so the tree's own double-click handling
  // plays no part and the collapse comes from what is connected to the signal.
  emit panel->treeWidget_DiffusionInformation->doubleClicked(
      panel->treeWidget_DiffusionInformation->model()->index(0, 0));
  EXPECT_FALSE(row->isExpanded());
}

TEST_F(QCPanel, ACancelledResultLoadChangesNothing)
{
  zentrel::guitest::ScriptedDialogs dialogs;
  // Stands for a result loaded earlier; a load that cleared the tree before asking for a file
  // would remove it.
  auto* row = new QTreeWidgetItem(panel->treeWidget_Results);
  row->setText(0, "kept");
  panel->toolButton_ResultFileOpen->click();
  // Must hold before calls[0] is read, hence ASSERT. It also shows that the click opened exactly
  // one dialog.
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].title, "Select QC Report Result");
  EXPECT_EQ(dialogs.calls[0].filter, "xml Files (*.xml)");
  EXPECT_EQ(panel->treeWidget_Results->topLevelItemCount(), 1);
}
} // namespace
