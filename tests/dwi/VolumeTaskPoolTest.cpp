// The pool that runs independent per-volume work side by side.

#include "VolumeTaskPool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using zentrel::volumetasks::RunInVolumeOrder;
using zentrel::volumetasks::ThreadBudget;

namespace
{
// Standard output and error both into one text, as on a terminal.
class Console
{
public:
  // Both streams get the same buffer, so the text keeps the order in which output and error lines
  // were written. The old buffers are remembered in the same step.
  Console() : out(std::cout.rdbuf(text.rdbuf())), err(std::cerr.rdbuf(text.rdbuf())) {}
  // The streams must have their own buffers back before text goes away, or later output would be
  // written to a destroyed buffer. Tests therefore copy str() while the object still exists.
  ~Console()
  {
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
  }
  std::string str() const { return text.str(); }

private:
  // Declared before out and err because members are initialised in this order, and the
  // constructor's initialisers for those two already use its buffer.
  std::stringstream text;
  std::streambuf* out;
  std::streambuf* err;
};

// Early volumes take longest, so that later ones end first.
void waitLongerForEarlierVolumes(std::size_t volume, std::size_t count)
{
  // volume must be below count, as the unsigned difference would wrap otherwise. With 7 volumes
  // the first waits 14 ms and the last 2 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * (count - volume)));
}

// What the volumes print when each writes its lines the three ways a task can.
std::string expectedText(std::size_t count)
{
  std::string text;
  for (std::size_t v = 0; v < count; ++v)
  {
    // The lines follow the order of the writes within the task, whichever stream they went to, and
    // one volume's block is complete before the next begins.
    const std::string n = std::to_string(v);
    text += "out " + n + "\nerr " + n + "\ncout " + n + "\ncerr " + n + "\n";
  }
  return text;
}

struct PoolCase
{
  std::size_t volumes;
  unsigned int workers;
};

class VolumeTaskPoolRuns : public ::testing::TestWithParam<PoolCase>
{
};

TEST_P(VolumeTaskPoolRuns, EveryVolumeOnceAndTheTextInVolumeOrder)
{
  const PoolCase c = GetParam();
  // The counters start at 0 and are atomic, because tasks of several workers run on different
  // threads.
  std::vector<std::atomic<int>> runs(c.volumes);
  std::string text;
  {
    Console console;
    RunInVolumeOrder(c.volumes, c.workers,
                     [&](std::size_t v, std::ostream& out, std::ostream& err)
                     {
                       ++runs[v];
                       out << "out " << v << "\n";
                       waitLongerForEarlierVolumes(v, c.volumes);
                       err << "err " << v << std::endl;
                       std::cout << "cout " << v << std::endl;
                       std::cerr << "cerr " << v << "\n";
                     });
    text = console.str();
  }
  for (std::size_t v = 0; v < c.volumes; ++v)
    EXPECT_EQ(runs[v], 1) << "volume " << v;
  EXPECT_EQ(text, expectedText(c.volumes));
}

// Covers no volumes at all, a single one, one worker, more workers than volumes (5 with 8) and a
// worker count of 0, which must still run all nine volumes.
INSTANTIATE_TEST_SUITE_P(Sizes, VolumeTaskPoolRuns,
                         ::testing::Values(PoolCase{0, 4}, PoolCase{1, 4}, PoolCase{7, 1},
                                           PoolCase{7, 2}, PoolCase{7, 3}, PoolCase{5, 8},
                                           PoolCase{24, 6}, PoolCase{9, 0}));

TEST(VolumeTaskPool, TasksFormatAsTheConsoleDoes)
{
  for (unsigned int workers : {1u, 3u})
  {
    std::string text;
    {
      Console console;
      // Format flags and precision belong to the stream and not to its buffer, so Console does not
      // bring them back and the test has to.
      const std::ios::fmtflags flags = std::cout.flags();
      const std::streamsize precision = std::cout.precision();
      // With four significant digits and the point always shown, 0.5 becomes 0.5000 and 1 becomes
      // 1.000, while the whole number 12 is unchanged. A task stream with default settings would
      // print 0.5 and 1.
      std::cout << std::showpoint << std::setprecision(4);
      RunInVolumeOrder(3, workers,
                       [](std::size_t v, std::ostream& out, std::ostream&)
                       { out << 0.5 * static_cast<double>(v) << " " << 12 << "\n"; });
      std::cout.flags(flags);
      std::cout.precision(precision);
      text = console.str();
    }
    EXPECT_EQ(text, "0.000 12\n0.5000 12\n1.000 12\n") << workers << " workers";
  }
}

TEST(VolumeTaskPool, RunsVolumesSideBySide)
{
  // Four volumes that each wait for all four to have started can only end
  // when they run at once.
  std::atomic<int> started{0};
  std::atomic<bool> allTogether{true};
  RunInVolumeOrder(4, 4,
                   [&](std::size_t, std::ostream&, std::ostream&)
                   {
                     ++started;
                     // The time limit turns a pool that runs the tasks one after another into a
                     // failed test instead of a test that never ends.
                     const auto giveUp =
                         std::chrono::steady_clock::now() + std::chrono::seconds(20);
                     while (started < 4 && std::chrono::steady_clock::now() < giveUp)
                       std::this_thread::yield();
                     if (started < 4)
                       allTogether = false;
                   });
  EXPECT_TRUE(allTogether);
}

TEST(VolumeTaskPool, AnExceptionComesBackAfterEveryVolumeRan)
{
  for (unsigned int workers : {1u, 3u})
  {
    std::vector<std::atomic<int>> runs(8);
    std::string text;
    std::optional<std::string> caught;
    {
      Console console;
      try
      {
        RunInVolumeOrder(8, workers,
                         [&](std::size_t v, std::ostream& out, std::ostream&)
                         {
                           ++runs[v];
                           out << v << "\n";
                           // Two volumes fail, and with several workers either may do so first.
                           // The caller must get the exception of the lower number, 3, in both
                           // rounds.
                           if (v == 5 || v == 3)
                             throw std::runtime_error("volume " + std::to_string(v));
                         });
      }
      catch (const std::runtime_error& error)
      {
        caught = error.what();
      }
      text = console.str();
    }
    // One worker stops at the first failure, as a plain loop would.
    ASSERT_TRUE(caught.has_value()) << workers << " workers";
    EXPECT_EQ(*caught, "volume 3");
    // One worker never starts volume 4. Several workers run all eight, and the text that volumes 3
    // and 5 wrote before they threw is kept.
    if (workers == 1)
      EXPECT_EQ(text, "0\n1\n2\n3\n");
    else
    {
      EXPECT_EQ(text, "0\n1\n2\n3\n4\n5\n6\n7\n");
      for (std::size_t v = 0; v < runs.size(); ++v)
        EXPECT_EQ(runs[v], 1) << "volume " << v;
    }
  }
}

TEST(VolumeTaskPool, APoolWithinATaskRunsInOrderInsideThatVolume)
{
  std::string text;
  {
    Console console;
    RunInVolumeOrder(3, 3,
                     [&](std::size_t v, std::ostream& out, std::ostream&)
                     {
                       // Volume 0 ends last, so inner text that went straight to the console would
                       // appear before volume 0's lines.
                       waitLongerForEarlierVolumes(v, 3);
                       RunInVolumeOrder(
                           2, 4,
                           [&](std::size_t inner, std::ostream& innerOut, std::ostream&)
                           { innerOut << v << "." << inner << "\n"; });
                       out << v << " done\n";
                     });
    text = console.str();
  }
  EXPECT_EQ(text, "0.0\n0.1\n0 done\n1.0\n1.1\n1 done\n2.0\n2.1\n2 done\n");
}

// Sets an environment variable for one scope.
class EnvironmentValue
{
public:
  EnvironmentValue(const char* name, const char* value) : name(name)
  {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    // saved stays empty when the variable was not set, and the destructor then unsets it instead
    // of leaving an empty value.
    if (const char* old = std::getenv(name))
      saved = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvironmentValue()
  {
    if (saved)
      setenv(name, saved->c_str(), 1);
    else
      unsetenv(name);
  }

private:
  // Points to the caller's text, which has to outlive this object. The test passes a literal.
  const char* name;
  std::optional<std::string> saved;
};

TEST(ThreadBudget, FollowsTheToolkitsVariableElseTheCores)
{
  // hardware_concurrency may return 0 when the number is not known, and the budget must still be
  // at least 1.
  const unsigned int cores = std::max(1u, std::thread::hardware_concurrency());
  const struct
  {
    const char* value;
    unsigned int budget;
  } cases[] = {{"1", 1},     {"3", 3},      {"64", 64},     {nullptr, cores}, {"", cores},
               {"0", cores}, {"-2", cores}, {"two", cores}, {"4x", cores}};
  for (const auto& c : cases)
  {
    // Zero, negative numbers, words and numbers with text after them ("4x") all count as not set.
    // The former value comes back at the end of each round.
    EnvironmentValue value("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", c.value);
    EXPECT_EQ(ThreadBudget(), c.budget) << (c.value ? c.value : "(not set)");
  }
}
} // namespace
