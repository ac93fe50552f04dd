// zentrel-run-measured: runs one program and prints its wall-clock time and
// peak resident memory, which no tool of a fresh Debian installation reports.
//   zentrel-run-measured [--log FILE] [--steps] -- PROGRAM [ARGUMENT...]
// The program's output goes to FILE (default: this program's own output).
// With --steps the output passes through this program, which notes when each
// pipeline step opens (the line after a rule of 21 '=') and prints the
// seconds of each step: before the first step (loading and the protocol),
// every step, and after the last one (statistics and the result files).
// Exits with the program's exit code.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Command
{
  std::string logFile;
  bool steps = false;
  std::vector<char*> arguments; // ends with nullptr
};

bool parse(int argc, char** argv, Command& command)
{
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
  {
    if (std::strcmp(argv[i], "--steps") == 0)
      command.steps = true;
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

struct Step
{
  std::string name;
  Clock::time_point opened;
  Clock::time_point closed; // its "name DONE" line, else when the next step opens
  bool closedSeen = false;
};

// Copies the program's output to the log and notes when each step opens.
class StepClock
{
public:
  explicit StepClock(int log) : log(log) {}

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
      opened.back().closed = Clock::now();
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
    const Clock::time_point now = Clock::now();
    if (!opened.empty() && !opened.back().closedSeen)
    {
      opened.back().closed = now;
      opened.back().closedSeen = true;
    }
    opened.push_back({name, now, now, false});
  }

  int log;
  std::string line;
  bool afterRule = false;
  std::vector<Step> opened;
};

void printSteps(const std::vector<Step>& steps, Clock::time_point start, Clock::time_point end)
{
  std::printf("seconds per step:\n");
  const auto row = [](const std::string& name, double seconds)
  { std::printf("  %-42s %8.2f\n", name.c_str(), seconds); };
  if (steps.empty())
  {
    row("whole run (no step seen)", secondsBetween(start, end));
    return;
  }
  row("loading (before the first step)", secondsBetween(start, steps.front().opened));
  for (const Step& step : steps)
    row(step.name, secondsBetween(step.opened, step.closedSeen ? step.closed : end));
  const Step& last = steps.back();
  row("after the last step (statistics, results)",
      last.closedSeen ? secondsBetween(last.closed, end) : 0.0);
}
} // namespace

int main(int argc, char** argv)
{
  Command command;
  if (!parse(argc, argv, command))
  {
    std::fprintf(stderr,
                 "usage: zentrel-run-measured [--log FILE] [--steps] -- PROGRAM [ARGUMENT...]\n");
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

  StepClock clock(command.steps ? (log >= 0 ? log : STDOUT_FILENO) : -1);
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

  std::printf("wall-clock: %.1f s\n", secondsBetween(start, end));
  // Linux gives ru_maxrss in KiB.
  std::printf("peak memory (resident): %.1f MiB\n", usage.ru_maxrss / 1024.0);
  if (command.steps)
    printSteps(clock.steps(), start, end);
  if (WIFSIGNALED(status))
  {
    std::printf("ended by signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  std::printf("exit code: %d\n", WEXITSTATUS(status));
  return WEXITSTATUS(status);
}
