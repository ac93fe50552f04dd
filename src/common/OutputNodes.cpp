#include "OutputNodes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <utility>

namespace zentrel::OutputNodes
{
namespace
{
using Identity = std::pair<dev_t, ino_t>;

// The write ends of FIFOs opened before any work, by the FIFO they reach.
std::mutex openedMutex;
std::map<Identity, int>& Opened()
{
  static std::map<Identity, int> opened;
  return opened;
}

const char* const kUnreadFifo = "it is a FIFO that no program reads";

// Never waits: not for a FIFO's reader, nor for a device's line.
int OpenWithoutWaiting(const std::string& name, std::string& why)
{
  const int file = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0)
  {
    why = errno == ENXIO ? kUnreadFifo
                         : std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return -1;
  }
  // Written as a whole once open, however slowly the reader takes it.
  fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
  return file;
}

int TakeOpened(const struct stat& status)
{
  std::lock_guard<std::mutex> lock(openedMutex);
  const auto found = Opened().find({status.st_dev, status.st_ino});
  if (found == Opened().end())
    return -1;
  const int file = found->second;
  Opened().erase(found);
  return file;
}

// The descriptor of this process that the path names ("/dev/fd/1",
// "/proc/self/fd/1"), or -1.
int OwnDescriptor(const std::string& path)
{
  const std::string own[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                             "/proc/" + std::to_string(getpid()) + "/fd/"};
  for (const std::string& prefix : own)
    if (path.rfind(prefix, 0) == 0 && path.size() > prefix.size() &&
        path.size() - prefix.size() < 10 &&
        path.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      return std::stoi(path.substr(prefix.size()));
  return -1;
}

std::string FolderOf(const std::string& name)
{
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The descriptor of this process that the name reaches through its links
// (/dev/stdout leads to /proc/self/fd/1), or -1.
int DescriptorReached(const std::string& name)
{
  std::string current = name;
  for (int hop = 0; hop < 40; ++hop)
  {
    if (const int descriptor = OwnDescriptor(current); descriptor >= 0)
      return descriptor;
    char target[4096];
    const ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
    if (length <= 0)
      return -1;
    const std::string next(target, static_cast<std::size_t>(length));
    current = next[0] == '/' ? next : FolderOf(current) + next;
  }
  return -1;
}

// Written through the program's own descriptor, after what it has written
// there: a new opening would write from the start of the file.
int SharedDescriptor(int descriptor)
{
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

bool KeepOpened(const std::string& name, const struct stat& status, std::string& why)
{
  std::lock_guard<std::mutex> lock(openedMutex);
  if (Opened().count({status.st_dev, status.st_ino}))
    return true;
  const int file = OpenWithoutWaiting(name, why);
  if (file < 0)
    return false;
  Opened()[{status.st_dev, status.st_ino}] = file;
  return true;
}
} // namespace

Kind KindOf(const std::string& name)
{
  struct stat status
  {
  };
  if (stat(name.c_str(), &status) != 0)
    return Kind::Absent;
  if (S_ISREG(status.st_mode))
    return Kind::Regular;
  if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))
    return Kind::InPlace;
  return Kind::Other;
}

bool WrittenInPlace(const std::string& name)
{
  const Kind kind = KindOf(name);
  return kind == Kind::InPlace || (kind == Kind::Regular && DescriptorReached(name) >= 0);
}

std::string Refusal(const std::string& name)
{
  struct stat status
  {
  };
  if (stat(name.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISCHR(status.st_mode))
    return std::string();
  std::string why;
  if (S_ISFIFO(status.st_mode))
    return KeepOpened(name, status, why) ? std::string() : why;
  if (S_ISDIR(status.st_mode))
    return "it is a folder";
  if (S_ISSOCK(status.st_mode))
    return "it is a socket";
  if (S_ISBLK(status.st_mode))
    return "it is a block device";
  return "it is not a regular file";
}

int OpenForWriting(const std::string& name, std::string& why)
{
  if (const int descriptor = DescriptorReached(name); descriptor >= 0)
  {
    const int shared = SharedDescriptor(descriptor);
    if (shared < 0)
      why = std::string("it cannot be written (") + std::strerror(errno) + ")";
    return shared;
  }
  struct stat status
  {
  };
  if (stat(name.c_str(), &status) == 0 && S_ISFIFO(status.st_mode))
    if (const int opened = TakeOpened(status); opened >= 0)
      return opened;
  return OpenWithoutWaiting(name, why);
}

bool WriteAll(int file, const char* bytes, std::size_t count)
{
  sigset_t brokenPipe, before;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);
  bool written = true;
  while (count > 0)
  {
    const ssize_t done = write(file, bytes, count);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
    {
      written = false;
      break;
    }
    bytes += done;
    count -= static_cast<std::size_t>(done);
  }
  if (!written && errno == EPIPE && !sigismember(&before, SIGPIPE))
  {
    // The signal the broken pipe raised is this write's, not the program's.
    const int saved = errno;
    const timespec now{};
    sigtimedwait(&brokenPipe, nullptr, &now);
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
}
} // namespace zentrel::OutputNodes
