// The QC panel's protocol tab: the tree built from the Protocol, its editing,
// loading and saving protocol files, and the failures of both.

#include "ProtocolTestSupport.h"

#include "CIntensityMotionCheck.h"
#include "QCResult.h"
#include "SharedData.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>

using namespace zentrel::protocoltest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// Tests the panel's protocol tab by putting a Protocol into the tree, changing the text in column
// 1 and clicking the real buttons. Edited text stays in the tree until a save writes the file and
// reads it back into the Protocol, while a load fills both tree and Protocol from a file. A click
// that opens a file dialog takes its answer from dialogs.fileAnswers, so the answer is queued
// first, and an empty queue acts as a cancel. The fixture also records status bar texts and change
// announcements, which the tests count to tell a reported failure from a silent one.
const QString kFilter = "xml Files (*.xml)";

// A protocol whose every section differs from the defaults, in values that
// both protocol writers write exactly. The denoising sections keep their
// defaults: Protocol::Save writes none of them.
Protocol handMadeProtocol()
{
  Protocol p;
  p.SetQCedDWIFileNameSuffix("_checked.nrrd");
  p.SetReportFileNameSuffix("_R.txt");
  p.SetBadGradientPercentageTolerance(0.25);
  p.SetReportType(2);

  ImageProtocol& image = p.GetImageProtocol();
  image.space = 5;
  image.spacedirection(0, 1) = 0.5;
  image.spacedirection(1, 0) = -0.5;
  // The IMAGE_size row shows three numbers, so a fourth one other than 0 would have no place in
  // the tree's text.
  image.size = Size4u(64u, 60u, 30u, 0u);
  image.spacing = Vector3d(1.5, 1.25, 2.5);
  image.origin = Vector3d(-10.25, 3.5, 0.0);
  image.bCrop = false;
  image.croppedDWIFileNameSuffix = "_c.nrrd";
  image.reportFileNameSuffix = "_image.txt";
  image.reportFileMode = 0;
  image.bQuitOnCheckSpacingFailure = false;
  image.bQuitOnCheckSizeFailure = true;

  DiffusionProtocol& diffusion = p.GetDiffusionProtocol();
  diffusion.bValue = 800;
  // One zero vector and two directions. The tests rely on there being three: they expect three
  // gradient rows, and they edit number 0001, which is the second vector.
  diffusion.gradients = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 0.5, -0.5)};
  diffusion.measurementFrame(2, 0) = 0.25;
  diffusion.bUseDiffusionProtocol = true;
  diffusion.diffusionReplacedDWIFileNameSuffix = "_r.nrrd";
  diffusion.reportFileNameSuffix = "_d.txt";
  diffusion.reportFileMode = 0;
  diffusion.bQuitOnCheckFailure = false;

  SliceCheckProtocol& slice = p.GetSliceCheckProtocol();
  slice.bCheck = false;
  slice.checkTimes = 2;
  slice.headSkipSlicePercentage = 0.05;
  slice.tailSkipSlicePercentage = 0.15;
  slice.correlationDeviationThresholdbaseline = 2.75;
  slice.correlationDeviationThresholdgradient = 3.25;
  slice.bSubregionalCheck = true;
  slice.subregionalCheckRelaxationFactor = 1.25;
  slice.outputDWIFileNameSuffix = "_s.nrrd";
  slice.reportFileNameSuffix = "_s.txt";
  slice.reportFileMode = 0;
  slice.excludedDWINrrdFileNameSuffix = "_sx.nrrd";
  slice.bQuitOnCheckFailure = false;

  InterlaceCheckProtocol& interlace = p.GetInterlaceCheckProtocol();
  // 0.8125 uses all of the four decimals that some rows show. A fifth digit could be rounded in
  // the tree's file, and this protocol is compared with a tolerance of 0.
  interlace.correlationThresholdBaseline = 0.8125;
  interlace.correlationThresholdGradient = 0.875;
  interlace.correlationDeviationBaseline = 2.25;
  interlace.correlationDeviationGradient = 2.75;
  interlace.translationThreshold = 1.5;
  interlace.rotationThreshold = 0.75;
  interlace.outputDWIFileNameSuffix = "_i.nrrd";
  // An empty suffix has to survive as well: it becomes an empty row, then an entry without text,
  // and must read back as empty.
  interlace.excludedDWINrrdFileNameSuffix = "";
  interlace.bQuitOnCheckFailure = false;

  BaselineAverageProtocol& baseline = p.GetBaselineAverageProtocol();
  baseline.bAverage = false;
  baseline.averageMethod = 2;
  baseline.stopThreshold = 0.0125;
  baseline.outputDWIFileNameSuffix = "_b.nrrd";
  baseline.reportFileMode = 0;

  EddyMotionCorrectionProtocol& eddy = p.GetEddyMotionCorrectionProtocol();
  eddy.bCorrect = false;
  eddy.numberOfBins = 32;
  eddy.numberOfSamples = 5000;
  eddy.translationScale = 0.002f;
  eddy.stepLength = 0.25;
  eddy.relaxFactor = 0.75;
  eddy.maxNumberOfIterations = 100;

  GradientCheckProtocol& gradient = p.GetGradientCheckProtocol();
  gradient.translationThreshold = 1.75;
  gradient.rotationThreshold = 0.25;
  gradient.excludedDWINrrdFileNameSuffix = "_gx.nrrd";

  DTIProtocol& dti = p.GetDTIProtocol();
  dti.bCompute = false;
  dti.narvofitCommand = "/opt/fit";
  dti.narvomapCommand = "/opt/map";
  dti.method = 3;
  dti.baselineThreshold = 40;
  dti.mask = "mask.nrrd";
  dti.bfa = false;
  dti.bmd = false;
  dti.reportFileMode = 0;
  return p;
}

// ---------------------------------------------------------------------------
// The tree built from the Protocol

TEST_F(ProtocolPanel, TheTreeHoldsTheFifteenSwitchRowsAndTheirChildrenInOrder)
{
  Protocol p = handMadeProtocol();
  showProtocol(p);
  QTreeWidget* tree = panel->treeWidget;
  const char* topLevel[] = {"QC_QCOutputDirectory",
                            "QC_QCedDWIFileNameSuffix",
                            "QC_reportFileNameSuffix",
                            "QC_badGradientPercentageTolerance",
                            "QC_reportType",
                            "IMAGE_bCheck",
                            "DIFFUSION_bCheck",
                            "DENOISING_bCheck",
                            "SLICE_bCheck",
                            "INTERLACE_bCheck",
                            "BASELINE_bAverage",
                            "EDDYMOTION_bCorrect",
                            "GRADIENT_bCheck",
                            "JOINDENOISING_bCheck",
                            "DTI_bCompute"};
  // Matched with topLevel by index. The diffusion section has 7 fixed rows plus one for each
  // gradient, here 3, and the whole list adds up to the 95 child rows checked after the loop.
  const int children[] = {0, 0, 0, 0, 0, 11, 7 + 3, 11, 12, 11, 5, 9, 7, 5, 14};
  // Stops the test on a wrong count, because topLevelItem returns null past the end and the loop
  // dereferences it.
  ASSERT_EQ(tree->topLevelItemCount(), 15);
  int childRows = 0;
  for (int i = 0; i < 15; ++i)
  {
    EXPECT_EQ(tree->topLevelItem(i)->text(0), topLevel[i]);
    EXPECT_EQ(tree->topLevelItem(i)->childCount(), children[i]) << topLevel[i];
    EXPECT_FALSE(tree->topLevelItem(i)->isExpanded());
    childRows += tree->topLevelItem(i)->childCount();
  }
  EXPECT_EQ(childRows, 92 + 3);
  EXPECT_TRUE(tree->selectedItems().isEmpty());
  // Switched off, a step still shows all its rows under a "No".
  EXPECT_EQ(findRow(tree, "SLICE_bCheck")->text(1), "No");

  // Index 6 is DIFFUSION_bCheck in the list above. Its gradient rows start at child 2, after the
  // measurement frame and the b-value, and the remaining fixed rows follow them.
  QTreeWidgetItem* diffusion = tree->topLevelItem(6);
  const char* diffusionRows[] = {"DIFFUSION_measurementFrame",
                                 "DIFFUSION_DWMRI_bValue",
                                 "DIFFUSION_DWMRI_gradient_0000",
                                 "DIFFUSION_DWMRI_gradient_0001",
                                 "DIFFUSION_DWMRI_gradient_0002",
                                 "DIFFUSION_bUseDiffusionProtocol",
                                 "DIFFUSION_diffusionReplacedDWIFileNameSuffix",
                                 "DIFFUSION_reportFileNameSuffix",
                                 "DIFFUSION_reportFileMode",
                                 "DIFFUSION_bQuitOnCheckFailure"};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(diffusion->child(i)->text(0), diffusionRows[i]);
}

struct FormatCase
{
  // The row to look up, by the text in its column 0; the same key may appear in several cases.
  const char* key;
  // Applied to a fresh default Protocol, so a case sets just the values its row depends on.
  std::function<void(Protocol&)> change;
  const char* text;
};

TEST_F(ProtocolPanel, EveryValueShowsInItsFormat)
{
  // The number of decimals depends on the row: 0.2 shows as 0.2000 for the tolerance, while a
  // histogram resolution of 2 shows as 2.000000. The size row drops its fourth number, so 112,
  // 112, 32, 7 shows as 112, 112, 32. Space codes 8 and -1 both show SPACE_UNKNOWN instead of
  // failing.
  const FormatCase cases[] = {
      {"QC_badGradientPercentageTolerance",
       [](Protocol& p) { p.SetBadGradientPercentageTolerance(0.2); }, "0.2000"},
      {"QC_reportType", [](Protocol& p) { p.SetReportType(-1); }, "-1"},
      {"QC_QCOutputDirectory", [](Protocol& p) { p.GetQCOutputDirectory() = ""; }, ""},
      {"DIFFUSION_DWMRI_bValue", [](Protocol& p) { p.GetDiffusionProtocol().bValue = 1000; },
       "1000.0000"},
      {"DENOISING_HistogramResolution",
       [](Protocol& p) { p.GetDenoisingLMMSEProtocol().HistogramResolution = 2; }, "2.000000"},
      {"IMAGE_directions",
       [](Protocol& p)
       {
         // Starts from the identity so that all nine numbers are known. The two values set next
         // have opposite signs, so a transposed matrix would show -0.5 in the first group instead
         // of 0.5.
         p.GetImageProtocol().spacedirection.set_identity();
         p.GetImageProtocol().spacedirection(0, 1) = 0.5;
         p.GetImageProtocol().spacedirection(1, 0) = -0.5;
       },
       "1.000000 0.500000 0.000000, -0.500000 1.000000 0.000000, 0.000000 0.000000 1.000000"},
      {"IMAGE_size", [](Protocol& p) { p.GetImageProtocol().size = Size4u(112u, 112u, 32u, 7u); },
       "112, 112, 32"},
      {"IMAGE_spacing", [](Protocol& p) { p.GetImageProtocol().spacing = Vector3d(2, 1.5, 0.1); },
       "2.000000, 1.500000, 0.100000"},
      {"IMAGE_origin",
       [](Protocol& p) { p.GetImageProtocol().origin = Vector3d(-122.507, 0, 1e-7); },
       "-122.507000, 0.000000, 0.000000"},
      {"IMAGE_space", [](Protocol& p) { p.GetImageProtocol().space = 8; }, "SPACE_UNKNOWN"},
      {"IMAGE_space", [](Protocol& p) { p.GetImageProtocol().space = -1; }, "SPACE_UNKNOWN"},
      {"IMAGE_space", [](Protocol& p) { p.GetImageProtocol().space = 5; },
       "right-anterior-superior"},
      {"DTI_method", [](Protocol& p) { p.GetDTIProtocol().method = 4; }, "lls"},
      {"DTI_method", [](Protocol& p) { p.GetDTIProtocol().method = 3; }, "nls"},
      {"DTI_fa",
       [](Protocol& p)
       {
         // This row joins two fields, the switch and the suffix, with a comma. The DTI_md case
         // below shows that an empty suffix still leaves the comma and the space.
         p.GetDTIProtocol().bfa = false;
         p.GetDTIProtocol().faSuffix = "_FA.nrrd";
       },
       "No, _FA.nrrd"},
      {"DTI_md", [](Protocol& p) { p.GetDTIProtocol().mdSuffix = ""; }, "Yes, "},
      {"DENOISING_Est_Radius",
       [](Protocol& p) { p.GetDenoisingLMMSEProtocol().Est_Radius = Radius3i(3, -1, 0); },
       "3, -1, 0"},
      {"EDDYMOTION_translationScale",
       [](Protocol& p) { p.GetEddyMotionCorrectionProtocol().translationScale = 0.001; }, "0.0010"},
      {"IMAGE_bCheck", [](Protocol& p) { p.GetImageProtocol().bCheck = false; }, "No"},
      {"DIFFUSION_DWMRI_gradient_0001",
       [](Protocol& p) {
         // Numbering starts at 0, so row 0001 shows the second vector.
         p.GetDiffusionProtocol().gradients = {Vector3d(0, 0, 0), Vector3d(0, 0.5, 1)};
       },
       "0.000000 0.500000 1.000000"},
      {"QC_QCedDWIFileNameSuffix",
       [](Protocol& p)
       {
         // The literal is split after the escape because a hex escape takes in every hex digit
         // that follows. Written in one piece, the f of the next letters would be read as part of
         // the character code.
         p.SetQCedDWIFileNameSuffix("_gepr\xc3\xbc"
                                    "ft.nrrd");
       },
       "_gepr\xc3\xbc"
       "ft.nrrd"},
  };
  for (const FormatCase& c : cases)
  {
    // A new Protocol for each case keeps one case's change from showing up in the next.
    Protocol p;
    c.change(p);
    showProtocol(p);
    QTreeWidgetItem* row = findRow(panel->treeWidget, c.key);
    // A missing row ends the whole test here, since the next line reads through the pointer.
    ASSERT_NE(row, nullptr) << c.key;
    EXPECT_EQ(row->text(1).toStdString(), c.text) << c.key;
  }
}

TEST_F(ProtocolPanel, GradientRowsAreNumberedWithAtLeastFourDigits)
{
  Protocol p;
  showProtocol(p);
  // A default Protocol has no gradients, which leaves the 7 fixed rows.
  EXPECT_EQ(findRow(panel->treeWidget, "DIFFUSION_bCheck")->childCount(), 7);

  // 10001 gradients are numbered 0 to 10000, so the last one is the first to need five digits. It
  // must come out as 10000, neither cut to four digits nor padding the others to five: number 12
  // stays 0012.
  p.GetDiffusionProtocol().gradients.assign(10001, Vector3d(0, 0, 1));
  showProtocol(p);
  QTreeWidgetItem* diffusion = findRow(panel->treeWidget, "DIFFUSION_bCheck");
  ASSERT_EQ(diffusion->childCount(), 7 + 10001);
  EXPECT_EQ(diffusion->child(2)->text(0), "DIFFUSION_DWMRI_gradient_0000");
  EXPECT_EQ(diffusion->child(2 + 12)->text(0), "DIFFUSION_DWMRI_gradient_0012");
  EXPECT_EQ(diffusion->child(2 + 10000)->text(0), "DIFFUSION_DWMRI_gradient_10000");
  // The fixed row that follows the gradients moves down with their number, to child 2 + 10001.
  EXPECT_EQ(diffusion->child(2 + 10001)->text(0), "DIFFUSION_bUseDiffusionProtocol");
}

TEST_F(ProtocolPanel, ARebuildEmptiesTheFileNameAndPrintsTheMeasurementFrame)
{
  Protocol p;
  // Opposite signs again tell the printed frame from its transpose.
  p.GetDiffusionProtocol().measurementFrame(0, 1) = 0.5;
  p.GetDiffusionProtocol().measurementFrame(1, 0) = -0.5;
  panel->GetProtocol() = p;
  // With a name in this field, Save writes there without asking. Emptying it on a rebuild keeps a
  // newly built protocol from going over the file of an earlier one.
  panel->lineEdit_Protocol->setText("/somewhere/p.xml");
  // An earlier print may have left the stream in fixed notation.
  const std::string printed = capturedStdout(
      [&]
      {
        // Format flags on std::cout stay set after a print. In fixed notation the first line would
        // read 1.000000 0.500000 0.000000, so the expected 1 0.5 0 appears only if the panel's
        // print puts the notation back itself.
        std::cout << std::fixed;
        panel->UpdateProtocolToTreeWidget();
      });
  EXPECT_EQ(panel->lineEdit_Protocol->text(), "");
  EXPECT_THAT(printed, HasSubstr("1 0.5 0\n-0.5 1 0\n0 0 1\n\n"));
}

// ---------------------------------------------------------------------------
// Editing

TEST_F(ProtocolPanel, OnlyColumnOneOfAnEditableTreeOpensAnEditor)
{
  showProtocol(Protocol());
  QTreeWidget* tree = panel->treeWidget;
  QTreeWidgetItem* row = findRow(tree, "QC_reportType");
  EXPECT_FALSE(row->flags() & Qt::ItemIsEditable);

  // Emitting the signal runs the panel's handler without a window or a mouse, so these checks
  // cover the handler's own conditions: an editable tree and column 1.
  emit tree->itemDoubleClicked(row, 1);
  EXPECT_FALSE(tree->isPersistentEditorOpen(row, 1)) << "not editable before a load or Default";

  panel->SetProtocolTreeEditable(true);
  // A double click on the name column must open neither that cell nor the value beside it.
  emit tree->itemDoubleClicked(row, 0);
  EXPECT_FALSE(tree->isPersistentEditorOpen(row, 0));
  EXPECT_FALSE(tree->isPersistentEditorOpen(row, 1));
  QTreeWidgetItem* section = findRow(tree, "IMAGE_bCheck");
  emit tree->itemDoubleClicked(section, 1);
  EXPECT_TRUE(tree->isPersistentEditorOpen(section, 1)) << "switch rows are edited too";
}

TEST_F(ProtocolPanel, MovingAwayClosesTheEditorAndKeepsTheTypedTextInTheTreeOnly)
{
  showProtocol(Protocol());
  panel->SetProtocolTreeEditable(true);
  QTreeWidget* tree = panel->treeWidget;
  QTreeWidgetItem* row = findRow(tree, "QC_reportType");
  // The row is made current first so that choosing another one later is a real change of the
  // current item, which is what closes the editor.
  tree->setCurrentItem(row);
  emit tree->itemDoubleClicked(row, 1);
  // itemWidget gives back the persistent editor that the double click opened, or null if there is
  // none.
  auto* editor = qobject_cast<QLineEdit*>(tree->itemWidget(row, 1));
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "1");
  editor->setText("2");

  // Nobody presses Enter here. Leaving the row has to commit the typed text to the cell before the
  // editor goes, or the 2 would be lost.
  tree->setCurrentItem(findRow(tree, "QC_reportFileNameSuffix"));
  EXPECT_FALSE(tree->isPersistentEditorOpen(row, 1));
  EXPECT_EQ(row->text(1), "2");
  EXPECT_EQ(panel->GetProtocol().GetReportType(), 1) << "only a save reaches the Protocol";
}

// An edit as the user makes it, in a panel too narrow for both columns:
// double click on the value, type, Enter, and down to the next row with the
// keyboard. The tree ends as the edit found it.
TEST_F(ProtocolPanel, AnEditEndsWithTheTreeAsItWas)
{
  window.addDockWidget(Qt::LeftDockWidgetArea, panel);
  window.resize(560, 800);
  window.show();
  // Focus and key events need a window that is really shown and active. Without one,
  // QApplication::focusWidget returns null and the key presses below have no target.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::setActiveWindow(&window);
  panel->tabWidgetm->setCurrentWidget(panel->tab_Protocol);
  showProtocol(Protocol());
  panel->SetProtocolTreeEditable(true);
  QTreeWidget* tree = panel->treeWidget;
  tree->expandItem(findRow(tree, "SLICE_bCheck"));
  QTreeWidgetItem* row = findRow(tree, "SLICE_correlationDeviationThresholdbaseline");
  QTreeWidgetItem* next = findRow(tree, "SLICE_correlationDeviationThresholdgradient");
  tree->scrollToItem(row);
  // A precondition for the scroll check at the end: if both columns fitted into the viewport, the
  // tree could not move sideways and the check would pass without proving anything.
  ASSERT_GT(tree->columnWidth(0) + tree->columnWidth(1), tree->viewport()->width());
  const int scrolled = tree->horizontalScrollBar()->value();
  // Taken from the neighbour, which gets no editor, so it is the plain height that the edited row
  // must return to.
  const int rowHeight = tree->visualItemRect(next).height();

  // Ten pixels into the value column, at the middle of the row. The point is in viewport
  // coordinates, so the mouse events are sent to the viewport and not to the tree.
  const QPoint value(tree->columnViewportPosition(1) + 10, tree->visualItemRect(row).center().y());
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, value);
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, value);
  auto* editor = qobject_cast<QLineEdit*>(tree->itemWidget(row, 1));
  ASSERT_NE(editor, nullptr);
  // A click inside the open editor, as a user places the cursor. It must not count as leaving the
  // row, which would close the editor before the typing.
  QTest::mouseClick(editor, Qt::LeftButton, {}, QPoint(2, editor->height() / 2));
  // With everything selected, the typed 2.5 replaces the old number instead of being added to it.
  editor->selectAll();
  QTest::keyClicks(editor, "2.5");
  QTest::keyClick(editor, Qt::Key_Return);
  // The key goes to whichever widget has the focus after Enter. The current row moves to the next
  // one only if the closing editor handed the focus back to the tree.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  // Runs the event loop briefly so that work queued by closing the editor is done before the tree
  // is examined.
  QTest::qWait(20);

  EXPECT_EQ(tree->currentItem(), next);
  EXPECT_FALSE(tree->isPersistentEditorOpen(row, 1));
  EXPECT_EQ(row->text(1), "2.5");
  EXPECT_EQ(tree->horizontalScrollBar()->value(), scrolled) << "scrolled sideways";
  EXPECT_EQ(tree->visualItemRect(row).height(), rowHeight) << "the editor's frame is left";
  // Only visible editors count, since a closed one may still be a hidden child waiting to be
  // deleted.
  for (const QLineEdit* left : tree->viewport()->findChildren<QLineEdit*>())
    EXPECT_FALSE(left->isVisible()) << "an editor is left on the tree";
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(ProtocolPanel, LoadingFillsTheTreeWithTheFilesEntriesAndTheProtocolWithItsValues)
{
  // A short file with content the tree builder does not make: IMAGE_type, an unknown MY_note with
  // two values, and sections that lack most of their usual rows. A load has to take the entries as
  // they come.
  writeTextFile(
      scratch.path("p.xml"),
      "<?xml version=\"1.0\"?>\n<ProtocolSettings>\n"
      " <entry parameter=\"QC_reportType\"><value>2</value></entry>\n"
      " <entry parameter=\"IMAGE_bCheck\"><value>Yes</value>\n"
      "  <entry parameter=\"IMAGE_type\"><value>short</value></entry>\n"
      "  <entry parameter=\"MY_note\"><value>a</value><value>b</value></entry>\n"
      " </entry>\n"
      " <entry parameter=\"DIFFUSION_bCheck\"><value>No</value>\n"
      "  <entry parameter=\"DIFFUSION_DWMRI_gradient_0000\"><value>0 0 0</value></entry>\n"
      "  <entry parameter=\"DIFFUSION_DWMRI_gradient_0001\"><value>1 0 0</value></entry>\n"
      "  <entry parameter=\"DIFFUSION_DWMRI_gradient_0002\"><value>0 1 0</value></entry>\n"
      " </entry>\n"
      "</ProtocolSettings>\n");
  // The dialog must open at the name already in the field, so this differs from the file chosen in
  // it.
  panel->lineEdit_Protocol->setText(path("earlier.xml"));
  dialogs.fileAnswers = {path("p.xml")};
  panel->toolButton_ProtocolFileOpen->click();

  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, "open");
  EXPECT_EQ(dialogs.calls[0].title, "Select Protocol");
  EXPECT_EQ(dialogs.calls[0].text, path("earlier.xml"));
  EXPECT_EQ(dialogs.calls[0].filter, kFilter);

  // The tree mirrors the file and not the Protocol: settings the file leaves out get no row.
  // Nested entries become child rows, and the two values of MY_note are joined as "a, b".
  EXPECT_THAT(treeRows(panel->treeWidget),
              ElementsAreArray({"QC_reportType = 2", "IMAGE_bCheck = Yes",
                                "IMAGE_bCheck/IMAGE_type = short", "IMAGE_bCheck/MY_note = a, b",
                                "DIFFUSION_bCheck = No",
                                "DIFFUSION_bCheck/DIFFUSION_DWMRI_gradient_0000 = 0 0 0",
                                "DIFFUSION_bCheck/DIFFUSION_DWMRI_gradient_0001 = 1 0 0",
                                "DIFFUSION_bCheck/DIFFUSION_DWMRI_gradient_0002 = 0 1 0"}));
  Protocol& p = panel->GetProtocol();
  EXPECT_EQ(p.GetReportType(), 2);
  // The word short in the file is held as type 0.
  EXPECT_EQ(p.GetImageProtocol().type, 0);
  EXPECT_TRUE(p.GetImageProtocol().bCheck);
  EXPECT_FALSE(p.GetDiffusionProtocol().bCheck);
  // Of the three gradients one is the zero vector and counts as a baseline; the other two are
  // directions.
  EXPECT_EQ(p.getgradientDirNumber(), 2) << "the statistics are collected";
  EXPECT_EQ(p.getBaselineNumber(), 1);

  EXPECT_EQ(panel->lineEdit_Protocol->text(), path("p.xml"));
  EXPECT_TRUE(panel->pushButton_Save->isEnabled());
  EXPECT_TRUE(panel->pushButton_SaveProtocolAs->isEnabled());
  EXPECT_TRUE(panel->pushButton_RunPipeline->isEnabled());
  EXPECT_TRUE(panel->IsProtocolTreeEditable());
  EXPECT_EQ(protocolChanges, 1);

  // Saved without edits, the file keeps its entries, order and nesting,
  // those the tree builder never makes among them.
  const std::vector<std::string> rows = treeRows(panel->treeWidget);
  // The name field holds p.xml after the load, so this save opens no dialog. The answer queued
  // next is for the reload.
  panel->pushButton_Save->click();
  dialogs.fileAnswers = {path("p.xml")};
  panel->toolButton_ProtocolFileOpen->click();
  EXPECT_EQ(treeRows(panel->treeWidget), rows);
  EXPECT_EQ(panel->GetProtocol().GetImageProtocol().type, 0);
}

TEST_F(ProtocolPanel, ACancelledLoadChangesNothingButStillMakesTheTreeEditable)
{
  Protocol p = handMadeProtocol();
  showProtocol(p);
  panel->lineEdit_Protocol->setText("kept.xml");
  const std::vector<std::string> rows = treeRows(panel->treeWidget);
  // No answer is queued, so the dialog comes back cancelled.
  panel->toolButton_ProtocolFileOpen->click();
  EXPECT_EQ(treeRows(panel->treeWidget), rows);
  EXPECT_EQ(panel->lineEdit_Protocol->text(), "kept.xml");
  expectSameProtocol(panel->GetProtocol(), p, 0.0, "after a cancelled load");
  EXPECT_TRUE(panel->IsProtocolTreeEditable());
  // The change is announced once even though nothing was loaded, so a listener cannot take it as a
  // sign of a new protocol.
  EXPECT_EQ(protocolChanges, 1);
}

TEST_F(ProtocolPanel, ALoadWithoutGradientsOrWithOnlyBaselinesCompletes)
{
  // The two inputs are a file with no entries at all and one with a single zero vector. Both give
  // zero directions, which collecting the gradient statistics has to cope with.
  for (const char* gradients :
       {"", "<entry parameter=\"DIFFUSION_DWMRI_gradient_0000\"><value>0 0 0</value></entry>"})
  {
    writeTextFile(scratch.path("p.xml"),
                  std::string("<ProtocolSettings>") + gradients + "</ProtocolSettings>");
    dialogs.fileAnswers = {path("p.xml")};
    panel->toolButton_ProtocolFileOpen->click();
    EXPECT_EQ(panel->GetProtocol().getgradientDirNumber(), 0);
    EXPECT_TRUE(panel->pushButton_RunPipeline->isEnabled()) << gradients;
  }
}

struct BrokenFile
{
  // Names the case in failure messages and is also part of the name of the file it loads.
  const char* what;
  const char* text; // null: no file
  // Compared with the start of standard error only, because details follow it.
  const char* message;
};

// A file that does not load is reported, and the panel holds no protocol to
// run or to save over it, even after an earlier good load.
TEST_F(ProtocolPanel, AProtocolFileThatFailsToLoadIsReportedAndLeavesTheRunDisabled)
{
  // The cases fail at different stages: text that is not well-formed XML, well-formed XML with
  // another root, the right structure with a value that is no number, and no file. In the first, a
  // complete report type entry comes before the break, and the load must still count as failed.
  const BrokenFile files[] = {
      {"broken XML",
       "<ProtocolSettings><entry parameter=\"QC_reportType\"><value>2</value></entry><entry",
       "Error: Failed to parse file "},
      {"a wrong root", "<QCResultSettings><entry parameter=\"QC_reportType\"/></QCResultSettings>",
       "Error: Failed to parse file "},
      {"a number that does not parse",
       "<ProtocolSettings><entry parameter=\"QC_reportType\"><value>two</value></entry>"
       "</ProtocolSettings>",
       "Error: "},
      {"a missing file", nullptr, "Error: Cannot read file "},
  };
  for (const BrokenFile& file : files)
  {
    // A good load in each pass turns the buttons on. Without it they could be off from the start
    // or from the previous case, and the checks at the end would prove nothing.
    writeTextFile(scratch.path("good.xml"), "<ProtocolSettings><entry parameter=\"QC_reportType\">"
                                            "<value>2</value></entry></ProtocolSettings>");
    dialogs.fileAnswers = {path("good.xml")};
    panel->toolButton_ProtocolFileOpen->click();
    ASSERT_TRUE(panel->pushButton_RunPipeline->isEnabled());

    const QString name = path(std::string("bad ") + file.what + ".xml");
    if (file.text)
      writeTextFile(name.toStdString(), file.text);
    dialogs.fileAnswers = {name};
    // Drops what the good load may have reported, so the count below is for the failing load
    // alone.
    statusTexts.clear();
    const std::string errors = capturedStderr([&] { panel->toolButton_ProtocolFileOpen->click(); });
    EXPECT_THAT(errors, StartsWith(std::string(file.message))) << file.what;
    ASSERT_EQ(statusTexts.size(), 1) << file.what;
    // Standard error is matched by its start, while the status bar also has to name the file.
    EXPECT_THAT(statusTexts[0].toStdString(), HasSubstr(name.toStdString())) << file.what;
    EXPECT_FALSE(panel->pushButton_RunPipeline->isEnabled()) << file.what;
    EXPECT_FALSE(panel->pushButton_Save->isEnabled()) << file.what;
    EXPECT_FALSE(panel->pushButton_SaveProtocolAs->isEnabled()) << file.what;
  }
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(ProtocolPanel, SaveAndUpdateWritesATypedNameAtOnceAndReadsItBack)
{
  showProtocol(handMadeProtocol());
  // Text already stands under the typed name. Save replaces it without asking, which the empty
  // list of dialog calls confirms.
  writeTextFile(scratch.path("typed.xml"), "older text");
  panel->lineEdit_Protocol->setText(path("typed.xml"));
  findRow(panel->treeWidget, "QC_reportType")->setText(1, "0");
  findRow(panel->treeWidget, "SLICE_bCheck")->setText(1, "Yes");
  // 0.3125 is 5/16 and exact in binary, so the value read back can be compared for equality.
  findRow(panel->treeWidget, "GRADIENT_rotationThreshold")->setText(1, "0.3125");
  findRow(panel->treeWidget, "QC_QCedDWIFileNameSuffix")->setText(1, "_edited.nrrd");

  panel->pushButton_Save->click();
  EXPECT_TRUE(dialogs.calls.empty());
  EXPECT_EQ(protocolChanges, 1);
  Protocol& p = panel->GetProtocol();
  EXPECT_EQ(p.GetReportType(), 0);
  EXPECT_TRUE(p.GetSliceCheckProtocol().bCheck);
  EXPECT_EQ(p.GetGradientCheckProtocol().rotationThreshold, 0.3125);
  EXPECT_EQ(p.GetQCedDWIFileNameSuffix(), "_edited.nrrd");
  // Two of the gradients are not zero, so a collected count would be 2. Code that needs these
  // counts after a save cannot rely on the save to refresh them.
  EXPECT_EQ(p.getgradientDirNumber(), 0) << "a save does not collect the statistics";

  Protocol batch;
  ASSERT_TRUE(readProtocolFile(path("typed.xml"), batch));
  expectSameProtocol(batch, p, 0.0, "the file in the batch reader");
}

TEST_F(ProtocolPanel, SaveAsAsksStartingAtTheCurrentFileAndAnnouncesNothing)
{
  showProtocol(handMadeProtocol());
  panel->lineEdit_Protocol->setText(path("current.xml"));
  // Row 0001 held 1 0 0. Finding 0 1 0 in the Protocol afterwards shows that this button reads the
  // file back too, even though it announces no change.
  findRow(panel->treeWidget, "DIFFUSION_DWMRI_gradient_0001")->setText(1, "0 1 0");
  dialogs.fileAnswers = {path("other.xml")};
  panel->pushButton_SaveProtocolAs->click();

  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, "save");
  EXPECT_EQ(dialogs.calls[0].title, "Save Protocol As");
  EXPECT_EQ(dialogs.calls[0].text, path("current.xml"));
  EXPECT_EQ(dialogs.calls[0].filter, kFilter);
  EXPECT_EQ(panel->lineEdit_Protocol->text(), path("other.xml"));
  EXPECT_EQ(protocolChanges, 0);
  EXPECT_EQ(panel->GetProtocol().GetDiffusionProtocol().gradients.at(1), Vector3d(0, 1, 0));

  // Cancelled: nothing written.
  panel->pushButton_SaveProtocolAs->click();
  // The first click used up the only queued answer, so the second dialog was a cancel. The current
  // file name was at most a starting point for the dialogs and must not have been written to.
  EXPECT_FALSE(QFile::exists(path("current.xml")));
}

TEST_F(ProtocolPanel, SaveAndUpdateWithoutANameAsksAndACancelWritesNothing)
{
  showProtocol(handMadeProtocol());
  panel->pushButton_Save->click();
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].title, "Save Protocol As");
  EXPECT_EQ(dialogs.calls[0].text, "");
  EXPECT_EQ(panel->lineEdit_Protocol->text(), "");
  // The announcement comes even when the dialog was cancelled, so it does not prove that a file
  // was written.
  EXPECT_EQ(protocolChanges, 1) << "announced all the same";

  dialogs.fileAnswers = {path("asked.xml")};
  panel->pushButton_Save->click();
  EXPECT_EQ(panel->lineEdit_Protocol->text(), path("asked.xml"));
  EXPECT_TRUE(QFile::exists(path("asked.xml")));
}

// A save that fails keeps the Protocol, the tree and the file name, says so
// on standard error and in the status bar, and never reads back an older
// file of that name or an empty one.
TEST_F(ProtocolPanel, AFailedSaveIsReportedAndChangesNothing)
{
  const Protocol shown = handMadeProtocol();
  // Each target pairs a name that cannot be written with a snapshot of what was there before,
  // which is compared again after the attempt.
  for (const UnwritableTarget& target : unwritableTargets(scratch))
  {
    showProtocol(shown);
    panel->lineEdit_Protocol->setText(target.fileName);
    // Makes the tree differ from the Protocol, whose report type is 2. A failed save that still
    // took over the tree's values would show up as 0.
    findRow(panel->treeWidget, "QC_reportType")->setText(1, "0");
    const std::vector<std::string> rows = treeRows(panel->treeWidget);
    statusTexts.clear();

    const std::string errors = capturedStderr([&] { panel->pushButton_Save->click(); });
    // The message holds the name as the bytes used on disk, hence encodeName and not a plain
    // conversion to UTF-8.
    EXPECT_THAT(errors, StartsWith("Error: Cannot write file " +
                                   QFile::encodeName(target.fileName).toStdString() + ": "))
        << target.what;
    EXPECT_THAT(errors, ::testing::Not(HasSubstr("Cannot read file"))) << target.what;
    ASSERT_EQ(statusTexts.size(), 1) << target.what;
    EXPECT_THAT(statusTexts[0].toStdString(), StartsWith("Error: Cannot write file "));
    Protocol expected = shown;
    expectSameProtocol(panel->GetProtocol(), expected, 0.0, target.what);
    EXPECT_EQ(treeRows(panel->treeWidget), rows) << target.what;
    EXPECT_EQ(panel->lineEdit_Protocol->text(), target.fileName) << target.what;
    EXPECT_EQ(target.contents(), target.contentsBefore) << target.what;

    // Save as with the same name: the same, and the name field keeps its text.
    panel->lineEdit_Protocol->setText("kept.xml");
    dialogs.fileAnswers = {target.fileName};
    capturedStderr([&] { panel->pushButton_SaveProtocolAs->click(); });
    EXPECT_EQ(panel->lineEdit_Protocol->text(), "kept.xml") << target.what;
    expectSameProtocol(panel->GetProtocol(), expected, 0.0, target.what);
  }
}

// The file system refuses the bytes beyond a size limit, as a full disk does:
// an earlier protocol of that name stays, and is not read back either.
TEST_F(ProtocolPanel, ASaveCutShortKeepsTheEarlierFileAndDoesNotReadItBack)
{
  Protocol earlier;
  earlier.SetReportType(2);
  ASSERT_TRUE(earlier.Save(scratch.path("p.xml")));
  const std::string before = readTextFile(scratch.path("p.xml"));

  const Protocol shown = handMadeProtocol();
  showProtocol(shown);
  panel->lineEdit_Protocol->setText(path("p.xml"));

  // The current limit is read first, both to restore it later and to reuse its hard part.
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit drops, to 512 bytes. An unprivileged process may not raise a lowered hard
  // limit again, so lowering that one too would affect the rest of the test run.
  const rlimit small{512, limit.rlim_max};
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error, which the save can then report.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  const std::string errors = capturedStderr([&] { panel->pushButton_Save->click(); });
  // The limit goes back before the signal handling does; the other way round, a large write in
  // between would kill the process. Both are restored before the first check, so a failure leaves
  // nothing behind for later tests.
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, previous);

  EXPECT_THAT(errors, StartsWith("Error: Cannot write file "));
  EXPECT_EQ(readTextFile(scratch.path("p.xml")), before);
  Protocol expected = shown;
  expectSameProtocol(panel->GetProtocol(), expected, 0.0, "after a save cut short");
}

// A value that the protocol reader refuses never reaches the file: the save
// names the row and its text, and the next good save clears that message.
TEST_F(ProtocolPanel, ARefusedValueLeavesTheFileAndTheProtocolAsTheyWere)
{
  struct Case
  {
    const char* row;
    const char* text;
  };
  // The four ways to be refused are a decimal comma, a word in a list of numbers, an empty number,
  // and a vector with two of its three parts.
  const Case cases[] = {
      {"INTERLACE_rotationThreshold", "0,5"},
      {"IMAGE_size", "64, abc, 30"},
      {"QC_reportType", ""},
      {"DIFFUSION_DWMRI_gradient_0001", "1 0"},
  };
  // Report type 1 differs from the 2 in the tree, so the old file and the result of a good save
  // cannot be equal.
  Protocol earlier;
  earlier.SetReportType(1);
  ASSERT_TRUE(earlier.Save(scratch.path("p.xml")));
  const std::string before = readTextFile(scratch.path("p.xml"));
  const Protocol shown = handMadeProtocol();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.row);
    showProtocol(shown);
    panel->lineEdit_Protocol->setText(path("p.xml"));
    QTreeWidgetItem* row = findRow(panel->treeWidget, c.row);
    // The valid text is kept so that the same row can be put right for the second save.
    const QString good = row->text(1);
    row->setText(1, c.text);
    statusTexts.clear();

    const std::string errors = capturedStderr([&] { panel->pushButton_Save->click(); });
    EXPECT_THAT(errors, HasSubstr(c.row));
    ASSERT_EQ(statusTexts.size(), 1);
    EXPECT_THAT(statusTexts[0].toStdString(), HasSubstr(std::string("row ") + c.row));
    // The text is expected in quotes, which makes an empty value visible: for QC_reportType the
    // message must contain two quotes side by side.
    EXPECT_THAT(statusTexts[0].toStdString(), HasSubstr(std::string("\"") + c.text + "\""));
    EXPECT_EQ(readTextFile(scratch.path("p.xml")), before);
    Protocol expected = shown;
    expectSameProtocol(panel->GetProtocol(), expected, 0.0, "after a refused value");

    // Correcting the one row has to be enough. The second save must succeed without rebuilding the
    // tree, and it adds the second status text.
    row->setText(1, good);
    panel->pushButton_Save->click();
    ASSERT_EQ(statusTexts.size(), 2);
    EXPECT_EQ(statusTexts[1], "Protocol saved to " + path("p.xml"));
    EXPECT_NE(readTextFile(scratch.path("p.xml")), before);
    // The good save replaced the file, so the earlier protocol is written again for the next case,
    // which compares with the same text in before.
    ASSERT_TRUE(earlier.Save(scratch.path("p.xml")));
  }
}

TEST_F(ProtocolPanel, FolderAndFileNamesOutsideAsciiSaveAndLoad)
{
  // The folder name mixes a two-byte and a three-byte UTF-8 character. The second does not exist
  // in Latin-1, so a conversion through that encoding would lose it and miss the folder.
  const std::string folder = "Patient \xc3\xbc\xe6\x97\xa5";
  ASSERT_TRUE(QDir().mkpath(path(folder)));
  const QString name = path(folder + "/Protokoll \xc3\xa9.xml");
  showProtocol(handMadeProtocol());
  // The protocol had 2 here, so finding 0 after the save shows that the file was written and read
  // back under this name.
  findRow(panel->treeWidget, "QC_reportType")->setText(1, "0");
  dialogs.fileAnswers = {name};
  panel->pushButton_SaveProtocolAs->click();
  EXPECT_EQ(panel->GetProtocol().GetReportType(), 0);

  const std::vector<std::string> rows = treeRows(panel->treeWidget);
  dialogs.fileAnswers = {name};
  panel->toolButton_ProtocolFileOpen->click();
  EXPECT_EQ(treeRows(panel->treeWidget), rows);
  EXPECT_EQ(panel->GetProtocol().GetReportType(), 0);
  EXPECT_TRUE(panel->pushButton_RunPipeline->isEnabled());
}

// ---------------------------------------------------------------------------
// The two writers and the two ways of filling the tree agree

// The batch program's default protocol for the scanner DWI.
Protocol batchDefaultProtocol()
{
  Protocol p;
  QCResult result;
  CIntensityMotionCheck driver;
  // The driver is set up with pointers to p and result, which are declared before it and therefore
  // outlive it.
  driver.SetDwiFileName(zentrel::testing::scannerDwiPath());
  driver.SetProtocol(&p);
  driver.SetQCResult(&result);
  capturedStdout(
      [&]
      {
        // Reads the image information before the default protocol is made for that image. The text
        // printed by both calls is captured and dropped.
        driver.GetImagesInformation();
        EXPECT_TRUE(driver.MakeDefaultProtocol(&p));
      });
  return p;
}

struct WritersCase
{
  const char* what;
  // A function and not a finished protocol, so the batch default, which needs the scan, is built
  // only when its case runs and after the check that the scan exists.
  std::function<Protocol()> protocol;
  // The tree shows some reals to four decimals (Protocol::Save writes every
  // real as it reads back): values with more digits read back that close.
  double tolerance;
};

// The same protocol written from the tree and by Protocol::Save reads back
// the same, and a file written from the tree loads into the same tree.
TEST_F(ProtocolPanel, TheTreesFileAndTheModelsFileReadBackAlike)
{
  const WritersCase cases[] = {
      {"short values in every section", handMadeProtocol, 0.0},
      {"the batch default of the scanner DWI", batchDefaultProtocol, 5e-5},
  };
  for (const WritersCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    // A tolerance above 0 also marks the case that needs the scanner file; the hand-made protocol
    // is still tested without it.
    if (c.tolerance > 0.0 && !std::filesystem::exists(zentrel::testing::scannerDwiPath()))
      continue; // the shared data folder is absent
    Protocol original = c.protocol();
    // Written straight from the Protocol before the tree is involved, so it is the reference for
    // the file saved from the tree.
    ASSERT_TRUE(original.Save(scratch.path("model.xml")));
    showProtocol(original);
    const std::vector<std::string> rows = treeRows(panel->treeWidget);
    dialogs.fileAnswers = {path("tree.xml")};
    panel->pushButton_SaveProtocolAs->click();

    Protocol fromModel;
    Protocol fromTree;
    ASSERT_TRUE(readProtocolFile(path("model.xml"), fromModel));
    ASSERT_TRUE(readProtocolFile(path("tree.xml"), fromTree));
    // The tolerance is needed only here, where one side has been through the tree's rounded text.
    expectSameProtocol(fromTree, fromModel, c.tolerance, "tree file against model file");
    // Both sides come from tree.xml, one read by the panel after its save and one by the batch
    // reader, so they must match exactly.
    expectSameProtocol(panel->GetProtocol(), fromTree, 0.0, "the panel's protocol");

    dialogs.fileAnswers = {path("tree.xml")};
    panel->toolButton_ProtocolFileOpen->click();
    // The rounded text must be stable: loading the file gives the same rows that were written, so
    // repeated saves and loads do not drift.
    EXPECT_EQ(treeRows(panel->treeWidget), rows);
  }
}
} // namespace
