#include "SummaryNotes.h"

#include "QCResult.h"
#include "StagedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
// or lines: they are written as visible escapes.
std::string escaped(const std::string& name)
{
  std::string text;
  for (const char c : name)
  {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t')
      text += "\\t";
    else if (c == '\n')
      text += "\\n";
    else if (c == '\r')
      text += "\\r";
    else if (byte < 0x20 || byte == 0x7f)
    {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      text += code;
    }
    else
      text += c;
  }
  return text;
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
bool create(StagedFile& staged, const std::string& recordLine, std::string& why, bool& raced)
{
  if (!staged.Append(std::string(header) + '\n' + recordLine) || !staged.Sync())
  {
    why = staged.Why();
    return false;
  }
  if (link(staged.TemporaryName().c_str(), staged.FinalName().c_str()) == 0)
    return true;
  raced = errno == EEXIST;
  return failed(why, "cannot create it");
}

bool sameFile(int file, const std::string& name)
{
  struct stat opened
  {
  }, named{};
  return fstat(file, &opened) == 0 && stat(name.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Runs at once may append to one notes file: each writes the file with its
// record aside and puts it in place while it holds the file's lock, so that
// no run's record is lost and a kill never leaves a part of a record.
bool append(const std::string& notesFileName, const std::string& recordLine, std::string& why)
{
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    StagedFile staged(notesFileName);
    if (!staged.IsReserved())
    {
      why = staged.Why();
      return false;
    }
    const std::string& name = staged.FinalName();
    const int file = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
    {
      bool raced = false;
      if (errno != ENOENT)
        return failed(why, "cannot read it");
      if (create(staged, recordLine, why, raced))
        return true;
      if (raced)
        continue;
      return false;
    }
    // Another run that held the lock may have put a new file in place.
    const bool locked = flock(file, LOCK_EX) == 0;
    if (locked && !sameFile(file, name))
    {
      close(file);
      continue;
    }
    const bool appended =
        locked && staged.CopyFinal() && staged.Append('\n' + recordLine) && staged.Commit();
    if (!appended)
      why = locked ? staged.Why() : "cannot lock it (" + std::string(std::strerror(errno)) + ")";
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
