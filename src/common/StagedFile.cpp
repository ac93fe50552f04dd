/*
 * Builds a file under a locked random name, then renames it, links it or copies its bytes to the
 * final name. Reserving comes first: it sets temporaryName, lockedFile and reserved, and Discard,
 * which the destructor runs too, undoes what these still record. The file is then filled through
 * its temporary name, Sync brings it to the disk, and MoveIntoPlace or LinkIntoPlace publishes it.
 * Failing steps leave their reason in why. RemoveStale relies on the lock, which lasts while
 * lockedFile stays open.
 */
#include "StagedFile.h"

#include "OutputNodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

namespace
{
const char kPrefix[] = ".zentrel";
// With NAME_MAX at 255, as on Linux, kLongestEnding below comes to 255 - 8 - 8 - 1 = 238.
constexpr std::size_t kRandomLength = 8;
// The final name's part that fits beside the prefix, the random part and
// the dot within a name's limit.
constexpr std::size_t kLongestEnding = NAME_MAX - (sizeof kPrefix - 1) - kRandomLength - 1;

// Keeps the slash, so that a name can be added directly: "a/b.nhdr" gives "a/", and a bare name
// gives an empty string.
std::string FolderOf(const std::string& name)
{
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string BaseName(const std::string& name)
{
  // Without a slash, npos + 1 wraps to 0 and the whole name is returned.
  return name.substr(name.rfind('/') + 1);
}

const char kRandomCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool IsLetterOrDigit(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Names may still clash, so callers try again on EEXIST.
std::string RandomPart()
{
  thread_local std::mt19937_64 engine((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      static_cast<std::uint64_t>(getpid()));
  std::string part;
  for (std::size_t i = 0; i < kRandomLength; ++i)
    part += kRandomCharacters[engine() % (sizeof kRandomCharacters - 1)];
  return part;
}

bool IsTemporaryName(const std::string& entry, const std::string& ending)
{
  // The length is compared first, which keeps the later offsets within the entry. For the ending
  // ".out.nhdr" an entry must have 8 + 8 + 9 = 25 characters.
  const std::size_t prefix = std::strlen(kPrefix);
  if (entry.size() != prefix + kRandomLength + ending.size() || entry.rfind(kPrefix, 0) != 0 ||
      entry.compare(prefix + kRandomLength, std::string::npos, ending) != 0)
    return false;
  for (std::size_t i = prefix; i < prefix + kRandomLength; ++i)
    if (!IsLetterOrDigit(entry[i]))
      return false;
  return true;
}

// Follows links, so a link that leads nowhere counts as absent.
bool Exists(const std::string& name)
{
  struct stat status
  {
  };
  return stat(name.c_str(), &status) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The open file is still the one under the name (no writer replaced it).
bool IsNamed(int file, const std::string& name)
{
  struct stat opened
  {
  }, named{};
  return file >= 0 && fstat(file, &opened) == 0 && stat(name.c_str(), &named) == 0 &&
         SameFile(opened, named);
}

std::string SystemTemporaryFolder()
{
  // A relative TMPDIR is ignored, and the result ends in a slash because callers add the name
  // directly.
  const char* folder = std::getenv("TMPDIR");
  std::string name = folder && *folder == '/' ? folder : "/tmp";
  return name.back() == '/' ? name : name + "/";
}

// A lock held for as long as the file's writer lives.
bool LockForLife(int file)
{
  // The lock belongs to the open file, not to its name: it survives a rename and goes when the
  // descriptor is closed or the process ends, even by a kill.
  while (flock(file, LOCK_EX) != 0)
    if (errno != EINTR)
      return false;
  return true;
}
} // namespace

std::string LinkTarget(const std::string& name)
{
  std::string current = name;
  // The limit ends a ring of links, which would otherwise be followed forever.
  for (int hop = 0; hop < 40; ++hop)
  {
    struct stat status
    {
    };
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
      return current;
    if (stat(current.c_str(), &status) == 0)
    {
      // The system's own resolution; a link it cannot spell (a pipe's) stays.
      char* resolved = realpath(current.c_str(), nullptr);
      if (!resolved)
        return current;
      std::string target(resolved);
      std::free(resolved);
      return target;
    }
    // Reached only when the link leads nowhere, so it is followed by hand. readlink adds no
    // terminating zero, hence the explicit length.
    char target[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
    if (length <= 0)
      return current;
    const std::string next(target, static_cast<std::size_t>(length));
    // A relative target counts from the link's own folder: "/data/a.nhdr" linking to "b.nhdr"
    // becomes "/data/b.nhdr".
    current = next[0] == '/' ? next : FolderOf(current) + next;
  }
  return current;
}

std::string StagedFile::TemporaryFolder(const std::string& finalName)
{
  if (zentrel::OutputNodes::WrittenInPlace(finalName))
    return SystemTemporaryFolder();
  // A rename works only within one file system, so the temporary goes beside the link's target,
  // not beside the link.
  return FolderOf(LinkTarget(finalName));
}

std::string StagedFile::TemporaryEnding(const std::string& finalName)
{
  const std::string base = BaseName(finalName);
  return "." + (base.size() <= kLongestEnding ? base : base.substr(base.size() - kLongestEnding));
}

StagedFile::StagedFile(const std::string& finalName)
    : inPlace(zentrel::OutputNodes::WrittenInPlace(finalName))
{
  // Written in place through the name itself, which reaches the very file
  // that a process holds open.
  this->finalName = inPlace ? finalName : LinkTarget(finalName);
  finalExisted = !inPlace && Exists(this->finalName);
  // The name as given is passed on: the folder follows the link's target, but the ending comes
  // from the link's own name. A failure shows only through IsReserved.
  ReserveUnnamed(TemporaryFolder(finalName), TemporaryEnding(finalName));
}

StagedFile StagedFile::WithTemporaryName(const std::string& finalName,
                                         const std::string& temporaryName)
{
  // inPlace stays false and links are not resolved. A temporary name that already exists makes
  // Reserve fail.
  StagedFile staged;
  staged.finalName = finalName;
  staged.finalExisted = Exists(staged.finalName);
  staged.Reserve(temporaryName);
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : finalName(std::move(other.finalName)), temporaryName(std::move(other.temporaryName)),
      secondName(std::move(other.secondName)), why(std::move(other.why)),
      lockedFile(other.lockedFile), reserved(other.reserved), finalExisted(other.finalExisted),
      inPlace(other.inPlace)
{
  // The moved-from object must own nothing, or its destructor would remove the file and close the
  // lock that now belong here.
  other.reserved = false;
  other.lockedFile = -1;
  other.secondName.clear();
}

StagedFile::~StagedFile()
{
  Discard();
}

bool StagedFile::Reserve(const std::string& name)
{
  // Created exclusively, so that no other file, nor another run's, is taken.
  const int file = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file < 0)
    return Failed("cannot create a file beside it");
  LockForLife(file);
  // Recorded only after the file was created, so Discard can't remove a file that this object
  // didn't make.
  temporaryName = name;
  lockedFile = file;
  reserved = true;
  return true;
}

// Made without a name, locked, and then named: no other run ever sees it
// unlocked and takes it for a killed run's.
bool StagedFile::ReserveUnnamed(const std::string& folder, const std::string& ending)
{
  const int file =
      open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (file >= 0 && LockForLife(file))
  {
    // linkat follows this /proc link to the open file and so gives the unnamed file its name.
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
      const std::string name = folder + kPrefix + RandomPart() + ending;
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      {
        temporaryName = name;
        lockedFile = file;
        reserved = true;
        return true;
      }
      // Only a clash of names is worth another random part; other errors lead to the fallback
      // below.
      if (errno != EEXIST)
        break;
    }
  }
  // Closing also frees the file, as it never got a name.
  if (file >= 0)
    close(file);
  // Folders that make no unnamed files: made by name, then locked.
  for (int attempt = 0; attempt < 100; ++attempt)
    if (Reserve(folder + kPrefix + RandomPart() + ending) || errno != EEXIST)
      break;
  return reserved;
}

// Reads errno, so it must directly follow the failed call, before a close can change it.
// ReserveUnnamed also reads errno after Reserve has failed through here. The constant false lets
// callers write "call || Failed(...)".
bool StagedFile::Failed(const std::string& what)
{
  why = what + " (" + std::strerror(errno) + ")";
  return false;
}

void StagedFile::Unlock()
{
  if (lockedFile >= 0)
    close(lockedFile);
  // Makes a second call do nothing, instead of closing a descriptor number that may be in use
  // again.
  lockedFile = -1;
}

bool StagedFile::Copy(int from, int to, const char* readFailure, const char* writeFailure)
{
  char buffer[1 << 16];
  while (true)
  {
    const ssize_t count = read(from, buffer, sizeof buffer);
    // An interrupted read is tried again and must be told apart before the general failure test.
    if (count < 0 && errno == EINTR)
      continue;
    if (count == 0)
      return true;
    if (count < 0)
      return Failed(readFailure);
    if (!zentrel::OutputNodes::WriteAll(to, buffer, static_cast<std::size_t>(count)))
      return Failed(writeFailure);
  }
}

bool StagedFile::CopyFinal()
{
  if (inPlace)
    return true;
  const int from = open(finalName.c_str(), O_RDONLY | O_CLOEXEC);
  // A final file that doesn't exist is a success that leaves the temporary file untouched.
  if (from < 0)
    return errno == ENOENT || Failed("cannot read it");
  const int to = open(temporaryName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool copied = to >= 0 ? Copy(from, to, "cannot read it", "cannot copy it")
                        : Failed("cannot write beside it");
  // Some write errors appear only at close. An earlier failure keeps its own reason.
  if (to >= 0 && close(to) != 0 && copied)
    copied = Failed("cannot copy it");
  close(from);
  return copied;
}

bool StagedFile::Append(const std::string& bytes)
{
  // Without O_CREAT, a temporary file that has vanished is an error and isn't silently made anew.
  const int file = open(temporaryName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file < 0)
    return Failed("cannot write beside it");
  const bool written =
      zentrel::OutputNodes::WriteAll(file, bytes.data(), bytes.size()) || Failed("cannot write it");
  const bool closed = close(file) == 0 || Failed("cannot write it");
  return written && closed;
}

bool StagedFile::Sync()
{
  if (inPlace)
    return true;
  // A writer may have put another file under the temporary name.
  const bool locked = IsNamed(lockedFile, temporaryName);
  // The lock's own descriptor serves while it still matches the name; otherwise the file now under
  // the name is opened, so that the right bytes are synced.
  const int file = locked ? lockedFile : open(temporaryName.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return Failed("cannot open what was written");
  struct stat status
  {
  };
  // The rename would otherwise leave the new file's own mode. The mask drops the file type:
  // 0100640 becomes 0640.
  if (stat(finalName.c_str(), &status) == 0)
    fchmod(file, status.st_mode & 07777);
  const bool synced = fsync(file) == 0 || Failed("cannot bring it to the disk");
  // The locked descriptor stays open, because closing it here would release the lock before the
  // move.
  const bool closed = locked || close(file) == 0 || Failed("cannot bring it to the disk");
  return synced && closed;
}

bool StagedFile::WriteIntoPlace()
{
  const int from = open(temporaryName.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0)
    return Failed("cannot open what was written");
  const int to = zentrel::OutputNodes::OpenForWriting(finalName, why);
  bool written = to >= 0 && Copy(from, to, "cannot read what was written", "cannot write into it");
  if (to >= 0 && close(to) != 0 && written)
    written = Failed("cannot write into it");
  close(from);
  return written;
}

bool StagedFile::MoveIntoPlace()
{
  if (inPlace)
  {
    // The copy reads the temporary file by name, so Discard has to wait for it; it then runs
    // whether the copy succeeded or not.
    const bool written = WriteIntoPlace();
    Discard();
    return written;
  }
  if (!secondName.empty())
  {
    if (rename(secondName.c_str(), finalName.c_str()) != 0)
      return Failed("cannot put it in place");
    // reserved stays true: the first name remains on disk and locked until Discard or Release.
    secondName.clear();
    return true;
  }
  if (rename(temporaryName.c_str(), finalName.c_str()) != 0)
    return Failed("cannot put it in place");
  // The temporary name no longer exists, so Discard must not try to remove it.
  reserved = false;
  Unlock();
  return true;
}

bool StagedFile::LinkIntoPlace()
{
  // link refuses an existing name in one step, where rename would replace it.
  if (link(temporaryName.c_str(), finalName.c_str()) != 0)
    return Failed("cannot create it");
  unlink(temporaryName.c_str());
  reserved = false;
  Unlock();
  return true;
}

// Both names are hard links to one file, so the one lock covers both against RemoveStale.
bool StagedFile::KeepTemporaryName()
{
  const std::string folder = FolderOf(temporaryName);
  const std::string ending = TemporaryEnding(finalName);
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    const std::string name = folder + kPrefix + RandomPart() + ending;
    if (link(temporaryName.c_str(), name.c_str()) == 0)
    {
      secondName = name;
      return true;
    }
    if (errno != EEXIST)
      break;
  }
  return Failed("cannot give it a second name");
}

void StagedFile::Release()
{
  if (!secondName.empty())
    unlink(secondName.c_str());
  secondName.clear();
  reserved = false;
  // With the lock gone, only the kept list stops RemoveStale from taking this file for a leftover.
  Unlock();
}

bool StagedFile::Commit()
{
  if (reserved && Sync() && MoveIntoPlace())
    return true;
  Discard();
  return false;
}

// Removes the names while the lock is still held. Repeated calls do nothing, as the first clears
// what it acted on.
void StagedFile::Discard()
{
  if (reserved)
    unlink(temporaryName.c_str());
  if (!secondName.empty())
    unlink(secondName.c_str());
  secondName.clear();
  reserved = false;
  Unlock();
}

std::vector<std::string> StagedFile::RemoveStale(const std::string& folder,
                                                 const std::string& ending,
                                                 const std::vector<std::string>& kept)
{
  std::vector<std::string> removed;
  DIR* entries = opendir(folder.empty() ? "." : folder.c_str());
  if (!entries)
    return removed;
  // Kept files are compared by device and inode, so another spelling or a hard link is recognised
  // too.
  std::vector<struct stat> keptFiles;
  for (const std::string& name : kept)
    if (struct stat status{}; stat(name.c_str(), &status) == 0)
      keptFiles.push_back(status);
  while (const dirent* entry = readdir(entries))
  {
    if (!IsTemporaryName(entry->d_name, ending))
      continue;
    // The folder must end in a slash or be empty, as nothing is put between.
    const std::string path = folder + entry->d_name;
    // O_NONBLOCK keeps a FIFO under such a name from blocking the open.
    const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
      continue;
    // The name is looked up again after locking, since the writer may have moved its file into
    // place between the open and the lock.
    struct stat opened
    {
    }, named{};
    // Its writer holds the lock for as long as it runs.
    const bool stale = fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) &&
                       flock(file, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 &&
                       SameFile(opened, named);
    bool keep = false;
    for (const struct stat& k : keptFiles)
      keep = keep || SameFile(k, opened);
    if (stale && !keep && unlink(path.c_str()) == 0)
      removed.push_back(path);
    // Also releases the lock that the test took.
    close(file);
  }
  closedir(entries);
  return removed;
}
