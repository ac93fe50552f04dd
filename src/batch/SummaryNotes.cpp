#include "SummaryNotes.h"

#include "ControlEscapes.h"
#include "OutputNodes.h"
#include "QCResult.h"
#include "StagedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

namespace
{
const char* const header = "DWI\t#AllGrad/#AllGradLeft\t#b0/#b0Left\t#Grad/#GradLeft\t"
                           "#GradDir/#GradDirLeft\t#Rep/#RepLeft\tImageInfo\tDiffusionInfo\t"
                           "SliceWise\tInterlaceWise\tGradWise\tGradDirLess6\tSingleBValueNoB0\t"
                           "TooManyBadDirs";

struct Field
{
  const char* echoLabel;
  std::string text;
};

struct CheckBit
{
  unsigned char bit;
  const char* echoLabel;
};

const CheckBit checkBits[] = {
    {RESULT_IMAGE_INFORMATION_FAILED, "Image information check: "},
    {RESULT_DIFFUSION_INFORMATION_FAILED, "Diffusion information check: "},
    {RESULT_SLICE_CHECK_FAILED, "Slice-wise check: "},
    {RESULT_INTERLACE_CHECK_FAILED, "Interlace-wise check: "},
    {RESULT_GRADIENT_CHECK_FAILED, "Gradient-wise check: "},
};

struct ValidationBit
{
  unsigned char bit;
  const char* message;
};

// In column order; the echo lists them the other way round.
const ValidationBit validationBits[] = {
    {RESULT_TOO_FEW_GRADIENTS, "Gradient direction # is less than 6!"},
    {RESULT_SINGLE_BVALUE_WITHOUT_BASELINE, "Single b-value DWI without a b0/baseline!"},
    {RESULT_TOO_MANY_GRADIENTS_LOST, "Too many bad gradient directions found!"},
};

// A count the run did not reach is shown as "-".
std::string count(int value)
{
  return value < 0 ? std::string("-") : std::to_string(value);
}

// Control characters (a tab, a line break) would split the record's columns
// or lines: they are written as visible escapes, and a backslash as two, so
// that a name reads back as it was.
std::string escaped(const std::string& name)
{
  return zentrel::EscapedControls(name, zentrel::Backslashes::Escaped);
}

std::string sumOf(int a, int b)
{
  return a < 0 || b < 0 ? std::string("-") : std::to_string(a + b);
}

std::vector<Field> countFields(const SummaryCounts& c)
{
  return {
      {"GradientTotal#/LeftGradientTotal#: ",
       sumOf(c.gradients, c.baselines) + "/" + sumOf(c.gradientsLeft, c.baselinesLeft)},
      {"Baseline#/LeftBaseline#: ", count(c.baselines) + "/" + count(c.baselinesLeft)},
      {"Gradient#/LeftGradient#: ", count(c.gradients) + "/" + count(c.gradientsLeft)},
      {"GradientDir#/LeftGradientDir#: ",
       count(c.gradientDirections) + "/" + count(c.gradientDirectionsLeft)},
      // No count of repetitions left is kept; the count itself is written as it is.
      {"Repetition#/RepetitionLeft#: ", std::to_string(c.repetitions) + "/-"},
  };
}

const char* checkWord(unsigned char result, unsigned char bit)
{
  return (result & bit) ? "FAILURE" : "PASS";
}

std::string dwiNameField(const std::string& dwiFileName)
{
  const auto slash = dwiFileName.rfind('/');
  return escaped(slash == std::string::npos ? dwiFileName : dwiFileName.substr(slash + 1));
}

std::string record(const std::string& dwiFileName, unsigned char result,
                   const SummaryCounts& counts)
{
  std::string line = dwiNameField(dwiFileName);
  for (const Field& field : countFields(counts))
    line += "\t" + field.text;
  for (const CheckBit& check : checkBits)
    line += std::string("\t") + checkWord(result, check.bit);
  for (const ValidationBit& validation : validationBits)
    line += std::string("\t") + ((result & validation.bit) ? validation.message : "");
  return line;
}

std::string echo(const std::string& dwiFileName, unsigned char result, const SummaryCounts& counts)
{
  std::ostringstream text;
  if (dwiFileName.find('/') == std::string::npos)
    text << "DWI file name: ";
  text << dwiNameField(dwiFileName) << '\n';
  for (const Field& field : countFields(counts))
    text << field.echoLabel << field.text << '\n';
  for (const CheckBit& check : checkBits)
    text << check.echoLabel << checkWord(result, check.bit) << '\n';
  for (auto v = std::rbegin(validationBits); v != std::rend(validationBits); ++v)
    if (result & v->bit)
      text << v->message << '\n';
  return text.str();
}

bool failed(std::string& why, const std::string& what)
{
  why = what + " (" + std::strerror(errno) + ")";
  return false;
}

// The notes file is the name's or, for a new file, the one that this run
// puts in place: no other run made one meanwhile.
bool create(const std::string& notesFileName, const std::string& text, std::string& why,
            bool& raced)
{
  StagedFile staged(notesFileName);
  if (!staged.IsReserved() || !staged.Append(text) || !staged.Sync())
  {
    why = staged.Why();
    return false;
  }
  if (staged.LinkIntoPlace())
    return true;
  raced = errno == EEXIST;
  why = staged.Why();
  return false;
}

bool sameFile(int file, const std::string& name)
{
  struct stat opened
  {
  }, named{};
  return fstat(file, &opened) == 0 && stat(name.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// One write: a short one is a full disk (or a size limit, whose signal a
// second write would raise). What did not reach the disk whole is cut off
// again, so the file never holds a part of a record.
bool appendWhole(int file, const std::string& text, std::string& why)
{
  struct stat status
  {
  };
  if (fstat(file, &status) != 0)
    return failed(why, "cannot read it");
  ssize_t written = -1;
  do
    written = write(file, text.data(), text.size());
  while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(text.size()) && fsync(file) == 0)
    return true;
  if (written >= 0 && written < static_cast<ssize_t>(text.size()))
    errno = ENOSPC;
  failed(why, "cannot write it");
  if (ftruncate(file, status.st_size) != 0)
    why += "; a part of the record is left at its end";
  return false;
}

// A device or a FIFO (a terminal, /dev/null, a reader's pipe), or the
// program's own standard output, gets the header and the record, as a new
// file does.
bool writeIntoNode(const std::string& name, const std::string& recordLine, std::string& why)
{
  const int file = zentrel::OutputNodes::OpenForWriting(name, why);
  if (file < 0)
    return false;
  const std::string text = std::string(header) + '\n' + recordLine;
  const bool written = zentrel::OutputNodes::WriteAll(file, text.data(), text.size()) ||
                       failed(why, "cannot write it");
  return (close(file) == 0 || failed(why, "cannot write it")) && written;
}

// Runs at once may append to one notes file: each appends its record in
// place while it holds the file's lock, so that no run's record is lost, and
// the file keeps its owner, permissions and links.
bool append(const std::string& notesFileName, const std::string& recordLine, std::string& why)
{
  if (zentrel::OutputNodes::WrittenInPlace(notesFileName))
    return writeIntoNode(notesFileName, recordLine, why);
  const std::string name = LinkTarget(notesFileName);
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    const int file = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (file < 0)
    {
      bool raced = false;
      if (errno != ENOENT)
        return failed(why, "cannot open it");
      if (create(notesFileName, std::string(header) + '\n' + recordLine, why, raced))
        return true;
      if (raced)
        continue;
      return false;
    }
    // A run of an earlier version may have put a new file in place.
    const bool locked = flock(file, LOCK_EX) == 0;
    if (locked && !sameFile(file, name))
    {
      close(file);
      continue;
    }
    const bool appended =
        locked ? appendWhole(file, '\n' + recordLine, why) : failed(why, "cannot lock it");
    close(file);
    return appended;
  }
  why = "other runs keep replacing it";
  return false;
}
} // namespace

bool AppendSummaryNotes(const std::string& notesFileName, const std::string& dwiFileName,
                        unsigned char result, const SummaryCounts& counts)
{
  std::string why;
  const bool written = append(notesFileName, record(dwiFileName, result, counts), why);
  if (!written)
    std::cerr << "Error: Cannot write file " << notesFileName << ": " << why << std::endl;
  std::cout << echo(dwiFileName, result, counts) << std::flush;
  return written;
}
