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
const char* const kSkipped = "DTI computing skipped: the QC'ed DWI was not written.";

// The stand-in under the tools' own names, so the log shows which command ran.
struct TensorTools
{
  std::string narvofit;
  std::string narvomap;

  explicit TensorTools(StandinPipelineRun& r)
      : narvofit(r.dir.path("narvofit")), narvomap(r.dir.path("narvomap"))
  {
    for (const std::string& tool : {narvofit, narvomap})
      QFile::link(QString::fromStdString(standinProgram()), QString::fromStdString(tool));
    DTIProtocol& dti = r.protocol.GetDTIProtocol();
    dti.bCompute = true;
    dti.narvofitCommand = narvofit;
    dti.narvomapCommand = narvomap;
  }
};

// Each argument gets a leading blank, so the result can follow the program's path directly.
// Nothing is quoted: a mask path with a blank appears bare in the expected log line.
std::string joined(const std::vector<std::string>& arguments)
{
  std::string text;
  for (const std::string& argument : arguments)
    text += " " + argument;
  return text;
}

TEST(TensorComputing, ArgumentListsFollowTheQCedDwi)
{
  struct Case
  {
    const char* what;
    std::function<void(Protocol&, const ScratchDir&)> configure;
    std::vector<std::string> narvofit; // "D/" stands for the scratch folder
    std::vector<std::string> narvomap;
  };
  // Output names grow by suffixes: dwi with "_QCed.nrrd" gives dwi_QCed.nrrd, then "_DTI.nrrd"
  // gives dwi_QCed_DTI.nrrd. The narvomap outputs build on the tensor's name, hence
  // dwi_QCed_DTI_FA.nrrd, while the IDWI and baseline build on the DWI's.
  const Case cases[] = {
      {"every output, a mask path with a blank, threshold 0",
       [](Protocol& p, const ScratchDir& dir)
       {
         p.SetQCedDWIFileNameSuffix("_QCed.nrrd");
         DTIProtocol& dti = p.GetDTIProtocol();
         dti.method = 0;
         // The blank must not split the path: it is expected as a single argument after "-M".
         dti.mask = dir.path("brain mask.nrrd");
         // Zero is a real threshold, so "-t 0" is still expected and not left out as if unset.
         dti.baselineThreshold = 0;
         dti.tensorSuffix = "_DTI.nrrd";
         dti.idwiSuffix = "_IDWI.nrrd";
         dti.baselineSuffix = "_Baseline.nrrd";
         dti.faSuffix = "_FA.nrrd";
         dti.mdSuffix = "_MD.nrrd";
         dti.coloredfaSuffix = "_colorFA.nrrd";
         dti.frobeniusnormSuffix = "_frobeniusnorm.nrrd";
       },
       {"--dwi_image", "D/dwi_QCed.nrrd", "--tensor_output", "D/dwi_QCed_DTI.nrrd", "-m", "wls",
        "-M", "D/brain mask.nrrd", "-t", "0", "--idwi", "D/dwi_QCed_IDWI.nrrd", "--B0",
        "D/dwi_QCed_Baseline.nrrd"},
       {"--dti_image", "D/dwi_QCed_DTI.nrrd", "-f", "D/dwi_QCed_DTI_FA.nrrd", "-m",
        "D/dwi_QCed_DTI_MD.nrrd", "--color_fa_output", "D/dwi_QCed_DTI_colorFA.nrrd",
        "--frobenius-norm-output", "D/dwi_QCed_DTI_frobeniusnorm.nrrd"}},
      {"output folder, no mask, every optional output off",
       [](Protocol& p, const ScratchDir& dir)
       {
         QDir().mkpath(QString::fromStdString(dir.path("out")));
         p.GetQCOutputDirectory() = dir.path("out");
         p.SetQCedDWIFileNameSuffix("_QC.nhdr");
         DTIProtocol& dti = p.GetDTIProtocol();
         dti.method = 3;
         // An empty mask drops "-M" together with its value.
         dti.mask.clear();
         dti.baselineThreshold = 50;
         dti.tensorSuffix = "_tensor.nrrd";
         // The switches alone must drop these options, as the suffixes are not cleared here.
         dti.bidwi = dti.bbaseline = false;
         dti.bfa = dti.bmd = dti.bcoloredfa = dti.bfrobeniusnorm = false;
       },
       {"--dwi_image", "D/out/dwi_QC.nhdr", "--tensor_output", "D/out/dwi_QC_tensor.nrrd", "-m",
        "nls", "-t", "50"},
       {"--dti_image", "D/out/dwi_QC_tensor.nrrd"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    StandinPipelineRun r;
    const TensorTools tools(r);
    c.configure(r.protocol, r.dir);
    // Turns "D/dwi_QCed.nrrd" into the scratch folder's path of "dwi_QCed.nrrd". Options and plain
    // words lack the "D/" prefix and pass unchanged. The folder is known only once the run exists,
    // so the table cannot hold full paths.
    const auto inScratch = [&r](std::vector<std::string> arguments)
    {
      for (std::string& argument : arguments)
        if (argument.rfind("D/", 0) == 0)
          argument = r.dir.path(argument.substr(2));
      return arguments;
    };
    const std::vector<std::string> narvofit = inScratch(c.narvofit);
    const std::vector<std::string> narvomap = inScratch(c.narvomap);

    // The tools' exit status is theirs: the run goes on as if they succeeded.
    EXPECT_EQ(r.run("", 5), 0);
    // The order matters too: narvomap reads the tensor that narvofit is told to write.
    EXPECT_THAT(r.invocations(), ElementsAre(Invocation{tools.narvofit, narvofit},
                                             Invocation{tools.narvomap, narvomap}));
    // Argument 1 is the QC'ed DWI, the input that must exist for the fit.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(narvofit[1])));
    EXPECT_THAT(r.out, HasSubstr("===============  Starting narvofit command ===============\n"
                                 "narvofit command: " +
                                 tools.narvofit + joined(narvofit) + "\n"));
    EXPECT_THAT(r.out, HasSubstr("===============  Starting narvomap command ===============\n"
                                 "narvomap command: " +
                                 tools.narvomap + joined(narvomap) + "\n"));
    EXPECT_TRUE(r.driver.HasLeftStatistics());
  }
}

// A relative name that begins with "-" reaches the tools as a path, as it
// reaches the denoisers, not as an option.
TEST(TensorComputing, NamesThatBeginWithADashReachTheToolsAsPaths)
{
  StandinPipelineRun r;
  const TensorTools tools(r);
  r.protocol.SetQCedDWIFileNameSuffix("_QCed.nrrd");
  DTIProtocol& dti = r.protocol.GetDTIProtocol();
  dti.mask = "-mask.nrrd";
  dti.tensorSuffix = "_DTI.nrrd";
  dti.bidwi = true;
  dti.idwiSuffix = "_IDWI.nrrd";
  dti.bbaseline = dti.bmd = dti.bcoloredfa = dti.bfrobeniusnorm = false;
  dti.bfa = true;
  dti.faSuffix = "_FA.nrrd";
  // The working directory belongs to the whole process, so it is put back right after the run,
  // before an assertion could leave the test early and disturb later ones.
  const QString folder = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(r.dir.path(""))));
  r.driver.SetDwiFileName("-dwi.nrrd");
  r.run();
  QDir::setCurrent(folder);

  const std::vector<Invocation> invocations = r.invocations();
  ASSERT_EQ(invocations.size(), 2u);
  const std::vector<std::string> narvofit = invocations[0].arguments;
  // The threshold is not set in this test, so the expected text is taken from the protocol itself.
  EXPECT_EQ(narvofit,
            (std::vector<std::string>{"--dwi_image", "./-dwi_QCed.nrrd", "--tensor_output",
                                      "./-dwi_QCed_DTI.nrrd", "-m", "wls", "-M", "./-mask.nrrd",
                                      "-t", std::to_string(dti.baselineThreshold), "--idwi",
                                      "./-dwi_QCed_IDWI.nrrd"}));
  EXPECT_EQ(invocations[1].arguments,
            (std::vector<std::string>{"--dti_image", "./-dwi_QCed_DTI.nrrd", "-f",
                                      "./-dwi_QCed_DTI_FA.nrrd"}));
}

TEST(TensorComputing, MethodWords)
{
  // One run object serves all the methods. The count of two in each pass holds only because
  // invocations() does not add up over repeated runs.
  StandinPipelineRun r;
  const TensorTools tools(r);
  // Both 1 and 4 give "lls".
  const std::pair<int, const char*> cases[] = {
      {0, "wls"}, {1, "lls"}, {2, "ml"}, {3, "nls"}, {4, "lls"}};
  for (const auto& [method, word] : cases)
  {
    r.protocol.GetDTIProtocol().method = method;
    r.run();
    const auto invocations = r.invocations();
    ASSERT_EQ(invocations.size(), 2u);
    const std::vector<std::string>& arguments = invocations[0].arguments;
    // The word sits at index 5, after the two image options with their values and "-m"; the size
    // is asserted first so that indexing stays in range.
    ASSERT_GE(arguments.size(), 6u);
    EXPECT_EQ(arguments[4], "-m");
    EXPECT_EQ(arguments[5], word) << "method " << method;
  }
}

TEST(TensorComputing, SkippedWhenTheQCedDwiWasNotWritten)
{
  struct Case
  {
    const char* what;
    std::function<void(StandinPipelineRun&)> prepare;
  };
  // The last case guards against a leftover: the first run leaves a QC'ed DWI on disk, and the
  // second must not compute tensors from that old file.
  const Case cases[] = {
      {"no QC'ed suffix", [](StandinPipelineRun& r) { r.protocol.SetQCedDWIFileNameSuffix(""); }},
      {"its write failed",
       // A folder where the QC'ed DWI should go.
       [](StandinPipelineRun& r)
       { QDir().mkpath(QString::fromStdString(r.dir.path("dwi_QCed.nrrd"))); }},
      {"no QC'ed suffix after a run that wrote one",
       [](StandinPipelineRun& r)
       {
         r.run();
         // Shows that the tools did run the first time, so the empty list expected later comes
         // from the second run. A failure here leaves only the lambda, and the test goes on.
         ASSERT_EQ(r.invocations().size(), 2u);
         r.protocol.SetQCedDWIFileNameSuffix("");
       }},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    StandinPipelineRun r;
    const TensorTools tools(r);
    c.prepare(r);
    r.run();
    // The message and the closing line are matched as one text, so nothing may be logged between
    // them.
    EXPECT_THAT(r.out, HasSubstr(std::string(kSkipped) + "\nDTIComputing DONE"));
    EXPECT_TRUE(r.invocations().empty());
    EXPECT_TRUE(r.driver.HasLeftStatistics());
  }
}

TEST(TensorComputing, AMissingToolDoesNotStopTheRun)
{
  for (const char* missing : {"narvofit", "narvomap"})
  {
    SCOPED_TRACE(missing);
    StandinPipelineRun r;
    const TensorTools tools(r);
    // Nothing creates a file of this name, so starting it fails, while the working link of the
    // same tool stays unused.
    const std::string absent = r.dir.path("missing-") + missing;
    DTIProtocol& dti = r.protocol.GetDTIProtocol();
    (missing == std::string("narvofit") ? dti.narvofitCommand : dti.narvomapCommand) = absent;
    // The other tool must still run, even when the missing one is narvofit and no tensor was
    // fitted for narvomap.
    const std::string present =
        missing == std::string("narvofit") ? tools.narvomap : tools.narvofit;

    EXPECT_EQ(r.run(), 0);
    EXPECT_THAT(r.out, HasSubstr(std::string(missing) + " could not be started (" + absent +
                                 "); the run goes on without it.\n"));
    const auto invocations = r.invocations();
    ASSERT_EQ(invocations.size(), 1u);
    EXPECT_EQ(invocations[0].program, present);
    EXPECT_THAT(r.out, HasSubstr("DTIComputing DONE"));
    EXPECT_TRUE(r.driver.HasLeftStatistics());
  }
  // The counterpart with both tools present: without it, a message logged on every run would pass
  // the checks above.
  StandinPipelineRun quiet;
  const TensorTools tools(quiet);
  quiet.run();
  EXPECT_THAT(quiet.out, Not(HasSubstr("could not be started")));
}
} // namespace
