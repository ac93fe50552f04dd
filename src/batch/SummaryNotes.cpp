#include "SummaryNotes.h"

#include "QCResult.h"

#include <QFile>
#include <QFileInfo>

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
      // No count of repetitions left is kept.
      {"Repetition#/RepetitionLeft#: ", count(c.repetitions) + "/-"},
  };
}

const char* checkWord(unsigned char result, unsigned char bit)
{
  return (result & bit) ? "FAILURE" : "PASS";
}

std::string dwiNameField(const std::string& dwiFileName)
{
  const auto slash = dwiFileName.rfind('/');
  return slash == std::string::npos ? dwiFileName : dwiFileName.substr(slash + 1);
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

// The header (for a new file) and the record go out in one write; a write
// that fails part-way (a full disk) is cut off again, so no half line stays.
bool append(const std::string& notesFileName, const std::string& recordLine)
{
  const QString name = QFile::decodeName(notesFileName.c_str());
  const bool isNew = !QFileInfo::exists(name);
  QFile file(name);
  // Unbuffered, so that a short write shows at once and can be cut off.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
    return false;
  const qint64 before = file.size();
  const QByteArray bytes =
      QByteArray(isNew ? header : "") + '\n' + QByteArray::fromStdString(recordLine);
  if (file.write(bytes) == bytes.size())
    return true;
  if (file.isSequential() || !file.resize(before))
    return false;
  if (isNew)
    file.remove();
  return false;
}
} // namespace

bool AppendSummaryNotes(const std::string& notesFileName, const std::string& dwiFileName,
                        unsigned char result, const SummaryCounts& counts)
{
  const bool written = append(notesFileName, record(dwiFileName, result, counts));
  if (!written)
    std::cerr << "Error: Cannot write file " << notesFileName << std::endl;
  std::cout << echo(dwiFileName, result, counts) << std::flush;
  return written;
}
