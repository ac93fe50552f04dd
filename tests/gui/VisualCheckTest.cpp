// Visual checking in the QC panel after a run on a phantom: the mapping, the
// statuses and the tree; one decision at a time; the gradient-mapping file;
// the visually checked DWI and its refusals.

#include "VisualCheckSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace zentrel::guitest;
using ::testing::HasSubstr;

namespace
{
// Every test starts from a finished run on the phantom, handed over to the panel. Tests then act
// through the panel's own methods, signals and buttons, while scripted answers stand in for the
// dialogs. Two sets of statuses matter here: one per QC'ed volume, and one per original gradient
// in the QC records. The mapping links them, so a decision on a volume has to reach the records of
// all its originals.
class VisualCheck : public ::testing::Test
{
protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on a mapping that
  // matches the expected originals.
  void SetUp() override
  {
    LoadProtocolAndDwi(*panel, dialogs, files.protocolPath(), files.dwiPath());
    RunAndHandOver(*panel);
    ASSERT_EQ(Originals(panel->GetOriginal_ForcedConformance_Mapping()), ExpectedOriginals());
  }

  // Rows are found by position: the first top-level item holds one child per QC'ed volume, in
  // volume order. The pointer is good only until the tree is filled again, so tests ask for the
  // row anew each time.
  QTreeWidgetItem* gradientRow(int v) const
  {
    return panel->treeWidget_Results->topLevelItem(0)->child(v);
  }
  // The second child of a volume's row is its "Visual Check" group, and the status line is the
  // first child of that group. This holds for the merged baseline too, as its extra original
  // indices come after the group.
  QTreeWidgetItem* statusRow(int v) const { return gradientRow(v)->child(1)->child(0); }
  // Returns the panel's live records, not a copy, so tests can change a record in place. The
  // method can be const because only the pointer to the panel is const here, not the panel.
  std::vector<GradientIntensityMotionCheckResult>& records() const
  {
    return panel->GetQCResult().GetIntensityMotionCheckResult();
  }
  // One status per QC'ed volume, 20 after the run, in mapping order.
  std::vector<int> statuses() const
  {
    std::vector<int> list;
    for (const auto& entry : panel->GetVC_Status())
      list.push_back(entry.VC_status);
    return list;
  }
  // One status per original gradient, 23 after the run. It differs in length from the list above
  // because three baselines are merged into one volume and one gradient is dropped.
  std::vector<int> recordStatuses() const
  {
    std::vector<int> list;
    for (const auto& record : records())
      list.push_back(record.VisualChecking);
    return list;
  }

  // The save button with the file dialog answered by name (empty: cancelled).
  std::string save(const QString& name)
  {
    // A cancelled dialog is played by queuing no answer at all.
    if (!name.isEmpty())
      dialogs.fileAnswers.push_back(name);
    ::testing::internal::CaptureStdout();
    // A click on a disabled button does nothing in Qt, and some decisions leave this button
    // disabled. Enabling it first makes sure that the save itself is tested.
    panel->pushButton_SaveVisualChecking->setEnabled(true);
    panel->pushButton_SaveVisualChecking->click();
    return ::testing::internal::GetCapturedStdout();
  }

  // Counts the recorded dialogs of one kind since the list was last cleared, so a test that wants
  // the boxes of a single step must clear the list before it.
  int calls(const char* kind) const
  {
    int n = 0;
    for (const DialogCall& call : dialogs.calls)
      n += call.kind == kind ? 1 : 0;
    return n;
  }

  // The order of these members matters: they are destroyed from last to first, so the window goes
  // before the scripted dialogs and the scratch files that the panel may still use.
  VisualCheckScratch files;
  ScriptedDialogs dialogs;
  QMainWindow window;
  // The window is the Qt parent and deletes the panel, so the fixture must not delete it.
  IntensityMotionCheckPanel* panel = new IntensityMotionCheckPanel(&window);
};

TEST_F(VisualCheck, ARunGivesOneMappingEntryStatusAndTreeRowPerQCedVolume)
{
  // The entries must be numbered by their own position, because the other tests use a volume
  // number directly as an index into the mapping.
  const auto& mapping = panel->GetOriginal_ForcedConformance_Mapping();
  for (std::size_t i = 0; i < mapping.size(); ++i)
    EXPECT_EQ(mapping[i].index_ForcedConformance, static_cast<int>(i));
  EXPECT_EQ(statuses(), std::vector<int>(kQCedVolumes, VC_NO_CHANGE));

  QTreeWidgetItem* dwiCheck = panel->treeWidget_Results->topLevelItem(0);
  // The run's result follows the volumes, for the eye only.
  ASSERT_EQ(panel->treeWidget_Results->topLevelItemCount(), 2);
  EXPECT_EQ(panel->treeWidget_Results->topLevelItem(1)->text(0), "QC Result");
  EXPECT_EQ(dwiCheck->text(0), "DWI Check");
  ASSERT_EQ(dwiCheck->childCount(), static_cast<int>(kQCedVolumes));
  // The merged baseline lists its three originals, every other volume one.
  QTreeWidgetItem* merged = gradientRow(0);
  ASSERT_EQ(merged->childCount(), 5);
  EXPECT_EQ(merged->text(0), "gradient_0000");
  EXPECT_EQ(merged->child(0)->text(0), "Dir");
  EXPECT_EQ(merged->child(1)->text(0), "Visual Check");
  for (int o = 0; o < 3; ++o)
  {
    EXPECT_EQ(merged->child(2 + o)->text(0), "Original_Index");
    EXPECT_EQ(merged->child(2 + o)->text(1), QString::number(o));
  }
  // Volume 10 of the QC'ed DWI is original 13: original 10 was dropped.
  QTreeWidgetItem* row = gradientRow(10);
  EXPECT_EQ(row->text(0), "gradient_0010");
  ASSERT_EQ(row->childCount(), 3);
  // The merge of three baselines shifts later volumes by two and the dropped gradient by one more,
  // so volume 10 comes from 10 + 3 = 13, while volume 7 comes from 9.
  EXPECT_EQ(row->child(2)->text(1), "13");
  const auto qced = DwiFile::ReadDwiFile(files.qcedPath().toStdString());
  // The header pads its numbers with several blanks and the tree separates them with one. Parsing
  // the numbers and printing them again with six decimals makes the two comparable.
  std::istringstream key(HeaderText(qced->GetMetaDataDictionary(), "DWMRI_gradient_0010"));
  double x, y, z;
  key >> x >> y >> z;
  EXPECT_EQ(row->child(0)->text(1),
            QString("%1 %2 %3").arg(x, 0, 'f', 6).arg(y, 0, 'f', 6).arg(z, 0, 'f', 6));
  for (int v = 0; v < static_cast<int>(kQCedVolumes); ++v)
  {
    // The number is padded to four digits with zeros, so volume 7 reads VC_Status_0007.
    EXPECT_EQ(statusRow(v)->text(0), QString("VC_Status_%1").arg(v, 4, 10, QChar('0')));
    EXPECT_EQ(statusRow(v)->text(1), "NoChange") << v;
  }
  EXPECT_EQ(panel->GetGradientDirectionContainer_ConformanceImg()->size(), kQCedVolumes);

  // A second run on the same DWI rebuilds rather than adds.
  RunAndHandOver(*panel);
  EXPECT_EQ(panel->GetOriginal_ForcedConformance_Mapping().size(), kQCedVolumes);
  EXPECT_EQ(panel->GetVC_Status().size(), kQCedVolumes);
  // The item is fetched again rather than taken from dwiCheck, since the rebuild may have deleted
  // the old row.
  EXPECT_EQ(panel->treeWidget_Results->topLevelItem(0)->childCount(),
            static_cast<int>(kQCedVolumes));
}

// Each fill sizes the columns of its tree to the texts, those of collapsed
// rows too; the user can still resize them.
TEST_F(VisualCheck, EveryTreeShowsItsTextsWholeAfterEachFill)
{
  struct Case
  {
    const char* fill;
    std::function<void()> run;
    QTreeWidget* tree;
  };
  QTreeWidget* results = panel->treeWidget_Results;
  // The cases run in this order on one panel, so each fill meets a tree that already holds the
  // texts of earlier fills. The first case does nothing because the run in SetUp has filled the
  // tree.
  const Case cases[] = {
      {"visual-checking tree of the run", [] {}, results},
      {"result tree", [&] { QMetaObject::invokeMethod(panel, "ResultUpdate"); }, results},
      {"result tree loaded",
       [&]
       {
         // These assignments replace whatever answers are queued, so an answer left by an earlier
         // case cannot reach this dialog.
         dialogs.fileAnswers = {files.path("dwi_XMLQCResult.xml")};
         dialogs.choiceAnswers = {"Cancel"};
         panel->toolButton_ResultFileOpen->click();
       },
       results},
      {"protocol tree loaded",
       [&]
       {
         dialogs.fileAnswers = {files.protocolPath()};
         panel->OpenXML();
       },
       panel->treeWidget},
      {"protocol tree of the protocol", [&] { panel->UpdateProtocolToTreeWidget(); },
       panel->treeWidget},
      {"DWI tree", [&] { panel->UpdatePanelDWI(); }, panel->treeWidget_DiffusionInformation},
  };
  for (const Case& c : cases)
  {
    ::testing::internal::CaptureStdout();
    c.run();
    ::testing::internal::GetCapturedStdout();
    // An empty tree has no text to cut short and would pass the next check without testing
    // anything.
    ASSERT_GT(c.tree->topLevelItemCount(), 0) << c.fill;
    EXPECT_EQ(str(textsCutShort(c.tree).join(" | ")), "") << c.fill;
  }
}

// Each row starts from a fresh run and makes one decision on the same volume. The button is
// expected to come on when the decision differs from what the run did with the volume: excluding a
// kept one or including an excluded one. Confirming the run's result leaves it off, and so does
// "NoChange".
TEST_F(VisualCheck, OneDecisionSetsItsStatusRecordAndTextsAndMaybeTheSaveButton)
{
  struct Case
  {
    const char* name;
    int status;
    int processing; // of the volume's record before the decision; -2: as the run left it
    const char* gradientText;
    const char* statusText;
    int record;
    bool enablesSave;
  };
  const Case cases[] = {
      {"excluding a kept volume", VC_EXCLUDE, -2, "EXCLUDE_MANUALLY", "Exclude", VC_EXCLUDE, true},
      {"including a kept volume", VC_INCLUDE, -2, "INCLUDE_MANUALLY", "Include", VC_INCLUDE, false},
      {"no change", VC_NO_CHANGE, -2, "", "NoChange", VC_NO_CHANGE, false},
      {"including a volume a check excluded", VC_INCLUDE, QC_EXCLUDE_GRADIENTCHECK,
       "INCLUDE_MANUALLY", "Include", VC_INCLUDE, true},
      {"excluding a volume a check excluded", VC_EXCLUDE, QC_EXCLUDE_GRADIENTCHECK,
       "EXCLUDE_MANUALLY", "Exclude", VC_EXCLUDE, false},
      {"an unknown status", 3, -2, "", "NoChange", VC_NO_CHANGE, true},
  };
  // Volume 4 is an ordinary volume with a single original, number 6, so one record shows the whole
  // effect of the decision.
  const int v = 4;
  const int original = panel->GetOriginal_ForcedConformance_Mapping()[v].index_original.front();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    RunAndHandOver(*panel);
    // Plays a check that excluded the gradient. It must come after the run, which fills the
    // records anew, and before the decision, which compares itself with this value.
    if (c.processing != -2)
      records()[original].processing = c.processing;
    // The button must start disabled, or a decision that leaves it alone would look like one that
    // enables it.
    panel->pushButton_SaveVisualChecking->setEnabled(false);
    panel->SetVisualCheckingStatus(v, c.status);
    // The list keeps the status just as it was given, so the unknown 3 stays 3 here, while the
    // record and the texts fall back to "NoChange".
    EXPECT_EQ(panel->GetVC_Status()[v].VC_status, c.status);
    EXPECT_EQ(records()[original].VisualChecking, c.record);
    EXPECT_EQ(gradientRow(v)->text(1), c.gradientText);
    EXPECT_EQ(statusRow(v)->text(1), c.statusText);
    EXPECT_EQ(panel->pushButton_SaveVisualChecking->isEnabled(), c.enablesSave);
  }

  // A later decision replaces the earlier one; "NoChange" restores the run's.
  RunAndHandOver(*panel);
  panel->SetVisualCheckingStatus(v, VC_EXCLUDE);
  panel->SetVisualCheckingStatus(v, VC_NO_CHANGE);
  EXPECT_EQ(statuses(), std::vector<int>(kQCedVolumes, VC_NO_CHANGE));
  // The check covers all records and not only that of volume 4, so a decision that spilled over to
  // a neighbour would show.
  EXPECT_EQ(recordStatuses(), std::vector<int>(records().size(), VC_NO_CHANGE));
  EXPECT_EQ(gradientRow(v)->text(1), "");
}

// An index is valid from 0 to 19. An index outside that range must be ignored without touching the
// statuses, the records, the button or the mapping.
TEST_F(VisualCheck, DecisionsOutsideTheMappingChangeNothing)
{
  const std::vector<std::vector<int>> before =
      Originals(panel->GetOriginal_ForcedConformance_Mapping());
  // The run's result tree offers the save; a decision must not offer it again.
  panel->pushButton_SaveVisualChecking->setEnabled(false);
  // These are the values just below the range, just past its end, and far beyond it.
  for (int index : {-1, static_cast<int>(kQCedVolumes), 1000})
  {
    for (int status : {VC_INCLUDE, VC_EXCLUDE})
      panel->SetVisualCheckingStatus(index, status);
  }
  EXPECT_EQ(statuses(), std::vector<int>(kQCedVolumes, VC_NO_CHANGE));
  EXPECT_EQ(recordStatuses(), std::vector<int>(records().size(), VC_NO_CHANGE));
  EXPECT_FALSE(panel->pushButton_SaveVisualChecking->isEnabled());
  EXPECT_EQ(Originals(panel->GetOriginal_ForcedConformance_Mapping()), before);
}

// Volume 0 stands for originals 0, 1 and 2. One decision is written to three records and later
// read back as one status, so the two directions must agree.
TEST_F(VisualCheck, AMergedBaselineDecisionReachesEveryOriginalAndReadsBackTheSame)
{
  panel->SetVisualCheckingStatus(0, VC_EXCLUDE);
  for (int o : {0, 1, 2})
    EXPECT_EQ(records()[o].VisualChecking, VC_EXCLUDE) << o;
  // Record 3 belongs to volume 1 and shows that the decision stops at the end of the merged group.
  EXPECT_EQ(records()[3].VisualChecking, VC_NO_CHANGE);

  // The rebuilds read the merged entry from its last baseline.
  emit panel->myIntensityThread.QCedResultUpdate();
  EXPECT_EQ(statusRow(0)->text(1), "Exclude");
  panel->Set_VCStatus();
  EXPECT_EQ(panel->GetVC_Status()[0].VC_status, VC_EXCLUDE);

  // A panel given these records (as a QC-result file gives them) shows the
  // merged volume excluded.
  const QCResult records = panel->GetQCResult();
  RunAndHandOver(*panel);
  panel->GetQCResult() = records;
  // Assigning the records refreshes neither the tree nor the status list, so the test asks for
  // both.
  emit panel->myIntensityThread.QCedResultUpdate();
  panel->Set_VCStatus();
  EXPECT_EQ(statusRow(0)->text(1), "Exclude");
  EXPECT_EQ(panel->GetVC_Status()[0].VC_status, VC_EXCLUDE);
}

TEST_F(VisualCheck, TheMappingFileWrittenAfterARunReadsBackAsTheSameMapping)
{
  // The file goes next to the DWI, its name being the full DWI name with a suffix added, extension
  // included.
  panel->Building_Mapping_XML();
  const QString mappingFile = files.dwiPath() + "_MappingXML.xml";
  const QString text = readText(mappingFile);
  EXPECT_THAT(str(text),
              HasSubstr("<MappingSettings>\n    <entry parameter=\"Conformanced_gradients_0000\">\n"
                        "        <Original_id>0</Original_id>\n"
                        "        <Original_id>1</Original_id>\n"
                        "        <Original_id>2</Original_id>\n    </entry>\n"));
  // Entries are numbered from 0000, so the last of 20 volumes is 0019.
  EXPECT_THAT(str(text), HasSubstr("<entry parameter=\"Conformanced_gradients_0019\">"));

  panel->Set_Original_ForcedConformance_Mapping();
  const auto before = Originals(panel->GetOriginal_ForcedConformance_Mapping());
  dialogs.fileAnswers.push_back(mappingFile);
  // The return value is asserted first, since a refused file also leaves the mapping as it was and
  // the comparison below would then pass for the wrong reason.
  ASSERT_TRUE(panel->OpenMappingXML());
  EXPECT_EQ(Originals(panel->GetOriginal_ForcedConformance_Mapping()), before);
  EXPECT_EQ(panel->GetOriginal_ForcedConformance_Mapping()[0].index_ForcedConformance, 0);
  EXPECT_EQ(dialogs.calls.back().title, "Select Mapping file");
  EXPECT_EQ(dialogs.calls.back().filter, "xml Files (*.xml)");
}

// The folder in the new file name does not exist, so opening the file for writing fails. The error
// must reach both stderr and the status signal, the latter exactly once.
TEST_F(VisualCheck, AMappingFileThatCannotBeWrittenIsReported)
{
  panel->SetFileName(files.path("missing/dwi.nrrd"));
  QSignalSpy status(panel, &IntensityMotionCheckPanel::status);
  ::testing::internal::CaptureStderr();
  panel->Building_Mapping_XML();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Error: Cannot write file " +
                        files.path("missing/dwi.nrrd_MappingXML.xml").toStdString() + ": "));
  ASSERT_EQ(status.count(), 1);
  EXPECT_THAT(str(status.front().front().toString()), HasSubstr("Cannot write file"));
}

// The n-th child of the root describes volume n, whatever the elements are called. A file is taken
// whole or not at all: one bad id in any entry leaves the previous mapping in place.
TEST_F(VisualCheck, MappingFilesAreReadByPositionWithBlankSeparatedIds)
{
  struct Case
  {
    const char* name;
    const char* entries; // inside the root; null: the file is not XML
    bool read;
    std::vector<std::vector<int>> mapping;
  };
  // The mapping every case starts from. Its ids appear in no accepted file, so a refused file is
  // easy to tell from one that was read.
  const std::vector<std::vector<int>> kept{{7}, {8}};
  QFile start(files.path("mapping.xml"));
  ASSERT_TRUE(start.open(QIODevice::WriteOnly));
  start.write("<MappingSettings><entry><Original_id>7</Original_id></entry>"
              "<entry><Original_id>8</Original_id></entry></MappingSettings>");
  start.close();
  // Repeated or outer blanks must not yield extra ids: "3  4" gives 3 and 4, with nothing between
  // them. An entry without ids still takes its place with an empty list, so the entry after it
  // stays volume 1 and does not move up to 0.
  const Case cases[] = {
      {"one id each",
       "<entry><Original_id>0</Original_id></entry><entry><Original_id>1</Original_id></entry>"
       "<entry><Original_id>2</Original_id></entry>",
       true,
       {{0}, {1}, {2}}},
      {"one blank", "<entry><Original_id>3 4</Original_id></entry>", true, {{3, 4}}},
      {"two blanks", "<entry><Original_id>3  4</Original_id></entry>", true, {{3, 4}}},
      {"blanks around", "<entry><Original_id> 3 4 </Original_id></entry>", true, {{3, 4}}},
      {"one element per id",
       "<entry><Original_id>0</Original_id><Original_id>1</Original_id>"
       "<Original_id>2</Original_id></entry><entry><Original_id>5</Original_id></entry>",
       true,
       {{0, 1, 2}, {5}}},
      {"other names by position", "<a><b>6</b></a><c><d>9</d></c>", true, {{6}, {9}}},
      {"no id", "<entry/><entry><Original_id>1</Original_id></entry>", true, {{}, {1}}},
      {"a word", "<entry><Original_id>3 x</Original_id></entry>", false, kept},
      {"a fraction", "<entry><Original_id>3.5</Original_id></entry>", false, kept},
      {"a word in a later entry",
       "<entry><Original_id>1</Original_id></entry><entry><Original_id>two</Original_id></entry>",
       false, kept},
      {"not XML", nullptr, false, kept},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Loading the start file again undoes what an accepted case before this one has set.
    dialogs.fileAnswers.push_back(files.path("mapping.xml"));
    ASSERT_TRUE(panel->OpenMappingXML()) << "the start: two volumes";
    QFile file(files.path("case.xml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Without entries, the root element is left open, which makes the file malformed XML.
    file.write(c.entries ? QByteArray("<?xml version=\"1.0\"?>\n<MappingSettings>") + c.entries +
                               "</MappingSettings>\n"
                         : QByteArray("<MappingSettings><entry>"));
    // Closing writes out the buffered bytes, which the panel must find when it opens the file by
    // name.
    file.close();
    dialogs.fileAnswers.push_back(files.path("case.xml"));
    EXPECT_EQ(panel->OpenMappingXML(), c.read);
    EXPECT_EQ(Originals(panel->GetOriginal_ForcedConformance_Mapping()), c.mapping);
  }
}

TEST_F(VisualCheck, AMappingFileThatIsNotChosenOrNotThereChangesNothing)
{
  const auto before = Originals(panel->GetOriginal_ForcedConformance_Mapping());
  ::testing::internal::CaptureStderr();
  // No answer is queued, so the dialog counts as cancelled. The second try names a file that does
  // not exist and must give a different message.
  EXPECT_FALSE(panel->OpenMappingXML());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: Failed in opening file.\n");
  dialogs.fileAnswers.push_back(files.path("absent.xml"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(panel->OpenMappingXML());
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      HasSubstr("Error: Failed in reading file." + files.path("absent.xml").toStdString() + ": "));
  EXPECT_EQ(Originals(panel->GetOriginal_ForcedConformance_Mapping()), before);
}

TEST_F(VisualCheck, SavingWritesTheKeptVolumesWithRenumberedGradientKeys)
{
  // Only volumes 3 and 7 end up excluded. Volume 9 is excluded and then restored, and including
  // volume 12, which the run kept already, changes nothing, so 20 - 2 = 18 volumes are left.
  panel->SetVisualCheckingStatus(3, VC_EXCLUDE);
  panel->SetVisualCheckingStatus(7, VC_EXCLUDE);
  panel->SetVisualCheckingStatus(9, VC_EXCLUDE);
  panel->SetVisualCheckingStatus(9, VC_NO_CHANGE);
  panel->SetVisualCheckingStatus(12, VC_INCLUDE);
  const QString target = files.path("checked_VC.nrrd");
  const std::string out = save(target);
  EXPECT_THAT(out, HasSubstr("VC_Status.size(): 20\n"));
  // The output prints the status as a number, and 6 is how VC_EXCLUDE appears.
  EXPECT_THAT(out, HasSubstr("index:3  VC_Status: 6\n"));
  EXPECT_THAT(out, HasSubstr("Save Visual Checking DWI into file: " + str(target) + "\n"));
  EXPECT_THAT(out, HasSubstr("num_gradeints_left: 18\n"));
  EXPECT_THAT(out, HasSubstr("QC dwi Savd\n"));
  EXPECT_TRUE(panel->IsVisualCheckingDwiSaved());
  EXPECT_EQ(dialogs.calls.back().title, "Save Visual Checking DWI File As");
  // The dialog proposes a name made from the DWI's own name, and the answer given to it replaces
  // that proposal.
  EXPECT_EQ(dialogs.calls.back().text, files.path("dwi_VC.nrrd"));
  EXPECT_EQ(dialogs.calls.back().filter, "nrrd Files (*.nrrd)");

  const auto qced = DwiFile::ReadDwiFile(files.qcedPath().toStdString());
  const auto checked = DwiFile::ReadDwiFile(str(target));
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->GetVectorLength(), kQCedVolumes - 2);
  EXPECT_EQ(checked->GetLargestPossibleRegion(), qced->GetLargestPossibleRegion());
  EXPECT_EQ(checked->GetDirection(), qced->GetDirection());
  EXPECT_EQ(checked->GetOrigin(), qced->GetOrigin());
  EXPECT_EQ(checked->GetSpacing(), qced->GetSpacing());
  const auto& header = checked->GetMetaDataDictionary();
  const auto& qcedHeader = qced->GetMetaDataDictionary();
  // Counting the keys catches gradients 0018 and 0019 of the QC'ed header if they were carried
  // over behind the 18 renumbered ones.
  EXPECT_EQ(CountGradientKeys(header), static_cast<int>(kQCedVolumes - 2));
  EXPECT_EQ(HeaderText(header, "DWMRI_b-value"), HeaderText(qcedHeader, "DWMRI_b-value"));
  EXPECT_EQ(HeaderText(header, "modality"), HeaderText(qcedHeader, "modality"));
  // v runs over the QC'ed volumes and k over the written ones. They part at each excluded volume:
  // v = 4 is written as k = 3, and v = 8 as k = 6.
  unsigned k = 0;
  for (unsigned v = 0; v < kQCedVolumes; ++v)
  {
    if (v == 3 || v == 7)
      continue;
    SCOPED_TRACE(v);
    EXPECT_EQ(VolumeValues(checked, k), VolumeValues(qced, v));
    // The direction is looked up by v, the old number, while its key is named by k. Mixing up the
    // two would attach directions to the wrong volumes from volume 3 on.
    const auto direction = panel->GetGradientDirectionContainer_ConformanceImg()->ElementAt(v);
    EXPECT_EQ(HeaderText(header, QString::asprintf("DWMRI_gradient_%04u", k).toStdString()),
              QString::asprintf("%9.6f    %9.6f    %9.6f", direction[0], direction[1], direction[2])
                  .toStdString());
    ++k;
  }
}

TEST_F(VisualCheck, NothingExcludedWritesTheQCedDwiUnchanged)
{
  const QString target = files.path("all_VC.nrrd");
  const std::string out = save(target);
  // This line is printed by the save that drops volumes, as the previous test shows. Its absence
  // tells that the DWI was written without being reduced.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("QC dwi Savd")));
  const auto qced = DwiFile::ReadDwiFile(files.qcedPath().toStdString());
  const auto checked = DwiFile::ReadDwiFile(str(target));
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->GetVectorLength(), kQCedVolumes);
  for (unsigned v = 0; v < kQCedVolumes; ++v)
    EXPECT_EQ(VolumeValues(checked, v), VolumeValues(qced, v)) << v;
  for (const std::string& key : qced->GetMetaDataDictionary().GetKeys())
  {
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. Other keys are passed over and may differ between the two files.
    if (key.rfind("DWMRI_", 0) != 0 && key != "modality")
      continue;
    EXPECT_EQ(HeaderText(checked->GetMetaDataDictionary(), key),
              HeaderText(qced->GetMetaDataDictionary(), key))
        << key;
  }
}

// Only the last extension is dropped, so "case1.b1000.nrrd" keeps its "b1000". The folder part
// stays as it is: in "/data/v1.2_QCed/case1" the last dot belongs to the folder, and cutting there
// would damage the path.
TEST_F(VisualCheck, TheDefaultNameDropsTheExtensionAndQCedFromTheFileNameOnly)
{
  const std::pair<const char*, const char*> cases[] = {
      {"/data/case1_QCed.nrrd", "/data/case1_VC.nrrd"},
      {"/data/case1.nhdr", "/data/case1_VC.nrrd"},
      {"/data/case1", "/data/case1_VC.nrrd"},
      {"/data/case1.b1000.nrrd", "/data/case1.b1000_VC.nrrd"},
      {"/data/run_QCed/case1_QCed.nrrd", "/data/run_QCed/case1_VC.nrrd"},
      {"/data/v1.2_QCed/case1", "/data/v1.2_QCed/case1_VC.nrrd"},
  };
  for (const auto& [dwi, expected] : cases)
  {
    panel->SetName(dwi);
    // Cancelling is enough, because the proposed name is recorded when the dialog is asked.
    const std::string out = save(QString());
    EXPECT_THAT(out, HasSubstr("Visual Checking DWI file name NOT set\n"));
    EXPECT_EQ(dialogs.calls.back().text, expected) << dwi;
  }
}

// Each refusal writes nothing and says why in a box.
TEST_F(VisualCheck, TheWriterRefusesStatusesThatDoNotMatchTheVolumesAndAnEmptyDwi)
{
  struct Case
  {
    const char* name;
    std::function<void(IntensityMotionCheckPanel&)> prepare;
    const char* why;
  };
  // Each entry spoils one precondition of the writer: statuses present, as many statuses as
  // volumes, at least one volume kept, and a QC'ed DWI to write.
  const Case cases[] = {
      {"no statuses", [](IntensityMotionCheckPanel& p) { p.Clear_VC_Status(); }, "statuses"},
      {"a status short",
       [](IntensityMotionCheckPanel& p)
       {
         // The statuses are set again from the mapping, and then the image is exchanged for the
         // DWI the panel names as its file, so the two counts no longer agree.
         p.Clear_VC_Status();
         p.Set_VCStatus();
         p.SetDwiOutputImage(DwiFile::ReadDwiFile(p.GetDwiFileName()));
       },
       "statuses"},
      {"every volume excluded",
       [](IntensityMotionCheckPanel& p)
       {
         for (int v = 0; v < static_cast<int>(kQCedVolumes); ++v)
           p.SetVisualCheckingStatus(v, VC_EXCLUDE);
       },
       "Every volume is excluded"},
      {"no QC'ed DWI", [](IntensityMotionCheckPanel& p) { p.SetDwiOutputImage(nullptr); },
       "no QC'ed DWI"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A fresh run restores the statuses and the QC'ed DWI that the case before has spoiled.
    RunAndHandOver(*panel);
    c.prepare(*panel);
    const QString target = files.path("refused_VC.nrrd");
    // Cleared after the preparation, so that only boxes raised by the save are counted below.
    dialogs.calls.clear();
    ::testing::internal::CaptureStderr();
    save(target);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.why));
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_FALSE(panel->IsVisualCheckingDwiSaved());
    EXPECT_EQ(calls("warning"), 1);
  }
}

TEST_F(VisualCheck, TooManyLostGradientsAskFirst)
{
  // 23 records; 20 volumes kept by the run, so 1 - 20/23 = 0.13 lost.
  struct Case
  {
    const char* name;
    double tolerance;
    int excluded;
    QMessageBox::StandardButton answer;
    bool asked;
    bool written;
  };
  // The share lost counts the run's own losses as well: one exclusion gives 1 - 19/23 = 0.17 and
  // two give 1 - 18/23 = 0.22. The first case has "No" waiting as its answer, so a question asked
  // there by mistake would also stop the file from being written.
  const Case cases[] = {
      {"below the tolerance", 0.2, 1, QMessageBox::No, false, true}, // 0.17
      {"at or above, yes", 0.2, 2, QMessageBox::Yes, true, true},    // 0.22
      {"at or above, no", 0.2, 2, QMessageBox::No, true, false},
      {"at or above, cancel", 0.2, 2, QMessageBox::Cancel, true, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    RunAndHandOver(*panel);
    // Set once the run is over, so it can affect only the question asked at the save.
    panel->GetProtocol().SetBadGradientPercentageTolerance(c.tolerance);
    // Counting starts at 1 to leave out the merged baseline, so each decision concerns a single
    // original.
    for (int v = 1; v <= c.excluded; ++v)
      panel->SetVisualCheckingStatus(v, VC_EXCLUDE);
    dialogs.calls.clear();
    dialogs.questionAnswer = c.answer;
    const QString target = files.path("asked_VC.nrrd");
    // The cases share one target, and a file left by an earlier case would look like one written
    // by this case.
    QFile::remove(target);
    save(target);
    EXPECT_EQ(calls("question"), c.asked ? 1 : 0);
    if (c.asked)
    {
      EXPECT_EQ(dialogs.calls.back().title, "Attention");
      EXPECT_EQ(dialogs.calls.back().text,
                "Bad gradients number is greater than that in protocol, save anyway?");
    }
    EXPECT_EQ(QFile::exists(target), c.written);
    EXPECT_EQ(panel->IsVisualCheckingDwiSaved(), c.written);
  }
}

// A file that cannot be opened gives the same empty result as an empty file. This also covers a
// folder standing under that name.
QByteArray fileBytes(const QString& name)
{
  QFile file(name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The QC-result file and the visually checked DWI are saved together or not
// at all: every answer comes first, and a DWI that cannot be written puts the
// result file back as it was.
TEST_F(VisualCheck, ASaveWritesTheResultFileAndTheDwiOrNeither)
{
  struct Case
  {
    const char* name;
    const char* target;                 // the answer of the file dialog ("": cancel)
    QMessageBox::StandardButton answer; // to the tolerance question
    bool resultFileBlocked;             // a folder stands where the result file goes
    bool saved;
  };
  // The failures are spread along the save: at the file dialog, at the question, at the DWI and at
  // the result file. Only the last case gets through, and it needs the result file's place to be
  // free again.
  const Case cases[] = {
      {"cancelled", "", QMessageBox::Yes, false, false},
      {"declined", "declined_VC.nrrd", QMessageBox::No, false, false},
      {"the DWI cannot be written", "missing/x_VC.nrrd", QMessageBox::Yes, false, false},
      {"the result file cannot be written", "blocked_VC.nrrd", QMessageBox::Yes, true, false},
      {"both written", "both_VC.nrrd", QMessageBox::Yes, false, true},
  };
  const QString resultFile = files.path("dwi_XMLQCResult.xml");
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    RunAndHandOver(*panel);
    // Every decision asks the tolerance question, which the case answers.
    panel->GetProtocol().SetBadGradientPercentageTolerance(0.0);
    dialogs.questionAnswer = c.answer;
    panel->SetVisualCheckingStatus(2, VC_EXCLUDE);
    if (c.resultFileBlocked)
    {
      // A folder under the same name makes writing the result file fail. The file must be removed
      // first, as mkdir does not replace it.
      ASSERT_TRUE(QFile::remove(resultFile) && QDir().mkdir(resultFile));
    }
    const QByteArray before = fileBytes(resultFile);
    // Makes sure that the run has written a result file with undecided volumes. Otherwise the
    // comparison at the end could match two empty reads.
    ASSERT_TRUE(c.resultFileBlocked || before.contains("NoChange"));
    // An empty name gives an empty QString, which save() takes as a cancelled dialog.
    const QString target = *c.target ? files.path(c.target) : QString();

    ::testing::internal::CaptureStderr();
    save(target);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(panel->IsVisualCheckingDwiSaved(), c.saved);
    EXPECT_EQ(!target.isEmpty() && QFile::exists(target), c.saved);
    // A save that fails at any point must leave the decision marked as unsaved, so that it is not
    // taken for stored.
    EXPECT_EQ(panel->HasUnsavedVisualChecking(), !c.saved);
    if (c.resultFileBlocked)
    {
      EXPECT_TRUE(QFileInfo(resultFile).isDir());
      // rmdir removes only an empty folder, so its success also shows that nothing was left
      // inside. The name is then free for the result file of the next case.
      ASSERT_TRUE(QDir().rmdir(resultFile));
    }
    else if (c.saved)
      EXPECT_THAT(str(readText(resultFile)), HasSubstr("<value>Exclude</value>"));
    else
      EXPECT_TRUE(fileBytes(resultFile) == before) << "the result file changed";
  }
}

// Besides a folder that does not exist, the save must refuse the two files it depends on: the
// QC'ed DWI and the original DWI.
TEST_F(VisualCheck, AWriteThatFailsOrWouldOverwriteAnInputIsReportedAndLeavesNoFile)
{
  panel->SetVisualCheckingStatus(2, VC_EXCLUDE);
  const auto bytes = [](const QString& name)
  {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  // Read before any save, so a later change to the QC'ed file shows up byte by byte.
  const QByteArray qcedBefore = bytes(files.qcedPath());
  for (const QString& target : {files.path("missing/x_VC.nrrd"), files.qcedPath(), files.dwiPath()})
  {
    SCOPED_TRACE(str(target));
    dialogs.calls.clear();
    // A new spy for each target counts only the signals of that save.
    QSignalSpy status(panel, &IntensityMotionCheckPanel::status);
    ::testing::internal::CaptureStderr();
    save(target);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Error: Cannot write file " + str(target)));
    EXPECT_EQ(calls("warning"), 1);
    EXPECT_EQ(status.count(), 1);
    EXPECT_FALSE(panel->IsVisualCheckingDwiSaved());
  }
  EXPECT_FALSE(QFile::exists(files.path("missing/x_VC.nrrd")));
  EXPECT_EQ(bytes(files.qcedPath()), qcedBefore);
  // With volume 2 excluded the panel would write 19 volumes, so finding all the original ones
  // shows that the DWI was not overwritten.
  EXPECT_EQ(DwiFile::ReadDwiFile(files.dwiPath().toStdString())->GetVectorLength(),
            kBaselines + kDirections);
}
} // namespace

namespace
{
// A mapping file may hold any integer, but only ids from 0 to 22 have a record here. The others
// stay in the mapping and are shown in the tree, yet they must never be used as an index into the
// records.
TEST_F(VisualCheck, IdsOfAMappingFileOutsideTheRecordsAreSkipped)
{
  QFile file(files.path("far.xml"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The first two entries have no usable id, one being too large and one negative. The third mixes
  // the valid 3 with 500, which has no record.
  file.write("<MappingSettings><entry><Original_id>99</Original_id></entry>"
             "<entry><Original_id>-1</Original_id></entry>"
             "<entry><Original_id>3 500</Original_id></entry></MappingSettings>");
  file.close();
  dialogs.fileAnswers.push_back(files.path("far.xml"));
  ASSERT_TRUE(panel->OpenMappingXML());
  emit panel->myIntensityThread.QCedResultUpdate();
  // With no record to read, the status text stays empty instead of "NoChange". Volume 2 below has
  // a text because its status comes from record 3, with 500 passed over.
  EXPECT_EQ(statusRow(0)->text(1), "");
  EXPECT_EQ(gradientRow(0)->child(2)->text(1), "99");
  EXPECT_EQ(statusRow(2)->text(1), "NoChange");

  panel->SetVisualCheckingStatus(0, VC_EXCLUDE);
  panel->SetVisualCheckingStatus(1, VC_EXCLUDE);
  // Deciding on volumes 0 and 1 finds no record to write to, so all records keep their status.
  EXPECT_EQ(recordStatuses(), std::vector<int>(records().size(), VC_NO_CHANGE));
  panel->SetVisualCheckingStatus(2, VC_EXCLUDE);
  EXPECT_EQ(records()[3].VisualChecking, VC_EXCLUDE);
  EXPECT_EQ(statusRow(2)->text(1), "Exclude");
}

TEST_F(VisualCheck, AQCedDwiWithoutADirectionPerVolumeShowsNoneAndIsNotReduced)
{
  // Erasing the last key leaves 19 directions for 20 volumes. The change is made to the image in
  // memory, not to the file.
  panel->GetDwiOutputImage()->GetMetaDataDictionary().Erase("DWMRI_gradient_0019");
  emit panel->myIntensityThread.QCedResultUpdate();
  EXPECT_EQ(gradientRow(19)->child(0)->text(1), "");
  // Two blanks mean three components, so the other volumes still show their direction.
  EXPECT_EQ(gradientRow(18)->child(0)->text(1).count(' '), 2);

  // An exclusion gives the save a volume to drop and gradient keys to renumber, for which it needs
  // a direction for every volume.
  panel->SetVisualCheckingStatus(4, VC_EXCLUDE);
  const QString target = files.path("short_VC.nrrd");
  ::testing::internal::CaptureStderr();
  save(target);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("gradient direction"));
  EXPECT_FALSE(QFile::exists(target));
  EXPECT_EQ(calls("warning"), 1);
}
} // namespace

namespace
{
// The writers over the original gradients: a check's exclusion can be undone
// by eye, a kept gradient excluded.
TEST_F(VisualCheck, TheOriginalGradientWritersKeepWhatThePipelineAndTheEyeAgreeOn)
{
  ASSERT_TRUE(panel->GetGradientDirections(false));
  auto& list = records();
  // The pipeline dropped original 10 and the eye takes it back, while original 5 goes the other
  // way. Of the 23 originals, all but number 5 are therefore expected, which makes 22.
  list[kDropped].VisualChecking = VC_INCLUDE;
  list[5].VisualChecking = VC_EXCLUDE;
  std::vector<unsigned> expected;
  for (unsigned j = 0; j < list.size(); ++j)
    if (j != 5)
      expected.push_back(j);

  const QString target = files.path("check_VC.nrrd");
  ASSERT_TRUE(panel->GenerateCheckOutputImage(target.toStdString()));
  // Read from the file for comparison, because the call above has also replaced the panel's output
  // image, as the volume count below shows.
  const auto original = DwiFile::ReadDwiFile(files.dwiPath().toStdString());
  const auto written = DwiFile::ReadDwiFile(target.toStdString());
  ASSERT_TRUE(written);
  ASSERT_EQ(written->GetVectorLength(), expected.size());
  EXPECT_EQ(panel->GetDwiOutputImage()->GetVectorLength(), expected.size());
  for (unsigned k = 0; k < expected.size(); ++k)
    EXPECT_EQ(VolumeValues(written, k), VolumeValues(original, expected[k])) << k;

  // By the lists of ids, unwritten.
  panel->SetVisualCheckingLists({4}, {kDropped});
  ASSERT_TRUE(panel->GenerateOutput_VisualCheckingResult());
  EXPECT_EQ(panel->GetDwiOutputImage()->GetVectorLength(), list.size() - 1);
  EXPECT_EQ(VolumeValues(panel->GetDwiOutputImage(), 4), VolumeValues(original, 5));

  // Over the worker's QC'ed DWI: the volume of original 4 goes.
  const QString reduced = files.path("reduced_VC.nrrd");
  // Given a file name, the method works on the QC'ed DWI, where original 4 is volume 2. Dropping
  // it leaves 19 volumes and moves volume 3 to position 2. Original 10 is not in that DWI, so
  // including it adds nothing.
  ASSERT_TRUE(panel->GenerateOutput_VisualCheckingResult(reduced.toStdString()));
  const auto qced = DwiFile::ReadDwiFile(files.qcedPath().toStdString());
  const auto fewer = DwiFile::ReadDwiFile(reduced.toStdString());
  ASSERT_TRUE(fewer);
  ASSERT_EQ(fewer->GetVectorLength(), kQCedVolumes - 1);
  EXPECT_EQ(VolumeValues(fewer, 2), VolumeValues(qced, 3));
}
} // namespace
