// The batch run's command line: exit codes, the protocol file it reads or
// makes, and where its outputs go.

#include "BatchTestSupport.h"

#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "Protocol.h"
#include "XmlStreamReader.h"

#include <QDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>
#include <unistd.h>

using namespace zentrel::batchtest;
using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using Files = std::set<std::string>;

namespace
{
// Fixture for the command-line tests. GoogleTest builds a new object for each test, so each one
// starts with its own scratch folder and can compare the folder's listing with an exact set of
// names. The helpers write inputs into that folder and run starts the program with the folder as
// its place of work, so a test passes relative names such as "dwi.nrrd" and looks for the outputs
// through path.
class BatchCommandLine : public ::testing::Test
{
protected:
  ScratchDir scratch;

  std::string path(const std::string& name) const { return scratch.path(name); }

  // Missing parents are made too, so "missing/in" needs one call. ASSERT_TRUE ends only this
  // helper on failure, not the test that called it.
  void makeFolder(const std::string& name) const
  {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path(name))));
  }

  // A small DWI: the default protocol registers its volumes, and that must stay quick.
  void writeTinyDwi(const std::string& name) const
  {
    DwiParameters p = phantom(1, 6);
    p.size = {16, 16, 8};
    writeDwi(makeDwi(p), path(name));
  }

  // The file holds baselines + directions volumes: 2 and 8 give the 10 gradients that a saved
  // protocol is later expected to list.
  void writeDwiOf(const std::string& name, unsigned baselines, unsigned directions) const
  {
    DwiParameters p = phantom(baselines, directions);
    p.size = {24, 24, 8};
    writeDwi(makeDwi(p), path(name));
  }

  // In the scratch folder or one of its folders.
  ZentrelRun run(const std::vector<std::string>& arguments, const std::string& in = "") const
  {
    ZentrelRun r = runZentrel(arguments, path(in));
    // A crash is recorded here for each run of the fixture. It has to be an EXPECT, since an
    // ASSERT cannot be used in a function that returns a value; the caller therefore goes on with
    // the result of a crashed run.
    EXPECT_FALSE(r.crashed) << r.err;
    return r;
  }
};

// Parses a protocol that the program saved. The reader fills the local object through the pointer,
// and a failed read is recorded but does not stop the caller, which then gets whatever had been
// filled in.
Protocol readProtocol(const std::string& file)
{
  Protocol protocol;
  XmlStreamReader reader;
  reader.setProtocol(&protocol);
  EXPECT_TRUE(reader.readFile(QString::fromStdString(file), 1)) << file;
  return protocol;
}

TEST_F(BatchCommandLine, AMissingDwiOrProtocolOptionFailsToParse)
{
  writeDwiOf("dwi.nrrd", 1, 6);
  // The first case lacks -w, the others lack -p. The last shows that -d and -c do not make up for
  // a missing protocol name.
  const std::vector<std::string> cases[] = {
      {"-p", "prot.xml"},
      {"-w", "dwi.nrrd"},
      {"-w", "dwi.nrrd", "-d", "-c"},
  };
  for (const std::vector<std::string>& arguments : cases)
  {
    EXPECT_EQ(run(arguments).exitCode, 1) << arguments.size() << " arguments";
    EXPECT_EQ(filesIn(path("")), Files{"dwi.nrrd"});
  }
}

TEST_F(BatchCommandLine, AnEmptyProtocolNameEndsTheRunSilently)
{
  writeDwiOf("dwi.nrrd", 1, 6);
  // The vector type is written out for each element because the loop cannot deduce a type from
  // nested braces alone.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-w", "dwi.nrrd", "-p", ""},
        std::vector<std::string>{"-w", "dwi.nrrd", "-p", "", "-d", "-c"}})
  {
    SCOPED_TRACE(arguments.size());
    const ZentrelRun r = run(arguments);
    EXPECT_EQ(r.exitCode, 0);
    // Both streams are joined, so a single message on either one fails the test.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(filesIn(path("")), Files{"dwi.nrrd"});
  }
}

// The options after an empty protocol name are parsed like any others.
TEST_F(BatchCommandLine, AnEmptyProtocolNameStillHasTheOtherOptionsParsed)
{
  writeDwiOf("dwi.nrrd", 1, 6);
  struct Case
  {
    std::vector<std::string> arguments;
    int exitCode;
    const char* says;
  };
  // An option without its value and a missing -w both give exit code 1. An unknown tag is only
  // reported: the run still ends with 0, as it does for the empty protocol name alone.
  const Case cases[] = {
      {{"-w", "dwi.nrrd", "-p", "", "-q"}, 1, "Not enough parameters for resultXML"},
      {{"-w", "dwi.nrrd", "-p", "", "-zz"}, 0, "The tag -zz is not a valid argument"},
      {{"-p", "", "-q", "r.xml"}, 1, "Option DWIFileName is required but not defined"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.says);
    const ZentrelRun r = run(c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says));
    EXPECT_EQ(filesIn(path("")), Files{"dwi.nrrd"});
  }
}

TEST_F(BatchCommandLine, AnUnloadableDwiEndsTheRunBeforeAnythingIsWritten)
{
  writeTextFile(path("text.nrrd"), "this is no image\n");
  // One name has no file behind it, the other names a file that exists but holds plain text. The
  // literals become std::string here, which the concatenations below rely on.
  for (const std::string dwi : {"missing.nrrd", "text.nrrd"})
    for (const bool makeDefault : {false, true})
    {
      SCOPED_TRACE(dwi + (makeDefault ? " with -d" : ""));
      std::vector<std::string> arguments = {"-w", dwi, "-p", "prot.xml"};
      if (makeDefault)
        arguments.push_back("-d");
      const ZentrelRun r = run(arguments);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_THAT(r.err, HasSubstr("Failed to load DWI file " + dwi + "\n"));
      // prot.xml must be absent with -d as well, so the DWI has to be loaded before a default
      // protocol is saved.
      EXPECT_EQ(filesIn(path("")), Files{"text.nrrd"});
    }
}

TEST_F(BatchCommandLine, DefaultWithoutCheckSavesTheProtocolOfTheDwiAndRunsNothing)
{
  writeDwiOf("dwi.nrrd", 2, 8);
  // An existing file is replaced, whatever it held.
  ProtocolFile().write(path("old.xml"));
  struct Case
  {
    const char* option;
    const char* saved;
  };
  const Case cases[] = {
      {"prot", "prot.xml"}, // ".xml" is added
      {"old.xml", "old.xml"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.option);
    const ZentrelRun r = run({"-w", "dwi.nrrd", "-p", c.option, "-d"});
    EXPECT_EQ(r.exitCode, 0);
    Protocol saved = readProtocol(path(c.saved));
    EXPECT_TRUE(saved.GetImageProtocol().bCheck);
    // The size 24 comes from writeDwiOf and the 10 gradients below from its 2 baselines and 8
    // directions, which shows that the protocol was derived from this DWI. For old.xml it also
    // shows that the earlier content is gone.
    EXPECT_EQ(saved.GetImageProtocol().size[0], 24u);
    EXPECT_EQ(saved.GetDiffusionProtocol().gradients.size(), 10u);
  }
  // The exact listing proves that no check ran: a run of the pipeline would have left a report, a
  // QC'ed DWI and a result file beside the DWI.
  EXPECT_EQ(filesIn(path("")), (Files{"dwi.nrrd", "old.xml", "prot.xml"}));
}

TEST_F(BatchCommandLine, AMissingProtocolFileIsReplacedByTheDefaultAndRun)
{
  struct Case
  {
    const char* folder;
    std::vector<std::string> options;
    bool saysNeitherWasSet;
  };
  const Case cases[] = {
      {"missing", {}, true},
      {"default and check", {"-d", "-c"}, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.folder);
    const std::string folder = c.folder;
    makeFolder(folder + "/in");
    makeFolder(folder + "/out");
    writeTinyDwi(folder + "/in/dwi.nrrd");

    // The run starts in the case's own folder, so prot.xml is expected there, while -f sends the
    // outputs to out and leaves in untouched.
    std::vector<std::string> arguments = {"-w", "in/dwi.nrrd", "-p", "prot.xml", "-f", "out"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ZentrelRun r = run(arguments, folder);
    // The default checks may judge so small a DWI either way, so a failed check is allowed here.
    // Only 1, the code of runs that cannot load, parse or write, and 255, that of a bad DWI, are
    // ruled out.
    EXPECT_NE(r.exitCode, 1) << r.err;
    EXPECT_NE(r.exitCode, 255) << r.out;

    const std::string twoLines =
        "Create default protocol or check by protocol, at least one of them should be set.\n"
        "Neither of them was set. Check by default.\n";
    // Compares presence with the expectation, so the case with -d and -c also fails if the two
    // lines are printed.
    EXPECT_EQ(r.out.find(twoLines) != std::string::npos, c.saysNeitherWasSet);
    EXPECT_TRUE(readProtocol(path(folder + "/prot.xml")).GetSliceCheckProtocol().bCheck);
    // The output folder holds for a default protocol too.
    EXPECT_EQ(filesIn(path(folder + "/in")), Files{"dwi.nrrd"});
    EXPECT_EQ(filesIn(path(folder + "/out")),
              (Files{"dwi_QCReport.txt", "dwi_QCed.nrrd", "dwi_XMLQCResult.xml"}));
    // A section of the slice check in the report shows that the default protocol was carried out
    // and not just saved.
    EXPECT_THAT(readTextFile(path(folder + "/out/dwi_QCReport.txt")),
                HasSubstr("Slice-wise checking"));
  }
}

TEST_F(BatchCommandLine, ABrokenProtocolFileEndsTheRunWithTheReadersError)
{
  writeDwiOf("dwi.nrrd", 1, 6);
  struct Case
  {
    const char* name;
    const char* text;
  };
  // The texts fail for different reasons: an element left open, a root element of another
  // document, and no markup at all. The last is well-formed XML with the right root, so it is its
  // document type declaration that must be refused.
  const Case cases[] = {
      {"cut short",
       "<?xml version=\"1.0\"?>\n<ProtocolSettings>\n<entry parameter=\"SLICE_bCheck\">"},
      {"another kind of file", "<?xml version=\"1.0\"?>\n<QCResultSettings/>\n"},
      {"no XML", "SLICE_bCheck = No\n"},
      {"a document type declaration",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE ProtocolSettings [<!ENTITY x SYSTEM "
       "\"file:///etc/hostname\">]>\n<ProtocolSettings><entry "
       "parameter=\"QC_QCedDWIFileNameSuffix\"><value>&x;</value></entry></ProtocolSettings>\n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    writeTextFile(path("prot.xml"), c.text);
    const ZentrelRun r = run({"-w", "dwi.nrrd", "-p", "prot.xml"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
    EXPECT_THAT(r.err, HasSubstr("prot.xml"));
    EXPECT_EQ(filesIn(path("")), (Files{"dwi.nrrd", "prot.xml"}));
    // A file that is present but unreadable as a protocol is left as it was. Only a missing one is
    // replaced by the default.
    EXPECT_EQ(readTextFile(path("prot.xml")), c.text);
  }
}

TEST_F(BatchCommandLine, QCResultFileName)
{
  struct Case
  {
    const char* dwi;
    std::vector<std::string> option;
    const char* expected;
  };
  // Without -q the name is built from the DWI's: "scan_QCed.nhdr" loses its extension and then
  // "_QCed", and "scan" becomes "scan_XMLQCResult.xml", while the dot and "_QCed" in the folder
  // name stay. With -q the name is taken as given, even if it contains "_QCed".
  const Case cases[] = {
      {"in/scan.nrrd", {}, "in/scan_XMLQCResult.xml"},
      // The extension is the file name's, and "_QCed" goes from the file name only.
      {"run_QCed.1/scan_QCed.nhdr", {}, "run_QCed.1/scan_XMLQCResult.xml"},
      {"in/scan.nrrd", {"-q", "results/my.result"}, "results/my.result"},
      {"in/scan.nrrd", {"-q", "in/scan_QCed.nrrd.xml"}, "in/scan_QCed.nrrd.xml"},
  };
  ProtocolFile().write(path("prot.xml"));
  makeFolder("results");
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.dwi);
    const std::string folder = std::string(c.dwi).substr(0, std::string(c.dwi).find('/'));
    makeFolder(folder);
    writeDwiOf(c.dwi, 1, 6);
    std::vector<std::string> arguments = {"-w", c.dwi, "-p", "prot.xml"};
    arguments.insert(arguments.end(), c.option.begin(), c.option.end());
    const ZentrelRun r = run(arguments);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fileExists(path(c.expected)));
    EXPECT_EQ(QCResultFile(path(c.expected)).gradients().size(), 7u);
    // With -q, no result file may appear under the default name as well. Without it, the one
    // expected file is the only match allowed.
    for (const std::string& name : filesIn(path(folder)))
      EXPECT_FALSE(name.find("_XMLQCResult") != std::string::npos &&
                   folder + "/" + name != c.expected)
          << name;
    // Several cases share the folder "in". The first leaves in/scan_XMLQCResult.xml, which would
    // fail the loop above in a later case if the folder were kept.
    QDir(path(folder).c_str()).removeRecursively();
  }
}

TEST_F(BatchCommandLine, OutputFolderHoldsEveryOutput)
{
  makeFolder("in");
  makeFolder("out");
  writeDwiOf("in/dwi.nrrd", 1, 6);
  // The protocol's own folder gives way to the option's, and without the
  // option to the DWI's.
  ProtocolFile().set("QC_QCOutputDirectory", path("elsewhere")).write(path("prot.xml"));
  const Files outputs = {"dwi_QCReport.txt", "dwi_QCed.nrrd", "dwi_Summary.txt",
                         "dwi_XMLQCResult.xml"};

  // This run has to come before the one without -f: that one writes into in, where this one must
  // leave nothing but the DWI.
  const ZentrelRun inFolder = run({"-w", "in/dwi.nrrd", "-p", "prot.xml", "-f", "out"});
  EXPECT_EQ(inFolder.exitCode, 0) << inFolder.err;
  EXPECT_EQ(filesIn(path("out")), outputs);
  EXPECT_EQ(filesIn(path("in")), Files{"dwi.nrrd"});
  EXPECT_THAT(readTextFile(path("out/dwi_Summary.txt")), HasSubstr("  QC result summary:"));

  const ZentrelRun beside = run({"-w", "in/dwi.nrrd", "-p", "prot.xml"});
  EXPECT_EQ(beside.exitCode, 0) << beside.err;
  Files besideTheDwi = outputs;
  besideTheDwi.insert("dwi.nrrd");
  EXPECT_EQ(filesIn(path("in")), besideTheDwi);
  // The folder named in the protocol is not even created, in either run.
  EXPECT_FALSE(fileExists(path("elsewhere")));
}
TEST_F(BatchCommandLine, AnOutputThatCannotBeWrittenMakesTheExitCodeNonZero)
{
  writeDwiOf("dwi.nrrd", 1, 6);
  ProtocolFile().write(path("prot.xml"));
  struct Case
  {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
  };
  // Nothing creates the folder "missing", so each case fails on a different output: the output
  // folder, the result file, and the protocol that -d saves. The messages are matched as
  // substrings because a reason may follow the file name.
  const Case cases[] = {
      {"output folder missing",
       {"-p", "prot.xml", "-f", "missing"},
       "Error: Cannot write into output folder missing: it does not exist"},
      {"result folder missing",
       {"-p", "prot.xml", "-q", "missing/r.xml"},
       "Error: Cannot write file missing/r.xml"},
      {"protocol folder missing",
       {"-p", "missing/prot.xml", "-d"},
       "Error: Cannot write file missing/prot.xml"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"-w", "dwi.nrrd"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ZentrelRun r = run(arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}
// A write that fails part-way (a full disk, here a file size limit) is
// reported and fails the run, whichever file it hits, and leaves no file
// that looks complete.
TEST_F(BatchCommandLine, AWriteThatFailsPartWayFailsTheRun)
{
  writeDwiOf("dwi.nrrd", 1, 6);
  ProtocolFile().on("SLICE_bCheck").write(path("prot.xml"));
  // Calls runZentrel directly because the fixture's run has no parameter for the file size limit,
  // here 150.
  const ZentrelRun r = runZentrel(
      {"-w", "dwi.nrrd", "-p", "prot.xml", "-q", "r.xml", "-n", "notes.tsv"}, path(""), 150);
  EXPECT_FALSE(r.crashed);
  EXPECT_EQ(r.exitCode, 1);
  // All four errors are expected from one run, so a failed output must not keep the later ones
  // from being tried and reported.
  for (const char* file : {"dwi_QCReport.txt", "dwi_QCed.nrrd", "r.xml", "notes.tsv"})
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: Cannot write file ") + file));
  for (const char* file : {"dwi_QCed.nrrd", "r.xml", "notes.tsv"})
    EXPECT_FALSE(fileExists(path(file))) << file;
}
// No output lands on an input of the run, whatever name reaches it (the
// name itself, a hard link, a symbolic link): the output is refused, the
// input stays as it was, and the run fails.
TEST_F(BatchCommandLine, NoOutputIsWrittenOntoAnInput)
{
  struct Case
  {
    const char* name;
    std::vector<std::pair<const char*, const char*>> protocolEntries;
    std::vector<std::string> arguments;
    // link name -> input it points at (hard: true for a hard link)
    std::vector<std::tuple<const char*, const char*, bool>> links;
    const char* refused;
    const char* input;
  };
  // Output names are the DWI's stem plus a suffix: "dwi" and "_prot.xml" give dwi_prot.xml, the
  // protocol itself. In the fourth case the header name is free and only its data file,
  // dwi_x.raw.gz, leads to dwi.raw; the error still names the header.
  const Case cases[] = {
      {"QC'ed DWI named as the DWI", {{"QC_QCedDWIFileNameSuffix", ".nhdr"}}, {}, {},
       "dwi.nhdr", "dwi.nhdr"},
      {"report named as the protocol", {{"QC_reportFileNameSuffix", "_prot.xml"}}, {}, {},
       "dwi_prot.xml", "dwi_prot.xml"},
      {"report a hard link of the protocol", {}, {}, {{"dwi_QCReport.txt", "dwi_prot.xml", true}},
       "dwi_QCReport.txt", "dwi_prot.xml"},
      {"QC'ed DWI's data onto the DWI's data", {{"QC_QCedDWIFileNameSuffix", "_x.nhdr"}}, {},
       {{"dwi_x.raw.gz", "dwi.raw", false}}, "dwi_x.nhdr", "dwi.raw"},
      {"QC-result file named as the DWI", {}, {"-q", "dwi.nhdr"}, {}, "dwi.nhdr", "dwi.nhdr"},
      {"notes onto the protocol", {}, {"-n", "dwi_prot.xml"}, {}, "dwi_prot.xml", "dwi_prot.xml"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each case needs a folder of its own, since links and outputs of an earlier case would change
    // what the names reach.
    ScratchDir folder;
    const auto in = [&](const std::string& name) { return folder.path(name); };
    DwiParameters p = phantom(1, 6);
    p.size = {20, 20, 8};
    auto dwi = makeDwi(p);
    // The .nhdr extension gives a detached header with its data in dwi.raw, so the run has three
    // input files to protect, counting the protocol.
    writeDwi(dwi, in("dwi.nhdr"));
    ProtocolFile protocol;
    protocol.on("SLICE_bCheck");
    for (const auto& [key, value] : c.protocolEntries)
      protocol.set(key, value);
    protocol.write(in("dwi_prot.xml"));
    for (const auto& [link, target, hard] : c.links)
    {
      const std::string from = in(link);
      const std::string to = in(target);
      // Both calls take the existing file first and the new name second. The target is passed as a
      // full path, so the symbolic link resolves from any folder.
      ASSERT_EQ(hard ? ::link(to.c_str(), from.c_str()) : ::symlink(to.c_str(), from.c_str()), 0);
    }
    // The notes file takes the run's notes line, and nothing else.
    const bool notes = c.arguments.size() == 2 && c.arguments[0] == "-n";
    const std::string before = readTextFile(in(c.input));

    std::vector<std::string> arguments = {"-w", "dwi.nhdr", "-p", "dwi_prot.xml"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ZentrelRun r = runZentrel(arguments, folder.path(""));
    EXPECT_FALSE(r.crashed);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: Cannot write file ") + c.refused +
                                 ": it is an input of this run"));
    const std::string after = readTextFile(in(c.input));
    if (notes)
      EXPECT_EQ(after.substr(0, before.size()), before);
    else
      EXPECT_EQ(after, before);
    // For -n only the beginning of the file was compared above, so this also covers report text
    // added after it.
    EXPECT_THAT(after, Not(HasSubstr("* DWI QC Report")));
  }
}

// A default protocol saved under a name that is a link to the DWI (here the
// name with ".xml" added) would replace the DWI.
TEST_F(BatchCommandLine, ADefaultProtocolIsNotSavedOntoTheDwi)
{
  writeDwiOf("dwi.nrrd", 1, 6);
  // The link is made before the run: "prot" becomes "prot.xml", which leads to dwi.nrrd. The
  // refusal must name prot.xml, the name after the extension was added.
  ASSERT_EQ(::symlink(path("dwi.nrrd").c_str(), path("prot.xml").c_str()), 0);
  const std::string before = readTextFile(path("dwi.nrrd"));
  const ZentrelRun r = run({"-w", "dwi.nrrd", "-p", "prot", "-d"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Cannot write file prot.xml: it is an input of this run"));
  EXPECT_EQ(readTextFile(path("dwi.nrrd")), before);
}
// Names longer than the system or the NRRD library takes (a long suffix, a
// folder deep down) are refused before anything is written under them.
TEST_F(BatchCommandLine, OutputNamesTooLongAreRefused)
{
  writeDwiOf("dwi.nrrd", 1, 6);
  // Each folder name below NAME_MAX, together well beyond what the NRRD
  // library can quote.
  std::string deep = "deep";
  // Gives 4 + 5 * 201 = 1009 characters. Each part stays within the system's limit for one name,
  // so the folder itself can be created below.
  for (int level = 0; level < 5; ++level)
    deep += "/" + std::string(200, 'f');
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path(deep))));
  struct Case
  {
    const char* name;
    std::vector<std::pair<const char*, std::string>> protocolEntries;
    std::vector<std::string> arguments;
  };
  const std::string longSuffix = "_" + std::string(1000, 'q') + ".nrrd";
  // The other three names are too long as single file names, where Linux allows 255 characters:
  // "dwi" with the report suffix has 308, the result file 404, and the QC'ed DWI over 1000.
  const Case cases[] = {
      {"QC'ed DWI suffix", {{"QC_QCedDWIFileNameSuffix", longSuffix}}, {}},
      {"report suffix", {{"QC_reportFileNameSuffix", "_" + std::string(300, 'r') + ".txt"}}, {}},
      {"output folder", {}, {"-f", deep}},
      {"QC-result file", {}, {"-q", std::string(400, 'x') + ".xml"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ProtocolFile protocol;
    protocol.on("SLICE_bCheck");
    for (const auto& [key, value] : c.protocolEntries)
      protocol.set(key, value);
    // Written anew for each case, so that a long suffix from an earlier case does not cause the
    // refusal in a later one.
    protocol.write(path("prot.xml"));
    std::vector<std::string> arguments = {"-w", "dwi.nrrd", "-p", "prot.xml"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ZentrelRun r = run(arguments);
    EXPECT_FALSE(r.crashed);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_THAT(r.err, HasSubstr("Error: Cannot write file "));
  }
}
} // namespace
