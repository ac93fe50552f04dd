// Outputs that are no regular file (a device, a FIFO, a folder, a socket),
// output folders that cannot take a file, and temporary files that killed
// runs left: all settled before the run does any work.

#include "BatchTestSupport.h"

#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

using namespace zentrel::batchtest;
using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Files = std::set<std::string>;

namespace
{
mode_t kindOf(const std::string& path)
{
  struct stat status
  {
  };
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

std::string firstBlockDevice()
{
  DIR* dev = opendir("/dev");
  std::string found;
  while (dev && found.empty())
    if (const dirent* entry = readdir(dev))
    {
      const std::string path = std::string("/dev/") + entry->d_name;
      if (kindOf(path) == S_IFBLK)
        found = path;
    }
    else
      break;
  if (dev)
    closedir(dev);
  return found;
}

// Every file of the folder, hidden ones too.
Files everythingIn(const std::string& folder)
{
  Files names;
  DIR* entries = opendir(folder.c_str());
  while (const dirent* entry = entries ? readdir(entries) : nullptr)
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.insert(entry->d_name);
  if (entries)
    closedir(entries);
  return names;
}

class BatchOutputKinds : public ::testing::Test
{
protected:
  ScratchDir scratch;

  std::string path(const std::string& name) const { return scratch.path(name); }

  void SetUp() override
  {
    DwiParameters p = phantom(1, 6);
    p.size = {16, 16, 8};
    writeDwi(makeDwi(p), path("dwi.nrrd"));
    ProtocolFile().write(path("prot.xml")); // every step off
  }
};

// A device takes the output in place and stays a device; so does a FIFO
// that a program reads, which gets the whole file. Nothing is renamed over
// either, and no temporary file is left.
TEST_F(BatchOutputKinds, DevicesAndReadFifosTakeTheOutputInPlace)
{
  // What the same run writes into regular files.
  ScratchDir regular;
  DwiParameters p = phantom(1, 6);
  p.size = {16, 16, 8};
  writeDwi(makeDwi(p), regular.path("dwi.nrrd"));
  ProtocolFile().write(regular.path("prot.xml"));
  ASSERT_EQ(runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-n", "notes.tsv"}, regular.path(""))
                .exitCode,
            0);
  const std::string qced = readTextFile(regular.path("dwi_QCed.nrrd"));
  const std::string xml = readTextFile(regular.path("dwi_XMLQCResult.xml"));
  const std::string notes = readTextFile(regular.path("notes.tsv"));
  ASSERT_FALSE(qced.empty());

  struct Case
  {
    const char* name;
    std::vector<std::string> arguments; // after -w and -p
    const char* node;                   // the name made a FIFO, or a link to /dev/null
    bool fifo;
    const std::string* carried; // what a FIFO's reader gets
  };
  const Case cases[] = {
      {"-q into /dev/null", {"-q", "/dev/null"}, nullptr, false, nullptr},
      {"-n into /dev/null", {"-n", "/dev/null"}, nullptr, false, nullptr},
      {"-q and -n into /dev/null", {"-q", "/dev/null", "-n", "/dev/null"}, nullptr, false, nullptr},
      {"the QC'ed DWI through a link to /dev/null", {}, "dwi_QCed.nrrd", false, nullptr},
      {"-q into a FIFO", {"-q", "result.fifo"}, "result.fifo", true, &xml},
      {"-n into a FIFO", {"-n", "notes.fifo"}, "notes.fifo", true, &notes},
      {"the QC'ed DWI into a FIFO", {}, "dwi_QCed.nrrd", true, &qced},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir folder, temporaries;
    DwiParameters q = phantom(1, 6);
    q.size = {16, 16, 8};
    writeDwi(makeDwi(q), folder.path("dwi.nrrd"));
    ProtocolFile().write(folder.path("prot.xml"));
    if (c.node && c.fifo)
    {
      ASSERT_EQ(mkfifo(folder.path(c.node).c_str(), 0600), 0);
    }
    else if (c.node)
    {
      ASSERT_EQ(symlink("/dev/null", folder.path(c.node).c_str()), 0);
    }
    std::unique_ptr<FifoReader> reader;
    if (c.fifo)
      reader = std::make_unique<FifoReader>(folder.path(c.node));

    std::vector<std::string> arguments = {"-w", "dwi.nrrd", "-p", "prot.xml"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ZentrelRun r =
        runZentrelWith({{"TMPDIR", temporaries.path("")}}, arguments, folder.path(""), 60);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_EQ(kindOf("/dev/null"), static_cast<mode_t>(S_IFCHR));
    if (c.node)
    {
      EXPECT_EQ(kindOf(folder.path(c.node)), static_cast<mode_t>(c.fifo ? S_IFIFO : S_IFLNK));
    }
    if (reader)
    {
      EXPECT_EQ(reader->stop(), *c.carried);
    }
    for (const std::string& name : everythingIn(folder.path("")))
      EXPECT_NE(name.rfind(".zentrel", 0), 0u) << name;
    EXPECT_THAT(everythingIn(temporaries.path("")), IsEmpty());
  }
}

// The run's own standard output, when it goes into a file, takes the
// outputs in turn after what the run printed before them, as a terminal
// would: no rename takes the file away from the run.
TEST_F(BatchOutputKinds, OutputsIntoTheRunsOwnStandardOutputFollowWhatItPrinted)
{
  const std::string console = path("console.txt");
  const ZentrelRun r = runZentrelWithOutputInto(
      console, {"-w", "dwi.nrrd", "-p", "prot.xml", "-q", "/dev/stdout", "-n", "/dev/fd/1"},
      path(""));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, IsEmpty());
  const std::string text = readTextFile(console);
  const std::size_t document = text.find("<?xml version=");
  const std::size_t notes = text.find(kNotesHeader);
  ASSERT_NE(document, std::string::npos) << text;
  ASSERT_NE(notes, std::string::npos);
  EXPECT_LT(text.find("Save QC'ed DWI"), document);
  EXPECT_LT(text.find("</QCResultSettings>"), notes);
  EXPECT_THAT(text.substr(notes), HasSubstr("\ndwi.nrrd\t7/7\t"));
  EXPECT_THAT(text.substr(notes), HasSubstr("Gradient-wise check: PASS\n"));
  for (const std::string& name : everythingIn(path("")))
    EXPECT_NE(name.rfind(".zentrel", 0), 0u) << name;
}

// Refused before any work: a FIFO without a reader (the run would wait for
// one for ever), a folder, a socket, a block device, and a detached header
// that a device or FIFO cannot hold beside its data file.
TEST_F(BatchOutputKinds, OutputsThatCannotTakeAFileAreRefusedBeforeAnyWork)
{
  ASSERT_EQ(mkfifo(path("unread.fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  const int socketFile = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = path("result.socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(socketFile, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ProtocolFile().set("QC_QCedDWIFileNameSuffix", "_QCed.nhdr").write(path("nhdr.xml"));

  struct Case
  {
    const char* name;
    std::vector<std::string> arguments; // after -w
    std::string message;
  };
  std::vector<Case> cases = {
      {"-q into a FIFO that no program reads",
       {"-p", "prot.xml", "-q", "unread.fifo"},
       "Cannot write file unread.fifo: it is a FIFO that no program reads"},
      {"-n into a FIFO that no program reads",
       {"-p", "prot.xml", "-n", "unread.fifo"},
       "Cannot write file unread.fifo: it is a FIFO that no program reads"},
      {"-q naming a folder",
       {"-p", "prot.xml", "-q", "folder"},
       "Cannot write file folder: it is a folder"},
      {"-n naming a socket",
       {"-p", "prot.xml", "-n", "result.socket"},
       "Cannot write file result.socket: it is a socket"},
      {"a detached QC'ed DWI into a device",
       {"-p", "nhdr.xml"},
       "Cannot write file dwi_QCed.nhdr: it is not a regular file, and a detached header and its "
       "data go into files"},
  };
  const std::string block = firstBlockDevice();
  if (!block.empty())
    cases.push_back({"-q naming a block device",
                     {"-p", "prot.xml", "-q", block},
                     "Cannot write file " + block + ": it is a block device"});
  ASSERT_EQ(symlink("/dev/null", path("dwi_QCed.nhdr").c_str()), 0);
  const Files before = everythingIn(path(""));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"-w", "dwi.nrrd"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ZentrelRun r = runZentrelWithin(arguments, path(""), 60);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    EXPECT_THAT(r.out, Not(HasSubstr("ImageCheck ... ")));
    EXPECT_EQ(everythingIn(path("")), before);
  }
  EXPECT_EQ(kindOf(path("unread.fifo")), static_cast<mode_t>(S_IFIFO));
  EXPECT_EQ(kindOf(path("folder")), static_cast<mode_t>(S_IFDIR));
  EXPECT_EQ(kindOf(socketPath), static_cast<mode_t>(S_IFSOCK));
  close(socketFile);
}

// Every output's folder is checked before the DWI is read or the pipeline
// runs, as the output folder of -f is.
TEST_F(BatchOutputKinds, AnOutputWhoseFolderCannotTakeItIsRefusedBeforeAnyWork)
{
  writeTextFile(path("file"), "no folder\n");
  ProtocolFile().set("QC_QCedDWIFileNameSuffix", "_out/QCed.nrrd").write(path("sub.xml"));
  struct Case
  {
    const char* name;
    std::vector<std::string> arguments; // after -w
    const char* message;
  };
  const Case cases[] = {
      {"-q",
       {"-p", "prot.xml", "-q", "missing/r.xml"},
       "Cannot write file missing/r.xml: its folder missing/ does not exist"},
      {"-n",
       {"-p", "prot.xml", "-n", "missing/n.tsv"},
       "Cannot write file missing/n.tsv: its folder missing/ does not exist"},
      {"the protocol that -d saves",
       {"-p", "missing/p.xml", "-d"},
       "Cannot write file missing/p.xml: its folder missing/ does not exist"},
      {"a folder that is a file",
       {"-p", "prot.xml", "-q", "file/r.xml"},
       "Cannot write file file/r.xml: its folder file/ is not a folder"},
      {"the QC'ed DWI of a protocol suffix",
       {"-p", "sub.xml"},
       "Cannot write file dwi_out/QCed.nrrd: its folder dwi_out/ does not exist"},
  };
  const Files before = everythingIn(path(""));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"-w", "dwi.nrrd"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ZentrelRun r = runZentrel(arguments, path(""));
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string("Error: ") + c.message + "\n");
    EXPECT_THAT(r.out, Not(HasSubstr("ImageCheck ... ")));
    EXPECT_EQ(everythingIn(path("")), before);
  }
}

// The temporary file of an output takes the end of its name: a name as long
// as the system allows is written as any other.
TEST_F(BatchOutputKinds, OutputNamesAsLongAsTheSystemAllowsAreWritten)
{
  const std::string result = std::string(251, 'r') + ".xml";
  const std::string notes = std::string(251, 'n') + ".tsv";
  ASSERT_EQ(result.size(), static_cast<std::size_t>(NAME_MAX));
  const ZentrelRun r =
      runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-q", result, "-n", notes}, path(""));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_TRUE(fileExists(path(result)));
  EXPECT_TRUE(fileExists(path(notes)));
}

// A killed run leaves its temporary files; the next run onto the same names
// removes those whose writer is gone, and leaves those of a run that still
// writes, those of other names and data that a header in place names.
TEST_F(BatchOutputKinds, TemporariesOfKilledRunsForTheSameNamesAreRemoved)
{
  ProtocolFile().set("QC_QCedDWIFileNameSuffix", "_QCed.nhdr").write(path("prot.xml"));
  const std::vector<std::string> arguments = {"-w",       "dwi.nrrd", "-p",
                                              "prot.xml", "-n",       "notes.tsv"};
  ASSERT_EQ(runZentrel(arguments, path("")).exitCode, 0);
  // An earlier pair whose header names its data under a temporary name, as
  // a kill while it was put in place leaves it.
  std::string header = readTextFile(path("dwi_QCed.nhdr"));
  const std::string named = ".zentrelHHHHHHHH.dwi_QCed.raw.gz";
  header.replace(header.find("data file: dwi_QCed.raw.gz"), 26, "data file: " + named);
  writeTextFile(path("dwi_QCed.nhdr"), header);
  writeTextFile(path(named), readTextFile(path("dwi_QCed.raw.gz")));

  const std::vector<std::string> stale = {
      ".zentrelAAAAAAAA.dwi_QCed.nhdr", ".zentrelBBBBBBBB.dwi_QCed.raw.gz",
      ".zentrelCCCCCCCC.dwi_QCReport.txt", ".zentrelDDDDDDDD.dwi_XMLQCResult.xml",
      ".zentrelEEEEEEEE.notes.tsv"};
  const std::vector<std::string> kept = {
      ".zentrelLLLLLLLL.dwi_QCed.nhdr", // locked: its run still writes it
      ".zentrelOOOOOOOO.other_QCed.nhdr", ".zentrelshort.dwi_QCed.nhdr", named};
  for (const std::string& name : stale)
    writeTextFile(path(name), "left by a killed run\n");
  for (const std::string& name : kept)
    if (name != named)
      writeTextFile(path(name), "not this run's to remove\n");
  const int live = open(path(kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(live, LOCK_EX), 0);

  // A run whose writes fail (a full disk): the earlier pair still reads.
  const ZentrelRun r = runZentrel(arguments, path(""), 2000);
  close(live);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const Files left = everythingIn(path(""));
  for (const std::string& name : stale)
  {
    EXPECT_EQ(left.count(name), 0u) << name;
    EXPECT_THAT(r.out,
                HasSubstr("Removed " + name + ", a temporary file that a stopped run left\n"));
  }
  for (const std::string& name : kept)
    EXPECT_EQ(left.count(name), 1u) << name;
  EXPECT_EQ(readDwi(path("dwi_QCed.nhdr"))->GetVectorLength(), 7u);

  // Once a new pair is in place, the data under the temporary name are no
  // one's: the write removes them.
  ASSERT_EQ(runZentrel(arguments, path("")).exitCode, 0);
  EXPECT_EQ(everythingIn(path("")).count(named), 0u);
  EXPECT_EQ(readDwi(path("dwi_QCed.nhdr"))->GetVectorLength(), 7u);
}
} // namespace
