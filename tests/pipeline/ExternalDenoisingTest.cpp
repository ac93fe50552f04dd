#include "Standin.h"

#include <QDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace zentrel::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// What tells the two denoising steps apart in a test.
struct Step
{
  const char* name;
  const char* program; // as the step's lines name it
  const char* errorLine;
  const char* inputSuffix;
  const char* outputSuffix;
  // Turns the step on and sets its command in one call; a test that needs the step off again
  // clears bCheck itself.
  std::function<void(Protocol&, const std::string& command)> switchOn;
};

const Step kRician{"Denoising",
                   "Rician LMMSE Filter",
                   " Error in execution process of Rician LMMSE Filter.",
                   "_DenoiseInput.nhdr",
                   "_DenoiseOutput.nhdr",
                   [](Protocol& p, const std::string& command)
                   {
                     p.GetDenoisingLMMSEProtocol().bCheck = true;
                     p.GetDenoisingLMMSEProtocol().LMMSECommand = command;
                   }};

// The suffixes differ from the Rician ones, so when both steps run on one DWI their temporary
// files can be told apart.
const Step kJoint{"JointDenoising",
                  "Joint LMMSE Filter",
                  "Error in execution process of Joint LMMSE Filter.",
                  "_JointDenoiseInput.nhdr",
                  "_JointDenoiseOutput.nhdr",
                  [](Protocol& p, const std::string& command)
                  {
                    p.GetDenoisingJointLMMSE().bCheck = true;
                    p.GetDenoisingJointLMMSE().JointLMMSECommand = command;
                  }};

std::string joined(const std::vector<std::string>& arguments)
{
  std::string text;
  for (const std::string& argument : arguments)
    text += (text.empty() ? "" : " ") + argument;
  return text;
}

// Takes the voxels by value, so the caller's original stays as it was for later comparisons. The
// sum is computed as int and cast back, so 65535 plus 1 wraps to 0.
std::vector<unsigned short> plus(std::vector<unsigned short> voxels, unsigned short delta)
{
  for (unsigned short& v : voxels)
    v = static_cast<unsigned short>(v + delta);
  return voxels;
}

TEST(ExternalDenoising, ArgumentListsAndTemporaryFilesInTheOutputFolder)
{
  struct Case
  {
    const Step& step;
    std::function<void(Protocol&)> configure;
    // The arguments expected from configure, in order and without the two file names. A flag and
    // its value form one entry: "--iter 1" is compared as a single argument with a space in it.
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {kRician,
       [](Protocol& p)
       {
         // Negative and unequal values show that signs and component order survive the formatting:
         // Radius3i(-1, 2, 0) must arrive as "-1,2,0". The histogram resolution 2.0 is expected
         // with six decimals, as "2.000000".
         DenoisingLMMSE& s = p.GetDenoisingLMMSEProtocol();
         s.NumIter = 1;
         s.Est_Radius = Radius3i(-1, 2, 0);
         s.Filter_Radius = Radius3i(2, 2, 0);
         s.Min_VoxelNum_Filter = 3;
         s.Min_VoxelNum_Est = -4;
         s.MinNoiseSTD = 0;
         s.MaxNoiseSTD = 10000;
         s.HistogramResolution = 2.0;
       },
       {"--iter 1", "--re -1,2,0", "--rf 2,2,0", "--mnvf 3", "--mnve -4", "--minnstd 0",
        "--maxnstd 10000", "--hrf 2.000000"}},
      {kJoint,
       [](Protocol& p)
       {
         DenoisingJointLMMSE& s = p.GetDenoisingJointLMMSE();
         s.NumNeighborGradients = 12;
         s.Est_Radius = Radius3i(2, 2, 1);
         s.Filter_Radius = Radius3i(-3, 0, 5);
       },
       {"--ng 12", "--re 2,2,1", "--rf -3,0,5"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.step.name);
    StandinPipelineRun r;
    const std::string folder = r.dir.path("out");
    QDir().mkpath(QString::fromStdString(folder));
    r.protocol.GetQCOutputDirectory() = folder + "/";
    c.step.switchOn(r.protocol, standinProgram());
    c.configure(r.protocol);

    EXPECT_EQ(r.run("copy"), 0);
    // The input and output names follow the options, the output last. The program itself is
    // compared separately in the Invocation, and the console line checked below lists the
    // arguments without it.
    std::vector<std::string> arguments = c.options;
    arguments.push_back(folder + "/dwi" + c.step.inputSuffix);
    arguments.push_back(folder + "/dwi" + c.step.outputSuffix);
    EXPECT_THAT(r.invocations(), ElementsAre(Invocation{standinProgram(), arguments}));
    EXPECT_THAT(r.out, HasSubstr(std::string(" Running ") + c.step.program + "...\n" +
                                 joined(arguments) + "\n"));
    // With an output folder nothing lands beside the DWI.
    for (const char* suffix : {c.step.inputSuffix, c.step.outputSuffix})
    {
      // Both temporary files are still there after the run; the step does not clear them away.
      EXPECT_TRUE(QFile::exists(QString::fromStdString(folder + "/dwi" + suffix))) << suffix;
      EXPECT_FALSE(QFile::exists(QString::fromStdString(r.dir.path("dwi") + suffix))) << suffix;
    }
  }
}

TEST(ExternalDenoising, ConsoleLinesAroundTheProgram)
{
  StandinPipelineRun r;
  kRician.switchOn(r.protocol, standinProgram());
  kJoint.switchOn(r.protocol, standinProgram());
  r.run("copy");
  // The output name is the last argument, so it ends the argument line and anchors the match: "
  // DONE" has to come directly after it. The joint step prints one more line in between, with the
  // command joined to "JointCommand" without a space.
  EXPECT_THAT(r.out, HasSubstr("_DenoiseOutput.nhdr\n DONE\nDenoising LMMSE DONE \n"));
  EXPECT_THAT(r.out, HasSubstr("_JointDenoiseOutput.nhdr\nJointCommand" + standinProgram() +
                               "\n DONE\nDenoising Joint LMMSE DONE \n"));

  // The same run object is used again with both steps off. The empty invocation list therefore
  // also relies on invocations() covering the latest run only.
  r.protocol.GetDenoisingLMMSEProtocol().bCheck = false;
  r.protocol.GetDenoisingJointLMMSE().bCheck = false;
  r.run("copy");
  EXPECT_THAT(r.out, HasSubstr("Denoising LMMSE check NOT set.\n"));
  EXPECT_THAT(r.out, HasSubstr("Denoising ( Joint LMMSE ) check NOT set.\n"));
  EXPECT_TRUE(r.invocations().empty());
}

TEST(ExternalDenoising, AcceptedOutputsBecomeTheQCedDwi)
{
  struct Case
  {
    const char* what;
    std::vector<const Step*> steps;
    const char* action;
    // The total over the steps that ran: with both on, a voxel of 100 becomes 101 and then 102,
    // which needs the second filter to work on the first one's result.
    unsigned short delta;
  };
  const Case cases[] = {
      {"copy", {&kRician}, "copy", 0},
      {"+1 by the Rician filter", {&kRician}, "plus-one", 1},
      {"+1 by the joint filter", {&kJoint}, "plus-one", 1},
      {"+1 by each", {&kRician, &kJoint}, "plus-one", 2},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    StandinPipelineRun r;
    for (const Step* step : c.steps)
      step->switchOn(r.protocol, standinProgram());
    const std::vector<unsigned short> original = voxelsOf(r.dwiFile);

    EXPECT_EQ(r.run(c.action), 0);
    EXPECT_EQ(r.invocations().size(), c.steps.size());
    // The voxels alone cannot prove acceptance in the "copy" case, where a rejected output would
    // leave the same values. The absence of both messages settles it.
    EXPECT_THAT(r.out, Not(HasSubstr("rejected")));
    EXPECT_THAT(r.out, Not(HasSubstr("Error in execution")));
    EXPECT_EQ(voxelsOf(r.dir.path("dwi_QCed.nrrd")), plus(original, c.delta));
    EXPECT_EQ(r.driver.get_Original_ForcedConformance_Mapping().size(), 7u);
  }
}

TEST(ExternalDenoising, UnusableOutcomesKeepTheDwiAndTheRunGoesOn)
{
  enum class Says
  {
    ErrorLine,     // the step's error line
    Rejected,      // the rejection line naming the differences
    ReaderMessage, // the toolkit's description of the unreadable file
  };
  struct Case
  {
    const char* what;
    const char* action;
    int exitStatus;
    bool programMissing;
    Says says;
    // The text looked for in the Rejected and ReaderMessage cases; ErrorLine cases leave it empty
    // and use the step's own error line.
    const char* detail;
  };
  // clang-format off
  const Case cases[] = {
      {"non-zero exit after writing", "plus-one",    3, false, Says::ErrorLine,     ""},
      {"crash",                       "crash",       0, false, Says::ErrorLine,     ""},
      {"program missing",             "",            0, true,  Says::ErrorLine,     ""},
      {"no output",                   "",            0, false, Says::ReaderMessage,
       "rejected: it wrote no "},
      {"a volume dropped",            "drop-volume", 0, false, Says::Rejected,
       "6 volumes instead of 7, 6 gradient keys instead of 7"},
      {"a gradient key dropped",      "drop-key",    0, false, Says::Rejected,
       "6 gradient keys instead of 7"},
      {"another size",                "resize",      0, false, Says::Rejected,
       "size 12 x 12 x 3 instead of 12 x 12 x 4"},
      {"another spacing",             "respace",     0, false, Says::Rejected,
       "spacing 4 x 4 x 4 instead of 2 x 2 x 2"},
  };
  // clang-format on
  for (const Step* step : {&kRician, &kJoint})
    for (const Case& c : cases)
    {
      SCOPED_TRACE(std::string(step->name) + ": " + c.what);
      StandinPipelineRun r;
      const std::string command =
          c.programMissing ? r.dir.path("no such program") : standinProgram();
      step->switchOn(r.protocol, command);
      const std::vector<unsigned short> original = voxelsOf(r.dwiFile);

      // A failed step does not fail the run: the result is still 0 and the QCed DWI is still
      // written.
      EXPECT_EQ(r.run(c.action, c.exitStatus), 0);
      switch (c.says)
      {
      case Says::ErrorLine:
        // " DONE" is printed before the error line, so it does not mean that the program
        // succeeded.
        EXPECT_THAT(r.out, HasSubstr(std::string(" DONE\n") + step->errorLine + "\n"));
        break;
      case Says::Rejected:
        EXPECT_THAT(r.out, HasSubstr(std::string(" Output of ") + step->program +
                                     " rejected: " + c.detail + "; the DWI is kept as it was.\n"));
        break;
      case Says::ReaderMessage:
        // Only the fixed beginning is matched here, not the whole line as in the Rejected case.
        EXPECT_THAT(r.out, HasSubstr(c.detail));
        break;
      }
      EXPECT_EQ(voxelsOf(r.dir.path("dwi_QCed.nrrd")), original);
      // Equal voxels would not reveal a lost gradient, so the keys are counted as well.
      EXPECT_EQ(countGradientKeys(readDwi(r.dir.path("dwi_QCed.nrrd"))->GetMetaDataDictionary()),
                7u);
      EXPECT_EQ(r.driver.get_Original_ForcedConformance_Mapping().size(), 7u);
    }
}

// A program that ends well without writing must not hand on the output that
// an earlier run left: the step removes it before the start, and does not
// start the program when it cannot.
TEST(ExternalDenoising, AnEarlierRunsOutputIsNeverTakenForThisRuns)
{
  for (const Step* step : {&kRician, &kJoint})
  {
    SCOPED_TRACE(step->name);
    StandinPipelineRun r;
    step->switchOn(r.protocol, standinProgram());
    const std::string output = r.dir.path("dwi") + step->outputSuffix;
    const std::vector<unsigned short> original = voxelsOf(r.dwiFile);
    r.run("plus-one");
    // Makes sure there is a stale output, and that it differs from the original by 1. Were the
    // next run to take it, the QCed voxels would show that offset.
    ASSERT_EQ(voxelsOf(output), plus(original, 1));

    r.run("");
    EXPECT_THAT(r.out,
                HasSubstr(std::string(" Output of ") + step->program + " rejected: it wrote no " +
                          output + "; the DWI is kept as it was.\n"));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(output)));
    EXPECT_EQ(voxelsOf(r.dir.path("dwi_QCed.nrrd")), original);

    // A folder under the output's name cannot be removed.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(output)));
    r.run("plus-one");
    // The action would have written a file, so the empty list shows that the step stopped before
    // starting the program.
    EXPECT_TRUE(r.invocations().empty());
    EXPECT_THAT(r.out, HasSubstr(std::string(" ") + step->program +
                                 " is not started: the output of an earlier run, " + output +
                                 ", cannot be removed"));
    EXPECT_EQ(voxelsOf(r.dir.path("dwi_QCed.nrrd")), original);
  }
}

// The names are relative to the current folder when the DWI's is; one that
// begins with "-" reaches the program as a path, not as an option.
TEST(ExternalDenoising, NamesThatBeginWithADashReachTheProgramAsPaths)
{
  for (const Step* step : {&kRician, &kJoint})
  {
    SCOPED_TRACE(step->name);
    StandinPipelineRun r;
    step->switchOn(r.protocol, standinProgram());
    const std::vector<unsigned short> original = voxelsOf(r.dwiFile);
    const QString folder = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(r.dir.path(""))));
    r.driver.SetDwiFileName("-dwi.nrrd");
    r.run("plus-one");
    // The current folder belongs to the whole process, so it is put back before any assertion can
    // leave the test early.
    QDir::setCurrent(folder);

    const std::vector<Invocation> invocations = r.invocations();
    ASSERT_EQ(invocations.size(), 1u);
    const std::vector<std::string>& arguments = invocations.front().arguments;
    // Guards the index below: size() is unsigned, and subtracting 2 from a shorter list would wrap
    // to a huge number.
    ASSERT_GE(arguments.size(), 2u);
    EXPECT_EQ(arguments[arguments.size() - 2], std::string("./-dwi") + step->inputSuffix);
    EXPECT_EQ(arguments.back(), std::string("./-dwi") + step->outputSuffix);
    EXPECT_EQ(voxelsOf(r.dir.path("-dwi_QCed.nrrd")), plus(original, 1));
  }
}

TEST(ExternalDenoising, AnInputThatCannotBeWrittenIsNotDenoised)
{
  for (const Step* step : {&kRician, &kJoint})
  {
    SCOPED_TRACE(step->name);
    StandinPipelineRun r;
    step->switchOn(r.protocol, standinProgram());
    // A folder where the input file should go makes its write fail.
    const std::string input = r.dir.path("dwi") + step->inputSuffix;
    // The folder has to exist before the run, because the step writes its input there before
    // starting the program.
    QDir().mkpath(QString::fromStdString(input));
    const std::vector<unsigned short> original = voxelsOf(r.dwiFile);

    r.run("plus-one");
    // This failure is reported on the error stream, unlike the rejection and error lines of the
    // other tests, which are looked for in r.out.
    EXPECT_THAT(r.err, HasSubstr("Error: Cannot write file " + input));
    EXPECT_TRUE(r.invocations().empty());
    EXPECT_EQ(voxelsOf(r.dir.path("dwi_QCed.nrrd")), original);
  }
}
} // namespace
