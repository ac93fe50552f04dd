// A mutation fuzzer of DWI reading: seeded, deterministic mutations of a few
// valid NRRD DWI files, each read as the batch run reads its DWI. A crash ends
// the program (and fails the test); otherwise it prints how many cases it ran
// and how many were refused.
//
//   NrrdReadingFuzz [--cases N] [--seed S] [--only CASE] [--keep FOLDER] [--verbose]

#include "CIntensityMotionCheck.h"
#include "DWIGradientTable.h"
#include "DwiFile.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "FuzzSupport.h"
#include "Protocol.h"
#include "QCResult.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zentrel::testing;

namespace
{
struct Options
{
  unsigned cases = 3000;
  unsigned seed = 1;
  // A negative value runs all cases; otherwise the one case with this number, which must be below
  // cases to be reached.
  long only = -1;
  std::string keep;
  bool verbose = false;
};

// Returns false for an unknown option, and also for an option whose value is absent: hasValue is
// then false and the chain falls through to the last branch.
bool ParseOptions(int argc, char** argv, Options& options)
{
  for (int i = 1; i < argc; ++i)
  {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--cases" && hasValue)
      options.cases = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (option == "--seed" && hasValue)
      options.seed = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (option == "--only" && hasValue)
      options.only = std::stol(argv[++i]);
    else if (option == "--keep" && hasValue)
      options.keep = argv[++i];
    else if (option == "--verbose")
      options.verbose = true;
    else
      return false;
  }
  return true;
}

std::string ReadFile(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A valid DWI to start from: its header text, and for attached data the
// bytes after the header.
struct Seed
{
  std::string name;
  std::string header;       // ends with its last line break
  std::string attachedData; // empty for detached data
  bool attached = false;
  unsigned weight = 1; // how often it is picked, relative to the others
};

// Splits a file at its first blank line, unless a "data file:" is found in it. The header keeps
// the line break that ends its last line; the second one, which makes the blank line, is dropped
// here and written again by WriteCase. With detached data the whole file is the header.
Seed SeedFromFile(const std::string& name, const fs::path& file, unsigned weight)
{
  const std::string bytes = ReadFile(file);
  Seed seed{name, bytes, "", false, weight};
  const std::size_t end = bytes.find("\n\n");
  if (bytes.find("data file:") == std::string::npos && end != std::string::npos)
  {
    seed.header = bytes.substr(0, end + 1);
    seed.attachedData = bytes.substr(end + 2);
    seed.attached = true;
  }
  return seed;
}

// Replaces the line starting with the prefix.
std::string WithLine(const std::string& header, const std::string& prefix, const std::string& line)
{
  // The leading line break ties the prefix to the start of a line, so the very first line never
  // matches. Only the first match is replaced; without one the line is added at the end. The new
  // text may hold several lines, but just one old line goes: replacing a "data file: LIST 3"
  // leaves the file names below it.
  const std::size_t at = header.find("\n" + prefix);
  if (at == std::string::npos)
    return header + line + "\n";
  const std::size_t end = header.find('\n', at + 1);
  return header.substr(0, at + 1) + line + (end == std::string::npos ? "\n" : header.substr(end));
}

std::vector<Seed> MakeSeeds(const fs::path& folder)
{
  DwiParameters parameters;
  parameters.size = {6, 5, 4};
  parameters.gradients = makeGradientTable({1, 7, 1, BaselinePlacement::First});
  const DwiImage::Pointer dwi = makeDwi(parameters);
  writeDwi(dwi, (folder / "raw.nrrd").string(), false);
  writeDwi(dwi, (folder / "gzip.nrrd").string(), true);
  writeDwi(dwi, (folder / "raw.nhdr").string(), false);
  writeDwi(dwi, (folder / "gzip.nhdr").string(), true);
  std::vector<Seed> seeds = {
      SeedFromFile("attached raw", folder / "raw.nrrd", 16),
      SeedFromFile("attached gzip", folder / "gzip.nrrd", 16),
      SeedFromFile("detached raw", folder / "raw.nhdr", 16),
      SeedFromFile("detached gzip", folder / "gzip.nhdr", 16),
  };

  // The same data cut into one file per z slice, as a list and as a series.
  const std::string data = ReadFile(folder / "raw.raw");
  // The size in z is 4, so a quarter of the bytes is one slice, given that z is the slowest axis
  // in the file.
  const std::size_t slice = data.size() / 4;
  std::string listed = "data file: LIST 3";
  for (unsigned z = 0; z < 4; ++z)
  {
    const std::string name = "slice" + std::to_string(z) + ".raw";
    WriteFile(folder / name, data.substr(z * slice, slice));
    listed += "\n" + name;
  }
  // The copies below rely on the order of the list above: seeds[2] is the detached raw DWI and
  // seeds[0] the attached raw one. They also take over its weight and attached flag.
  Seed list = seeds[2];
  list.name = "detached list";
  list.header = WithLine(list.header, "data file:", listed);
  Seed series = seeds[2];
  series.name = "detached series";
  // First number, last number, step, and the dimension of the data in each file: slice0.raw to
  // slice3.raw, written above, each holding a block of 3 axes.
  series.header = WithLine(series.header, "data file:", "data file: slice%d.raw 0 3 1 3");
  seeds.push_back(list);
  seeds.push_back(series);

  // The same voxels as text, attached and detached.
  std::string numbers;
  // Two bytes make a value, the low byte first: 0x34 0x12 becomes 0x1234, written as 4660. The
  // casts to unsigned char keep bytes above 127 from turning negative. A last odd byte would be
  // left out.
  for (std::size_t at = 0; at + 1 < data.size(); at += 2)
  {
    const unsigned value = static_cast<unsigned char>(data[at]) |
                           static_cast<unsigned>(static_cast<unsigned char>(data[at + 1])) << 8;
    // at counts bytes, so at % 20 is 18 at each tenth value, which ends a line of text.
    numbers += std::to_string(value) + (at % 20 == 18 ? "\n" : " ");
  }
  Seed text = seeds[0];
  text.name = "attached text";
  text.header = WithLine(text.header, "encoding:", "encoding: ascii");
  text.attachedData = numbers;
  WriteFile(folder / "text.txt", numbers);
  Seed detachedText = seeds[2];
  detachedText.name = "detached text";
  detachedText.header = WithLine(WithLine(detachedText.header, "encoding:", "encoding: ascii"),
                                 "data file:", "data file: text.txt");
  seeds.push_back(text);
  seeds.push_back(detachedText);
  // A data file that would block a reader.
  mkfifo((folder / "fifo").c_str(), 0600);

  // The scanner's header, its data read in place.
  const fs::path scanner = ZENTREL_SHARED_DATA_DIR "/real/philips_dwi.nhdr";
  if (fs::exists(scanner))
  {
    // The eight seeds above weigh 128 together, so weight 1 picks this one about once in 129
    // cases.
    Seed real = SeedFromFile("scanner", scanner, 1);
    // The mutated header is written to the scratch folder, where a relative name would no longer
    // lead to the data. canonical gives an absolute path and follows links, so the data is looked
    // for beside the real header.
    const std::string data = fs::canonical(scanner).replace_filename("philips_dwi.raw.gz");
    real.header = WithLine(real.header, "data file:", "data file: " + data);
    seeds.push_back(real);
  }
  else
    std::cout << "The scanner DWI " << scanner << " is not there: fuzzing without it" << std::endl;
  return seeds;
}

// ---- mutations -------------------------------------------------------------

using zentrel::fuzz::Joined;
using zentrel::fuzz::Lines;
using zentrel::fuzz::Pick;
using zentrel::fuzz::Random;

// The array is taken by reference so that its length N is deduced; a list can grow without a count
// to update. Growing one changes what the same seed and case number produce.
template <typename T, std::size_t N> const T& PickOf(Random& random, const T (&items)[N])
{
  return items[Pick(random, N)];
}

// Values at and just past the limits of 16, 32 and 64 bit integers, numbers too large or very
// small for a double, spellings of nan and inf, and forms on which number parsers differ, such as
// "+3", "0x10" and "1,5".
const char* const Numbers[] = {"0",
                               "-1",
                               "1",
                               "2",
                               "3",
                               "7",
                               "-7",
                               "65535",
                               "65536",
                               "2147483647",
                               "2147483648",
                               "-2147483649",
                               "4294967296",
                               "18446744073709551615",
                               "18446744073709551616",
                               "4611686018427387904",
                               "1e308",
                               "1e400",
                               "-1e400",
                               "nan",
                               "NaN",
                               "-nan",
                               "inf",
                               "-inf",
                               "1e-320",
                               "0.5",
                               "-0",
                               "+3",
                               "0x10",
                               "",
                               "1,5"};

// Words that are valid in some other field, paths that are no ordinary data files, and printf
// directives, which matter where a data file name is used as a format.
const char* const Words[] = {
    "none",    "???",       "LIST",     "list",          "space",     "domain",
    "complex", "RGB-color", "3-vector", "vector",        "raw",       "gzip",
    "bzip2",   "hex",       "ascii",    "block",         "float",     "double",
    "int8",    "uint64",    "little",   "big",           "/dev/zero", ".",
    "..",      "/",         "%d",       "%s%n",          "%0999d",    "/proc/self/mem",
    "cell",    "node",      "(1,0,0)",  "(nan,nan,nan)", "()"};

const char* const Fields[] = {"type",
                              "dimension",
                              "sizes",
                              "kinds",
                              "encoding",
                              "endian",
                              "data file",
                              "datafile",
                              "byte skip",
                              "line skip",
                              "spacings",
                              "space",
                              "space origin",
                              "space directions",
                              "measurement frame",
                              "space dimension",
                              "centerings",
                              "thicknesses",
                              "axis mins",
                              "content",
                              "block size",
                              "units",
                              "labels",
                              "old min"};

const char* const Keys[] = {"DWMRI_b-value",       "DWMRI_gradient_0000",    "DWMRI_gradient_0003",
                            "DWMRI_gradient_9999", "DWMRI_gradient_",        "modality",
                            "DWMRI_NEX_0001",      "NRRD_measurement frame", "ITK_InputFilterName"};

// A number in the line, replaced by an odd one.
void ChangeNumber(std::string& line, Random& random)
{
  // Start and length of each number found, so that one can be picked evenly once the whole line is
  // scanned.
  std::vector<std::pair<std::size_t, std::size_t>> numbers;
  for (std::size_t at = 0; at < line.size();)
  {
    const std::size_t start = line.find_first_of("-0123456789", at);
    if (start == std::string::npos)
      break;
    const std::size_t end = line.find_first_not_of("-+.0123456789eE", start);
    // A number starts at a digit or a minus and runs on over signs, points and exponents. "sizes:
    // 8 6" gives (7,1) and (9,1). The scan is loose on purpose of simplicity: digits in a key's
    // name count too, and so does the lone "-" of "b-value".
    numbers.emplace_back(start, (end == std::string::npos ? line.size() : end) - start);
    at = end == std::string::npos ? line.size() : end;
  }
  if (numbers.empty())
    return;
  const auto [start, length] = numbers[Pick(random, numbers.size())];
  line.replace(start, length, PickOf(random, Numbers));
}

std::string LongText(Random& random)
{
  // 200 to 3199 characters. With folders, each hundredth character is a slash, so the parts of the
  // path stay at 99 characters and the path as a whole is what grows long; without, it is a single
  // long name.
  const std::size_t length = 200 + Pick(random, 3000);
  std::string text;
  const bool folders = Pick(random, 2) == 0;
  while (text.size() < length)
    text += folders && text.size() % 100 == 99 ? '/' : static_cast<char>('a' + Pick(random, 26));
  return text;
}

// Changes one line, the first included, which the other mutations of MutateLines leave in place.
// lines must not be empty. A case that needs a separator the line does not have leaves it as it
// was, so a mutation can be without effect.
void MutateLine(std::vector<std::string>& lines, Random& random)
{
  std::string& line = lines[Pick(random, lines.size())];
  // A field is written "name: value" and a key "name:=value"; the two searches tell them apart.
  const std::size_t colon = line.find(": ");
  const std::size_t pair = line.find(":=");
  switch (Pick(random, 7))
  {
  case 0:
    ChangeNumber(line, random);
    break;
  case 1: // another field name
    if (colon != std::string::npos)
      line = PickOf(random, Fields) + line.substr(colon);
    break;
  case 2: // another key
    if (pair != std::string::npos)
      line = PickOf(random, Keys) + line.substr(pair);
    break;
  case 3: // an odd word for the value
    if (colon != std::string::npos)
      line = line.substr(0, colon + 2) + PickOf(random, Words);
    else if (pair != std::string::npos)
      line = line.substr(0, pair + 2) + PickOf(random, Words);
    break;
  case 4: // a long value
    // A line without ": ", such as a key's, keeps its whole text and grows at its end.
    line = (colon != std::string::npos ? line.substr(0, colon + 2) : line) + LongText(random);
    break;
  case 5: // an odd word within the value
    line.insert(Pick(random, line.size() + 1), std::string(" ") + PickOf(random, Words));
    break;
  default: // odd numbers for a gradient or a vector
    if (pair != std::string::npos)
      line = line.substr(0, pair + 2) + PickOf(random, Numbers) + " " + PickOf(random, Numbers) +
             " " + PickOf(random, Numbers);
    break;
  }
}

void MutateLines(std::string& header, Random& random)
{
  std::vector<std::string> lines = Lines(header);
  // With fewer than two lines there is nothing after the first to pick from, and Pick must not be
  // given 0.
  if (lines.size() < 2)
    return;
  // From 1 to the last index: the first line, which marks the file as NRRD, is not removed,
  // doubled or moved, so that more cases get past the check of it.
  const std::size_t at = 1 + Pick(random, lines.size() - 1);
  switch (Pick(random, 6))
  {
  case 0:
    lines.erase(lines.begin() + at);
    break;
  case 1:
    // Doubles the line. insert copes with a reference to an element of the same vector.
    lines.insert(lines.begin() + at, lines[at]);
    break;
  case 2:
    std::swap(lines[at], lines[1 + Pick(random, lines.size() - 1)]);
    break;
  case 3: // a new field
    lines.insert(lines.begin() + at,
                 std::string(PickOf(random, Fields)) + ": " + PickOf(random, Words));
    break;
  case 4: // a long data file name
    // An attached header has no such line as a seed; there WithLine adds one, and the header then
    // names a data file although data follows it.
    lines = Lines(WithLine(Joined(lines), "data file:", "data file: " + LongText(random)));
    break;
  default:
    MutateLine(lines, random);
    break;
  }
  // Each line gets a line break, so a header that an earlier truncation cut within a line ends
  // with a line break again. Lines splits at "\n" alone; a "\r" stays inside its line.
  header = Joined(lines);
}

// Line breaks as the NRRD reader takes them: "\r" and "\r\n" end a line
// too, and a line after a lone "\r" is a line of its own.
void ChangeLineBreaks(std::string& header, Random& random)
{
  const char* const breaks[] = {"\r", "\r\n", "\n\r", "\r\r"};
  // "fifo" and the slices are files that MakeSeeds puts beside the case file. The fifo has no
  // writer, so a plain open for reading would wait on it for good; the series names 30 million
  // files, of which four exist.
  const char* const hidden[] = {"data file: /dev/zero",      "data file: fifo",
                                "data file: LIST",           "data file: slice%d.raw 0 29999999 1",
                                "encoding: ascii",           "sizes: 1 1 1 1",
                                "DWMRI_gradient_0003:=1 0 0"};
  std::vector<std::size_t> ends;
  for (std::size_t at = header.find('\n'); at != std::string::npos; at = header.find('\n', at + 1))
    ends.push_back(at);
  if (ends.empty())
    return;
  switch (Pick(random, 3))
  {
  case 0: // every line break
  {
    const std::string lineBreak = Pick(random, 2) ? "\r" : "\r\n";
    std::string changed;
    for (char c : header)
      changed += c == '\n' ? lineBreak : std::string(1, c);
    header = changed;
    break;
  }
  case 1: // one line break
  {
    const std::size_t at = ends[Pick(random, ends.size())];
    header.replace(at, 1, PickOf(random, breaks));
    break;
  }
  default: // a line after a lone CR, within a comment or a key's line
  {
    const std::size_t at = ends[Pick(random, ends.size())];
    const std::string line =
        Pick(random, 4) == 0 ? LongText(random) : std::string(PickOf(random, hidden));
    // Goes in before the "\n": "content: x\n" becomes "content: x\rdata file: fifo\n". Code that
    // splits at "\n" alone sees one harmless line where the reader sees two.
    header.insert(at, "\r" + line);
    break;
  }
  }
}

// A numbered series of data files, of counts that may match the sizes.
void ChangeSeries(std::string& header, Random& random)
{
  // Only the first format gives the names of existing slices; "slice%04d.raw" asks for
  // slice0000.raw.
  const char* const formats[] = {"slice%d.raw", "slice%04d.raw", "s%d.raw", "slice%012d.raw"};
  const char* const bounds[] = {"0",       "1",        "3",          "4",          "-1",
                                "1999999", "29999999", "2147483647", "-2147483648"};
  const char* const steps[] = {"1", "-1", "2", "0", "1000000", "2147483647"};
  // Sizes that fit a count of files: 0 to 3 by 1 gives 4, 0 to 1999999 gives 2000000, and 0 to
  // 29999999 gives 30000000. A match takes the reader past a comparison of the two, on to the
  // files themselves.
  const char* const lastSizes[] = {"4", "2000000", "30000000", "1"};
  std::string series = std::string("data file: ") + PickOf(random, formats) + " " +
                       PickOf(random, bounds) + " " + PickOf(random, bounds) + " " +
                       PickOf(random, steps);
  if (Pick(random, 3) == 0)
    series += Pick(random, 2) ? " 3" : " 1";
  header = WithLine(header, "data file:", series);
  if (Pick(random, 2) == 0)
    header = WithLine(header, "sizes:", std::string("sizes: 8 6 5 ") + PickOf(random, lastSizes));
}

// A number of text data replaced, added or taken away.
void ChangeTextData(std::string& text, Random& random)
{
  const char* const words[] = {"0x10",  "70000", "-5",   "1.5", "nan", "inf", "-inf",
                               "1e400", "abc",   "1,5",  "+3",  "-0",  ".5",  "1e-400",
                               "65535", "65536", "2.5f", "--1", "7 7", ""};
  if (text.empty())
    return;
  // Moves from a random place to the next separator, or to the end of the text. In "12 34 56",
  // place 1 leads to the space at 2, and the number changed is the 34 after it.
  std::size_t at = Pick(random, text.size());
  at = text.find_first_of(" \n", at);
  if (at == std::string::npos)
    at = text.size();
  switch (Pick(random, 3))
  {
  case 0: // a word in place of the next number
  {
    // The span runs from the separator up to the next one, " 34" in the example, and " nan" may
    // take its place. At the end of the text the span is empty and the word is appended.
    const std::size_t end = text.find_first_of(" \n", at + 1);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at,
                 std::string(" ") + PickOf(random, words));
    break;
  }
  case 1: // one more
    text.insert(at, std::string(" ") + PickOf(random, words));
    break;
  default: // one fewer
  {
    const std::size_t end = text.find_first_of(" \n", at + 1);
    text.erase(at, (end == std::string::npos ? text.size() : end) - at);
    break;
  }
  }
}

void FlipBytes(std::string& bytes, Random& random)
{
  if (bytes.empty())
    return;
  // One to four single bits are flipped and the length stays the same. The same bit drawn twice is
  // flipped back.
  const std::size_t flips = 1 + Pick(random, 4);
  for (std::size_t i = 0; i < flips; ++i)
    bytes[Pick(random, bytes.size())] ^= static_cast<char>(1u << Pick(random, 8));
}

// One case: a mutated copy of a seed, written into the folder. Returns the
// name of the file to read.
fs::path WriteCase(const Seed& seed, const fs::path& folder, Random& random, std::string& what)
{
  std::string header = seed.header;
  std::string data = seed.attachedData;
  const std::size_t mutations = 1 + Pick(random, 4);
  for (std::size_t m = 0; m < mutations; ++m)
  {
    // Of 13 kinds, 0 to 5 change lines and 6 and 7 header bytes; 9 has no branch of its own and
    // truncates. Kinds that do not suit the seed, such as 8 for detached data, also fall through
    // to truncation, so that each draw leads to some mutation.
    const std::size_t kind = Pick(random, 13);
    if (kind < 6)
    {
      MutateLines(header, random);
      what += "lines ";
    }
    else if (kind < 8)
    {
      FlipBytes(header, random);
      what += "header-bytes ";
    }
    else if (kind == 8 && seed.attached)
    {
      FlipBytes(data, random);
      what += "data-bytes ";
    }
    else if (kind == 10)
    {
      ChangeLineBreaks(header, random);
      what += "line-breaks ";
    }
    else if (kind == 11 && !seed.attached)
    {
      ChangeSeries(header, random);
      what += "series ";
    }
    else if (kind == 12 && seed.attached && header.find("encoding: ascii") != std::string::npos)
    {
      ChangeTextData(data, random);
      what += "text-data ";
    }
    else
    {
      // Attached cases cut the data or the header, with even chances; detached ones have just the
      // header. The new size is from 0 to the old one, so nothing grows.
      std::string& cut = seed.attached && Pick(random, 2) ? data : header;
      cut.resize(Pick(random, cut.size() + 1));
      what += "truncation ";
    }
  }
  // The same two names serve all cases, each overwriting the one before. To keep a given case, run
  // it alone with --only and --keep.
  const fs::path file = folder / (seed.attached ? "case.nrrd" : "case.nhdr");
  // The added line break is the blank line that SeedFromFile took off. If the header was cut
  // within a line, it merely ends that line and no blank line parts it from the data.
  WriteFile(file, seed.attached ? header + "\n" + data : header);
  return file;
}

// ---- reading ---------------------------------------------------------------

// Standard output and error thrown away while a case runs.
class Silence
{
public:
  // Swaps the buffers of the C++ streams; what is written by printf or straight to the descriptors
  // still appears.
  explicit Silence(bool quiet)
  {
    if (!quiet)
      return;
    out = std::cout.rdbuf(sink.rdbuf());
    err = std::cerr.rdbuf(sink.rdbuf());
  }
  // Puts the buffers back before sink is destroyed, as members go after this body has run;
  // otherwise the streams would point to a dead buffer. The pointers are null when nothing was
  // swapped.
  ~Silence()
  {
    if (out)
      std::cout.rdbuf(out);
    if (err)
      std::cerr.rdbuf(err);
  }

private:
  std::ostringstream sink;
  std::streambuf* out = nullptr;
  std::streambuf* err = nullptr;
};

enum class Outcome
{
  Loaded,
  Refused,
  Broken // loaded, but not as a DWI image can be
};

// Reads as the batch run does, then the header reading of the pipeline.
Outcome ReadCase(const fs::path& file, std::string& problem)
{
  // Made anew for each case, so nothing carries over from one to the next, and before the driver,
  // which is handed their addresses and so is destroyed first.
  Protocol protocol;
  QCResult result;
  protocol.clear();
  result.Clear();
  CIntensityMotionCheck driver;
  driver.SetDwiFileName(file.string());
  driver.SetProtocol(&protocol);
  driver.SetQCResult(&result);
  driver.GetImagesInformation();
  // A refusal is an expected end for a mutated file; the image is not looked at.
  if (!driver.GetDwiLoadStatus())
    return Outcome::Refused;

  const CIntensityMotionCheck::DwiImagePointer image = driver.Getm_DwiForcedConformanceImage();
  // The buffer must hold one value per voxel and component, and the result one entry per
  // component: 6 x 5 x 4 voxels with 8 components need 960 values and 8 entries.
  const std::size_t voxels = image->GetBufferedRegion().GetNumberOfPixels();
  if (image->GetVectorLength() < 1 ||
      image->GetPixelContainer()->Size() != voxels * image->GetVectorLength() ||
      result.GetIntensityMotionCheckResult().size() != image->GetVectorLength())
  {
    problem = "a loaded image whose buffer or entries do not match its size";
    return Outcome::Broken;
  }
  double bValue = -1.0;
  // The results of this and the calls below are dropped. What is tested is that they come back
  // from a header that loaded; no exception is caught here or in main, so one that escapes ends
  // the program too.
  driver.GetGradientDirections(image, bValue,
                               CIntensityMotionCheck::GradientDirectionContainerType::New());
  driver.GetMeasurementFrame(image);
  // What the run checks of the gradient keys before it starts.
  const itk::MetaDataDictionary& header = image->GetMetaDataDictionary();
  zentrel::dwigradients::FindStrayDiffusionKey(header);
  zentrel::dwigradients::FindMisnumberedGradientKey(header, image->GetVectorLength());
  zentrel::dwigradients::FindMalformedDiffusionKey(header);
  return Outcome::Loaded;
}

// Picks in proportion to weight by walking down the list. With weights of 16, a pick of 20 passes
// the first seed, leaving 4, and takes the second. The total must be above 0; since pick is below
// it, the loop returns before the last line.
const Seed& PickSeed(const std::vector<Seed>& seeds, Random& random)
{
  unsigned total = 0;
  for (const Seed& seed : seeds)
    total += seed.weight;
  unsigned pick = static_cast<unsigned>(Pick(random, total));
  for (const Seed& seed : seeds)
  {
    if (pick < seed.weight)
      return seed;
    pick -= seed.weight;
  }
  return seeds.back();
}

} // namespace

int main(int argc, char** argv)
{
  Options options;
  if (!ParseOptions(argc, argv, options))
  {
    std::cerr << "usage: " << argv[0]
              << " [--cases N] [--seed S] [--only CASE] [--keep FOLDER] [--verbose]" << std::endl;
    return 2;
  }
  const fs::path folder = zentrel::fuzz::ScratchFolder(options.keep, "zentrel-fuzz-");
  const std::vector<Seed> seeds = MakeSeeds(folder);

  const auto start = std::chrono::steady_clock::now();
  unsigned run = 0, refused = 0, broken = 0;
  for (unsigned c = 0; c < options.cases; ++c)
  {
    if (options.only >= 0 && c != static_cast<unsigned>(options.only))
      continue;
    // Each case has its own engine, so case c comes out the same whether run alone or after
    // others: seed 1 and case 5 start it from 1000008. The seeds must be the same as well: without
    // the scanner DWI the weights differ, and so can the picks. Seeds next to each other share no
    // case below 1000003.
    Random random(options.seed * 1000003ull + c);
    const Seed& seed = PickSeed(seeds, random);
    std::string what;
    const fs::path file = WriteCase(seed, folder, random, what);
    // Printed and flushed before the read, so that after a crash the last line names the case to
    // repeat.
    if (options.verbose)
      std::cout << "case " << c << ": " << seed.name << ", " << what << std::endl;
    std::string problem;
    Outcome outcome;
    const auto caseStart = std::chrono::steady_clock::now();
    {
      // Its own block ends the silence before the reports below, which would otherwise be lost in
      // the sink.
      Silence silence(!options.verbose);
      outcome = ReadCase(file, problem);
    }
    const double caseSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - caseStart).count();
    if (caseSeconds > 1.0) // no failure: a hint where reading does much work
      std::cout << "case " << c << " (" << seed.name << ", " << what << ") took " << caseSeconds
                << " s" << std::endl;
    ++run;
    // Refused cases are counted but do not fail the run.
    refused += outcome == Outcome::Refused ? 1 : 0;
    if (outcome == Outcome::Broken)
    {
      ++broken;
      std::cout << "case " << c << " (" << seed.name << ", " << what << "): " << problem
                << std::endl;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The loaded count is all that was not refused, the broken ones included.
  std::cout << "NRRD reading fuzz: " << run << " cases from " << seeds.size() << " seeds (seed "
            << options.seed << "), " << refused << " refused, " << run - refused << " loaded, "
            << broken << " broken, in " << seconds << " s" << std::endl;
  // A folder given by --keep belongs to the user and stays.
  if (options.keep.empty())
    fs::remove_all(folder);
  // 0 when no case was broken, 1 when some were; 2 is kept for wrong usage.
  return broken == 0 ? 0 : 1;
}
