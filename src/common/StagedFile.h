#pragma once

#include <string>
#include <vector>

// A file written under a temporary name in the folder of its final name and
// moved into place only when complete: whenever the writing stops (a failed
// write, a kill), the final name holds the earlier complete file or the new
// one, never a part of either. The temporary name is ".zentrel", eight
// letters or digits, "." and the final name (its last characters when it is
// long, so that its extension stays), and the file is locked for as long as
// its writer lives: a temporary left by a killed run is told apart from one
// that a run is still writing.
//
// A final name that is a character device or a FIFO, or a file that the
// program holds open (its standard output through /dev/stdout), is never
// renamed over: the file is written aside in the system's temporary folder
// and its bytes are written into it when complete.
class StagedFile
{
public:
  // Reserves a temporary name beside the final name (beside the file it
  // links to, when it is a symbolic link, even one that leads nowhere yet).
  explicit StagedFile(const std::string& finalName);
  // The same with a temporary name of the caller's (a data file that a
  // writer puts beside a staged header); a symbolic link under the final
  // name is replaced, as the file must stay beside its header.
  static StagedFile WithTemporaryName(const std::string& finalName,
                                      const std::string& temporaryName);
  // Removes the temporary file unless it was moved into place.
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // False when no temporary name could be made (see Why()).
  bool IsReserved() const { return reserved; }
  const std::string& TemporaryName() const { return temporaryName; }
  // The name the file is moved to: the final name, or the file it links to;
  // the name itself for a file written in place.
  const std::string& FinalName() const { return finalName; }
  // Why the last operation failed.
  const std::string& Why() const { return why; }
  // The final name is written into (OutputNodes::WrittenInPlace).
  bool WritesInPlace() const { return inPlace; }

  // Fills the temporary file with the final file's bytes, for a writer that
  // appends; nothing when there is no final file yet, or it is written in
  // place.
  bool CopyFinal();
  // Adds the bytes to the end of the temporary file.
  bool Append(const std::string& bytes);
  // Whether a final file existed when the name was reserved (a device or
  // FIFO holds nothing to keep).
  bool FinalExisted() const { return finalExisted; }

  // Makes the temporary file's bytes reach the disk (a full disk shows here
  // at the latest), with the final file's permissions.
  bool Sync();
  // Renames the temporary file over the final name (or writes it into the
  // device or FIFO).
  bool MoveIntoPlace();
  // Puts the temporary file in place only when nothing has the final name
  // yet; false with errno EEXIST when something has.
  bool LinkIntoPlace();
  // Gives the temporary file a second temporary name, which MoveIntoPlace
  // then moves, so that the first stays for a file that names it until
  // Discard. False when the folder takes no second name (no hard links).
  bool KeepTemporaryName();
  // Forgets the temporary file, which stays on disk: a file in place names it.
  void Release();
  // Sync and MoveIntoPlace; on failure the temporary file is removed.
  bool Commit();
  // Removes the temporary file.
  void Discard();

  // The folder that the temporaries of the final name go into, and the end
  // of their names after ".zentrel" and its eight letters or digits.
  static std::string TemporaryFolder(const std::string& finalName);
  static std::string TemporaryEnding(const std::string& finalName);
  // Removes the temporaries in the folder whose names end so and whose
  // writer has ended (a killed run's), but the files in kept. Returns the
  // names removed.
  static std::vector<std::string> RemoveStale(const std::string& folder, const std::string& ending,
                                              const std::vector<std::string>& kept);

private:
  StagedFile() = default;
  bool Reserve(const std::string& name);
  bool ReserveUnnamed(const std::string& folder, const std::string& ending);
  bool WriteIntoPlace();
  // Copies the rest of one file into the other; false, with what failed.
  bool Copy(int from, int to, const char* readFailure, const char* writeFailure);
  bool Failed(const std::string& what);
  void Unlock();

  std::string finalName;
  std::string temporaryName;
  std::string secondName;
  std::string why;
  int lockedFile = -1;
  bool reserved = false;
  bool finalExisted = false;
  bool inPlace = false;
};

// The file that writing under the name reaches: the name itself, or where
// its symbolic links lead, when they lead nowhere too.
std::string LinkTarget(const std::string& name);
