// Preloaded into a zentrel run by the tests: kills the run just before its
// rename call of the number in ZENTREL_TEST_KILL_AT_RENAME (counting from 1),
// as a kill from outside could at that moment.

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>

extern "C" int rename(const char* from, const char* to)
{
  using Rename = int (*)(const char*, const char*);
  static const auto next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  static std::atomic<int> calls{0};
  const char* at = std::getenv("ZENTREL_TEST_KILL_AT_RENAME");
  if (at && ++calls == std::atoi(at))
    raise(SIGKILL);
  return next(from, to);
}
