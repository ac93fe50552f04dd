// A run gives the same files whatever number of threads it may use.

#include "BatchTestSupport.h"

#include "DwiArtefacts.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "SharedData.h"

#include <QDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace zentrel::batchtest;
using namespace zentrel::testing;

namespace
{
// More threads than the tests' default, whatever the machine.
std::string allCores()
{
  return std::to_string(std::max(4u, std::thread::hardware_concurrency()));
}

// Object addresses in printed exceptions differ from run to run.
std::string withoutAddresses(const std::string& text)
{
  return std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0x?");
}

// The text without the lines that hold the clock.
std::string withoutClockLines(const std::string& text)
{
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Check Time:", 0) != 0)
      kept += line + "\n";
  return kept;
}

// The default protocol that the program writes for the DWI.
std::string defaultProtocol(const std::string& dwi, const std::string& folder)
{
  const ZentrelRun written = runZentrel({"-w", dwi, "-p", "default.xml", "-d"}, folder);
  EXPECT_EQ(written.exitCode, 0) << written.err;
  return readTextFile(folder + "/default.xml");
}

// Runs the protocol on the DWI (an absolute path) with one thread and with
// all cores, each in a folder of its own with the same names inside, and
// compares the console and every file the two runs wrote.
void expectTheSameFilesWithOneAndAllThreads(const std::string& dwi, const std::string& folder)
{
  const std::string protocol = defaultProtocol(dwi, folder);
  for (const char* run : {"/one/out", "/all/out"})
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder + run)));
  std::ofstream(folder + "/one/prot.xml") << protocol;
  std::ofstream(folder + "/all/prot.xml") << protocol;
  const std::vector<std::string> arguments = {"-w", dwi, "-p", "prot.xml", "-f", "out"};
  const ZentrelRun one =
      runZentrelWith({{"ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "1"}}, arguments, folder + "/one");
  const ZentrelRun all = runZentrelWith({{"ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", allCores()}},
                                        arguments, folder + "/all");
  ASSERT_FALSE(one.crashed || all.crashed) << one.err << all.err;
  EXPECT_EQ(one.exitCode, all.exitCode);
  EXPECT_EQ(withoutAddresses(one.out), withoutAddresses(all.out));
  EXPECT_EQ(withoutAddresses(one.err), withoutAddresses(all.err));

  const std::set<std::string> files = filesIn(folder + "/one/out");
  EXPECT_EQ(filesIn(folder + "/all/out"), files);
  EXPECT_GE(files.size(), 3u); // the QC'ed DWI, its report and the QC result
  for (const std::string& file : files)
    EXPECT_EQ(withoutClockLines(readTextFile(folder + "/all/out/" + file)),
              withoutClockLines(readTextFile(folder + "/one/out/" + file)))
        << file;
}

TEST(BatchThreads, OneThreadAndAllCoresWriteTheSameFilesForAPhantom)
{
  // One gradient volume shifted between its halves, which the interlace-wise
  // check drops (too few to end the run), and one moved, which the
  // correction turns back.
  DwiParameters p;
  p.size = {48, 48, 12};
  p.gradients = makeGradientTable({2, 8, 1, BaselinePlacement::First});
  auto dwi = makeDwi(p);
  plantInterlaceShift(dwi, 4, 3);
  plantRigidMotion(dwi, 7, {0, 0, 2.0}, {2.0, 0, 0});
  ScratchDir scratch;
  writeDwi(dwi, scratch.path("dwi.nrrd"));
  expectTheSameFilesWithOneAndAllThreads(scratch.path("dwi.nrrd"), scratch.path(""));
}

TEST(BatchThreads, OneThreadAndAllCoresWriteTheSameFilesForTheScannerDwi)
{
  const std::string dwi = scannerDwiPath();
  ZENTREL_SKIP_WITHOUT_FILE(dwi);
  ScratchDir scratch;
  expectTheSameFilesWithOneAndAllThreads(dwi, scratch.path(""));
}
} // namespace
