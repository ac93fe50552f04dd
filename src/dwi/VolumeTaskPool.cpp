/*
 * Runs a task once per volume on several threads and prints their text in volume order. Each
 * worker draws volume numbers from a shared counter and captures the task's text in that volume's
 * log. It then marks the volume done under a mutex and passes on the finished logs that are next
 * in line. Small runs and calls from inside a task loop on the calling thread instead.
 */
#include "VolumeTaskPool.h"

#include "TaskConsole.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zentrel::volumetasks
{
namespace
{
unsigned int PositiveNumberFromEnvironment(const char* name)
{
  const char* text = std::getenv(name);
  if (!text || *text == '\0')
    return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // "8" gives 8; "8x", "-2", "0" and "1025" give 0, which ThreadBudget takes as not set.
  if (*end != '\0' || text[0] == '-' || value == 0 || value > 1024)
    return 0;
  return static_cast<unsigned int>(value);
}

// Runs the volumes in order on this thread, writing to the console.
void RunInOrderHere(std::size_t count, const VolumeTask& task)
{
  for (std::size_t volume = 0; volume < count; ++volume)
    task(volume, std::cout, std::cerr);
}

class Pool
{
public:
  Pool(std::size_t count, const VolumeTask& task)
      : task(task), logs(count), done(count), errors(count)
  {
  }

  void Run(unsigned int workers)
  {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned int w = 0; w < workers; ++w)
      threads.emplace_back([this] { Work(); });
    for (std::thread& thread : threads)
      thread.join();
    PassOnFinishedLogs();
    // Searched in volume order: if volume 5 threw before volume 2 did, volume 2's exception still
    // leaves.
    for (const std::exception_ptr& error : errors)
      if (error)
        std::rethrow_exception(error);
  }

private:
  void Work()
  {
    for (std::size_t volume = next++; volume < logs.size(); volume = next++)
    {
      RunOne(volume);
      const std::lock_guard<std::mutex> lock(consoleMutex);
      // std::vector<bool> packs its flags into shared words, so this write needs the mutex; errors
      // and logs have separate elements.
      done[volume] = true;
      PassOnFinishedLogs();
    }
  }

  void RunOne(std::size_t volume)
  {
    try
    {
      console.Capture(logs[volume],
                      [&](std::ostream& out, std::ostream& err) { task(volume, out, err); });
    }
    catch (...)
    {
      errors[volume] = std::current_exception();
    }
  }

  // Called with consoleMutex held, or once every worker has ended.
  void PassOnFinishedLogs()
  {
    // With 0 and 2 done this stops at 1; once 1 ends, both 1 and 2 go out.
    for (; passedOn < logs.size() && done[passedOn]; ++passedOn)
    {
      console.PassOn(logs[passedOn]);
      logs[passedOn] = TaskConsole::Log();
    }
  }

  const VolumeTask& task;
  TaskConsole console;
  std::vector<TaskConsole::Log> logs;
  std::vector<bool> done;
  std::vector<std::exception_ptr> errors;
  std::atomic<std::size_t> next{0};
  std::size_t passedOn = 0;
  std::mutex consoleMutex;
};
} // namespace

unsigned int ThreadBudget()
{
  if (const unsigned int threads =
          PositiveNumberFromEnvironment("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS"))
    return threads;
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

void RunInVolumeOrder(std::size_t count, unsigned int workers, const VolumeTask& task)
{
  if (workers == 0)
    workers = ThreadBudget();
  const auto threads = static_cast<unsigned int>(std::min<std::size_t>(workers, count));
  // A nested call stays on this thread because new threads would write outside the outer task's
  // log.
  if (threads <= 1 || TaskConsole::InsideATask())
  {
    RunInOrderHere(count, task);
    return;
  }
  Pool(count, task).Run(threads);
}
} // namespace zentrel::volumetasks
