// What the batch run reads: a DWI header as the NRRD reader reads it, its
// gradient keys, and a protocol file that is no plain file.

#include "BatchTestSupport.h"

#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::batchtest;
using namespace zentrel::testing;
using ::testing::HasSubstr;

namespace
{
class BatchInputs : public ::testing::Test
{
protected:
  ScratchDir scratch;

  std::string path(const std::string& name) const { return scratch.path(name); }

  // A small DWI with a detached header, its lines changed as given.
  void writeDwiWithHeader(const std::vector<std::pair<std::string, std::string>>& edits) const
  {
    DwiParameters p = phantom(1, 6);
    p.size = {16, 16, 8};
    writeDwi(makeDwi(p), path("dwi.nhdr"));
    std::string header = readTextFile(path("dwi.nhdr"));
    for (const auto& [from, to] : edits)
    {
      const auto at = header.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      header.replace(at, from.size(), to);
    }
    writeTextFile(path("dwi.nhdr"), header);
    ProtocolFile().write(path("prot.xml")); // every step off
  }

  ZentrelRun run(const std::vector<std::string>& arguments) const
  {
    ZentrelRun r = runZentrel(arguments, path(""));
    EXPECT_FALSE(r.crashed) << r.err;
    return r;
  }
};

// The NRRD reader ends a line at a lone CR too: a data file named after one is
// an input of the run like any other.
TEST_F(BatchInputs, ADataFileAfterALoneCarriageReturnIsNoOutput)
{
  writeDwiWithHeader({{"\ndata file: ", "\n# written by hand\rdata file: "}});
  const std::string before = readTextFile(path("dwi.raw"));
  ASSERT_FALSE(before.empty());
  const ZentrelRun r = run({"-w", "dwi.nhdr", "-p", "prot.xml", "-q", "dwi.raw"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_THAT(r.err, HasSubstr("Error: Cannot write file dwi.raw: it is an input of this run"));
  EXPECT_EQ(readTextFile(path("dwi.raw")), before);
}

TEST_F(BatchInputs, GradientKeysThatDoNotNameEachVolumeOnceEndTheRunWith255)
{
  struct Case
  {
    const char* name;
    std::string from, to;
    const char* message;
  };
  const Case cases[] = {
      {"a stray gradient key",
       "DWMRI_gradient_0003:=", "XDWMRI_gradient_0003:=1 0 0\nDWMRI_gradient_0003:=",
       "Bad DWI: XDWMRI_gradient_0003 is no gradient key"},
      {"two keys of one volume", "DWMRI_gradient_0004:=", "DWMRI_gradient_3:=",
       "Bad DWI: DWMRI_gradient_3 names volume 3, as DWMRI_gradient_0003 does"},
      // The NRRD reader keeps the later of two values; which was meant is unknown.
      {"a gradient key given twice",
       "DWMRI_gradient_0003:=", "DWMRI_gradient_0003:=0 0 1\nDWMRI_gradient_0003:=",
       "Bad DWI: DWMRI_gradient_0003 is given twice, as \"0 0 1\" and as \"-0.17"},
      {"the b-value given twice", "DWMRI_b-value:=1000", "DWMRI_b-value:=1000\nDWMRI_b-value:=3000",
       "Bad DWI: DWMRI_b-value is given twice, as \"1000\" and as \"3000\""},
      {"a second b-value after a carriage return", "\nDWMRI_b-value:=1000",
       "\n# written by hand\rDWMRI_b-value:=3000\nDWMRI_b-value:=1000",
       "Bad DWI: DWMRI_b-value is given twice, as \"3000\" and as \"1000\""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    writeDwiWithHeader({{c.from, c.to}});
    const ZentrelRun r = run({"-w", "dwi.nhdr", "-p", "prot.xml", "-c"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_THAT(r.out, HasSubstr(c.message));
    EXPECT_FALSE(fileExists(path("dwi_QCed.nrrd")));
  }
}

// A key given twice with the same value, however written, is one key.
TEST_F(BatchInputs, AKeyGivenTwiceWithOneValueIsRead)
{
  writeDwiWithHeader({{"DWMRI_b-value:=1000", "DWMRI_b-value:=1000\nDWMRI_b-value:=1000.0"},
                      {"DWMRI_gradient_0000:=0 0 0", "DWMRI_gradient_0000:=0 0 0\n"
                                                     "DWMRI_gradient_0000:=0  0 0"}});
  const ZentrelRun r = run({"-w", "dwi.nhdr", "-p", "prot.xml", "-c"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(fileExists(path("dwi_QCed.nrrd")));
}

// A FIFO would block the run for ever.
TEST_F(BatchInputs, AProtocolThatIsNoRegularFileIsRefused)
{
  writeDwiWithHeader({});
  ASSERT_EQ(::unlink(path("prot.xml").c_str()), 0);
  ASSERT_EQ(mkfifo(path("prot.xml").c_str(), 0600), 0);
  const ZentrelRun r = run({"-w", "dwi.nhdr", "-p", "prot.xml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: Cannot read file prot.xml: it is not a regular file\n");
  // Nothing written, the FIFO left as it was.
  EXPECT_EQ(filesIn(path("")), (std::set<std::string>{"dwi.nhdr", "dwi.raw"}));
  struct stat status;
  ASSERT_EQ(stat(path("prot.xml").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}
} // namespace
