#include "VolumeTaskPool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace itk::volumetasks
{
namespace
{
enum Channel
{
  kOut = 0,
  kErr = 1
};

// The console text of one volume, as written: pieces of standard output and
// standard error in their order.
class VolumeLog
{
public:
  void Append(Channel channel, const char* text, std::size_t size)
  {
    if (pieces.empty() || pieces.back().first != channel)
      pieces.emplace_back(channel, std::string());
    pieces.back().second.append(text, size);
  }

  void ReplayTo(std::streambuf* out, std::streambuf* err) const
  {
    for (const auto& [channel, text] : pieces)
    {
      std::streambuf* target = channel == kOut ? out : err;
      target->sputn(text.data(), static_cast<std::streamsize>(text.size()));
      target->pubsync();
    }
  }

private:
  std::vector<std::pair<Channel, std::string>> pieces;
};

// An unbuffered stream buffer writing one channel into a volume's log.
class LogBuffer : public std::streambuf
{
public:
  LogBuffer(VolumeLog& log, Channel channel) : log(log), channel(channel) {}

protected:
  int_type overflow(int_type c) override
  {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char character = traits_type::to_char_type(c);
    log.Append(channel, &character, 1);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override
  {
    log.Append(channel, text, static_cast<std::size_t>(size));
    return size;
  }

private:
  VolumeLog& log;
  Channel channel;
};

// The buffers of the task this thread runs, if any.
thread_local std::streambuf* currentTaskBuffer[2] = {nullptr, nullptr};

// Installed on std::cout and std::cerr while a pool runs: text from a pool
// thread goes to its volume's log, text from any other thread to the console.
class RoutingBuffer : public std::streambuf
{
public:
  RoutingBuffer(std::streambuf* console, Channel channel) : console(console), channel(channel) {}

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
  std::streambuf* target() const
  {
    std::streambuf* task = currentTaskBuffer[channel];
    return task ? task : console;
  }

  std::streambuf* console;
  Channel channel;
};

// Routes std::cout and std::cerr for as long as it lives.
class ConsoleRouting
{
public:
  ConsoleRouting()
      : out(std::cout.rdbuf()), err(std::cerr.rdbuf()), outRouter(out, kOut), errRouter(err, kErr)
  {
    std::cout.flush();
    std::cout.rdbuf(&outRouter);
    std::cerr.rdbuf(&errRouter);
  }
  ~ConsoleRouting()
  {
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
  }
  ConsoleRouting(const ConsoleRouting&) = delete;
  ConsoleRouting& operator=(const ConsoleRouting&) = delete;

  std::streambuf* const out;
  std::streambuf* const err;

private:
  RoutingBuffer outRouter;
  RoutingBuffer errRouter;
};

unsigned int PositiveNumberFromEnvironment(const char* name)
{
  const char* text = std::getenv(name);
  if (!text || *text == '\0')
    return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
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
    // A task's streams format as the console would have (flags, precision,
    // locale), so that its text is the text of a run without the pool.
    outFormat.copyfmt(std::cout);
    errFormat.copyfmt(std::cerr);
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
      done[volume] = true;
      PassOnFinishedLogs();
    }
  }

  void RunOne(std::size_t volume)
  {
    LogBuffer outBuffer(logs[volume], kOut);
    LogBuffer errBuffer(logs[volume], kErr);
    std::ostream out(&outBuffer);
    std::ostream err(&errBuffer);
    out.copyfmt(outFormat);
    err.copyfmt(errFormat);
    currentTaskBuffer[kOut] = &outBuffer;
    currentTaskBuffer[kErr] = &errBuffer;
    try
    {
      task(volume, out, err);
    }
    catch (...)
    {
      errors[volume] = std::current_exception();
    }
    currentTaskBuffer[kOut] = currentTaskBuffer[kErr] = nullptr;
  }

  // Called with consoleMutex held, or once every worker has ended.
  void PassOnFinishedLogs()
  {
    for (; passedOn < logs.size() && done[passedOn]; ++passedOn)
    {
      logs[passedOn].ReplayTo(routing.out, routing.err);
      logs[passedOn] = VolumeLog();
    }
  }

  const VolumeTask& task;
  std::ios outFormat{nullptr};
  std::ios errFormat{nullptr};
  ConsoleRouting routing;
  std::vector<VolumeLog> logs;
  std::vector<bool> done;
  std::vector<std::exception_ptr> errors;
  std::atomic<std::size_t> next{0};
  std::size_t passedOn = 0;
  std::mutex consoleMutex;
};

bool InsideATask()
{
  return currentTaskBuffer[kOut] != nullptr;
}
} // namespace

unsigned int ThreadBudget()
{
  if (const unsigned int threads =
          PositiveNumberFromEnvironment("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS"))
    return threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

void RunInVolumeOrder(std::size_t count, unsigned int workers, const VolumeTask& task)
{
  if (workers == 0)
    workers = ThreadBudget();
  const auto threads = static_cast<unsigned int>(std::min<std::size_t>(workers, count));
  if (threads <= 1 || InsideATask())
  {
    RunInOrderHere(count, task);
    return;
  }
  Pool(count, task).Run(threads);
}
} // namespace itk::volumetasks
