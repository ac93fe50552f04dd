#include "StagedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

namespace
{
// Writing through a symbolic link writes the file it leads to, as writing in
// place would; a name that leads nowhere is taken as it is.
std::string ResolvedName(const std::string& name)
{
  struct stat status
  {
  };
  if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
    return name;
  char* resolved = realpath(name.c_str(), nullptr);
  if (!resolved)
    return name;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

std::string FolderOf(const std::string& name)
{
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string RandomPart()
{
  static const char characters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 engine((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      static_cast<std::uint64_t>(getpid()));
  std::string part;
  for (int i = 0; i < 8; ++i)
    part += characters[engine() % (sizeof characters - 1)];
  return part;
}

// The extension of the file name with its '.', empty when it has none.
std::string ExtensionOf(const std::string& name)
{
  const std::string file = name.substr(name.rfind('/') + 1);
  const auto dot = file.rfind('.');
  return dot == std::string::npos ? std::string() : file.substr(dot);
}

bool WriteAll(int file, const char* bytes, std::size_t count)
{
  while (count > 0)
  {
    const ssize_t written = write(file, bytes, count);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool Exists(const std::string& name)
{
  struct stat status
  {
  };
  return stat(name.c_str(), &status) == 0;
}
} // namespace

StagedFile::StagedFile(const std::string& finalName)
    : finalName(ResolvedName(finalName)), finalExisted(Exists(this->finalName))
{
  const std::string folder = FolderOf(this->finalName);
  const std::string extension = ExtensionOf(finalName);
  for (int attempt = 0; attempt < 100 && !reserved; ++attempt)
    if (!Reserve(folder + ".zentrel" + RandomPart() + extension) && errno != EEXIST)
      break;
}

StagedFile StagedFile::WithTemporaryName(const std::string& finalName,
                                         const std::string& temporaryName)
{
  StagedFile staged;
  staged.finalName = finalName;
  staged.finalExisted = Exists(staged.finalName);
  staged.Reserve(temporaryName);
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : finalName(std::move(other.finalName)), temporaryName(std::move(other.temporaryName)),
      why(std::move(other.why)), reserved(other.reserved), finalExisted(other.finalExisted)
{
  other.reserved = false;
}

StagedFile::~StagedFile()
{
  Discard();
}

bool StagedFile::Reserve(const std::string& name)
{
  // Created exclusively, so that no other file, nor another run's, is taken.
  const int file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file < 0)
    return Failed("cannot create a file beside it");
  close(file);
  temporaryName = name;
  reserved = true;
  return true;
}

bool StagedFile::Failed(const std::string& what)
{
  why = what + " (" + std::strerror(errno) + ")";
  return false;
}

bool StagedFile::CopyFinal()
{
  const int from = open(finalName.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0)
    return errno == ENOENT || Failed("cannot read it");
  const int to = open(temporaryName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool copied = to >= 0;
  char buffer[1 << 16];
  while (copied)
  {
    const ssize_t count = read(from, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
    {
      copied = count == 0 || Failed("cannot read it");
      break;
    }
    copied = WriteAll(to, buffer, static_cast<std::size_t>(count)) || Failed("cannot copy it");
  }
  if (to >= 0 && close(to) != 0 && copied)
    copied = Failed("cannot copy it");
  close(from);
  return copied;
}

bool StagedFile::Append(const std::string& bytes)
{
  const int file = open(temporaryName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file < 0)
    return Failed("cannot write beside it");
  const bool written = WriteAll(file, bytes.data(), bytes.size()) || Failed("cannot write it");
  const bool closed = close(file) == 0 || Failed("cannot write it");
  return written && closed;
}

bool StagedFile::Sync()
{
  const int file = open(temporaryName.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return Failed("cannot open what was written");
  struct stat status
  {
  };
  if (stat(finalName.c_str(), &status) == 0)
    fchmod(file, status.st_mode & 07777);
  const bool synced = fsync(file) == 0 || Failed("cannot bring it to the disk");
  const bool closed = close(file) == 0 || Failed("cannot bring it to the disk");
  return synced && closed;
}

bool StagedFile::MoveIntoPlace()
{
  if (rename(temporaryName.c_str(), finalName.c_str()) != 0)
    return Failed("cannot put it in place");
  reserved = false;
  return true;
}

bool StagedFile::Commit()
{
  if (reserved && Sync() && MoveIntoPlace())
    return true;
  Discard();
  return false;
}

void StagedFile::Discard()
{
  if (reserved)
    unlink(temporaryName.c_str());
  reserved = false;
}
