#pragma once

#include "TaskConsole.h"
#include "VolumeTaskPool.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace zentrel::volumetasks
{
/** Per-volume tasks handed in one at a time, run on worker threads as they
 * come, in the order they came. The console text of each task is held back
 * until its volume's outcome is taken (PassOn), so that it can come out
 * where the work would have run without the queue.
 *
 * All calls come from one thread. The queue routes the console from its
 * making until Wait or Cancel, so it must end before any TaskConsole made
 * after it.
 */
class VolumeTaskQueue
{
public:
  // Starts `workers` threads (at least one).
  explicit VolumeTaskQueue(unsigned int workers);
  // Cancels.
  ~VolumeTaskQueue();
  VolumeTaskQueue(const VolumeTaskQueue&) = delete;
  VolumeTaskQueue& operator=(const VolumeTaskQueue&) = delete;

  // Queues the volume's task; ignored once the queue has ended.
  void Add(std::size_t volume, VolumeTask task);
  // Raises the number of workers to `workers`; never lowers it.
  void SetWorkers(unsigned int workers);
  // Waits until every task queued has run; the queue ends.
  void Wait();
  // Drops the tasks not yet started and waits for the others; the queue ends.
  void Cancel();

  // True when the volume's task has run to its end, or thrown.
  bool HasRun(std::size_t volume) const;
  // The text the volume's task wrote, to out and err, then its exception if
  // it threw.
  void PassOn(std::size_t volume, std::ostream& out, std::ostream& err) const;

private:
  struct Entry
  {
    TaskConsole::Log log;
    std::exception_ptr error;
    bool ran = false;
  };

  void Work();
  void End(bool dropPending);

  std::unique_ptr<TaskConsole> console;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::size_t, VolumeTask>> pending;
  std::map<std::size_t, Entry> entries;
  std::vector<std::thread> workers;
  bool ending = false;
};
} // namespace zentrel::volumetasks
