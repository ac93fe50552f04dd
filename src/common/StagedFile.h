#pragma once

#include <string>

// A file written under a temporary name in the folder of its final name and
// moved into place only when complete: whenever the writing stops (a failed
// write, a kill), the final name holds the earlier complete file or the new
// one, never a part of either.
class StagedFile
{
public:
  // Reserves a temporary name beside the final name (beside the file it
  // links to, when it is a symbolic link), ending in the final name's
  // extension, so that writers that choose their format by the extension
  // write the same format.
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
  // The name the file is moved to: the final name, or the file it links to.
  const std::string& FinalName() const { return finalName; }
  // Why the last operation failed.
  const std::string& Why() const { return why; }

  // Fills the temporary file with the final file's bytes, for a writer that
  // appends; nothing when there is no final file yet.
  bool CopyFinal();
  // Adds the bytes to the end of the temporary file.
  bool Append(const std::string& bytes);
  // Whether a final file existed when the name was reserved.
  bool FinalExisted() const { return finalExisted; }

  // Makes the temporary file's bytes reach the disk (a full disk shows here
  // at the latest); the final file's permissions are kept.
  bool Sync();
  // Renames the temporary file over the final name.
  bool MoveIntoPlace();
  // Both; on failure the temporary file is removed.
  bool Commit();
  // Removes the temporary file.
  void Discard();

private:
  StagedFile() = default;
  bool Reserve(const std::string& name);
  bool Failed(const std::string& what);

  std::string finalName;
  std::string temporaryName;
  std::string why;
  bool reserved = false;
  bool finalExisted = false;
};
