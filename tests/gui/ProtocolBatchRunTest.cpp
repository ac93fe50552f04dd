// A protocol estimated, edited and saved in the panel is the protocol that
// the batch program reads and runs.

#include "ProtocolTestSupport.h"

#include "DwiFile.h"
#include "SharedData.h"

#include <QProcess>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::protocoltest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// Carries one protocol from the panel to the batch executable. Default fills the tree for a real
// scan, some rows are edited as text, Save writes them to XML, and a child process is started on
// that same file. The checks follow the values stage by stage: the panel's Protocol, the file as
// the batch reader sees it, then the child's printed output and the images it leaves.
TEST_F(ProtocolPanel, AnEditSavedInThePanelIsWhatTheBatchRunDoes)
{
  const std::string dwiPath = zentrel::testing::scannerDwiPath();
  ZENTREL_SKIP_WITHOUT_FILE(dwiPath);
  giveDwi(DwiFile::ReadDwiFile(dwiPath), QString::fromStdString(dwiPath));
  capturedStdout([&] { panel->pushButton_DefaultProtocol->click(); });
  ASSERT_TRUE(panel->GetProtocol().GetSliceCheckProtocol().bCheck);

  // The steps that register every volume are switched off to keep the run short.
  const std::pair<const char*, const char*> edits[] = {
      {"SLICE_bCheck", "No"},
      {"INTERLACE_bCheck", "No"},
      {"GRADIENT_bCheck", "No"},
      {"BASELINE_bAverage", "No"},
      {"EDDYMOTION_bCorrect", "No"},
      {"DTI_bCompute", "No"},
      {"QC_QCedDWIFileNameSuffix", "_edited.nrrd"},
      {"GRADIENT_rotationThreshold", "0.7500"},
  };
  // This changes tree text alone; the Protocol keeps its old values until the Save click below.
  for (const auto& [key, value] : edits)
    findRow(panel->treeWidget, key)->setText(1, value);

  // The space and the two UTF-8 bytes of a u umlaut must survive both the save and the child's
  // arguments.
  const std::string folder = "Sitzung \xc3\xbc";
  ASSERT_TRUE(QDir().mkpath(path(folder + "/out")));
  const QString protocolFile = path(folder + "/edited.xml");
  dialogs.fileAnswers = {protocolFile};
  panel->pushButton_Save->click();
  ASSERT_EQ(dialogs.calls.size(), 1u) << "Default leaves no file name";
  EXPECT_EQ(dialogs.calls[0].title, "Save Protocol As");

  Protocol& p = panel->GetProtocol();
  EXPECT_FALSE(p.GetSliceCheckProtocol().bCheck);
  EXPECT_FALSE(p.GetEddyMotionCorrectionProtocol().bCorrect);
  EXPECT_EQ(p.GetQCedDWIFileNameSuffix(), "_edited.nrrd");
  EXPECT_EQ(p.GetGradientCheckProtocol().rotationThreshold, 0.75);
  Protocol batch;
  ASSERT_TRUE(readProtocolFile(protocolFile, batch));
  expectSameProtocol(batch, p, 0.0, "the saved file in the batch reader");

  QProcess zentrel;
  zentrel.setWorkingDirectory(path(folder));
  zentrel.start(ZENTREL_EXECUTABLE, {"-w", QString::fromStdString(dwiPath), "-p", protocolFile,
                                     "-f", path(folder + "/out")});
  // The limit is in milliseconds, so five minutes; a child that never started fails here too.
  ASSERT_TRUE(zentrel.waitForFinished(300000));
  const std::string out = zentrel.readAllStandardOutput().toStdString();
  const std::string err = zentrel.readAllStandardError().toStdString();
  ASSERT_EQ(zentrel.exitStatus(), QProcess::NormalExit) << err;
  // Codes other than 1 and 255 pass, so a nonzero result alone does not fail the test.
  EXPECT_NE(zentrel.exitCode(), 1) << err;
  EXPECT_NE(zentrel.exitCode(), 255) << out;
  EXPECT_THAT(err, Not(HasSubstr("Error")));
  EXPECT_THAT(out, HasSubstr("Slice-wise check NOT set."));
  EXPECT_THAT(out, Not(HasSubstr("Slice correlation calculating")));
  EXPECT_THAT(out, HasSubstr("Interlace-wise check NOT set."));
  // The output name is the input's base name plus the edited suffix.
  EXPECT_TRUE(QFile::exists(path(folder + "/out/philips_dwi_edited.nrrd")));
  EXPECT_FALSE(QFile::exists(path(folder + "/out/philips_dwi_QCed.nrrd")));
}
} // namespace
