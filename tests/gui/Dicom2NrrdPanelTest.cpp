// The DICOM panel: its form, its checks of the fields, the converter's
// argument list, one conversion at a time, and the outcome of every
// conversion checked (a converter that does not start, fails or writes
// nothing is reported as a failure).

#include "Dicom2NrrdPanel.h"
#include "GuiTestSupport.h"

#include <QDir>
#include <QMainWindow>
#include <QSignalSpy>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::guitest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// Runs the DICOM panel against small shell scripts in place of the converter and checks what they
// were given and what the panel reports. A click on Convert starts the panel's thread, whose
// signal delivers two texts, one at the start and one with the outcome; the fixture collects them,
// and convert() waits for both and then for the thread. The scripts depend on the order of the
// arguments, as the fourth is the output's file name and the sixth its folder. Files in the
// scratch folder let a test see that a script has started and tell it when to end.
const char* const transforming = "DicomToNrrd transforming ...";
const char* const ended = "DicomToNrrd Transform ended";

class DicomPanel : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(scratch.isValid());
    // The panel is the context object, so texts sent from the running thread are queued to the
    // test's thread and arrive only while events are processed. The connection also ends with the
    // panel.
    QObject::connect(&panel->ThreadDicomToNrrd, &CThreadDicomToNrrd::allDone, panel,
                     [this](const QString& text) { texts << text; });
  }

  QString path(const QString& name) const { return scratch.filePath(name); }

  // A converter that logs its arguments one a line and writes the output it is named.
  QString loggingConverter(const QString& folder)
  {
    QDir().mkpath(path(folder));
    // The script's own name holds a blank, so a command split at blanks would not start. Its last
    // command creates an empty output file, which is enough to count as written.
    return writeScript(path(folder + "/convert er"),
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + path("args.log") +
                           "'\n: > \"$6/$4\"");
  }

  // A converter that counts its starts and waits for the file "release".
  QString blockingConverter()
  {
    // Starts are appended and not overwritten, so a second run would leave a second line. The
    // output appears only after the release.
    return writeScript(path("blocking"), "echo start >> '" + path("starts") + "'\nwhile [ ! -e '" +
                                             path("release") +
                                             "' ]; do sleep 0.02; done\n: > \"$6/$4\"");
  }

  void fill(const QString& command, const QString& dicomDir, const QString& output)
  {
    panel->lineEdit_DicomToNrrdConverterCommand->setText(command);
    panel->dicomDirectoryEdit->setText(dicomDir);
    panel->nrrdFileName->setText(output);
  }

  // Clicks Convert and waits for the conversion's two status texts.
  void convert()
  {
    // Texts of an earlier conversion would otherwise satisfy the count of two at once.
    texts.clear();
    panel->pushButton_Convert->click();
    ASSERT_TRUE(waitUntil([this] { return texts.size() == 2; })) << texts.join('|').toStdString();
    // The second text can arrive before the thread has finished, and a click while it still runs
    // would be refused.
    ASSERT_TRUE(panel->ThreadDicomToNrrd.wait(10000));
  }

  // Declared before the window and so destroyed after it: the folder outlasts the panel that the
  // window deletes.
  QTemporaryDir scratch;
  QMainWindow window;
  Dicom2NrrdPanel* panel = new Dicom2NrrdPanel(&window);
  QStringList texts;
};

TEST_F(DicomPanel, StartsWithTheConverterNamedAndTheBusyBarHidden)
{
  window.show();
  EXPECT_EQ(panel->windowTitle(), "Dicom2Nrrd");
  EXPECT_EQ(panel->objectName(), "Dicom2NrrdPanel");
  EXPECT_EQ(panel->lineEdit_DicomToNrrdConverterCommand->text(), "DicomToNrrdConverter");
  EXPECT_TRUE(panel->dicomDirectoryEdit->text().isEmpty());
  EXPECT_TRUE(panel->nrrdFileName->text().isEmpty());
  // Asks whether the bar would show if the panel did, so the answer does not depend on the state
  // of the window.
  EXPECT_FALSE(panel->progressBar->isVisibleTo(panel));
  // In Qt a range from 0 to 0 makes the bar a busy indicator without a percentage.
  EXPECT_EQ(panel->progressBar->maximum(), 0);
  EXPECT_EQ(panel->pushButton_Convert->text(), "Convert");
  EXPECT_EQ(panel->groupBox_2->title(), "Output .nhdr File Name");
  EXPECT_EQ(panel->dicomDirectoryEdit->nextInFocusChain(), panel->dicomDirectoryBrowseButton);
}

struct ArgumentCase
{
  const char* output;
  const char* volume;
  const char* directory;
};

TEST(DicomConverterArguments, NameTheDirectoryFileAndFolderEachAsOneArgument)
{
  // A name without a folder gives "." as its directory. The literals are split after \x9c because
  // "be" would otherwise be read as further hex digits of the escape.
  const ArgumentCase cases[] = {
      {"case1.nhdr", "case1.nhdr", "."},
      {"/data/my scans/case 1.nhdr", "case 1.nhdr", "/data/my scans"},
      {"out/case1.nhdr", "case1.nhdr", "out"},
      {"/tmp/\xc3\x9c"
       "ber \xe6\x97\xa5/\xc3\xbc.nhdr",
       "\xc3\xbc.nhdr",
       "/tmp/\xc3\x9c"
       "ber \xe6\x97\xa5"},
  };
  for (const ArgumentCase& c : cases)
    EXPECT_THAT(CThreadDicomToNrrd::ConverterArguments("/dicom dir", QString::fromUtf8(c.output)),
                ElementsAre("--inputDicomDirectory", "/dicom dir", "--outputVolume",
                            QString::fromUtf8(c.volume), "--outputDirectory",
                            QString::fromUtf8(c.directory)))
        << c.output;
}

struct ProgramCase
{
  const char* command;
  bool beside;         // a converter of that name beside the running program
  bool onPath;         // and one on the search path
  const char* program; // "beside", "path" or the command as it is
};

TEST(DicomConverterProgram, ABareNameIsLookedForBesideTheProgramFirstThenOnThePath)
{
  QTemporaryDir scratch;
  const QString programFolder = scratch.filePath("bin");
  const QString pathFolder = scratch.filePath("path");
  const QByteArray savedPath = qgetenv("PATH");
  // The search path becomes this one folder, so no program installed on the machine can be found
  // by chance. The old value is put back at the end.
  qputenv("PATH", QFile::encodeName(pathFolder));
  const ProgramCase cases[] = {
      {"conv", true, true, "beside"},
      {"conv", false, true, "path"},
      {"conv", false, false, "conv"},
      {"./conv", true, true, "./conv"}, // a path is taken as it is
      {"/elsewhere/conv", true, true, "/elsewhere/conv"},
  };
  for (const ProgramCase& c : cases)
  {
    // Clears the scripts of the previous case; both folders are made again below, even when they
    // stay empty.
    QDir(programFolder).removeRecursively();
    QDir(pathFolder).removeRecursively();
    for (const auto& [there, folder] :
         {std::make_pair(c.beside, programFolder), std::make_pair(c.onPath, pathFolder)})
    {
      QDir().mkpath(folder);
      if (there)
        writeScript(folder + "/conv", "exit 0");
    }
    const QString expected = QString(c.program) == "beside" ? programFolder + "/conv"
                             : QString(c.program) == "path" ? pathFolder + "/conv"
                                                            : QString(c.program);
    EXPECT_EQ(CThreadDicomToNrrd::ConverterProgram(c.command, programFolder), expected)
        << c.command << " " << c.beside << c.onPath;
  }
  // A file that is not a program does not count.
  QFile::setPermissions(programFolder + "/conv", QFile::ReadOwner | QFile::WriteOwner);
  // The last case left a script in both folders, so with the execute permission gone from the
  // nearer one the search moves on to the path.
  EXPECT_EQ(CThreadDicomToNrrd::ConverterProgram("conv", programFolder), pathFolder + "/conv");
  qputenv("PATH", savedPath);
}

TEST_F(DicomPanel, AConverterWhosePathHoldsBlanksGetsTheArgumentListAsIs)
{
  const QString converter = loggingConverter("stand in");
  QDir().mkpath(path("dicom files"));
  QDir().mkpath(path("out put"));
  fill(converter, path("dicom files"), path("out put/case 1.nhdr"));
  convert();
  EXPECT_THAT(texts, ElementsAre(transforming, ended));
  // The empty last element stands for the newline that ends the log. Paths with blanks each take
  // one line, which shows that they were not split.
  EXPECT_EQ(readText(path("args.log")),
            QStringList({"--inputDicomDirectory", path("dicom files"), "--outputVolume",
                         "case 1.nhdr", "--outputDirectory", path("out put"), ""})
                .join('\n'));
  EXPECT_FALSE(panel->progressBar->isVisibleTo(panel));
  QCoreApplication::processEvents();
  EXPECT_EQ(panel->label_Outcome->text(), ended);
}

struct EmptyFieldCase
{
  const char* command;
  const char* dicomDir;
  const char* output;
  const char* message;
};

TEST_F(DicomPanel, AnEmptyFieldIsNamedAndNothingStarts)
{
  // The last case leaves all three fields empty and expects only the first message: the checks go
  // command, directory, output, and stop at the first failure.
  const EmptyFieldCase cases[] = {
      {"", "/dicom", "/out/a.nhdr", "DicomToNrrdConverter Command Empty!\n"},
      {"conv", "", "/out/a.nhdr", "Dicom Directory Empty!\n"},
      {"conv", "/dicom", "", "nrrd File Name Empty!\n"},
      {"", "", "", "DicomToNrrdConverter Command Empty!\n"},
  };
  for (const EmptyFieldCase& c : cases)
  {
    fill(c.command, c.dicomDir, c.output);
    ::testing::internal::CaptureStdout();
    panel->pushButton_Convert->click();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
    EXPECT_FALSE(panel->ThreadDicomToNrrd.isRunning());
  }
  // Delivers texts that might still be queued; without this the list would be empty whether or not
  // something had started.
  QCoreApplication::processEvents();
  EXPECT_TRUE(texts.isEmpty());
}

TEST_F(DicomPanel, ASecondConvertDuringAConversionStartsNothing)
{
  window.show();
  const QString converter = blockingConverter();
  fill(converter, path(""), path("first.nhdr"));
  panel->pushButton_Convert->click();
  // Waits for the script itself and not just for the thread, so the second click surely falls
  // within a conversion.
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(path("starts")); }));
  EXPECT_TRUE(waitUntil([&] { return panel->progressBar->isVisibleTo(panel); }));

  fill(converter, path(""), path("second.nhdr"));
  ::testing::internal::CaptureStdout();
  panel->pushButton_Convert->click();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Dicom to Nrrd converting ...\n");
  // The refused click must not copy the changed fields into the thread, which would redirect the
  // running conversion.
  EXPECT_EQ(panel->ThreadDicomToNrrd.NrrdFileName, path("first.nhdr"));

  writeScript(path("release"), "");
  ASSERT_TRUE(waitUntil([&] { return texts.size() == 2; }));
  ASSERT_TRUE(panel->ThreadDicomToNrrd.wait(10000));
  // Leaves time for a second conversion that had been put off instead of refused; it would show up
  // in the counts below.
  QTest::qWait(200);
  EXPECT_FALSE(panel->ThreadDicomToNrrd.isRunning());
  EXPECT_EQ(readText(path("starts")), "start\n");
  EXPECT_THAT(texts, ElementsAre(transforming, ended));
  EXPECT_TRUE(QFile::exists(path("first.nhdr")));
  EXPECT_FALSE(QFile::exists(path("second.nhdr")));
  EXPECT_FALSE(panel->progressBar->isVisibleTo(panel));
}

// The thread borrows nothing, but it must not be destroyed while it runs.
TEST_F(DicomPanel, DestroyingThePanelWaitsForTheConversionToEnd)
{
  fill(blockingConverter(), path(""), path("a.nhdr"));
  panel->pushButton_Convert->click();
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(path("starts")); }));
  // The deletion blocks this thread until the conversion ends, so another thread has to release
  // the script. The delay lets the deletion begin first.
  std::thread releaser(
      [this]
      {
        QThread::msleep(300);
        writeScript(path("release"), "");
      });
  delete panel;
  panel = nullptr;
  // A std::thread destroyed while still joinable ends the program, so the join comes before the
  // check.
  releaser.join();
  EXPECT_TRUE(QFile::exists(path("a.nhdr"))) << "the conversion ran to its end";
}

struct FailureCase
{
  const char* name;
  const char* script;        // null: no such program
  const char* reason;        // the failure, with the converter's last line on standard error
  const char* converterSays; // another line of it, which reaches our standard error
  bool outputBefore;         // an earlier conversion's output is there
};

TEST_F(DicomPanel, AConverterThatDoesNotStartFailsOrWritesNothingIsReportedAsAFailure)
{
  window.show();
  // An old output file must not pass for a new one, which the stale case shows. In the reason case
  // the script ends with a blank line, and the reported text is the last line that is not blank.
  // The quiet case exits with 0 but writes no file, so it fails all the same.
  const FailureCase cases[] = {
      {"missing", nullptr, "could not be started", nullptr, false},
      {"exit3", "exit 3", "exited with code 3", nullptr, false},
      {"crash", "kill -SEGV $$", "crashed", nullptr, false},
      {"silent", "exit 0", "wrote no file", nullptr, false},
      {"stale", "exit 0", "wrote no file", nullptr, true},
      {"reason",
       "echo reading the series >&2; echo no DICOM files in the folder >&2; echo >&2; exit 1",
       "exited with code 1: no DICOM files in the folder", "reading the series", false},
      {"quiet", "echo partial series >&2; exit 0", ".nhdr: partial series", nullptr, false},
  };
  for (const FailureCase& c : cases)
  {
    const QString converter =
        c.script ? writeScript(path(c.name), c.script) : path("no such converter");
    const QString output = path(QString(c.name) + ".nhdr");
    if (c.outputBefore)
      writeScript(output, "");
    fill(converter, path(""), output);
    ::testing::internal::CaptureStderr();
    convert();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // convert() can return early from a failed assertion of its own, which does not end this test,
    // so the size is checked again before indexing.
    ASSERT_EQ(texts.size(), 2) << c.name;
    EXPECT_EQ(texts[0], transforming) << c.name;
    EXPECT_THAT(str(texts[1]), StartsWith("DicomToNrrd Transform failed: ")) << c.name;
    EXPECT_THAT(str(texts[1]), HasSubstr(c.reason)) << c.name;
    EXPECT_THAT(err, HasSubstr(str(texts[1]))) << c.name;
    if (c.converterSays)
    {
      // The converter's earlier lines are passed on too, although the status text quotes only the
      // last.
      EXPECT_THAT(err, HasSubstr(c.converterSays)) << c.name;
    }
    // The panel shows it until the next conversion.
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->label_Outcome->text(), texts[1]) << c.name;
    EXPECT_TRUE(panel->label_Outcome->isVisible()) << c.name;
  }
}

struct BrowseCase
{
  const char* button;
  const char* kind;
  const char* caption;
  const char* filter;
};

TEST_F(DicomPanel, ABrowseButtonPutsTheChosenNameIntoItsFieldAndACancelChangesNothing)
{
  const BrowseCase cases[] = {
      {"dicomDirectoryBrowseButton", "directory", "Select the Dicom Directory", ""},
      {"nrrdFileBrowseButton", "save", "nrrd File Save As", "Image Files (*.nhdr)"},
      {"toolButton_DicomToNrrdConverterCommand", "open", "Set the DicomToNrrdConverter command",
       ""},
  };
  ScriptedDialogs dialogs;
  fill("/bin/conv", "/dicom", "/out/a.nhdr");
  // In the same order as the cases, since one index serves both.
  QLineEdit* fields[] = {panel->dicomDirectoryEdit, panel->nrrdFileName,
                         panel->lineEdit_DicomToNrrdConverterCommand};
  for (int i = 0; i < 3; ++i)
  {
    const BrowseCase& c = cases[i];
    auto* button = panel->findChild<QToolButton*>(c.button);
    ASSERT_TRUE(button) << c.button;
    const QString before = fields[i]->text();

    dialogs.calls.clear();
    ::testing::internal::CaptureStdout();
    // No answer has been queued, so the dialog returns as cancelled.
    button->click(); // cancelled
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.button;
    EXPECT_EQ(fields[i]->text(), before) << c.button;
    ASSERT_EQ(dialogs.calls.size(), 1u) << c.button;
    EXPECT_EQ(dialogs.calls[0].kind, c.kind);
    EXPECT_EQ(dialogs.calls[0].title, c.caption);
    EXPECT_EQ(dialogs.calls[0].text, before) << "starts at the field's text";
    EXPECT_EQ(dialogs.calls[0].filter, c.filter);

    // A name with a blank and a letter outside ASCII, to show that field and console both keep it
    // whole.
    const QString chosen = QString::fromUtf8("/chosen/f\xc3\xbcr ") + c.kind;
    dialogs.fileAnswers.push_back(chosen);
    ::testing::internal::CaptureStdout();
    button->click();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), str(chosen) + "\n");
    EXPECT_EQ(fields[i]->text(), chosen);
  }
}
} // namespace
