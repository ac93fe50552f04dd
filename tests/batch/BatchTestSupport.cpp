/*
 * Runs the program under test as a child process, writes the files it reads and takes apart the
 * files it leaves. Each way of running sets up a QProcess and passes it through started() and
 * finished(), which turn it into a ZentrelRun; most do so by way of startAndWait(). Protocol
 * settings are held as a flat ordered list and nested into sections only when written. Result
 * files are walked by the "parameter" attribute of their nested entries. Problems in these helpers
 * are reported as test failures, mostly without ending the calling test.
 */
#include "BatchTestSupport.h"

#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QXmlStreamWriter>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace zentrel::batchtest
{
namespace
{
QString qt(const std::string& text)
{
  return QString::fromStdString(text);
}

// Gives the part before the first underscore, "SLICE" for "SLICE_bCheck". A key without an
// underscore is its own prefix, because find() then returns npos.
std::string prefixOf(const std::string& key)
{
  return key.substr(0, key.find('_'));
}

// Tells whether a key opens a section in the protocol file. Only the end of the key counts:
// "SLICE_bCheck" is a switch, "SLICE_bQuitOnCheckFailure" is not. The size must be greater than
// the suffix, so a bare "_bCheck" does not qualify.
bool isSectionSwitch(const std::string& key)
{
  for (const char* word : {"_bCheck", "_bAverage", "_bCorrect", "_bCompute"})
  {
    const std::string suffix(word);
    if (key.size() > suffix.size() &&
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

// Leaves the "entry" element open so that the caller can nest further entries in it; each call
// needs a writeEndElement() later. An empty value gets no "value" element at all.
void writeEntry(QXmlStreamWriter& xml, const std::string& key, const std::string& value)
{
  xml.writeStartElement("entry");
  xml.writeAttribute("parameter", qt(key));
  if (!value.empty())
    xml.writeTextElement("value", qt(value));
}

// Looks at direct children only and returns the first match, or a null element if there is none. A
// null parent is fine: it has no children.
QDomElement childEntry(const QDomElement& parent, const QString& parameter)
{
  for (QDomElement e = parent.firstChildElement("entry"); !e.isNull();
       e = e.nextSiblingElement("entry"))
    if (e.attribute("parameter") == parameter)
      return e;
  return {};
}
} // namespace

// The 14 column names of the notes file. The tests address fields by these positions, from 0: 6 to
// 10 are the verdicts, 11 to 13 the messages. There is no newline at the end.
const char* const kNotesHeader =
    "DWI\t#AllGrad/#AllGradLeft\t#b0/#b0Left\t#Grad/#GradLeft\t#GradDir/#GradDirLeft\t"
    "#Rep/#RepLeft\tImageInfo\tDiffusionInfo\tSliceWise\tInterlaceWise\tGradWise\t"
    "GradDirLess6\tSingleBValueNoB0\tTooManyBadDirs";

namespace
{
// Writes beyond the limit fail (EFBIG) instead of ending the program, or
// end it there.
class LimitedProcess : public QProcess
{
public:
  explicit LimitedProcess(long fileSizeLimit, bool killedAtLimit = false)
      : fileSizeLimit(fileSizeLimit), killedAtLimit(killedAtLimit)
  {
  }

protected:
  // Runs in the child between fork and exec, so the limits bind the started program and not the
  // test itself. Resource limits and ignored signals both survive the exec. A negative limit
  // leaves the child as it is.
  void setupChildProcess() override
  {
    if (fileSizeLimit < 0)
      return;
    // The kernel sends SIGXFSZ when a write would pass the limit. Ignored, it lets the write
    // return EFBIG; the default action ends the process. The default is set explicitly because an
    // ignored signal could have been inherited.
    std::signal(SIGXFSZ, killedAtLimit ? SIG_DFL : SIG_IGN);
    // The default action of SIGXFSZ also dumps core, which would leave a stray file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // The limit is in bytes and holds for each file by itself, not for their sum.
    const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }

private:
  long fileSizeLimit;
  bool killedAtLimit;
};

QStringList argumentList(const std::vector<std::string>& arguments)
{
  QStringList list;
  for (const std::string& argument : arguments)
    list << qt(argument);
  return list;
}

// Records a failure instead of ending the test, so callers can go on with an empty ZentrelRun.
bool started(QProcess& process)
{
  if (process.waitForStarted(-1))
    return true;
  ADD_FAILURE() << "cannot start " << ZENTREL_EXECUTABLE << ": "
                << process.errorString().toStdString();
  return false;
}

ZentrelRun finished(QProcess& process, int milliseconds = -1)
{
  const bool timedOut = !process.waitForFinished(milliseconds);
  if (timedOut)
  {
    // After the kill the process must be waited for again, or its exit status and last output
    // would not be in yet. Such a run also counts as crashed, so timedOut is what tells the two
    // apart.
    process.kill();
    process.waitForFinished(-1);
  }
  ZentrelRun run;
  run.timedOut = timedOut;
  run.crashed = process.exitStatus() == QProcess::CrashExit;
  // The exit code means something only if the run did not crash, so tests look at crashed first.
  run.exitCode = process.exitCode();
  run.out = process.readAllStandardOutput().toStdString();
  run.err = process.readAllStandardError().toStdString();
  return run;
}
} // namespace

namespace
{
// The common path of the runs that need a limit, an environment or a timeout. The environment
// replaces the inherited one as a whole, so callers start from systemEnvironment() and change
// that. A negative limit or time means none.
ZentrelRun startAndWait(const std::vector<std::string>& arguments, const std::string& workingFolder,
                        long fileSizeLimit, const QProcessEnvironment& environment,
                        bool killedAtLimit = false, int milliseconds = -1)
{
  LimitedProcess process(fileSizeLimit, killedAtLimit);
  process.setWorkingDirectory(qt(workingFolder));
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(ZENTREL_EXECUTABLE), argumentList(arguments));
  return started(process) ? finished(process, milliseconds) : ZentrelRun{};
}
} // namespace

// Differs from runZentrel with the same limit only in the signal: the write that passes the limit
// ends the program at that point, and the run comes back as crashed.
ZentrelRun runZentrelKilledAt(const std::vector<std::string>& arguments,
                              const std::string& workingFolder, long fileSizeLimit)
{
  return startAndWait(arguments, workingFolder, fileSizeLimit,
                      QProcessEnvironment::systemEnvironment(), true);
}

std::vector<ZentrelRun> runZentrelTogether(const std::vector<std::vector<std::string>>& runs,
                                           const std::string& workingFolder)
{
  // QProcess can be neither copied nor moved, so the vector holds pointers.
  std::vector<std::unique_ptr<QProcess>> processes;
  for (const std::vector<std::string>& arguments : runs)
  {
    processes.push_back(std::make_unique<QProcess>());
    processes.back()->setWorkingDirectory(qt(workingFolder));
    // All runs are started before the first is waited for, so that they overlap. The results are
    // then collected in the order of the arguments, whichever run ends first.
    processes.back()->start(QStringLiteral(ZENTREL_EXECUTABLE), argumentList(arguments));
  }
  std::vector<ZentrelRun> results;
  for (const auto& process : processes)
    results.push_back(started(*process) ? finished(*process) : ZentrelRun{});
  return results;
}

ZentrelRun runZentrel(const std::vector<std::string>& arguments, const std::string& workingFolder,
                      long fileSizeLimit)
{
  return startAndWait(arguments, workingFolder, fileSizeLimit,
                      QProcessEnvironment::systemEnvironment());
}

ZentrelRun runZentrelWithin(const std::vector<std::string>& arguments,
                            const std::string& workingFolder, int seconds)
{
  return startAndWait(arguments, workingFolder, -1, QProcessEnvironment::systemEnvironment(), false,
                      seconds * 1000);
}

ZentrelRun runZentrelWithOutputInto(const std::string& outputFile,
                                    const std::vector<std::string>& arguments,
                                    const std::string& workingFolder)
{
  QProcess process;
  process.setWorkingDirectory(qt(workingFolder));
  // Standard output goes straight to the file, so run.out stays empty; standard error is still
  // captured. The redirection has to be set before start().
  process.setStandardOutputFile(qt(outputFile));
  process.start(QStringLiteral(ZENTREL_EXECUTABLE), argumentList(arguments));
  return started(process) ? finished(process) : ZentrelRun{};
}

KilledAtRename runZentrelKilledAtRename(const std::vector<std::string>& arguments,
                                        const std::string& workingFolder, int rename)
{
  QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
  const QString preload = variables.value("LD_PRELOAD");
  // A preload that is already set is kept after the shim, separated by a space.
  variables.insert("LD_PRELOAD", QStringLiteral(ZENTREL_KILL_AT_RENAME_LIBRARY) +
                                     (preload.isEmpty() ? "" : " " + preload));
  variables.insert("ZENTREL_TEST_KILL_AT_RENAME", QString::number(rename));
  // The sanitizers' runtime wants to come first; the shim only wraps rename.
  variables.insert("ASAN_OPTIONS", variables.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
  KilledAtRename result;
  result.run = startAndWait(arguments, workingFolder, -1, variables);
  // Death by a signal shows up as a crash; false means that the run came to its own end.
  result.killed = result.run.crashed;
  return result;
}

ZentrelRun runZentrelWith(const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::vector<std::string>& arguments,
                          const std::string& workingFolder, int seconds)
{
  QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
  // Replaces inherited variables of the same name and keeps the rest.
  for (const auto& [name, value] : environment)
    variables.insert(qt(name), qt(value));
  return startAndWait(arguments, workingFolder, -1, variables, false,
                      seconds < 0 ? -1 : seconds * 1000);
}

// Starts with every check, average, correction and computation off. The order matters: write()
// opens a section at its switch, so a switch must come before the other keys of its prefix.
ProtocolFile::ProtocolFile()
    : entries{
          {"QC_QCOutputDirectory", ""},
          {"QC_QCedDWIFileNameSuffix", "_QCed.nrrd"},
          {"QC_reportFileNameSuffix", "_QCReport.txt"},
          {"QC_badGradientPercentageTolerance", "0.2"},
          {"QC_reportType", "0"},
          {"IMAGE_bCheck", "No"},
          {"IMAGE_reportFileNameSuffix", "_Summary.txt"},
          {"DIFFUSION_bCheck", "No"},
          {"DIFFUSION_reportFileNameSuffix", "_QCReport.txt"},
          {"SLICE_bCheck", "No"},
          {"SLICE_checkTimes", "0"},
          {"SLICE_headSkipSlicePercentage", "0.1"},
          {"SLICE_tailSkipSlicePercentage", "0.1"},
          {"SLICE_correlationDeviationThresholdbaseline", "3.0"},
          {"SLICE_correlationDeviationThresholdgradient", "3.5"},
          {"SLICE_reportFileNameSuffix", "_QCReport.txt"},
          {"SLICE_reportFileMode", "1"},
          {"SLICE_excludedDWINrrdFileNameSuffix", "_SliceExcluded.nrrd"},
          {"SLICE_bQuitOnCheckFailure", "No"},
          {"INTERLACE_bCheck", "No"},
          {"INTERLACE_correlationThresholdBaseline", "0.85"},
          {"INTERLACE_correlationThresholdGradient", "0.85"},
          {"INTERLACE_correlationDeviationBaseline", "2.5"},
          {"INTERLACE_correlationDeviationGradient", "3.0"},
          {"INTERLACE_translationThreshold", "2.0"},
          {"INTERLACE_rotationThreshold", "0.5"},
          {"INTERLACE_reportFileNameSuffix", "_QCReport.txt"},
          {"INTERLACE_reportFileMode", "1"},
          {"INTERLACE_excludedDWINrrdFileNameSuffix", "_InterlaceExcluded.nrrd"},
          {"INTERLACE_bQuitOnCheckFailure", "No"},
          {"BASELINE_bAverage", "No"},
          {"EDDYMOTION_bCorrect", "No"},
          {"GRADIENT_bCheck", "No"},
          {"GRADIENT_translationThrehshold", "2.0"},
          {"GRADIENT_rotationThreshold", "0.5"},
          {"GRADIENT_reportFileNameSuffix", "_QCReport.txt"},
          {"GRADIENT_reportFileMode", "1"},
          {"GRADIENT_excludedDWINrrdFileNameSuffix", "_GradientExcluded.nrrd"},
          {"GRADIENT_bQuitOnCheckFailure", "No"},
          {"DTI_bCompute", "No"},
      }
{
}

// Changes a known key in place, so the order of the file stays. A new key goes behind the last one
// of its prefix and so lands in the right section: IMAGE_size follows IMAGE_reportFileNameSuffix.
ProtocolFile& ProtocolFile::set(const std::string& key, const std::string& value)
{
  const auto same = [&key](const auto& entry) { return entry.first == key; };
  const auto found = std::find_if(entries.begin(), entries.end(), same);
  if (found != entries.end())
  {
    found->second = value;
    return *this;
  }
  const auto samePrefix = [&key](const auto& entry)
  { return prefixOf(entry.first) == prefixOf(key); };
  const auto last = std::find_if(entries.rbegin(), entries.rend(), samePrefix);
  // base() of a reverse iterator points just behind the element found, which is where the new key
  // belongs. If no key has the prefix, it is begin() and the key goes to the front.
  entries.insert(last.base(), {key, value});
  return *this;
}

void ProtocolFile::write(const std::string& path) const
{
  QFile file(qt(path));
  // On failure this leaves write() only; the calling test goes on without a protocol file.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path;
  QXmlStreamWriter xml(&file);
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(4);
  xml.writeStartDocument();
  xml.writeStartElement("ProtocolSettings");
  bool inSection = false;
  for (const auto& [key, value] : entries)
  {
    const bool topLevel = prefixOf(key) == "QC";
    // A section has no end mark in the list: the next switch or a top-level QC key ends it. At
    // DIFFUSION_bCheck, for instance, the IMAGE entry is closed before the new one opens beside
    // it.
    if (inSection && (topLevel || isSectionSwitch(key)))
    {
      xml.writeEndElement();
      inSection = false;
    }
    writeEntry(xml, key, value);
    if (isSectionSwitch(key))
      inSection = true;
    else
      xml.writeEndElement();
  }
  if (inSection)
    xml.writeEndElement();
  // Also closes ProtocolSettings, which is still open here.
  xml.writeEndDocument();
}

QCResultFile::QCResultFile(const std::string& path)
{
  QFile file(qt(path));
  QString error;
  int line = 0;
  if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file, &error, &line))
    ADD_FAILURE() << path << " is no XML file: " << error.toStdString() << " at line " << line;
}

std::vector<std::string> QCResultFile::topLevelEntries() const
{
  std::vector<std::string> names;
  const QDomElement root = document.documentElement();
  for (QDomElement e = root.firstChildElement("entry"); !e.isNull();
       e = e.nextSiblingElement("entry"))
    names.push_back(e.attribute("parameter").toStdString());
  return names;
}

// Follows names separated by slashes, such as "DWI Check/SliceWiseCheck", one level at a time from
// the root. The first name not found ends the walk with a null element.
QDomElement QCResultFile::entryAt(const std::string& path) const
{
  QDomElement at = document.documentElement();
  for (const std::string& part : splitAt(path, '/'))
  {
    at = childEntry(at, qt(part));
    if (at.isNull())
      break;
  }
  return at;
}

std::string QCResultFile::value(const std::string& path) const
{
  const QDomElement entry = entryAt(path);
  if (entry.isNull())
    return "<missing>";
  return entry.firstChildElement("value").text().toStdString();
}

std::vector<GradientEntry> QCResultFile::gradients() const
{
  std::vector<GradientEntry> found;
  const QDomElement check = entryAt("DWI Check");
  for (QDomElement e = check.firstChildElement("entry"); !e.isNull();
       e = e.nextSiblingElement("entry"))
  {
    const QString name = e.attribute("parameter");
    if (!name.startsWith("gradient_"))
      continue;
    const QString index = childEntry(e, "QC_Index").firstChildElement("value").text();
    // A missing or empty index reads as 0, since toInt() gives 0 for text that is no number; the
    // -1 of an excluded gradient must stand in the file.
    found.push_back({name.toStdString(), e.firstChildElement("processing").text().toStdString(),
                     index.toInt()});
  }
  return found;
}

// O_NONBLOCK lets the open return at once although no writer is there yet, and O_CLOEXEC keeps the
// descriptor out of the programs started later. The thread starts in the body, when the descriptor
// is already set.
FifoReader::FifoReader(const std::string& fifo)
    : file(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
{
  EXPECT_GE(file, 0) << fifo;
  reading = std::thread([this] { readUntilStopped(); });
}

// The join must come before the bytes are handed out, because the thread appends to them without a
// lock. A second call finds nothing to join and returns the same bytes.
const std::string& FifoReader::stop()
{
  if (reading.joinable())
  {
    stopped = true;
    reading.join();
    close(file);
  }
  return bytes;
}

void FifoReader::readUntilStopped()
{
  char buffer[1 << 16];
  for (bool last = false; !last;)
  {
    last = stopped; // one more pass after the stop drains what is left
    pollfd wait{file, POLLIN, 0};
    // Waits at most 20 ms, so a stop is noticed soon even if nothing arrives.
    poll(&wait, 1, 20);
    ssize_t count;
    while ((count = read(file, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<std::size_t>(count));
    // A count of 0 means no writer, -1 that a writer has nothing to read now. Once a writer has
    // closed, poll() returns immediately, and without this pause the loop would spin.
    if (count == 0)
      usleep(5000); // no writer (yet, or any more)
  }
}

// Gives bare names, folders included and hidden files left out.
std::set<std::string> filesIn(const std::string& folder)
{
  std::set<std::string> names;
  for (const QString& name : QDir(qt(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
    names.insert(name.toStdString());
  return names;
}

bool fileExists(const std::string& path)
{
  return QFileInfo::exists(qt(path));
}

std::vector<std::string> splitAt(const std::string& text, char separator)
{
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    parts.push_back(part);
  // getline() yields nothing after a final separator, so the empty last part is added here:
  // "a\tb\t" gives "a", "b" and "". An empty text gives no parts.
  if (!text.empty() && text.back() == separator)
    parts.emplace_back();
  return parts;
}

// The volumes of a voxel lie side by side in the buffer. With 18 volumes in and {9} kept, voxel 2
// compares out[2] with in[2 * 18 + 9] = in[45]. The order of the kept list counts, and its indices
// must be below the input's length.
bool holdsExactlyTheVolumes(const testing::DwiImage* input, const testing::DwiImage* output,
                            const std::vector<unsigned>& kept)
{
  // Must come first: equal regions and lengths keep the loops inside both buffers.
  if (output->GetVectorLength() != kept.size() ||
      output->GetLargestPossibleRegion() != input->GetLargestPossibleRegion())
    return false;
  const std::size_t voxels = input->GetLargestPossibleRegion().GetNumberOfPixels();
  const std::size_t inLength = input->GetVectorLength();
  const unsigned short* in = input->GetBufferPointer();
  const unsigned short* out = output->GetBufferPointer();
  for (std::size_t n = 0; n < voxels; ++n)
    for (std::size_t k = 0; k < kept.size(); ++k)
      if (out[n * kept.size() + k] != in[n * inLength + kept[k]])
        return false;
  return true;
}

// Baselines come first, so phantom(2, 8) has them at volumes 0 and 1 and its directions at 2 to 9.
// Tests pick volumes by these positions.
testing::DwiParameters phantom(unsigned baselines, unsigned directions)
{
  testing::DwiParameters p;
  p.gradients =
      testing::makeGradientTable({baselines, directions, 1, testing::BaselinePlacement::First});
  return p;
}

void writeDwiWithoutLastGradientKey(const testing::DwiImage* dwi, const std::string& path)
{
  ASSERT_EQ(path.substr(path.size() - 5), ".nhdr") << "the header must be a text file of its own";
  testing::writeDwi(dwi, path);
  std::string header = readTextFile(path);
  const auto at = header.rfind("DWMRI_gradient_");
  ASSERT_NE(at, std::string::npos);
  // The + 1 takes the newline along; a blank line left behind would end the NRRD header there.
  header.erase(at, header.find('\n', at) - at + 1);
  writeTextFile(path, header);
}
} // namespace zentrel::batchtest
