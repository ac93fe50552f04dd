// The gradient-wise check's registrations started beside the correction:
// the run writes, prints and decides what it does with the steps one after
// the other, on one thread and on many.
#include "CorrectionStepsSupport.h"

#include "DwiArtefacts.h"

#include <itkMultiThreaderBase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

using namespace zentrel::testing;

namespace
{
// beside starts the check's registrations during the correction; otherwise they follow it.
struct Setting
{
  bool beside;
  unsigned threads;
};

// baselines and blank hold volume numbers in a DWI of twelve volumes; a blank volume has its
// signal dropped in every slice.
struct Case
{
  const char* name;
  std::vector<unsigned> baselines;
  std::vector<unsigned> blank;
  bool averaged;
  bool settlesEarly; // the corrected baselines settle the reference before the last volume
};

// Sets the thread budget of a run and gives the old one back.
class ThreadsForRun
{
public:
  explicit ThreadsForRun(unsigned threads)
      : globalThreads(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads())
  {
    // The old value is copied before setenv, which may invalidate the pointer that getenv gave.
    // The flag keeps a variable that was unset apart from one that was set but empty.
    const char* old = std::getenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS");
    if (old)
      oldEnvironment = old;
    hadEnvironment = old != nullptr;
    setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", std::to_string(threads).c_str(), 1);
    // The environment alone would not be enough: ITK keeps its default once it has worked it out,
    // and the constructor has already asked for it.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  }
  ~ThreadsForRun()
  {
    // A variable that was not there before is removed again, since an empty one is not the same as
    // none.
    if (hadEnvironment)
      setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", oldEnvironment.c_str(), 1);
    else
      unsetenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS");
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(globalThreads);
  }
  // A copy would put the old settings back a second time, perhaps in the middle of another run.
  ThreadsForRun(const ThreadsForRun&) = delete;
  ThreadsForRun& operator=(const ThreadsForRun&) = delete;

private:
  unsigned globalThreads;
  std::string oldEnvironment;
  bool hadEnvironment = false;
};

// Lines that name the run's folder or its clock differ between any two runs,
// and so do the heap addresses in the toolkit's error texts.
std::string comparable(const std::string& text, const std::string& folder)
{
  static const std::regex address("0x[0-9a-fA-F]+");
  std::istringstream lines(text);
  std::string kept;
  // Lines with the folder or a time go altogether, while an address is cut to 0x so that the rest
  // of its line is still compared. The folder must not be empty: an empty text is found in every
  // line, and nothing would be left to compare.
  for (std::string line; std::getline(lines, line);)
    if (line.find(folder) == std::string::npos && line.find("Time") == std::string::npos)
      kept += std::regex_replace(line, address, "0x") + "\n";
  return kept;
}

// Everything two runs must agree on, together with the registration counts, which may differ by
// setting.
struct Outcome
{
  unsigned char result = 0;
  std::vector<int> codes;
  std::string console;
  std::string report;
  std::string qcedDwi;
  std::vector<double> motion; // every figure of the gradient-wise check, bit for bit
  CIntensityMotionCheck::GradientCheckRegistrations registrations;
};

DwiImage::Pointer movedDwi(const Case& c)
{
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = tableWithBaselinesAt(12, c.baselines);
  DwiImage::Pointer dwi = makeDwi(p);
  // One gradient is turned and shifted, so the correction and the check have motion to work on.
  plantRigidMotion(dwi, 6, {0.0, 0.0, 5.0}, {3.0, 0.0, 0.0});
  for (unsigned volume : c.blank)
    for (unsigned slice = 0; slice < p.size[2]; ++slice)
      plantSliceDropout(dwi, volume, slice, 0.0);
  return dwi;
}

Outcome run(const Case& c, const Setting& setting)
{
  // Declared first, so the budget holds before the driver is built and is given back after the
  // driver is gone.
  const ThreadsForRun threads(setting.threads);
  ScratchDir dir;
  CorrectionRun r(writeDwiFile(dir, movedDwi(c)));
  r.driver.SetGradientCheckBesideCorrection(setting.beside);
  r.protocol.GetBaselineAverageProtocol().bAverage = c.averaged;
  r.protocol.GetEddyMotionCorrectionProtocol().bCorrect = true;
  // Five iterations need not align the volumes well. The test compares runs with one another, not
  // with a truth.
  r.driver.SetCorrectionIterationsForTests(5);
  GradientCheckProtocol& check = r.protocol.GetGradientCheckProtocol();
  check.bCheck = true;
  // The run must get past a failed check, or there would be no QC'ed DWI to compare.
  check.bQuitOnCheckFailure = false;
  check.translationThreshold = 1.5;
  check.rotationThreshold = 1.5;
  check.reportFileNameSuffix = "_QCReport.txt";

  Outcome outcome;
  outcome.result = r.run();
  outcome.codes = r.codes();
  for (const GradientWiseCheckResult& entry : r.result.GetGradientWiseCheckResult())
    outcome.motion.insert(outcome.motion.end(),
                          {entry.AngleX, entry.AngleY, entry.AngleZ, entry.TranslationX,
                           entry.TranslationY, entry.TranslationZ, entry.MutualInformation});
  outcome.registrations = r.driver.GetGradientCheckRegistrations();
  const std::string folder = dir.path("");
  outcome.console = comparable(r.out, folder);
  outcome.report = comparable(readTextFile(dir.path("dwi_QCReport.txt")), folder);
  outcome.qcedDwi = readTextFile(dir.path("dwi_QCed.nrrd"));
  return outcome;
}

class GradientCheckBesideCorrection : public ::testing::TestWithParam<Case>
{
};

bool corrected(const Outcome& outcome)
{
  return std::count(outcome.codes.begin(), outcome.codes.end(), QC_EDDY_MOTION_CORRECTED) > 0;
}

// The run on one thread with the check after the correction is the reference for the other two.
TEST_P(GradientCheckBesideCorrection, ChangesNothingTheRunGives)
{
  const Case& c = GetParam();
  const Outcome alone = run(c, {false, 1});
  // Two empty outputs would also be equal, so the reference must first show that it registered,
  // saved and measured something.
  ASSERT_NE(alone.console.find("Register Gradient 7 to Baseline"), std::string::npos);
  ASSERT_FALSE(alone.qcedDwi.empty());
  ASSERT_FALSE(alone.motion.empty());
  const unsigned registrations = alone.registrations.madeByCheck;
  ASSERT_GT(registrations, 0u);
  EXPECT_EQ(alone.registrations.takenAhead, 0u);
  // Twelve threads are tried both ways, so a difference that comes from the threads can be told
  // from one that comes from starting the registrations early.
  for (const Setting setting : {Setting{true, 12}, Setting{false, 12}})
  {
    SCOPED_TRACE(std::string(setting.beside ? "beside" : "after") + " the correction on " +
                 std::to_string(setting.threads) + " threads");
    const Outcome other = run(c, setting);
    EXPECT_EQ(other.result, alone.result);
    EXPECT_EQ(other.codes, alone.codes);
    EXPECT_EQ(other.motion, alone.motion);
    EXPECT_EQ(other.console, alone.console);
    EXPECT_EQ(other.report, alone.report);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole image files.
    EXPECT_TRUE(other.qcedDwi == alone.qcedDwi) << "the QC'ed DWIs differ";
    // Registrations are made ahead only onto a corrected DWI.
    const bool ahead = setting.beside && c.settlesEarly && corrected(other);
    // It is all or nothing: either every registration was taken ahead and the check made none, or
    // the reverse. The total stays that of the reference.
    EXPECT_EQ(other.registrations.takenAhead, ahead ? registrations : 0u);
    EXPECT_EQ(other.registrations.madeByCheck, ahead ? 0u : registrations);
  }
}

// In Averaged, three baselines of twelve volumes merge into one, which leaves ten, so Gradient 7
// exists there too. WithoutBaselines has nothing to settle the reference early, so no registration
// may be taken ahead. The lambda puts the case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Baselines, GradientCheckBesideCorrection,
                         ::testing::Values(Case{"FirstBaseline", {0, 5}, {}, false, true},
                                           Case{"FirstBaselineBlank", {0, 5}, {0}, false, true},
                                           Case{"Averaged", {0, 5, 9}, {}, true, true},
                                           Case{"WithoutBaselines", {}, {}, false, false}),
                         [](const ::testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.name); });
} // namespace
