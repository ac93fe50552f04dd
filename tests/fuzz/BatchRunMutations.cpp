// A mutation driver of whole batch runs. Unlike the reading fuzzer, which
// flips lines and bytes of NRRD files at random and reads them in-process,
// each case here starts the real program (any build of it) in a folder of its
// own on a small valid DWI and protocol, changed by a few mutations drawn
// from a catalogue on three axes: the NRRD header (field by field, keys given
// twice or hidden after a CR, typed text data), the protocol (suffixes,
// numbers, document shape) and the output names (missing folders, FIFOs with
// and without a reader, devices, sockets, links to inputs and to outputs not
// yet made, planted temporaries). Each mutation states what the run must do
// (refuse, go through, or either), and every run is checked for a crash, a
// hang, a changed input, a wrong success (a run that should have been
// refused, or an output that looks complete and does not read) and
// temporaries left behind.
//
//   BatchRunMutations --zentrel PATH [--cases N] [--seed S] [--timeout SECONDS]
//                     [--only CASE] [--keep FOLDER] [--verbose]

#include "BatchTestSupport.h"
#include "DwiFile.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "FuzzSupport.h"
#include "ModelTestSupport.h"

#include <QDomDocument>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. Start copies the variables from it for the child.
extern char** environ;

namespace fs = std::filesystem;
using namespace zentrel::testing;
using zentrel::batchtest::ProtocolFile;

namespace
{
struct Options
{
  std::string zentrel;
  unsigned cases = 300;
  unsigned seed = 1;
  int timeout = 60;
  // -1 runs all cases. Otherwise the one with this number runs, and it is the same case as in a
  // full run because each case seeds its own generator.
  long only = -1;
  // When empty, the scratch folder is deleted at the end. Otherwise the folders of broken cases
  // stay for a closer look.
  std::string keep;
  bool verbose = false;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
  for (int i = 1; i < argc; ++i)
  {
    const std::string option = argv[i];
    // An option that needs a value but stands last matches none of the branches below and ends in
    // the usage text.
    const bool hasValue = i + 1 < argc;
    if (option == "--zentrel" && hasValue)
      options.zentrel = argv[++i];
    else if (option == "--cases" && hasValue)
      options.cases = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (option == "--seed" && hasValue)
      options.seed = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (option == "--timeout" && hasValue)
      options.timeout = std::stoi(argv[++i]);
    else if (option == "--only" && hasValue)
      options.only = std::stol(argv[++i]);
    else if (option == "--keep" && hasValue)
      options.keep = argv[++i];
    else if (option == "--verbose")
      options.verbose = true;
    else
      return false;
  }
  return !options.zentrel.empty();
}

using zentrel::fuzz::Joined;
using zentrel::fuzz::Lines;
using zentrel::fuzz::Pick;
using zentrel::fuzz::Random;

// The draw lies in [0, 1), so a probability of 0 never holds and 1 always does. Each call advances
// the generator, so an added or removed call changes what the rest of the case draws for a given
// seed.
bool Chance(Random& random, double probability)
{
  return std::uniform_real_distribution<double>(0, 1)(random) < probability;
}

// What a mutation requires of the run.
enum class Expect
{
  // Asks nothing of the exit code. The checks for crashes, hangs, changed inputs and leftovers
  // still apply.
  Either,
  Refusal, // exit code 1 or 255, with a message, and no QC'ed DWI
  Success  // the pipeline runs through
};

// ---- the case --------------------------------------------------------------

struct Case
{
  std::string header; // the DWI's header, ending with its last line break
  std::string data;   // attached data, or the detached data file's bytes
  bool attached = true;
  std::string dwiStem = "dwi";
  ProtocolFile protocol;
  // Must agree with the suffix set in the protocol, since Judge looks for the QC'ed DWI under
  // dwiStem plus this text. When it is empty, Judge looks for no such file.
  std::string qcedSuffix = "_QCed.nrrd";
  std::vector<std::string> arguments; // after -w and -p
  // Made in the folder before the run: FIFOs, links, folders, sockets.
  std::vector<std::function<void(const fs::path&)>> setups;
  std::vector<std::string> readFifos;                          // FIFOs read while the run goes
  std::vector<std::function<void(std::string&)>> protocolText; // edits of the written file
  std::vector<std::string> plantedTemporaries;                 // must be gone after the run
  // The run then writes prot.xml itself, so WriteCase leaves that file out of the inputs that must
  // not change.
  bool savesProtocol = false;
  bool dataChanged = false;
  // Header fields that already have a mutated value. A second draw of the same field is dropped,
  // so that the requirement of the first still fits the file.
  std::set<std::string> fieldsChanged;
  std::string headerEnd = "\n"; // the blank line before attached data
  Expect expect = Expect::Either;
  std::string what;

  std::string dwiName() const { return dwiStem + (attached ? ".nrrd" : ".nhdr"); }
  std::string dataName() const { return dwiStem + ".raw"; }

  // A refusal that one mutation requires holds whatever the others allow; a
  // run is due to go through only when no mutation may stop it.
  void Require(Expect e)
  {
    // The three flags collect what all mutations said, so the order of the calls does not matter.
    // Success with Either gives Either, Success with Refusal gives Refusal, and without any call
    // the case stays at Either.
    refusalDue = refusalDue || e == Expect::Refusal;
    mayStop = mayStop || e == Expect::Either;
    successDue = successDue || e == Expect::Success;
    expect = refusalDue               ? Expect::Refusal
             : successDue && !mayStop ? Expect::Success
                                      : Expect::Either;
  }
  bool refusalDue = false, mayStop = false, successDue = false;
  void Note(const std::string& mutation) { what += (what.empty() ? "" : ", ") + mutation; }
};

// The index of the first line that starts with the prefix, or the count.
std::size_t LineOf(const std::vector<std::string>& lines, const std::string& prefix)
{
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0)
      return i;
  return lines.size();
}

// Replaces the first line of the field or adds one at the end of the header. The colon in the
// searched text keeps "space" from matching the "space directions" line.
void SetField(Case& c, const std::string& field, const std::string& value)
{
  std::vector<std::string> lines = Lines(c.header);
  const std::size_t at = LineOf(lines, field + ":");
  const std::string line = field + ": " + value;
  if (at < lines.size())
    lines[at] = line;
  else
    lines.push_back(line);
  c.header = Joined(lines);
}

// ---- header mutations ------------------------------------------------------

struct FieldValue
{
  // The values are chosen against the seeds' sizes of 7 16 16 8, which are 14336 numbers. Nine
  // slices would need 16128 and seven 12544, so neither fits the data.
  const char* field;
  const char* value;
  Expect expect;
};

// Values of the fields that the program must refuse, and some it may read.
const FieldValue kFieldValues[] = {
    {"sizes", "7 16 16 9", Expect::Refusal},
    {"sizes", "7 16 16 7", Expect::Refusal},
    {"sizes", "7 16 16", Expect::Refusal},
    {"sizes", "0 16 16 8", Expect::Refusal},
    {"sizes", "7 16 16 99999999999999", Expect::Refusal},
    {"sizes", "7 -16 16 8", Expect::Refusal},
    {"sizes", "7 16.5 16 8", Expect::Refusal},
    {"dimension", "5", Expect::Refusal},
    {"dimension", "3", Expect::Refusal},
    {"type", "quad", Expect::Refusal},
    {"type", "block", Expect::Refusal},
    {"type", "float", Expect::Refusal}, // the raw bytes no longer match the sizes
    {"type", "short", Expect::Either},
    {"encoding", "bzip2", Expect::Refusal},
    {"encoding", "hex", Expect::Refusal},
    {"endian", "big", Expect::Either},
    {"endian", "middle", Expect::Refusal},
    {"space directions", "none (nan,0,0) (0,2,0) (0,0,2)", Expect::Refusal},
    {"space directions", "none (0,0,0) (0,2,0) (0,0,2)", Expect::Refusal},
    {"space directions", "none (1e400,0,0) (0,2,0) (0,0,2)", Expect::Refusal},
    {"space origin", "(inf,0,0)", Expect::Refusal},
    {"measurement frame", "(1,0,0) (0,1,0)", Expect::Refusal},
    {"measurement frame", "(nan,0,0) (0,1,0) (0,0,1)", Expect::Refusal},
    {"kinds", "RGB-color space space space", Expect::Refusal},
    {"kinds", "list space space list", Expect::Refusal},
    {"kinds", "list space space space", Expect::Either},
    {"thicknesses", "nan nan nan -2", Expect::Refusal},
    {"space", "right-anterior-superior", Expect::Either},
    {"byte skip", "-1", Expect::Either},
    {"line skip", "99999999999", Expect::Refusal},
};

struct KeyEdit
{
  const char* name;
  // Has to match the seed's text exactly, including a value where one is given, or EditKey leaves
  // the case as it is.
  const char* from; // a line's beginning in the seed's header
  const char* to;   // what it becomes (the whole line, with its value)
  Expect expect;
};

// Keys as the NRRD reader sees them; the seed's gradient 1 is "0.5846...".
const KeyEdit kKeyEdits[] = {
    {"gradient key twice, two values",
     "DWMRI_gradient_0002:=", "DWMRI_gradient_0002:=0 0 1\nDWMRI_gradient_0002:=", Expect::Refusal},
    {"gradient key twice, one value",
     "DWMRI_gradient_0000:=", "DWMRI_gradient_0000:=0 0 0\nDWMRI_gradient_0000:=", Expect::Success},
    {"b-value twice, two values",
     "DWMRI_b-value:=", "DWMRI_b-value:=3000\nDWMRI_b-value:=", Expect::Refusal},
    {"b-value twice, one value written twice", "DWMRI_b-value:=1000",
     "DWMRI_b-value:=1000.0\nDWMRI_b-value:=1000", Expect::Success},
    {"b-value again after a CR",
     "DWMRI_b-value:=", "# by hand\rDWMRI_b-value:=5\nDWMRI_b-value:=", Expect::Refusal},
    {"gradient key again after a CR", "DWMRI_gradient_0003:=",
     "# by hand\rDWMRI_gradient_0003:=1 1 1\nDWMRI_gradient_0003:=", Expect::Refusal},
    {"a gradient key missing", "DWMRI_gradient_0004:=", "# DWMRI_gradient_0004:=", Expect::Refusal},
    {"a gradient key numbered beyond the volumes",
     "DWMRI_gradient_0004:=", "DWMRI_gradient_0009:=", Expect::Refusal},
    {"a gradient of two numbers", "DWMRI_gradient_0005:=", "DWMRI_gradient_0005:=1 0\n#",
     Expect::Refusal},
    {"a gradient that is no number", "DWMRI_gradient_0005:=", "DWMRI_gradient_0005:=a b c\n#",
     Expect::Refusal},
    {"a b-value of two numbers", "DWMRI_b-value:=", "DWMRI_b-value:=1000 2000\n#", Expect::Refusal},
    {"a stray b-value key",
     "DWMRI_b-value:=", "DWMRI_b-value :=1000\nDWMRI_b-value:=", Expect::Refusal},
    {"a repeated field", "sizes:", "sizes: 7 16 16 8\nsizes:", Expect::Refusal},
};

// Replaces just the matched beginning, so the old value stays behind the new text. An edit that
// ends with the same key therefore puts a line in front of the old one, and an edit that ends with
// "\n#" turns the old value into a comment.
void EditKey(Case& c, const KeyEdit& edit)
{
  // The line break in front ties the match to the start of a line. A header rewritten with bare CR
  // breaks has none, and the case then gets neither the edit nor its requirement.
  const std::size_t at = c.header.find(std::string("\n") + edit.from);
  if (at == std::string::npos)
    return;
  c.header.replace(at + 1, std::strlen(edit.from), edit.to);
  c.Require(edit.expect);
  c.Note(edit.name);
}

// Whole numbers written as the header's type (unsigned short) must be; the
// others are refused.
const std::pair<const char*, Expect> kTextNumbers[] = {
    {"12.5", Expect::Refusal},  {"1e3", Expect::Refusal},  {"-5", Expect::Refusal},
    {"65536", Expect::Refusal}, {"0x10", Expect::Refusal}, {"abc", Expect::Refusal},
    {"+7", Expect::Success},    {"007", Expect::Success},  {"", Expect::Refusal}};

void MutateTextData(Case& c, Random& random)
{
  // Once: a second word could land on the first.
  if (c.header.find("encoding: ascii") == std::string::npos || c.dataChanged)
    return;
  c.dataChanged = true;
  const auto& [word, expect] = kTextNumbers[Pick(random, std::size(kTextNumbers))];
  // Starts at a random place and takes the next blank. The last number of a row is followed by a
  // line break, so a blank always has a number after it, and a draw too close to the end finds
  // none.
  const std::size_t at = c.data.find(' ', Pick(random, c.data.size()));
  if (at == std::string::npos)
    return;
  const std::size_t end = c.data.find_first_of(" \n", at + 1);
  // Replaces the characters between this blank and the next blank or line break: in "12 40 7" with
  // the first blank drawn, 40 goes. The empty word leaves two blanks side by side, which makes one
  // number fewer than the sizes ask for.
  c.data.replace(at + 1, (end == std::string::npos ? c.data.size() : end) - at - 1, word);
  c.Require(expect);
  c.Note(std::string("text number \"") + word + "\"");
}

void MutateHeader(Case& c, Random& random)
{
  // Fields and keys have two of the seven values each, the other mutations one. A draw that does
  // not fit the seed or repeats an earlier change does nothing.
  switch (Pick(random, 7))
  {
  case 0:
  case 1:
  {
    const FieldValue& v = kFieldValues[Pick(random, std::size(kFieldValues))];
    // A second value of one field would undo what the first requires.
    if (!c.fieldsChanged.insert(v.field).second)
      break;
    SetField(c, v.field, v.value);
    // Text numbers fit another type or encoding as well as they do this one.
    const bool text = c.header.find("encoding: ascii") != std::string::npos;
    const std::string field = v.field;
    c.Require(text && (field == "type" || field == "encoding") ? Expect::Either : v.expect);
    c.Note(std::string(v.field) + ": " + v.value);
    break;
  }
  case 2:
  case 3:
    EditKey(c, kKeyEdits[Pick(random, std::size(kKeyEdits))]);
    break;
  case 4: // line breaks as other systems write them: the reader takes them all
  {
    if (c.headerEnd != "\n")
      break; // once: "\r\n" made "\r\r" would be a blank line
    const std::string lineBreak = Chance(random, 0.5) ? "\r\n" : "\r";
    std::string changed;
    for (char ch : c.header)
      changed += ch == '\n' ? lineBreak : std::string(1, ch);
    c.header = changed;
    // WriteCase puts this text between header and attached data, so the blank line needs the same
    // kind of break as the lines above it. The data bytes themselves are not touched.
    c.headerEnd = lineBreak;
    c.Require(Expect::Success);
    c.Note(lineBreak == "\r" ? "CR line breaks" : "CRLF line breaks");
    break;
  }
  case 5:
    if (c.header.find("encoding: ascii") != std::string::npos)
      MutateTextData(c, random);
    else if (c.header.find("encoding: raw") != std::string::npos && !c.dataChanged)
    {
      c.dataChanged = true;
      // Two bytes are one voxel value of the 16-bit seeds, so the data end up exactly one number
      // short or one too long.
      const bool shorter = Chance(random, 0.5);
      c.data = shorter ? c.data.substr(0, c.data.size() - 2) : c.data + "xx";
      c.Require(Expect::Refusal);
      c.Note(shorter ? "raw data cut short" : "raw data with bytes after them");
    }
    break;
  default:
    if (!c.attached)
    {
      static const std::pair<const char*, const char*> files[] = {
          {"missing.raw", "a missing data file"},
          {"folder", "a folder as data file"},
          {"/dev/zero", "a device as data file"},
          {"data.fifo", "a FIFO as data file"},
          {"prot.xml", "the protocol as data file"}};
      const auto& [name, note] = files[Pick(random, std::size(files))];
      SetField(c, "data file", name);
      // The folder and the FIFO are made whichever name was drawn. Nothing ever writes to the
      // FIFO, so a program that opens it the plain way would wait until the time-out and be
      // reported as a hang.
      c.setups.push_back(
          [](const fs::path& folder)
          {
            fs::create_directory(folder / "folder");
            mkfifo((folder / "data.fifo").c_str(), 0600);
          });
      c.Require(Expect::Refusal);
      c.Note(note);
    }
    else
    {
      SetField(c, "sizes", "7 16 16 8 " + std::string(1000, '1'));
      c.Require(Expect::Refusal);
      c.Note("a field line too long");
    }
  }
}

// ---- protocol mutations ----------------------------------------------------

void MutateProtocol(Case& c, Random& random)
{
  // MakeCase calls this once and before MutateOutputs, which builds file names from the suffix
  // chosen here.
  switch (Pick(random, 9))
  {
  case 0:
  {
    static const std::pair<const char*, Expect> suffixes[] = {
        {"_QCed.nhdr", Expect::Success},
        {"", Expect::Success},
        {"_sub/QCed.nrrd", Expect::Refusal}, // a folder that does not exist
        {"_QCReport.txt", Expect::Refusal},  // the report's name
        {"_Summary.txt", Expect::Refusal}};
    const auto& [suffix, expect] = suffixes[Pick(random, std::size(suffixes))];
    c.protocol.set("QC_QCedDWIFileNameSuffix", suffix);
    // Keeps Judge and OutputName in step with the protocol. Without this line they would look for
    // the QC'ed DWI under its former name.
    c.qcedSuffix = suffix;
    c.Require(expect);
    c.Note(std::string("QC'ed suffix \"") + suffix + "\"");
    break;
  }
  case 1:
  {
    // None of these is a finite number in plain notation: 1e400 is beyond the range of a double,
    // and "0,2" has a decimal comma.
    static const char* const numbers[] = {"abc", "0,2", "nan", "1e400", ""};
    const char* number = numbers[Pick(random, std::size(numbers))];
    c.protocol.set("QC_badGradientPercentageTolerance", number);
    c.Require(Expect::Refusal);
    c.Note(std::string("tolerance \"") + number + "\"");
    break;
  }
  case 2:
    c.protocolText.push_back(
        [](std::string& text) {
          // The start tag has to be in the written file, because insert throws when find returns
          // npos. A document type must stand before the root element to be well-formed.
          text.insert(text.find("<ProtocolSettings"),
                      "<!DOCTYPE p [<!ENTITY big \"xxxxxxxxxx\">]>\n");
        });
    c.Require(Expect::Refusal);
    c.Note("a document type");
    break;
  case 3:
    c.protocolText.push_back(
        [](std::string& text)
        {
          std::string deep;
          for (int level = 0; level < 20; ++level)
            deep += "<entry parameter=\"x\">";
          for (int level = 0; level < 20; ++level)
            deep += "</entry>";
          // Goes in before the closing tag of the root, so the document stays well-formed and its
          // depth is the one thing to object to.
          text.insert(text.rfind("</ProtocolSettings>"), deep + "\n");
        });
    c.Require(Expect::Refusal);
    c.Note("entries 20 deep");
    break;
  case 4:
    // The second half holds the closing tag of the root element, so what is left is not
    // well-formed XML.
    c.protocolText.push_back([](std::string& text) { text.resize(text.size() / 2); });
    c.Require(Expect::Refusal);
    c.Note("a protocol cut in half");
    break;
  case 5:
    c.protocol.on("SLICE_bCheck");
    c.Note("slice-wise check");
    if (Chance(random, 0.5))
    {
      // Gives two different outputs of one run the same file name, which has to be noticed before
      // one of them replaces the other.
      c.protocol.set("SLICE_excludedDWINrrdFileNameSuffix", c.qcedSuffix);
      c.Require(c.qcedSuffix.empty() ? Expect::Either : Expect::Refusal);
      c.Note("its excluded DWI under the QC'ed DWI's name");
    }
    break;
  case 6:
    c.protocol.on("INTERLACE_bCheck");
    c.Note("interlace-wise check");
    break;
  case 7:
    c.savesProtocol = true;
    c.arguments.insert(c.arguments.end(), {"-d", "-c"});
    c.Note("the default protocol saved and run");
    break;
  default:
    c.protocol.set("QC_reportFileNameSuffix", c.qcedSuffix);
    c.Require(c.qcedSuffix.empty() ? Expect::Either : Expect::Refusal);
    c.Note("the report under the QC'ed DWI's name");
  }
}

// ---- output mutations ------------------------------------------------------

void MakeSocket(const fs::path& path)
{
  // bind makes the socket's file in the case folder. Nothing listens on it, and Judge later checks
  // that the node is still a socket.
  const int file = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bind(file, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The socket stays bound for the driver's life; its file stays too.
}

void OutputName(Case& c, const std::string& option, Random& random)
{
  // -q gets result.out and -n gets notes.out, so both options can be mutated in one case without
  // meeting on a file.
  const std::string name = (option == "-q" ? "result" : "notes") + std::string(".out");
  // Adds the option, its requirement and its note together. The names are relative to the case
  // folder, which is the working folder of the program.
  const auto use = [&](const std::string& given, Expect expect, const std::string& note)
  {
    c.arguments.push_back(option);
    c.arguments.push_back(given);
    c.Require(expect);
    c.Note(option + " " + note);
  };
  switch (Pick(random, 11))
  {
  case 0:
    use("missing/" + name, Expect::Refusal, "in a missing folder");
    break;
  case 1:
    c.setups.push_back([name](const fs::path& f) { fs::create_directory(f / name); });
    use(name, Expect::Refusal, "a folder");
    break;
  case 2:
    // Opening a FIFO for writing waits for a reader by default. The program has to refuse it, and
    // a run that waits instead is reported as a hang.
    c.setups.push_back([name](const fs::path& f) { mkfifo((f / name).c_str(), 0600); });
    use(name, Expect::Refusal, "a FIFO without a reader");
    break;
  case 3:
    c.setups.push_back([name](const fs::path& f) { mkfifo((f / name).c_str(), 0600); });
    // main attaches a reader to each FIFO named here before it starts the program.
    c.readFifos.push_back(name);
    use(name, Expect::Either, "a FIFO with a reader");
    break;
  case 4:
    if (Chance(random, 0.5))
      use("/dev/null", Expect::Either, "/dev/null");
    else
      use("/dev/stdout", Expect::Either, "the run's standard output, a file");
    break;
  case 5:
  {
    const std::string target =
        c.qcedSuffix.empty() ? c.dwiStem + "_QCReport.txt" : c.dwiStem + c.qcedSuffix;
    // The link points to nothing when the run starts, as a symbolic link needs no target. Text
    // written through it would land in the file that the pipeline makes later, by default
    // dwi_QCed.nrrd.
    c.setups.push_back([name, target](const fs::path& f) { fs::create_symlink(target, f / name); });
    use(name, Expect::Refusal, "a link to an output still to be made");
    break;
  }
  case 6:
  {
    const std::string input = c.attached ? c.dwiName() : c.dataName();
    // Both names share one inode, so writing into this one in place would change the input as
    // well. Judge would see that from the input's content. Setups run after the inputs are
    // written, so the file to link to exists.
    c.setups.push_back([name, input](const fs::path& f)
                       { fs::create_hard_link(f / input, f / name); });
    // Refused when it would be written, after the pipeline: the input stays.
    use(name, Expect::Either, "a hard link of an input");
    break;
  }
  case 7:
    // Either outcome is allowed, but unless the run saves the protocol itself, prot.xml is an
    // input and must keep its inode and content.
    c.setups.push_back([name](const fs::path& f) { fs::create_symlink("prot.xml", f / name); });
    use(name, Expect::Either, "a link to the protocol");
    break;
  case 8:
    c.setups.push_back([name](const fs::path& f) { MakeSocket(f / name); });
    use(name, Expect::Refusal, "a socket");
    break;
  case 9:
    use("r\x1b[1m" + name, Expect::Either, "a name with an escape character");
    break;
  default:
    use(name, Expect::Either, "a new file");
  }
}

void MutateOutputs(Case& c, Random& random)
{
  switch (Pick(random, 6))
  {
  case 0:
    OutputName(c, "-q", random);
    break;
  case 1:
    OutputName(c, "-n", random);
    break;
  case 2:
  {
    static const std::pair<const char*, Expect> folders[] = {
        {"missing", Expect::Refusal}, {"prot.xml", Expect::Refusal}, {"out", Expect::Either}};
    const auto& [folder, expect] = folders[Pick(random, std::size(folders))];
    // Made for all three draws. "missing" stays without a folder, and "prot.xml" is a file where a
    // folder is needed.
    c.setups.push_back([](const fs::path& f) { fs::create_directory(f / "out"); });
    c.arguments.insert(c.arguments.end(), {"-f", folder});
    c.Require(expect);
    c.Note(std::string("-f ") + folder);
    break;
  }
  case 3:
  {
    static const char* const stems[] = {"d\x1bwi", "d\twi", "d\\wi", "d\x01wi", "-dwi"};
    // Makes no requirement of its own, so the other mutations decide what is due. The stem is used
    // for the DWI, its data file and the outputs alike, which also takes these characters into the
    // messages and result files.
    c.dwiStem = stems[Pick(random, std::size(stems))];
    c.Note("a DWI name with \"" + c.dwiStem + "\"");
    break;
  }
  case 4:
  {
    // What a killed run leaves: removed by the next run onto the names.
    const std::string qced = c.dwiStem + (c.qcedSuffix.empty() ? "_QCed.nrrd" : c.qcedSuffix);
    // The names are built like the leftovers that Judge looks for: the .zentrel prefix, some
    // letters, a dot and the name of the output they were meant for.
    c.plantedTemporaries = {".zentrelDeadRun1." + c.dwiStem + "_QCReport.txt",
                            ".zentrelDeadRun2." + c.dwiStem + "_XMLQCResult.xml"};
    // With an empty suffix there is no QC'ed DWI, and so no run that would clear a temporary of
    // that name.
    if (!c.qcedSuffix.empty())
      c.plantedTemporaries.push_back(".zentrelDeadRun3." + qced);
    c.Note("temporaries of a killed run");
    break;
  }
  default:
    OutputName(c, "-q", random);
    OutputName(c, "-n", random);
  }
}

// ---- seeds -----------------------------------------------------------------

struct Seed
{
  std::string name;
  std::string header;
  std::string data;
  bool attached = true;
};

std::string FileBytes(const fs::path& path)
{
  return readTextFile(path.string());
}

// Writes one small DWI in three forms and takes the files apart into header and data, so that
// mutations can edit them as text. The fourth seed is made from the first by spelling its bytes
// out as numbers.
std::vector<Seed> MakeSeeds(const fs::path& folder)
{
  DwiParameters parameters;
  parameters.size = {16, 16, 8};
  parameters.gradients = makeGradientTable({1, 6, 1, BaselinePlacement::First});
  const DwiImage::Pointer dwi = makeDwi(parameters);
  writeDwi(dwi, (folder / "raw.nrrd").string(), false);
  writeDwi(dwi, (folder / "gzip.nrrd").string(), true);
  writeDwi(dwi, (folder / "raw.nhdr").string(), false);
  std::vector<Seed> seeds;
  for (const auto& [name, file] :
       {std::pair{"attached raw", "raw.nrrd"}, {"attached gzip", "gzip.nrrd"}})
  {
    const std::string bytes = FileBytes(folder / file);
    // The first empty line ends an NRRD header. The header keeps its last line break and the data
    // begin after the empty line, so Case::headerEnd has to supply the break that is cut out here.
    const std::size_t end = bytes.find("\n\n");
    seeds.push_back({name, bytes.substr(0, end + 1), bytes.substr(end + 2), true});
  }
  // Writing raw.nhdr puts the voxels into raw.raw beside it. The header names that file, and
  // WriteCase later replaces the name with the one of the case.
  Seed detached{"detached raw", FileBytes(folder / "raw.nhdr"), FileBytes(folder / "raw.raw"),
                false};
  seeds.push_back(detached);

  // The same voxels as text numbers.
  Seed text = seeds[0];
  text.name = "attached text";
  text.data.clear();
  const std::string& raw = seeds[0].data;
  // Takes two bytes as one number with the low byte first: 44 followed by 1 gives 44 + 256 = 300.
  // The casts to unsigned char keep bytes above 127 from turning negative. A row has 16 numbers,
  // as the last of them begins at byte 30 of each 32.
  for (std::size_t at = 0; at + 1 < raw.size(); at += 2)
    text.data +=
        std::to_string(static_cast<unsigned char>(raw[at]) |
                       static_cast<unsigned>(static_cast<unsigned char>(raw[at + 1])) << 8) +
        (at % 32 == 30 ? "\n" : " ");
  // A Case is used here merely because SetField works on one.
  Case edited;
  edited.header = text.header;
  SetField(edited, "encoding", "ascii");
  text.header = edited.header;
  seeds.push_back(text);
  return seeds;
}

// ---- running ---------------------------------------------------------------

struct Run
{
  // The status as waitpid delivers it, to be read with WIFEXITED and WIFSIGNALED, or -1 when the
  // program could not be started.
  int status = 0;
  bool timedOut = false;
  std::string out, err;
};

// Starts the program from its path with an argument list (no shell) in the
// folder, and kills it when the time is up.
Run Start(const std::string& program, const std::vector<std::string>& arguments,
          const fs::path& folder, int timeout)
{
  // The two text files lie beside the case folder and not in it, so they do not show up when Judge
  // compares the folder's content.
  const fs::path out = folder / ".." / (folder.filename().string() + ".out");
  const fs::path err = folder / ".." / (folder.filename().string() + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries the actions out in this order, so a relative path in the lines below would
  // be looked up from the case folder. For the same reason main makes the program's path absolute.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, so that vector must not change before the program
  // is started. The same holds for environment and envp.
  for (std::string& argument : all)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  // A folder of its own for temporary files lets Judge see what a run leaves there. One thread
  // keeps the run the same on machines with different numbers of cores.
  std::vector<std::string> environment = {"ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1",
                                          "TMPDIR=" + (folder / "tmp").string()};
  // The caller's values of these two variables are left out, since a name given twice could let
  // the wrong one win. 7 and 37 are the lengths of the names with their equals sign.
  for (char** variable = environ; *variable; ++variable)
    if (std::strncmp(*variable, "TMPDIR=", 7) != 0 &&
        std::strncmp(*variable, "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=", 37) != 0)
      environment.push_back(*variable);
  std::vector<char*> envp;
  for (std::string& variable : environment)
    envp.push_back(variable.data());
  envp.push_back(nullptr);

  Run run;
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
  {
    run.status = -1;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  // With WNOHANG the call returns 0 while the child runs and fills in the status once it has
  // ended. The pause of 2 ms below keeps the loop from using a whole core.
  while (waitpid(child, &run.status, WNOHANG) == 0)
  {
    if (std::chrono::steady_clock::now() > deadline)
    {
      run.timedOut = true;
      kill(child, SIGKILL);
      // The second wait collects the killed child. Without it a zombie process would remain for
      // each hang until the driver ends.
      waitpid(child, &run.status, 0);
      break;
    }
    usleep(2000);
  }
  run.out = FileBytes(out);
  run.err = FileBytes(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

// What a file is and holds, to tell whether a run changed it.
struct Snapshot
{
  mode_t type = 0;
  // Tells a file that was replaced from one that was left alone, even when the new file has the
  // same content.
  ino_t inode = 0;
  std::string content; // of a regular file; a link's target
};

std::map<std::string, Snapshot> SnapshotOf(const fs::path& folder)
{
  std::map<std::string, Snapshot> files;
  // Looks at the folder's own entries and does not go down into subfolders, so what a run writes
  // into out or tmp is not part of the picture.
  for (const auto& entry : fs::directory_iterator(folder))
  {
    struct stat status
    {
    };
    // lstat describes a link itself and not its target, so links that lead nowhere are recorded
    // too.
    if (lstat(entry.path().c_str(), &status) != 0)
      continue;
    Snapshot s{status.st_mode & S_IFMT, status.st_ino, ""};
    // Only regular files are read. Opening a FIFO here could block the driver, and for such nodes
    // the type and inode have to do.
    if (S_ISREG(status.st_mode))
      s.content = FileBytes(entry.path());
    else if (S_ISLNK(status.st_mode))
      s.content = fs::read_symlink(entry.path()).string();
    files[entry.path().filename().string()] = s;
  }
  return files;
}

bool SameSnapshot(const Snapshot& a, const Snapshot& b)
{
  return a.type == b.type && a.inode == b.inode && a.content == b.content;
}

struct Verdict
{
  bool refused = false;
  std::vector<std::string> problems; // each one makes the case broken
};

// Reads the file with the reader from DwiFile, where null means failure. Its messages go to a
// buffer that is thrown away, and cout and cerr get their own buffers back before the return.
bool ReadsAsDwi(const std::string& file)
{
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
  const bool read = DwiFile::ReadDwiFile(file) != nullptr;
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  return read;
}

bool ParsesAsXml(const std::string& file)
{
  QFile in(QString::fromStdString(file));
  QDomDocument document;
  return in.open(QIODevice::ReadOnly) && document.setContent(&in);
}

// Compares the folder before and after the run and collects all problems instead of stopping at
// the first. The text before a problem's first colon is the kind under which main counts it, so
// the wording of new problems matters.
Verdict Judge(const Case& c, const Run& run, const fs::path& folder,
              const std::map<std::string, Snapshot>& before, const std::set<std::string>& inputs)
{
  Verdict v;
  const bool signalled = WIFSIGNALED(run.status);
  // -1 stands for a run that did not end by itself. It matches neither refusal code, so a crash is
  // never taken for a refusal.
  const int code = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  // The time-out is asked first, because Start ends such a run with SIGKILL and it would otherwise
  // be listed as a crash.
  if (run.timedOut)
    v.problems.push_back("hang: still running after the time-out");
  else if (signalled)
    v.problems.push_back("crash: signal " + std::to_string(WTERMSIG(run.status)));
  // A sanitizer can report an error in a program that goes on and exits normally, so the error
  // text is searched as well as the status.
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    if (run.err.find(report) != std::string::npos)
      v.problems.push_back(std::string("crash: ") + report);

  // An exit status keeps eight bits, so a program that returns -1 is seen here as 255.
  v.refused = code == 255 || code == 1;
  const std::map<std::string, Snapshot> after = SnapshotOf(folder);
  for (const std::string& input : inputs)
  {
    const auto was = before.find(input);
    const auto is = after.find(input);
    // A deleted input counts as changed, and so does one that was replaced by an equal copy, since
    // its inode differs.
    if (was != before.end() && (is == after.end() || !SameSnapshot(was->second, is->second)))
      v.problems.push_back("changed input: " + input);
  }
  // FIFOs, folders and sockets that the run was given stay what they were.
  for (const auto& [name, was] : before)
    if (was.type != S_IFREG && was.type != S_IFLNK &&
        (!after.count(name) || after.at(name).type != was.type))
      v.problems.push_back("a " + std::string(was.type == S_IFIFO ? "FIFO" : "node") +
                           " was replaced: " + name);
  struct stat null
  {
  };
  if (stat("/dev/null", &null) != 0 || !S_ISCHR(null.st_mode))
    v.problems.push_back("changed input: /dev/null is no device any more");

  const std::string qced = folder / (c.dwiStem + c.qcedSuffix);
  // Counts a regular file under the QC'ed DWI's name that is new or differs from the one before
  // the run. A file that was already there and stayed as it was does not count as written.
  const bool qcedWritten =
      !c.qcedSuffix.empty() && after.count(c.dwiStem + c.qcedSuffix) &&
      after.at(c.dwiStem + c.qcedSuffix).type == S_IFREG &&
      !(before.count(c.dwiStem + c.qcedSuffix) &&
        SameSnapshot(before.at(c.dwiStem + c.qcedSuffix), after.at(c.dwiStem + c.qcedSuffix)));
  // A refusal needs both the exit code and the missing DWI. A run that exits with 1 but has
  // written the QC'ed DWI is still a wrong success.
  if (c.expect == Expect::Refusal && (!v.refused || qcedWritten))
    v.problems.push_back("wrong success: exit code " + std::to_string(code) +
                         (qcedWritten ? ", a QC'ed DWI written" : "") + " where a refusal was due");
  if (qcedWritten && !ReadsAsDwi(qced))
    v.problems.push_back("wrong success: the QC'ed DWI does not read");
  const std::string xml = folder / (c.dwiStem + "_XMLQCResult.xml");
  if (after.count(c.dwiStem + "_XMLQCResult.xml") && !ParsesAsXml(xml))
    v.problems.push_back("wrong success: the QC-result file is no XML");
  // A killed process has no chance to tidy up, so leftovers are held against a run only when it
  // ended by itself.
  if (!signalled && !run.timedOut)
  {
    for (const auto& [name, s] : after)
      if (name.rfind(".zentrel", 0) == 0 && !before.count(name))
        v.problems.push_back("a temporary left: " + name);
    // A refused run may stop before it reaches the clearing of old temporaries, so the planted
    // files must be gone only after a run that was not refused.
    for (const std::string& planted : c.plantedTemporaries)
      if (!v.refused && after.count(planted))
        v.problems.push_back("a killed run's temporary not removed: " + planted);
    if (fs::exists(folder / "tmp") && !fs::is_empty(folder / "tmp"))
      v.problems.push_back("a temporary left in the system's temporary folder");
  }
  return v;
}

Case MakeCase(const std::vector<Seed>& seeds, Random& random)
{
  const Seed& seed = seeds[Pick(random, seeds.size())];
  Case c;
  c.header = seed.header;
  c.data = seed.data;
  c.attached = seed.attached;
  c.Note(seed.name);
  // The shares overlap, so a case can be mutated on all three axes. When neither header nor
  // protocol is drawn (0.45 * 0.6 = 27 % of the cases), the outputs are mutated for certain, so no
  // case passes without an attempt.
  const bool header = Chance(random, 0.55);
  const bool protocol = Chance(random, 0.4);
  const bool outputs = Chance(random, 0.5) || (!header && !protocol);
  // The protocol comes before the outputs because OutputName and the planted temporaries use the
  // QC'ed suffix that it may change.
  if (protocol)
    MutateProtocol(c, random);
  if (header)
    MutateHeader(c, random);
  // A second round on the same header. fieldsChanged, dataChanged and headerEnd keep it from
  // undoing the first.
  if (header && Chance(random, 0.2))
    MutateHeader(c, random);
  if (outputs)
    MutateOutputs(c, random);
  return c;
}

// Writes the case's files; returns the names of its inputs.
std::set<std::string> WriteCase(const Case& c, const fs::path& folder)
{
  // Start names this folder in TMPDIR, so it has to exist before the program runs.
  fs::create_directories(folder / "tmp");
  std::string header = c.header;
  if (!c.attached)
  {
    // Gives the detached data file the case's own stem; 18 is the length of the text that is
    // replaced. A header whose data file was mutated no longer has this text and keeps the mutated
    // name.
    const std::size_t at = header.find("data file: raw.raw");
    if (at != std::string::npos)
      header.replace(at, 18, "data file: " + c.dataName());
    writeTextFile((folder / c.dataName()).string(), c.data);
  }
  writeTextFile((folder / c.dwiName()).string(),
                c.attached ? header + c.headerEnd + c.data : header);
  c.protocol.write((folder / "prot.xml").string());
  // The protocol is written first and then edited as text, since a cut document or one with a
  // document type cannot be expressed through ProtocolFile's settings.
  std::string text = FileBytes(folder / "prot.xml");
  for (const auto& edit : c.protocolText)
    edit(text);
  writeTextFile((folder / "prot.xml").string(), text);
  // Runs after the DWI, its data and the protocol are on disk, because a hard link can be made
  // only to a file that exists.
  for (const auto& setup : c.setups)
    setup(folder);
  for (const std::string& planted : c.plantedTemporaries)
    writeTextFile((folder / planted).string(), "left by a killed run\n");
  std::set<std::string> inputs = {c.dwiName()};
  if (!c.attached)
    inputs.insert(c.dataName());
  if (!c.savesProtocol)
    inputs.insert("prot.xml");
  return inputs;
}

} // namespace

int main(int argc, char** argv)
{
  Options options;
  if (!ParseOptions(argc, argv, options))
  {
    std::cerr << "usage: " << argv[0]
              << " --zentrel PATH [--cases N] [--seed S] [--timeout SECONDS] [--only CASE]"
                 " [--keep FOLDER] [--verbose]"
              << std::endl;
    // 2 means wrong usage, to tell it from 1, which says that a case broke.
    return 2;
  }
  options.zentrel = fs::absolute(options.zentrel).string();
  const fs::path scratch = zentrel::fuzz::ScratchFolder(options.keep, "zentrel-mutations-");
  fs::create_directories(scratch / "seeds");
  const std::vector<Seed> seeds = MakeSeeds(scratch / "seeds");

  const auto start = std::chrono::steady_clock::now();
  unsigned cases = 0, refused = 0, broken = 0, refusedWhereDue = 0, refusalsDue = 0;
  unsigned successesDue = 0, successesMade = 0;
  std::map<std::string, unsigned> problems;
  for (unsigned n = 0; n < options.cases; ++n)
  {
    if (options.only >= 0 && n != static_cast<unsigned>(options.only))
      continue;
    // Each case has a generator of its own, so --only 5 repeats case 5 of the full run without the
    // ones before it. With seed 1 it starts from 1000008, and two seeds share no start value
    // within 1000003 cases.
    Random random(options.seed * 1000003ull + n);
    const Case c = MakeCase(seeds, random);
    const fs::path folder = scratch / ("case" + std::to_string(n));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::set<std::string> inputs = WriteCase(c, folder);
    // Taken after WriteCase, so that links, FIFOs and planted files count as having been there
    // before the run.
    const std::map<std::string, Snapshot> before = SnapshotOf(folder);
    std::vector<std::string> arguments = {"-w", c.dwiName(), "-p", "prot.xml"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Run run;
    {
      // The readers have to be there before the program opens its FIFOs, and they are gone again
      // before Judge looks at the folder.
      std::vector<std::unique_ptr<zentrel::batchtest::FifoReader>> readers;
      for (const std::string& fifo : c.readFifos)
        readers.push_back(
            std::make_unique<zentrel::batchtest::FifoReader>((folder / fifo).string()));
      run = Start(options.zentrel, arguments, folder, options.timeout);
    }
    const Verdict v = Judge(c, run, folder, before, inputs);
    ++cases;
    refused += v.refused ? 1 : 0;
    refusalsDue += c.expect == Expect::Refusal ? 1 : 0;
    refusedWhereDue += c.expect == Expect::Refusal && v.refused ? 1 : 0;
    // A refusal where the run should go through is no damage, but worth a look.
    successesDue += c.expect == Expect::Success ? 1 : 0;
    successesMade += c.expect == Expect::Success && !v.refused ? 1 : 0;
    if (!v.problems.empty())
    {
      ++broken;
      std::cout << "case " << n << " (" << c.what << "):";
      for (const std::string& problem : v.problems)
      {
        std::cout << " " << problem << ";";
        // Counts by the text before the first colon, so "crash: signal 11" and "crash: signal 6"
        // both go under "crash". A problem without a colon counts under its whole text.
        ++problems[problem.substr(0, problem.find(':'))];
      }
      std::cout << std::endl;
      if (options.verbose)
        std::cout << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0) << run.err
                  << std::endl;
    }
    else if (options.verbose || (c.expect == Expect::Success && v.refused))
      std::cout << "case " << n << " (" << c.what << "): " << (v.refused ? "refused" : "loaded")
                << std::endl;
    // Folders of cases without a problem are deleted even with --keep, so what stays behind is
    // just the broken ones and the seeds.
    if (options.keep.empty() || v.problems.empty())
      fs::remove_all(folder);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "Batch run mutations: " << cases << " cases (seed " << options.seed << ") of "
            << options.zentrel << ": " << refused << " refused, " << cases - refused << " loaded, "
            << broken << " broken";
  for (const auto& [kind, count] : problems)
    std::cout << " (" << count << " " << kind << ")";
  std::cout << "; " << refusedWhereDue << " of " << refusalsDue << " due refusals made, "
            << successesMade << " of " << successesDue << " due runs through, in " << seconds
            << " s" << std::endl;
  if (options.keep.empty())
    fs::remove_all(scratch);
  // A refusal where a run should have gone through does not make the driver fail. It shows only in
  // the count of due runs and in the case's own line.
  return broken == 0 ? 0 : 1;
}
