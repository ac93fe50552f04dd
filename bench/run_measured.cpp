// zentrel-run-measured: runs one program and prints its wall-clock time and
// peak resident memory, which no tool of a fresh Debian installation reports.
//   zentrel-run-measured [--log FILE] -- PROGRAM [ARGUMENT...]
// The program's output goes to FILE (default: this program's own output).
// Exits with the program's exit code.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
struct Command
{
  std::string logFile;
  std::vector<char*> arguments; // ends with nullptr
};

bool parse(int argc, char** argv, Command& command)
{
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
  {
    if (std::strcmp(argv[i], "--log") != 0 || i + 1 >= argc)
      return false;
    command.logFile = argv[++i];
  }
  for (++i; i < argc; ++i)
    command.arguments.push_back(argv[i]);
  command.arguments.push_back(nullptr);
  return command.arguments.size() > 1;
}

// In the child: send its output to the log file, then become the program.
[[noreturn]] void execute(const Command& command)
{
  if (!command.logFile.empty())
  {
    const int log = open(command.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log < 0)
    {
      std::perror(command.logFile.c_str());
      _exit(127);
    }
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    close(log);
  }
  execvp(command.arguments[0], command.arguments.data());
  std::perror(command.arguments[0]);
  _exit(127);
}
} // namespace

int main(int argc, char** argv)
{
  Command command;
  if (!parse(argc, argv, command))
  {
    std::fprintf(stderr, "usage: zentrel-run-measured [--log FILE] -- PROGRAM [ARGUMENT...]\n");
    return 2;
  }

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0)
  {
    std::perror("fork");
    return 2;
  }
  if (child == 0)
    execute(command);

  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child)
  {
    std::perror("wait4");
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("wall-clock: %.1f s\n", seconds);
  // Linux gives ru_maxrss in KiB.
  std::printf("peak memory (resident): %.1f MiB\n", usage.ru_maxrss / 1024.0);
  if (WIFSIGNALED(status))
  {
    std::printf("ended by signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  std::printf("exit code: %d\n", WEXITSTATUS(status));
  return WEXITSTATUS(status);
}
