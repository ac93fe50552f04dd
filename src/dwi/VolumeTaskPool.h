#pragma once

#include <cstddef>
#include <functional>
#include <ostream>

// Independent per-volume work (registrations above all) on a pool of the
// machine's cores, with the console text of every volume kept in volume order.
namespace zentrel::volumetasks
{
// The threads a run may use: ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS when it
// holds a positive whole number, else the machine's cores. A budget of 1 runs
// everything one after another.
unsigned int ThreadBudget();

// out and err stand for the console's standard output and error.
using VolumeTask = std::function<void(std::size_t volume, std::ostream& out, std::ostream& err)>;

// Runs task for volumes 0 .. count - 1 on up to `workers` threads (0: the
// thread budget). The text a task writes, to out and err or straight to
// std::cout and std::cerr, reaches the console in volume order, each volume's
// as soon as every volume before it is done. After every task has ended, the
// exception of the first volume that threw is rethrown. With one worker, or
// from within a task, the volumes run in order on the calling thread, and the
// first exception ends the run at once.
void RunInVolumeOrder(std::size_t count, unsigned int workers, const VolumeTask& task);
} // namespace zentrel::volumetasks
