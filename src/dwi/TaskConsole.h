#pragma once

#include <functional>
#include <ios>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace zentrel::volumetasks
{
/** The console of tasks that run on threads of their own. While a
 * TaskConsole lives, the text that a thread writes inside Capture, to the
 * streams it is given or straight to std::cout and std::cerr, goes to that
 * task's log; the text of every other thread reaches the console as before.
 * A log is passed on later, whole and in the order it was written.
 *
 * TaskConsoles nest: the last made must be the first to end.
 */
class TaskConsole
{
public:
  // The console text of one task: pieces of standard output and standard
  // error in their order.
  class Log
  {
  public:
    void Append(bool error, const char* text, std::size_t size);
    // Each piece to its stream buffer, flushed, so that the two channels
    // keep their order wherever they lead.
    void ReplayTo(std::streambuf* out, std::streambuf* err) const;

  private:
    std::vector<std::pair<bool, std::string>> pieces;
  };

  using Task = std::function<void(std::ostream& out, std::ostream& err)>;

  // Flushes std::cout and routes std::cout and std::cerr.
  TaskConsole();
  // Gives std::cout and std::cerr their buffers back.
  ~TaskConsole();
  TaskConsole(const TaskConsole&) = delete;
  TaskConsole& operator=(const TaskConsole&) = delete;

  // Runs task on this thread with its text going into log. The streams it is
  // given format as std::cout and std::cerr did when this console was made
  // (flags, precision, locale), so that its text is the text of a run without
  // threads. An exception of the task leaves Capture.
  void Capture(Log& log, const Task& task) const;

  // A log's text to the console.
  void PassOn(const Log& log) const { log.ReplayTo(console[0], console[1]); }

  // True on a thread inside Capture.
  static bool InsideATask();

private:
  class RoutingBuffer;

  std::streambuf* const console[2];
  std::ios outFormat{nullptr};
  std::ios errFormat{nullptr};
  std::unique_ptr<RoutingBuffer> routers[2];
};
} // namespace zentrel::volumetasks
