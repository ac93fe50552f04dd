// zentrel-run-measured: runs one program and prints its wall-clock time and
// peak resident memory, which no tool of a fresh Debian installation reports.
//   zentrel-run-measured [--log FILE] [--steps] [--threads] -- PROGRAM [ARGUMENT...]
// The program's output goes to FILE (default: this program's own output).
// With --steps the output passes through this program, which notes when each
// pipeline step opens (the line after a rule of 21 '=') and prints the
// seconds of each step and the cores it kept busy (its CPU seconds over its
// seconds): before the first step (loading and the protocol), every step, and
// after the last one (statistics and the result files).
// With --threads it looks at the program's threads every millisecond and
// prints the most it held, the most that ran at once (running or ready to
// run) and how many did on average, over the whole run and, with --steps,
// per step. A burst shorter than a millisecond can go unseen: the figures
// are what the samples saw.
// Exits with the program's exit code.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Command
{
  std::string logFile;
  bool steps = false;
  bool threads = false;
  std::vector<char*> arguments; // ends with nullptr
};

bool parse(int argc, char** argv, Command& command)
{
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
  {
    if (std::strcmp(argv[i], "--steps") == 0)
      command.steps = true;
    else if (std::strcmp(argv[i], "--threads") == 0)
      command.threads = true;
    else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
      command.logFile = argv[++i];
    else
      return false;
  }
  for (++i; i < argc; ++i)
    command.arguments.push_back(argv[i]);
  command.arguments.push_back(nullptr);
  return command.arguments.size() > 1;
}

int openLog(const std::string& name)
{
  const int log = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (log < 0)
  {
    std::perror(name.c_str());
    _exit(127);
  }
  return log;
}

// In the child: send its output to `output`, then become the program.
[[noreturn]] void execute(const Command& command, int output)
{
  if (output >= 0)
  {
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    close(output);
  }
  execvp(command.arguments[0], command.arguments.data());
  std::perror(command.arguments[0]);
  _exit(127);
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration<double>(to - from).count();
}

// A moment of the run: its clock and the CPU seconds of the program so far.
struct Stamp
{
  Clock::time_point wall;
  double cpu = 0.0;
};

// The CPU seconds of all threads of a running process, from /proc.
double cpuSecondsOf(pid_t process)
{
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(process));
  std::FILE* file = std::fopen(name, "r");
  if (!file)
    return 0.0;
  char text[1024] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[got] = '\0';
  // The fields after the command's closing parenthesis; utime and stime are
  // the 14th and 15th of the line.
  const char* rest = std::strrchr(text, ')');
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                           &system) != 2)
    return 0.0;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The threads a process holds and, of them, those running or ready to run.
struct ThreadCount
{
  int held = 0;
  int running = 0;
};

// The most threads seen, and the mean of those running, over some samples.
struct ThreadPeak
{
  int held = 0;
  int running = 0;
  double meanRunning = 0.0;
};

// The state letter of one thread, from its stat line; '?' when it is gone.
char stateOf(const char* statFile)
{
  std::FILE* file = std::fopen(statFile, "r");
  if (!file)
    return '?';
  char text[1024] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[got] = '\0';
  const char* rest = std::strrchr(text, ')');
  return rest && rest[1] == ' ' ? rest[2] : '?';
}

ThreadCount threadsOf(pid_t process)
{
  char folder[64];
  std::snprintf(folder, sizeof folder, "/proc/%d/task", static_cast<int>(process));
  ThreadCount count;
  DIR* tasks = opendir(folder);
  if (!tasks)
    return count;
  while (const dirent* task = readdir(tasks))
  {
    if (task->d_name[0] == '.')
      continue;
    const std::string stat = std::string(folder) + "/" + task->d_name + "/stat";
    const char state = stateOf(stat.c_str());
    if (state == '?')
      continue;
    ++count.held;
    if (state == 'R')
      ++count.running;
  }
  closedir(tasks);
  return count;
}

// Looks at a process's threads every millisecond on a thread of its own.
class ThreadSampler
{
public:
  struct Sample
  {
    Clock::time_point at;
    ThreadCount count;
  };

  explicit ThreadSampler(pid_t program) : program(program), sampling([this] { Run(); }) {}
  ~ThreadSampler() { Stop(); }
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;

  void Stop()
  {
    stop = true;
    if (sampling.joinable())
      sampling.join();
  }

  // What was seen between two moments (after Stop).
  ThreadPeak PeakBetween(Clock::time_point from, Clock::time_point to) const
  {
    ThreadPeak peak;
    std::size_t seen = 0;
    for (const auto& sample : samples)
      if (sample.at >= from && sample.at <= to)
      {
        peak.held = std::max(peak.held, sample.count.held);
        peak.running = std::max(peak.running, sample.count.running);
        peak.meanRunning += sample.count.running;
        ++seen;
      }
    if (seen > 0)
      peak.meanRunning /= static_cast<double>(seen);
    return peak;
  }

private:
  void Run()
  {
    while (!stop)
    {
      const ThreadCount count = threadsOf(program);
      if (count.held > 0)
        samples.push_back({Clock::now(), count});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const pid_t program;
  std::atomic<bool> stop{false};
  std::vector<Sample> samples; // written by the sampling thread until Stop
  std::thread sampling;
};

double secondsOf(const timeval& t)
{
  return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

struct Step
{
  std::string name;
  Stamp opened;
  Stamp closed; // its "name DONE" line, else when the next step opens
  bool closedSeen = false;
};

// Copies the program's output to the log and notes when each step opens.
class StepClock
{
public:
  StepClock(int log, pid_t program) : log(log), program(program) {}

  void take(const char* data, std::size_t size)
  {
    if (log >= 0 && write(log, data, size) < 0)
      log = -1;
    for (std::size_t i = 0; i < size; ++i)
    {
      if (data[i] != '\n')
      {
        line += data[i];
        continue;
      }
      endLine();
    }
    // A step's opening text may wait for its end of line: take it as it comes.
    if (afterRule && !line.empty())
    {
      open(line);
      afterRule = false;
    }
  }

  const std::vector<Step>& steps() const { return opened; }

private:
  void endLine()
  {
    if (afterRule && !line.empty())
      open(line);
    else if (!opened.empty() && !opened.back().closedSeen &&
             line.rfind(opened.back().name + " DONE", 0) == 0)
    {
      opened.back().closed = now();
      opened.back().closedSeen = true;
    }
    afterRule = line == std::string(21, '=');
    line.clear();
  }

  void open(std::string name)
  {
    const std::size_t dots = name.find("...");
    if (dots != std::string::npos)
      name.erase(dots);
    while (!name.empty() && name.back() == ' ')
      name.pop_back();
    const Stamp at = now();
    if (!opened.empty() && !opened.back().closedSeen)
    {
      opened.back().closed = at;
      opened.back().closedSeen = true;
    }
    opened.push_back({name, at, at, false});
  }

  Stamp now() const { return {Clock::now(), cpuSecondsOf(program)}; }

  int log;
  pid_t program;
  std::string line;
  bool afterRule = false;
  std::vector<Step> opened;
};

void printSteps(const std::vector<Step>& steps, const Stamp& start, const Stamp& end,
                const ThreadSampler* threads)
{
  std::printf(threads ? "seconds per step, cores busy, threads: most held, most at once, "
                        "mean at once:\n"
                      : "seconds per step, cores busy:\n");
  const auto row = [threads](const std::string& name, const Stamp& from, const Stamp& to)
  {
    const double seconds = secondsBetween(from.wall, to.wall);
    const double cores = seconds > 0.0 ? (to.cpu - from.cpu) / seconds : 0.0;
    std::printf("  %-42s %8.2f %6.1f", name.c_str(), seconds, cores);
    if (threads)
    {
      const ThreadPeak peak = threads->PeakBetween(from.wall, to.wall);
      std::printf(" %6d %6d %6.1f", peak.held, peak.running, peak.meanRunning);
    }
    std::printf("\n");
  };
  if (steps.empty())
  {
    row("whole run (no step seen)", start, end);
    return;
  }
  row("loading (before the first step)", start, steps.front().opened);
  for (const Step& step : steps)
    row(step.name, step.opened, step.closedSeen ? step.closed : end);
  const Step& last = steps.back();
  row("after the last step (statistics, results)", last.closedSeen ? last.closed : end, end);
}
} // namespace

int main(int argc, char** argv)
{
  Command command;
  if (!parse(argc, argv, command))
  {
    std::fprintf(stderr,
                 "usage: zentrel-run-measured [--log FILE] [--steps] [--threads] -- PROGRAM "
                 "[ARGUMENT...]\n");
    return 2;
  }

  const int log = command.logFile.empty() ? -1 : openLog(command.logFile);
  int pipeEnds[2] = {-1, -1};
  if (command.steps && pipe(pipeEnds) != 0)
  {
    std::perror("pipe");
    return 2;
  }

  const auto start = Clock::now();
  const pid_t child = fork();
  if (child < 0)
  {
    std::perror("fork");
    return 2;
  }
  if (child == 0)
  {
    if (command.steps)
      close(pipeEnds[0]);
    execute(command, command.steps ? pipeEnds[1] : log);
  }

  std::unique_ptr<ThreadSampler> threads;
  if (command.threads)
    threads = std::make_unique<ThreadSampler>(child);
  StepClock clock(command.steps ? (log >= 0 ? log : STDOUT_FILENO) : -1, child);
  if (command.steps)
  {
    close(pipeEnds[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) != 0;)
    {
      if (got > 0)
        clock.take(buffer, static_cast<std::size_t>(got));
      else if (errno != EINTR)
        break;
    }
    close(pipeEnds[0]);
  }

  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child)
  {
    std::perror("wait4");
    return 2;
  }
  const auto end = Clock::now();
  if (threads)
    threads->Stop();
  const double cpu = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);

  std::printf("wall-clock: %.1f s, CPU %.1f s (%.1f cores)\n", secondsBetween(start, end), cpu,
              cpu / secondsBetween(start, end));
  // Linux gives ru_maxrss in KiB.
  std::printf("peak memory (resident): %.1f MiB\n", usage.ru_maxrss / 1024.0);
  if (threads)
  {
    const ThreadPeak peak = threads->PeakBetween(start, end);
    std::printf("threads: at most %d held, at most %d at once, %.1f at once on average\n",
                peak.held, peak.running, peak.meanRunning);
  }
  if (command.steps)
    printSteps(clock.steps(), {start, 0.0}, {end, cpu}, threads.get());
  if (WIFSIGNALED(status))
  {
    std::printf("ended by signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  std::printf("exit code: %d\n", WEXITSTATUS(status));
  return WEXITSTATUS(status);
}
