// What a batch run does to keep its outputs whole: no two outputs of one
// run on one file, every output written aside and put in place complete
// (whether the run is killed, the disk fills at the last flush or another
// run writes the same names at once), and a failed write that removes only
// what it wrote.

#include "BatchTestSupport.h"

#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"

#include <QDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace zentrel::batchtest;
using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using Files = std::set<std::string>;

namespace
{
// A DWI whose QC'ed copy is by far the largest output of a run with every
// step off; the seed tells two such DWIs apart.
void writeDwiFile(const std::string& path, unsigned seed, unsigned directions = 6)
{
  DwiParameters p = phantom(1, directions);
  p.seed = seed;
  writeDwi(makeDwi(p), path);
}

std::uint64_t sizeOf(const std::string& path)
{
  return static_cast<std::uint64_t>(QFileInfo(QString::fromStdString(path)).size());
}

// A report without the lines that change from run to run on the same input.
std::string withoutClockLines(const std::string& text)
{
  std::string kept;
  for (const std::string& line : splitAt(text, '\n'))
    if (line.rfind("Check Time:", 0) != 0 && line.rfind("xml File:", 0) != 0)
      kept += line + "\n";
  return kept;
}

// The bytes of each file, by name; the reports without their clock lines.
std::map<std::string, std::string> contents(const std::string& folder,
                                            const std::vector<std::string>& names)
{
  std::map<std::string, std::string> files;
  for (const std::string& name : names)
  {
    const std::string path = folder + "/" + name;
    if (!fileExists(path))
      continue;
    const std::string text = readTextFile(path);
    files[name] =
        name.find("Report") != std::string::npos || name.find("Summary") != std::string::npos
            ? withoutClockLines(text)
            : text;
  }
  return files;
}

class BatchOutputSafety : public ::testing::Test
{
protected:
  ScratchDir scratch;

  std::string path(const std::string& name) const { return scratch.path(name); }

  void makeFolder(const std::string& name) const
  {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path(name))));
  }
};

// Two outputs of one run that are one file, whatever names reach it, stop
// the run before it writes anything, and the message names both.
TEST_F(BatchOutputSafety, OutputsThatAreOneFileAreRefusedBeforeAnyWork)
{
  struct Case
  {
    const char* name;
    std::vector<std::pair<const char*, const char*>> protocolEntries;
    // After "-w dwi.nrrd".
    std::vector<std::string> arguments;
    const char* message;
    // An earlier QC'ed DWI, with a hard link link.xml; else no QC'ed DWI yet.
    bool earlierQCedDwi = false;
    // Symbolic links made first (name, where it leads).
    std::vector<std::pair<const char*, const char*>> links = {};
  };
  const Case cases[] = {
      {"-q names the QC'ed DWI",
       {},
       {"-p", "prot.xml", "-q", "dwi_QCed.nrrd"},
       "Cannot write file dwi_QCed.nrrd: the QC-result XML file would be the same file as the "
       "QC'ed DWI dwi_QCed.nrrd"},
      {"-n names the QC'ed DWI",
       {},
       {"-p", "prot.xml", "-n", "dwi_QCed.nrrd"},
       "Cannot write file dwi_QCed.nrrd: the notes file would be the same file as the QC'ed DWI "
       "dwi_QCed.nrrd"},
      {"-q names the report",
       {},
       {"-p", "prot.xml", "-q", "dwi_QCReport.txt"},
       "Cannot write file dwi_QCReport.txt: the QC-result XML file would be the same file as the "
       "report dwi_QCReport.txt"},
      {"-n names the report of an earlier run",
       {},
       {"-p", "prot.xml", "-f", "earlier", "-n", "earlier/dwi_QCReport.txt"},
       "Cannot write file earlier/dwi_QCReport.txt: the notes file would be the same file as the "
       "report earlier/dwi_QCReport.txt"},
      {"-q names the protocol that -d saves",
       {},
       {"-p", "new.xml", "-d", "-c", "-q", "new.xml"},
       "Cannot write file new.xml: the saved protocol would be the same file as the QC-result XML "
       "file new.xml"},
      {"-q names the QC'ed DWI's data file",
       {{"QC_QCedDWIFileNameSuffix", "_QCed.nhdr"}},
       {"-p", "prot.xml", "-q", "dwi_QCed.raw.gz"},
       "Cannot write file dwi_QCed.raw.gz: the QC-result XML file would be the same file as the "
       "data file of the QC'ed DWI dwi_QCed.raw.gz"},
      {"the QC'ed DWI's suffix is the report's",
       {{"QC_QCedDWIFileNameSuffix", "_QCReport.txt"}},
       {"-p", "prot.xml"},
       "Cannot write file dwi_QCReport.txt: the QC'ed DWI would be the same file as the report "
       "dwi_QCReport.txt"},
      {"a check's excluded gradients go to the QC'ed DWI",
       {{"SLICE_bCheck", "Yes"}, {"SLICE_excludedDWINrrdFileNameSuffix", "_QCed.nrrd"}},
       {"-p", "prot.xml"},
       "Cannot write file dwi_QCed.nrrd: the QC'ed DWI would be the same file as the excluded "
       "gradients of the slice-wise check dwi_QCed.nrrd"},
      {"-q reaches the QC'ed DWI through a linked folder",
       {},
       {"-p", "prot.xml", "-q", "here/dwi_QCed.nrrd"},
       "Cannot write file here/dwi_QCed.nrrd: the QC-result XML file would be the same file as the "
       "QC'ed DWI dwi_QCed.nrrd"},
      {"-q is a hard link of an earlier QC'ed DWI",
       {},
       {"-p", "prot.xml", "-q", "link.xml"},
       "Cannot write file link.xml: the QC-result XML file would be the same file as the QC'ed "
       "DWI dwi_QCed.nrrd",
       true},
      // Links that lead to a name the run makes later.
      {"-q links to the QC'ed DWI still to be made",
       {},
       {"-p", "prot.xml", "-q", "later.xml"},
       "Cannot write file later.xml: the QC-result XML file would be the same file as the QC'ed "
       "DWI dwi_QCed.nrrd",
       false,
       {{"later.xml", "dwi_QCed.nrrd"}}},
      {"-n links to the QC'ed DWI through two links",
       {},
       {"-p", "prot.xml", "-n", "later.tsv"},
       "Cannot write file later.tsv: the notes file would be the same file as the QC'ed DWI "
       "dwi_QCed.nrrd",
       false,
       {{"later.tsv", "here/step.tsv"}, {"step.tsv", "dwi_QCed.nrrd"}}},
      {"-q links to the report still to be made",
       {},
       {"-p", "prot.xml", "-q", "later.xml"},
       "Cannot write file later.xml: the QC-result XML file would be the same file as the report "
       "dwi_QCReport.txt",
       false,
       {{"later.xml", "dwi_QCReport.txt"}}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir folder;
    const auto in = [&](const std::string& name) { return folder.path(name); };
    DwiParameters p = phantom(1, 6);
    p.size = {16, 16, 8};
    writeDwi(makeDwi(p), in("dwi.nrrd"));
    ProtocolFile protocol;
    for (const auto& [key, value] : c.protocolEntries)
      protocol.set(key, value);
    protocol.write(in("prot.xml"));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(in("earlier"))));
    writeTextFile(in("earlier/dwi_QCReport.txt"), "report of an earlier run\n");
    if (c.earlierQCedDwi)
    {
      writeTextFile(in("dwi_QCed.nrrd"), "QC'ed DWI of an earlier run\n");
      ASSERT_EQ(::link(in("dwi_QCed.nrrd").c_str(), in("link.xml").c_str()), 0);
    }
    ASSERT_EQ(::symlink(".", in("here").c_str()), 0);
    for (const auto& [name, target] : c.links)
      ASSERT_EQ(::symlink(target, in(name).c_str()), 0);
    const Files before = filesIn(in(""));

    std::vector<std::string> arguments = {"-w", "dwi.nrrd"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ZentrelRun r = runZentrel(arguments, folder.path(""));
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: ") + c.message + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("ImageCheck ... ")));
    EXPECT_EQ(filesIn(in("")), before);
    EXPECT_EQ(filesIn(in("earlier")), Files{"dwi_QCReport.txt"});
    EXPECT_EQ(readTextFile(in("earlier/dwi_QCReport.txt")), "report of an earlier run\n");
    if (c.earlierQCedDwi)
    {
      EXPECT_EQ(readTextFile(in("dwi_QCed.nrrd")), "QC'ed DWI of an earlier run\n");
    }
  }
}

// The folder of -f is checked before the DWI is read or the protocol printed.
TEST_F(BatchOutputSafety, AnOutputFolderThatCannotBeWrittenIsRefusedBeforeAnyWork)
{
  writeDwiFile(path("dwi.nrrd"), 1);
  ProtocolFile().write(path("prot.xml"));
  writeTextFile(path("file"), "not a folder\n");
  makeFolder("locked");
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  struct Case
  {
    const char* folder;
    const char* why;
  };
  std::vector<Case> cases = {{"missing", "it does not exist"}, {"file", "it is not a folder"}};
  // The superuser may write into any folder.
  if (geteuid() != 0)
    cases.push_back({"locked", "it cannot be written"});
  const Files before = filesIn(path(""));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.folder);
    const ZentrelRun r = runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-f", c.folder}, path(""));
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string("Error: Cannot write into output folder ") + c.folder + ": " +
                         c.why + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(filesIn(path("")), before);
    EXPECT_EQ(filesIn(path("locked")), Files{});
  }
}

// A run killed in the middle of a write (here by a file size limit whose
// signal is not caught) leaves every output name with the complete file of
// the earlier run or the complete file of its own.
TEST_F(BatchOutputSafety, AKilledRunLeavesEveryOutputWholeUnderItsName)
{
  struct Case
  {
    const char* name;
    const char* killedIn;
    const char* qcedSuffix;
    // A kill in the first file the run writes, else halfway through the
    // largest.
    bool firstFile;
    bool longNotes;
  };
  const Case cases[] = {
      {"the QC'ed DWI", "dwi_QCed.nrrd", "_QCed.nrrd", false, false},
      {"the data file of a detached QC'ed DWI", "dwi_QCed.raw.gz", "_QCed.nhdr", false, false},
      {"the report", "dwi_QCReport.txt", "", true, false},
      {"the QC-result file", "dwi_XMLQCResult.xml", "", false, false},
      {"the notes", "notes.tsv", "", false, true},
  };
  const std::vector<std::string> names = {
      "dwi_QCed.nrrd",       "dwi_QCed.nhdr",   "dwi_QCed.raw.gz", "dwi_QCReport.txt",
      "dwi_XMLQCResult.xml", "dwi_Summary.txt", "notes.tsv"};
  const std::vector<std::string> arguments = {"-w",       "dwi.nrrd", "-p",
                                              "prot.xml", "-n",       "notes.tsv"};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string("killed in ") + c.name);
    ScratchDir earlierRun, newRun;
    // Each run writes its reports afresh, so that a complete one is the same
    // in both folders.
    for (const ScratchDir* folder : {&earlierRun, &newRun})
      ProtocolFile()
          .set("QC_QCedDWIFileNameSuffix", c.qcedSuffix)
          .set("IMAGE_reportFileMode", "0")
          .write(folder->path("prot.xml"));
    writeDwiFile(earlierRun.path("dwi.nrrd"), 1);
    ASSERT_EQ(runZentrel(arguments, earlierRun.path("")).exitCode, 0);
    if (c.longNotes)
    {
      std::string notes = readTextFile(earlierRun.path("notes.tsv"));
      for (int run = 0; run < 400; ++run)
        notes += "\nscan" + std::to_string(run) + ".nrrd\t7/7\t1/1\t6/6\t6/6\t1/-\tPASS\tPASS";
      writeTextFile(earlierRun.path("notes.tsv"), notes);
    }
    const std::map<std::string, std::string> earlier = contents(earlierRun.path(""), names);

    // What the new run writes when nothing stops it.
    writeDwiFile(newRun.path("dwi.nrrd"), 2);
    ASSERT_EQ(runZentrel(arguments, newRun.path("")).exitCode, 0);
    std::map<std::string, std::string> complete = contents(newRun.path(""), names);
    complete["notes.tsv"] =
        earlier.at("notes.tsv") + "\n" + splitAt(complete.at("notes.tsv"), '\n').back();

    std::uint64_t limit = 100;
    if (!c.firstFile)
    {
      std::uint64_t others = 0;
      for (const auto& [name, text] : complete)
        if (name != c.killedIn)
          others = std::max<std::uint64_t>(others, text.size());
      const std::uint64_t killed = complete.at(c.killedIn).size();
      ASSERT_GT(killed, others + 100) << "the file must be the run's largest";
      limit = (others + killed) / 2;
    }

    writeDwiFile(earlierRun.path("dwi.nrrd"), 2);
    const ZentrelRun r =
        runZentrelKilledAt(arguments, earlierRun.path(""), static_cast<long>(limit));
    EXPECT_TRUE(r.crashed) << "exit code " << r.exitCode;
    const std::map<std::string, std::string> left = contents(earlierRun.path(""), names);
    EXPECT_EQ(left.at(c.killedIn), earlier.at(c.killedIn));
    for (const auto& [name, text] : left)
    {
      SCOPED_TRACE(name);
      EXPECT_TRUE(text == earlier.at(name) || text == complete.at(name))
          << "size " << text.size() << ", not " << earlier.at(name).size() << " nor "
          << complete.at(name).size();
    }
  }
}

// The toolkit's NRRD library does not see a write that fails at the last
// flush of its file (a full disk, here a file size limit just below the
// file's size): the run says so and keeps the earlier file.
TEST_F(BatchOutputSafety, AFullDiskAtTheLastFlushOfADwiFailsTheRun)
{
  struct Case
  {
    const char* suffix;
    const char* header;
    const char* largest;
  };
  const Case cases[] = {
      {"_QCed.nrrd", "dwi_QCed.nrrd", "dwi_QCed.nrrd"},
      {"_QCed.nhdr", "dwi_QCed.nhdr", "dwi_QCed.raw.gz"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.suffix);
    ScratchDir folder, reference;
    const std::vector<std::string> arguments = {"-w", "dwi.nrrd", "-p", "prot.xml"};
    for (const ScratchDir* f : {&folder, &reference})
      ProtocolFile().set("QC_QCedDWIFileNameSuffix", c.suffix).write(f->path("prot.xml"));
    writeDwiFile(folder.path("dwi.nrrd"), 1);
    ASSERT_EQ(runZentrel(arguments, folder.path("")).exitCode, 0);
    const std::map<std::string, std::string> earlier =
        contents(folder.path(""), {c.header, c.largest});
    writeDwiFile(reference.path("dwi.nrrd"), 2);
    ASSERT_EQ(runZentrel(arguments, reference.path("")).exitCode, 0);

    writeDwiFile(folder.path("dwi.nrrd"), 2);
    const ZentrelRun r = runZentrel(arguments, folder.path(""),
                                    static_cast<long>(sizeOf(reference.path(c.largest)) - 20));
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: Cannot write file ") + c.header + ": "));
    EXPECT_EQ(contents(folder.path(""), {c.header, c.largest}), earlier);
  }
}

// A detached DWI that fails removes what the run wrote, and only that: a
// data file of another encoding beside it is not the run's.
TEST_F(BatchOutputSafety, AFailedDetachedWriteRemovesOnlyWhatItWrote)
{
  writeDwiFile(path("dwi.nrrd"), 1);
  ProtocolFile().set("QC_QCedDWIFileNameSuffix", "_QCed.nhdr").write(path("prot.xml"));
  writeTextFile(path("dwi_QCed.raw"), "raw data of another DWI\n");
  const ZentrelRun r = runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml"}, path(""), 2000);
  EXPECT_FALSE(r.crashed);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Cannot write file dwi_QCed.nhdr"));
  EXPECT_EQ(readTextFile(path("dwi_QCed.raw")), "raw data of another DWI\n");
  EXPECT_FALSE(fileExists(path("dwi_QCed.nhdr")));
  EXPECT_FALSE(fileExists(path("dwi_QCed.raw.gz")));
  // Nothing of the write is left beside it, hidden or not.
  for (const QString& name :
       QDir(QString::fromStdString(path(""))).entryList(QDir::Files | QDir::Hidden))
    EXPECT_FALSE(name.startsWith('.')) << name.toStdString();
}

// Two runs at once onto the same output names (two DWIs of one name in two
// folders, one output folder): each file in place is the whole file of one
// of them, and the notes file holds both records.
TEST_F(BatchOutputSafety, RunsAtOnceOntoTheSameNamesLeaveEachFileWholeFromOneRun)
{
  makeFolder("a");
  makeFolder("b");
  writeDwiFile(path("a/dwi.nrrd"), 1, 12);
  writeDwiFile(path("b/dwi.nrrd"), 2, 18);
  ProtocolFile().set("IMAGE_reportFileMode", "0").write(path("prot.xml"));
  const std::vector<std::string> names = {"dwi_QCed.nrrd", "dwi_QCReport.txt", "dwi_Summary.txt",
                                          "dwi_XMLQCResult.xml"};
  const auto arguments = [](const std::string& dwi, const std::string& folder)
  {
    return std::vector<std::string>{"-w", dwi,    "-p", "prot.xml",
                                    "-f", folder, "-n", folder + "/notes.tsv"};
  };
  std::map<std::string, std::string> alone[2];
  for (int run = 0; run < 2; ++run)
  {
    const std::string folder = run == 0 ? "alone-a" : "alone-b";
    makeFolder(folder);
    ASSERT_EQ(
        runZentrel(arguments(run == 0 ? "a/dwi.nrrd" : "b/dwi.nrrd", folder), path("")).exitCode,
        0);
    alone[run] = contents(path(folder), names);
    ASSERT_EQ(alone[run].size(), names.size());
  }
  ASSERT_NE(alone[0].at("dwi_QCed.nrrd"), alone[1].at("dwi_QCed.nrrd"));

  for (int pair = 0; pair < 4; ++pair)
  {
    SCOPED_TRACE("pair " + std::to_string(pair));
    QDir(QString::fromStdString(path("out"))).removeRecursively();
    makeFolder("out");
    const std::vector<ZentrelRun> runs = runZentrelTogether(
        {arguments("a/dwi.nrrd", "out"), arguments("b/dwi.nrrd", "out")}, path(""));
    for (const ZentrelRun& r : runs)
      EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::map<std::string, std::string> left = contents(path("out"), names);
    for (const std::string& name : names)
    {
      SCOPED_TRACE(name);
      ASSERT_EQ(left.count(name), 1u);
      EXPECT_TRUE(left.at(name) == alone[0].at(name) || left.at(name) == alone[1].at(name));
    }
    const std::vector<std::string> notes = splitAt(readTextFile(path("out/notes.tsv")), '\n');
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], kNotesHeader);
    EXPECT_THAT(notes[1] + notes[2], HasSubstr("13/13"));
    EXPECT_THAT(notes[1] + notes[2], HasSubstr("19/19"));
  }
}

mode_t modeOf(const std::string& path)
{
  struct stat status
  {
  };
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A replaced output keeps the permissions its earlier file had, and the
// notes file, appended to in place, keeps its inode and so its other names.
TEST_F(BatchOutputSafety, ReplacedOutputsKeepTheirModeAndTheNotesFileItsLinks)
{
  writeDwiFile(path("dwi.nrrd"), 1);
  ProtocolFile().set("QC_QCedDWIFileNameSuffix", "_QCed.nhdr").write(path("prot.xml"));
  ProtocolFile().write(path("saved.xml"));
  const std::vector<std::string> arguments = {"-w",       "dwi.nrrd", "-p",
                                              "prot.xml", "-n",       "notes.tsv"};
  ASSERT_EQ(runZentrel(arguments, path("")).exitCode, 0);
  const std::pair<const char*, mode_t> modes[] = {
      {"dwi_QCed.nhdr", 0640},    {"dwi_QCed.raw.gz", 0604},
      {"dwi_QCReport.txt", 0444}, {"dwi_XMLQCResult.xml", 0444},
      {"dwi_Summary.txt", 0600},  {"notes.tsv", 0640},
      {"saved.xml", 0444}};
  for (const auto& [name, mode] : modes)
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0) << name;
  ASSERT_EQ(::link(path("notes.tsv").c_str(), path("notes-link.tsv").c_str()), 0);

  writeDwiFile(path("dwi.nrrd"), 2);
  const ZentrelRun r = runZentrel(arguments, path(""));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const ZentrelRun saved = runZentrel({"-w", "dwi.nrrd", "-p", "saved.xml", "-d"}, path(""));
  EXPECT_EQ(saved.exitCode, 0) << saved.err;
  for (const auto& [name, mode] : modes)
    EXPECT_EQ(modeOf(path(name)), mode) << name;
  const std::string notes = readTextFile(path("notes.tsv"));
  EXPECT_EQ(splitAt(notes, '\n').size(), 3u);
  EXPECT_EQ(readTextFile(path("notes-link.tsv")), notes);
}

// A record that reaches the disk only in part (a full disk, here a file size
// limit within the record) is cut off again: the notes file holds no part of
// a line.
TEST_F(BatchOutputSafety, ARecordThatDoesNotFitIsCutOffTheNotes)
{
  DwiParameters p = phantom(1, 6);
  p.size = {16, 16, 8};
  writeDwi(makeDwi(p), path("dwi.nrrd"));
  ProtocolFile().write(path("prot.xml"));
  std::string notes = kNotesHeader;
  for (int run = 0; run < 2000; ++run)
    notes += "\nscan" + std::to_string(run) + ".nrrd\t7/7\t1/1\t6/6\t6/6\t1/-\tPASS\tPASS";
  writeTextFile(path("notes.tsv"), notes);
  const ZentrelRun r = runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-n", "notes.tsv"}, path(""),
                                  static_cast<long>(notes.size() + 20));
  EXPECT_FALSE(r.crashed);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Cannot write file notes.tsv: "));
  EXPECT_EQ(readTextFile(path("notes.tsv")), notes);
  EXPECT_TRUE(fileExists(path("dwi_QCed.nrrd"))) << "only the notes are too long";
}

// The header and the data file of a detached DWI keep one name each: a run
// killed at any of its renames leaves a header that reads as the earlier
// DWI or as the new one, never the one with the other's data.
TEST_F(BatchOutputSafety, AKillAtAnyRenameLeavesTheDetachedPairWhole)
{
  ProtocolFile().set("QC_QCedDWIFileNameSuffix", "_QCed.nhdr").write(path("prot.xml"));
  const std::vector<std::string> arguments = {"-w", "dwi.nrrd", "-p", "prot.xml"};
  // Of other volumes: the earlier header with the new data does not read.
  DwiParameters earlierDwi = phantom(1, 6), newDwi = phantom(1, 7);
  earlierDwi.seed = 1;
  newDwi.seed = 2;
  const DwiImage::Pointer dwis[] = {makeDwi(earlierDwi), makeDwi(newDwi)};
  const auto voxels = [](const DwiImage* image)
  {
    const unsigned short* first = image->GetBufferPointer();
    return std::vector<unsigned short>(first, first + image->GetPixelContainer()->Size());
  };
  int kills = 0;
  bool ranThrough = false;
  for (int rename = 1; !ranThrough && rename < 50; ++rename)
  {
    SCOPED_TRACE("killed at rename " + std::to_string(rename));
    writeDwi(dwis[0], path("dwi.nrrd"));
    ASSERT_EQ(runZentrel(arguments, path("")).exitCode, 0);
    writeDwi(dwis[1], path("dwi.nrrd"));
    const KilledAtRename k = runZentrelKilledAtRename(arguments, path(""), rename);
    ranThrough = !k.killed;
    kills += k.killed ? 1 : 0;
    DwiImage::Pointer left;
    try
    {
      left = readDwi(path("dwi_QCed.nhdr"));
    }
    catch (const std::exception& error)
    {
      ADD_FAILURE() << "the QC'ed DWI does not read: " << error.what();
      continue;
    }
    const std::vector<unsigned short> found = voxels(left);
    EXPECT_TRUE(found == voxels(dwis[0]) || found == voxels(dwis[1]))
        << "the header reads data that are not its own";
  }
  EXPECT_TRUE(ranThrough);
  // The pair's three renames, the reports' and the QC-result file's.
  EXPECT_GE(kills, 5);
}
} // namespace
