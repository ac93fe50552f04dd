/*
 * Worker threads take tasks from the front of a shared queue and keep each one's text and
 * exception in a per-volume entry until PassOn hands them over. One mutex guards the queue, the
 * entries and the ending flag, and is released while a task runs. Wait and Cancel differ only in
 * whether End first drops the pending tasks.
 */
#include "VolumeTaskQueue.h"

#include <algorithm>

namespace zentrel::volumetasks
{
VolumeTaskQueue::VolumeTaskQueue(unsigned int workers) : console(std::make_unique<TaskConsole>())
{
  SetWorkers(std::max(1u, workers));
}

VolumeTaskQueue::~VolumeTaskQueue()
{
  Cancel();
}

void VolumeTaskQueue::Add(std::size_t volume, VolumeTask task)
{
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (ending)
      return;
    entries[volume] = Entry();
    pending.emplace_back(volume, std::move(task));
  }
  wake.notify_one();
}

void VolumeTaskQueue::SetWorkers(unsigned int count)
{
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (ending)
      return;
  }
  while (workers.size() < count)
    workers.emplace_back([this] { Work(); });
}

void VolumeTaskQueue::Wait()
{
  End(false);
}

void VolumeTaskQueue::Cancel()
{
  End(true);
}

void VolumeTaskQueue::End(bool dropPending)
{
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ending = true;
    if (dropPending)
    {
      for (const auto& task : pending)
        entries.erase(task.first);
      pending.clear();
    }
  }
  wake.notify_all();
  for (std::thread& worker : workers)
    worker.join();
  // Emptied so that a second End, such as the destructor's after Wait, has nothing to join.
  workers.clear();
  // Only after the joins, since running tasks capture through this console.
  console.reset();
}

void VolumeTaskQueue::Work()
{
  std::unique_lock<std::mutex> lock(mutex);
  for (;;)
  {
    wake.wait(lock, [this] { return !pending.empty() || ending; });
    // Reached with nothing pending only when ending; tasks still pending are run first, which is
    // how Wait drains the queue.
    if (pending.empty())
      return;
    auto [volume, task] = std::move(pending.front());
    pending.pop_front();
    // A std::map reference survives inserting and erasing other volumes, so entry stays valid
    // while the mutex is released.
    Entry& entry = entries[volume];
    lock.unlock();
    std::exception_ptr error;
    try
    {
      console->Capture(entry.log, [&, volume = volume](std::ostream& out, std::ostream& err)
                       { task(volume, out, err); });
    }
    catch (...)
    {
      error = std::current_exception();
    }
    lock.lock();
    entry.error = error;
    entry.ran = true;
  }
}

bool VolumeTaskQueue::HasRun(std::size_t volume) const
{
  const std::lock_guard<std::mutex> lock(mutex);
  const auto entry = entries.find(volume);
  return entry != entries.end() && entry->second.ran;
}

void VolumeTaskQueue::PassOn(std::size_t volume, std::ostream& out, std::ostream& err) const
{
  std::exception_ptr error;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto entry = entries.find(volume);
    if (entry == entries.end() || !entry->second.ran)
      return;
    entry->second.log.ReplayTo(out.rdbuf(), err.rdbuf());
    error = entry->second.error;
  }
  if (error)
    std::rethrow_exception(error);
}
} // namespace zentrel::volumetasks
