/*
 * Keeps the console text of tasks on different threads apart. While a TaskConsole lives, std::cout
 * and std::cerr write through routing buffers, which look at thread-local pointers to choose
 * between the running task's log and the real console. Capture sets those pointers for one task
 * and also hands it two streams ending in the same log, so both ways of writing stay in order
 * until ReplayTo sends them out.
 */
#include "TaskConsole.h"

#include <iostream>

namespace zentrel::volumetasks
{
namespace
{
enum Channel
{
  kOut = 0,
  kErr = 1
};

// An unbuffered stream buffer writing one channel into a task's log.
class LogBuffer : public std::streambuf
{
public:
  LogBuffer(TaskConsole::Log& log, Channel channel) : log(log), channel(channel) {}

protected:
  // No put area is ever set, so single characters arrive here one by one. End-of-file writes
  // nothing and reports success.
  int_type overflow(int_type c) override
  {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char character = traits_type::to_char_type(c);
    log.Append(channel == kErr, &character, 1);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override
  {
    log.Append(channel == kErr, text, static_cast<std::size_t>(size));
    return size;
  }

private:
  TaskConsole::Log& log;
  Channel channel;
};

// The buffers of the task this thread runs, if any.
thread_local std::streambuf* currentTaskBuffer[2] = {nullptr, nullptr};

// Sets this thread's task buffers for as long as it lives.
class TaskBuffers
{
public:
  TaskBuffers(std::streambuf* out, std::streambuf* err)
      : previous{currentTaskBuffer[kOut], currentTaskBuffer[kErr]}
  {
    currentTaskBuffer[kOut] = out;
    currentTaskBuffer[kErr] = err;
  }
  // Restoring the earlier pointers, also when a task throws, lets one Capture run inside another
  // on the same thread.
  ~TaskBuffers()
  {
    currentTaskBuffer[kOut] = previous[kOut];
    currentTaskBuffer[kErr] = previous[kErr];
  }
  TaskBuffers(const TaskBuffers&) = delete;
  TaskBuffers& operator=(const TaskBuffers&) = delete;

private:
  std::streambuf* previous[2];
};
} // namespace

// A new piece starts only when the channel changes: "a" and "b" to out, "x" to err, "c" to out
// give "ab", "x", "c". There is no lock, so two threads must not write one log at once.
void TaskConsole::Log::Append(bool error, const char* text, std::size_t size)
{
  if (pieces.empty() || pieces.back().first != error)
    pieces.emplace_back(error, std::string());
  pieces.back().second.append(text, size);
}

void TaskConsole::Log::ReplayTo(std::streambuf* out, std::streambuf* err) const
{
  for (const auto& [error, text] : pieces)
  {
    std::streambuf* target = error ? err : out;
    target->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed piece by piece, so that the two channels keep their order when both reach the same
    // terminal.
    target->pubsync();
  }
}

// Installed on std::cout and std::cerr: text from a thread inside Capture
// goes to its task's log, text from any other thread to the console.
class TaskConsole::RoutingBuffer : public std::streambuf
{
public:
  RoutingBuffer(std::streambuf* console, int channel) : console(console), channel(channel) {}

protected:
  int_type overflow(int_type c) override
  {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    return target()->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override
  {
    return target()->sputn(text, size);
  }
  int sync() override { return target()->pubsync(); }

private:
  // Looked up at each write, because all threads share this buffer. A thread started by a task has
  // null pointers of its own, so its text goes to the console.
  std::streambuf* target() const
  {
    std::streambuf* task = currentTaskBuffer[channel];
    return task ? task : console;
  }

  std::streambuf* console;
  int channel;
};

TaskConsole::TaskConsole() : console{std::cout.rdbuf(), std::cerr.rdbuf()}
{
  outFormat.copyfmt(std::cout);
  errFormat.copyfmt(std::cerr);
  routers[kOut] = std::make_unique<RoutingBuffer>(console[kOut], kOut);
  routers[kErr] = std::make_unique<RoutingBuffer>(console[kErr], kErr);
  std::cout.flush();
  std::cout.rdbuf(routers[kOut].get());
  std::cerr.rdbuf(routers[kErr].get());
}

TaskConsole::~TaskConsole()
{
  // The streams must let go of the routers before these are destroyed along with the object.
  std::cout.rdbuf(console[kOut]);
  std::cerr.rdbuf(console[kErr]);
}

void TaskConsole::Capture(Log& log, const Task& task) const
{
  LogBuffer outBuffer(log, kOut);
  LogBuffer errBuffer(log, kErr);
  std::ostream out(&outBuffer);
  std::ostream err(&errBuffer);
  out.copyfmt(outFormat);
  err.copyfmt(errFormat);
  // Declared after the log buffers and so destroyed before them: the thread never points to a dead
  // buffer.
  const TaskBuffers buffers(&outBuffer, &errBuffer);
  task(out, err);
}

bool TaskConsole::InsideATask()
{
  return currentTaskBuffer[kOut] != nullptr;
}
} // namespace zentrel::volumetasks
