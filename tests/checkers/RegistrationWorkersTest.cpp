// The registering checks measure, decide, report and print the same with one
// registration at a time as with several side by side.

#include "itkDWIQCGradientChecker.h"
#include "itkDWIQCInterlaceChecker.h"

#include "DwiArtefacts.h"
#include "DwiFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace zentrel::testing;

namespace
{
// Runs a checker over the same phantom with 1, 3 and 9 registration workers and requires equal
// outcomes. check() performs one update and packs flags, measurements, report and console text
// into a Run. expectTheSameRuns() takes the Run with one worker as the reference and compares the
// others with it. The two tests supply the checker type and a function that flattens one of its
// result records to doubles.
struct Run
{
  std::vector<bool> kept;
  std::vector<std::vector<double>> numbers; // per volume, every measured field
  std::string report;
  std::string console; // standard output and error as one text
};

// Object addresses in printed exceptions differ from run to run.
std::string withoutAddresses(const std::string& text)
{
  // Addresses of different lengths also become equal: 0x55d0c8 and 0x7f12 both turn into 0x?.
  return std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0x?");
}

std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Checker, typename Fields>
Run check(DwiImage* dwi, unsigned int workers, const Fields& fields)
{
  // The process id keeps test programs that run side by side apart, the worker count the runs
  // within one program.
  const std::string report = ::testing::TempDir() + "workers_" + std::to_string(getpid()) + "_" +
                             std::to_string(workers) + ".txt";
  std::remove(report.c_str());
  auto checker = Checker::New();
  checker->SetInput(dwi);
  checker->SetRegistrationWorkers(workers);
  checker->SetReportFileName(report);
  checker->SetReportType(1);

  // Both streams write into one buffer, so the order of output relative to errors is compared too.
  std::stringstream console;
  std::streambuf* out = std::cout.rdbuf(console.rdbuf());
  std::streambuf* err = std::cerr.rdbuf(console.rdbuf());
  checker->Update();
  // The old buffers must be back before console goes out of scope, or the global streams would
  // write into a destroyed buffer.
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);

  Run run{checker->getQCResults(), {}, readFile(report), withoutAddresses(console.str())};
  for (const auto& record : checker->GetResultsContainer())
    run.numbers.push_back(fields(record));
  std::remove(report.c_str());
  return run;
}

// Five volumes: one moved, one blank (not registered, and said so).
DwiImage::Pointer phantomWithMotionAndABlankVolume()
{
  DwiParameters p;
  p.size = {40, 40, 8};
  // Volume 0 is the baseline and volumes 1 to 4 are gradients, so the moved and the blank volume
  // are both gradients.
  p.gradients = makeGradientTable({1, 4, 1, BaselinePlacement::First});
  auto dwi = makeDwi(p);
  plantRigidMotion(dwi, 1, {0, 0, 3.0}, {3.0, 0, 0});
  VolumeImage::Pointer blank = extractVolume(dwi, 3);
  blank->FillBuffer(0.0f);
  storeVolume(dwi, 3, blank);
  return dwi;
}

template <typename Checker, typename Fields> void expectTheSameRuns(const Fields& fields)
{
  auto dwi = phantomWithMotionAndABlankVolume();
  const Run one = check<Checker>(dwi, 1, fields);
  // The blank volume has a record too, hence five and not four.
  ASSERT_EQ(one.numbers.size(), 5u);
  EXPECT_NE(one.console.find("blank"), std::string::npos);
  EXPECT_FALSE(one.kept[3]);
  // Three workers have to share the five volumes; nine are more than there are volumes.
  for (unsigned int workers : {3u, 9u})
  {
    const Run several = check<Checker>(dwi, workers, fields);
    EXPECT_EQ(several.kept, one.kept) << workers << " workers";
    // Doubles are compared exactly, without a tolerance, so even a difference in the last bit
    // fails.
    EXPECT_EQ(several.numbers, one.numbers) << workers << " workers";
    EXPECT_EQ(several.report, one.report) << workers << " workers";
    EXPECT_EQ(several.console, one.console) << workers << " workers";
  }
}

TEST(RegistrationWorkers, GradientCheckIsTheSameWithOneOrSeveral)
{
  using Checker = itk::DWIQCGradientChecker<DwiImage>;
  expectTheSameRuns<Checker>(
      [](const Checker::GradientResult& r)
      {
        // The flag becomes 1 or 0 so that one vector comparison covers it together with the
        // measurements.
        return std::vector<double>{r.AngleX,
                                   r.AngleY,
                                   r.AngleZ,
                                   r.TranslationX,
                                   r.TranslationY,
                                   r.TranslationZ,
                                   r.MutualInformation,
                                   r.bRegister ? 1.0 : 0.0};
      });
}

TEST(RegistrationWorkers, InterlaceCheckIsTheSameWithOneOrSeveral)
{
  using Checker = itk::DWIQCInterlaceChecker<DwiImage>;
  expectTheSameRuns<Checker>(
      [](const Checker::InterlaceResults& r)
      {
        return std::vector<double>{r.AngleX,       r.AngleY,       r.AngleZ,
                                   r.TranslationX, r.TranslationY, r.TranslationZ,
                                   r.Metric,       r.Correlation,  r.bRegister ? 1.0 : 0.0};
      });
}
} // namespace
