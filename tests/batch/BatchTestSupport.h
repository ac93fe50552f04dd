#pragma once

#include "DwiFixture.h"

#include <QDomDocument>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Runs the real zentrel program on files in a scratch folder and reads back
// what it wrote.
namespace zentrel::batchtest
{
struct ZentrelRun
{
  int exitCode = -1;
  bool crashed = false;
  bool timedOut = false; // killed by runZentrelWithin
  std::string out;
  std::string err;
};

// Starts zentrel with the arguments in the folder and waits for it to end.
// A file size limit makes every write beyond that many bytes fail, as on a
// full disk.
ZentrelRun runZentrel(const std::vector<std::string>& arguments, const std::string& workingFolder,
                      long fileSizeLimit = -1);

// The same, but a program that has not ended within the seconds (it waits
// for something that never comes) is killed, and timedOut says so.
ZentrelRun runZentrelWithin(const std::vector<std::string>& arguments,
                            const std::string& workingFolder, int seconds);

// The same, but the program is killed (by SIGXFSZ) the moment a write would
// make any file longer than the limit: a kill in the middle of that write.
ZentrelRun runZentrelKilledAt(const std::vector<std::string>& arguments,
                              const std::string& workingFolder, long fileSizeLimit);

// Starts a zentrel per argument list in the folder, all at once, and waits
// for all of them.
std::vector<ZentrelRun> runZentrelTogether(const std::vector<std::vector<std::string>>& runs,
                                           const std::string& workingFolder);

// The same with these environment variables set (name, value) on top of this
// process's environment, killed after the seconds when they are given.
ZentrelRun runZentrelWith(const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::vector<std::string>& arguments,
                          const std::string& workingFolder, int seconds = -1);

// The same with the program's standard output going into the file (out
// stays empty), as a shell's "> file" sends it.
ZentrelRun runZentrelWithOutputInto(const std::string& outputFile,
                                    const std::vector<std::string>& arguments,
                                    const std::string& workingFolder);

// A run that is killed, as by SIGKILL, when it is about to make its rename
// call of that number (counting from 1): in the middle of putting its files
// in place. killed tells whether it got that far.
struct KilledAtRename
{
  ZentrelRun run;
  bool killed = false;
};
KilledAtRename runZentrelKilledAtRename(const std::vector<std::string>& arguments,
                                        const std::string& workingFolder, int rename);

// A protocol file written entry by entry, in the layout that Protocol::Save
// uses, with only the entries a test needs.
class ProtocolFile
{
public:
  // Every step off; reports in "_QCReport.txt", the final summary in
  // "_Summary.txt", the excluded volumes of each check in a file of its own.
  ProtocolFile();

  // Replaces the entry's value, or adds the entry to its section.
  ProtocolFile& set(const std::string& key, const std::string& value);
  ProtocolFile& on(const std::string& switchKey) { return set(switchKey, "Yes"); }

  void write(const std::string& path) const;

private:
  std::vector<std::pair<std::string, std::string>> entries;
};

// The parts of a QC-result file that the tests look at.
struct GradientEntry
{
  std::string name;
  std::string processing;
  int qcIndex = 0;
};

class QCResultFile
{
public:
  // Fails the test when the file does not parse as XML.
  explicit QCResultFile(const std::string& path);

  // Names of the entries right under the root, in file order.
  std::vector<std::string> topLevelEntries() const;
  // The text of the first "value" element of the entry at the path
  // ("DWI Check/SliceWiseCheck"); "" when it has none; "<missing>" when there
  // is no such entry.
  std::string value(const std::string& path) const;
  std::vector<GradientEntry> gradients() const;

private:
  QDomElement entryAt(const std::string& path) const;
  QDomDocument document;
};

// Reads a FIFO from before a run starts until it is stopped, without ever
// waiting for a writer: the caller goes on whatever the program does.
class FifoReader
{
public:
  explicit FifoReader(const std::string& fifo);
  ~FifoReader() { stop(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // What the FIFO carried, once the run has ended.
  const std::string& stop();

private:
  void readUntilStopped();

  int file;
  std::string bytes;
  std::atomic<bool> stopped{false};
  std::thread reading;
};

// Names of the files in the folder, sorted.
std::set<std::string> filesIn(const std::string& folder);

bool fileExists(const std::string& path);

std::vector<std::string> splitAt(const std::string& text, char separator);

// Volume index kept[k] of the input must be volume k of the output, voxel for
// voxel, and the output must have no other volume.
bool holdsExactlyTheVolumes(const testing::DwiImage* input, const testing::DwiImage* output,
                            const std::vector<unsigned>& kept);

// A DWI of the fixture's phantom: 48 x 48 x 16 voxels of 2 mm by default.
testing::DwiParameters phantom(unsigned baselines, unsigned directions);

// A DWI file whose header names one gradient fewer than it has volumes.
void writeDwiWithoutLastGradientKey(const testing::DwiImage* dwi, const std::string& path);

// The notes file header, as the program writes it.
extern const char* const kNotesHeader;
} // namespace zentrel::batchtest
