/*
 * Compares a DWI's b-value and gradient directions with the protocol's, each direction being
 * turned to anatomical space by the measurement frame of its own side. Run opens the report
 * section, checks the b-value and then the gradients, and stores both verdicts in the QC result
 * shared through the context. If the protocol is to be used, a failed b-value or direction is
 * overwritten in the image's header, and a direction in its volume's result entry too. The report
 * is closed before an updated DWI is written. Replacing values does not turn a failure into a
 * pass.
 */
#include "DiffusionInformationCheck.h"

#include "Protocol.h"
#include "QCResult.h"

#include "itkDWIQCFilterBase.h"

#include <itkMetaDataObject.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_inverse.h>
#include <vnl/vnl_math.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>

namespace
{
using DwiImagePointer = PipelineContext::DwiImagePointer;
using Direction = DwiFile::DirectionContainer::Element;

// For a protocol value of 1000, a header value of 996 passes (0.004) and 994 fails (0.006).
constexpr double kBValueTolerance = 0.005; // relative to the protocol's b-value
// Shorter vectors count as baselines, which have no direction to compare.
constexpr double kZeroDirectionNorm = 1e-4;
constexpr double kAngleToleranceDegrees = 1.0;
// Unit rows that span (almost) no volume leave no usable inverse.
constexpr double kSingularDeterminant = 1e-8;
const char* const kGradientRule = "===================================================";

// Numbers in the C locale, whatever the program's locale.
template <typename... Parts> std::string Text(const Parts&... parts)
{
  // The stream's default precision gives six significant digits: 1000.0 becomes 1000, and
  // 0.123456789 becomes 0.123457.
  std::ostringstream text;
  text.imbue(std::locale::classic());
  (text << ... << parts);
  return text.str();
}

// Six decimals, padded with blanks on the left up to width. At width 9, 0.5 takes a leading blank
// and -0.5 fills the field exactly, so columns line up whatever the sign.
std::string Fixed(double value, int width = 0)
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(6) << std::setw(width) << value;
  return text.str();
}

// Index 7 gives DWMRI_gradient_0007. The index counts from 0, and numbers with more than four
// digits are not cut.
std::string GradientKey(unsigned int index)
{
  std::ostringstream key;
  key << "DWMRI_gradient_" << std::setw(4) << std::setfill('0') << index;
  return key.str();
}

std::string MismatchComponents(const Direction& d)
{
  return Fixed(d[0], 9) + " " + Fixed(d[1], 9) + " " + Fixed(d[2], 9);
}

std::string DirectionText(const Direction& d)
{
  return Text(d[0], " ", d[1], " ", d[2]);
}

std::string MatrixText(const Matrix3d& m)
{
  std::string text;
  // + 0.0 shows an inverse's -0 as 0.
  for (unsigned row = 0; row < 3; ++row)
    text += Text(m(row, 0) + 0.0, " ", m(row, 1) + 0.0, " ", m(row, 2) + 0.0, "\n");
  return text;
}

// Tested before an angle is computed, since MinimumAngle divides by the length of both vectors.
bool IsZeroDirection(const Direction& d)
{
  return d.two_norm() < kZeroDirectionNorm;
}

// A measurement frame with unit rows, so that a scaled frame means the same
// one, and its inverse, which takes a direction to anatomical space.
struct AnatomicalFrame
{
  // The normalized matrix starts as a copy, so a zero row stays zero and is not divided by its
  // length. A row 0 0 2 becomes 0 0 1, which keeps the determinant test independent of the frame's
  // scale.
  explicit AnatomicalFrame(const Matrix3d& frame) : scanner(frame), normalized(frame)
  {
    for (unsigned row = 0; row < 3; ++row)
    {
      const double length = frame.get_row(row).two_norm();
      if (length > 0.0)
        normalized.set_row(row, frame.get_row(row) / length);
    }
    // A zero row leaves the determinant 0 as well.
    invertible = std::fabs(vnl_det(normalized)) >= kSingularDeterminant;
    // vnl_inverse divides by the determinant, so it is called only when that is far enough from
    // zero.
    if (invertible)
      inverse = vnl_inverse(normalized);
  }

  // The frame as it was given, used for printing; the comparison works with the inverse.
  Matrix3d scanner;
  Matrix3d normalized;
  // Stays all zeros when the frame cannot be inverted, so invertible must be tested before this is
  // used.
  Matrix3d inverse{0.0};
  bool invertible = false;
};

void PrintNormalizedFrame(const char* whose, const AnatomicalFrame& frame)
{
  std::cout << whose << " measurement frame (normalized) \n" << MatrixText(frame.normalized);
  if (frame.invertible)
    std::cout << whose << " measurement frame (normalized inverse) \n" << MatrixText(frame.inverse);
}

// Degrees between two anatomical directions; a direction and its opposite
// are the same.
double MinimumAngle(const Direction& fromImage, const Direction& fromProtocol)
{
  std::cout << "Gradient from image (anatomical space) \n"
            << DirectionText(fromImage) << std::endl
            << "Gradient from protocol (anatomical space) \n"
            << DirectionText(fromProtocol) << std::endl;
  const double dot = dot_product(fromProtocol, fromImage);
  // Dividing by both lengths means that neither vector has to be a unit vector, but neither may be
  // zero. DirectionsMatch sorts out zero directions before it calls this.
  const double magnitudes = fromProtocol.two_norm() * fromImage.two_norm();
  // Rounding can push the quotient of two parallel vectors slightly past 1, where acos gives NaN.
  // A NaN angle would then fail the tolerance test.
  const double cosine = std::clamp(dot / magnitudes, -1.0, 1.0);
  const double angle = std::fabs(std::acos(cosine) * 180.0 / vnl_math::pi);
  // An angle of 179.5 degrees becomes 0.5, so a flipped direction passes the tolerance of 1
  // degree.
  const double minimum = std::min(angle, std::fabs(180.0 - angle));
  std::cout << "Dot product of 2 vectors: " << dot << std::endl
            << "Product of vector magnitudes: " << magnitudes << std::endl
            << "Dot product of 2 vectors / Product of vector magnitudes: " << cosine << std::endl
            << "Angle between vectors (raw): " << angle << std::endl
            << "Minimum angle between vectors: " << minimum << std::endl;
  return minimum;
}
} // namespace

// The check's section of its report file; nothing is written when the file
// did not open.
class DiffusionInformationCheck::Report
{
public:
  // With an empty name no file is opened: Line then drops its text, and Both reaches only the
  // console.
  Report(PipelineOutputs& outputs, const std::string& fileName, int mode, int type)
      : outputs(outputs), fileName(fileName), type(type)
  {
    if (!fileName.empty())
      outputs.OpenReport(file, fileName, mode == REPORT_FILE_APPEND);
  }
  // Covers the early returns in Run, which leave without closing the section themselves. The
  // outcome of closing is dropped here.
  ~Report() { Close(); }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  bool IsOpen() const { return file.is_open(); }
  void Line(const std::string& text)
  {
    if (IsOpen())
      file << text << std::endl;
  }
  // The report type selects the text. A simple report takes the Readable lines, a verbose one the
  // Readable and Verbose lines, an easy-parse one the EasyParse lines. Line and Both are not
  // filtered.
  void Readable(const std::string& text)
  {
    if (type == REPORT_TYPE_SIMPLE || type == REPORT_TYPE_VERBOSE)
      Line(text);
  }
  void Verbose(const std::string& text)
  {
    if (type == REPORT_TYPE_VERBOSE)
      Line(text);
  }
  void EasyParse(const std::string& text)
  {
    if (type == REPORT_TYPE_EASY_PARSE)
      Line(text);
  }
  // Standard output and the report.
  void Both(const std::string& text)
  {
    std::cout << text << std::endl;
    Line(text);
  }
  // Puts the section in place; false when it did not reach the disk whole.
  bool Close()
  {
    // A second call, such as the destructor's after the one in Run, does nothing and returns true,
    // whatever the first one returned.
    if (closed)
      return true;
    // Set before closing, so that a failed attempt is not repeated by the destructor.
    closed = true;
    return outputs.CloseReport(file, fileName);
  }

private:
  // Held by reference: the outputs must outlive the report, whose destructor still uses them.
  PipelineOutputs& outputs;
  const std::string fileName;
  std::ofstream file;
  int type;
  bool closed = false;
};

bool DiffusionInformationCheck::Run(DwiImagePointer image)
{
  Protocol& protocol = context.protocol;
  const DiffusionProtocol& section = protocol.GetDiffusionProtocol();
  const std::string reportFileName = context.outputs.ReportFileName(section.reportFileNameSuffix);
  Report report(context.outputs, reportFileName,
                context.outputs.ReportFileModeFor(reportFileName, section.reportFileMode),
                protocol.GetReportType());
  report.Readable("");
  report.Readable("================================");
  report.Readable(" Diffusion Information checking ");
  report.Readable("================================");
  report.Line("");

  // A check that is switched off counts as passed and leaves the stored results as they were.
  if (!section.bCheck)
  {
    report.Both("Diffusion information check NOT set.");
    return true;
  }
  if (!image)
  {
    std::cout << "DWI error." << std::endl;
    context.gradientDirectionsRead = false;
    return false;
  }

  auto directions = Directions::New();
  double bValue = -1.0; // stays negative when the header has no b-value
  // The verdict is not needed here. A missing b-value leaves -1, which fails below: against 1000
  // the relative difference is 1.001. A short table is still compared by its length.
  DwiFile::ReadGradientDirections(image, bValue, directions);

  DiffusionInformationCheckResult& result = context.qcResult.GetDiffusionInformationCheckResult();
  // Both checks run even if the first fails, so the report and the replacements cover both.
  result.b = CheckBValue(image, bValue, report);
  result.gradient = CheckGradients(image, *directions, report);
  if (!result.b || !result.gradient)
    report.Both("Diffusion information Check FAILED.");
  // Finishes the section before the DWI is written; the destructor then finds it closed.
  report.Close();

  // Writing needs a file suffix, permission to use the protocol, and at least one failure. The
  // measurementFrame flag is only read here: a failed frame causes the file to be written but does
  // not change the returned verdict.
  if (!section.diffusionReplacedDWIFileNameSuffix.empty() && section.bUseDiffusionProtocol &&
      !(result.b && result.gradient && result.measurementFrame))
    WriteUpdatedDwi();
  return result.b && result.gradient;
}

bool DiffusionInformationCheck::CheckBValue(DwiImagePointer image, double bValue, Report& report)
{
  const DiffusionProtocol& section = context.protocol.GetDiffusionProtocol();
  // Without a protocol b-value the relative difference is undefined: it fails.
  const bool passed = section.bValue != 0.0 &&
                      std::fabs((section.bValue - bValue) / section.bValue) < kBValueTolerance;
  if (passed)
  {
    report.Readable("DWMRI_bValue Check: \t\tOK");
    report.EasyParse("Diffusion_information_checkingDWMRI_bValue_check OK");
    std::cout << "DWMRI_bValue check: \t\tOK" << std::endl;
    return true;
  }
  report.Readable("DWMRI_bValue Check: \t\tFAILED");
  report.EasyParse("Diffusion_information_checkingDWMRI_bValue_check FAILED");
  report.Verbose(Text("DWMRI_bValue\t\tmismatch with DWI = ", context.headerBValue,
                      "\t\t\t\tprotocol = ", section.bValue));
  std::cout << "Diffusion b-value Check:\t\tFAILED" << std::endl;
  // The header stores the value as text, so 1000.0 is written as 1000.
  if (section.bUseDiffusionProtocol)
    itk::EncapsulateMetaData<std::string>(image->GetMetaDataDictionary(), "DWMRI_b-value",
                                          Text(section.bValue));
  return false;
}

bool DiffusionInformationCheck::CheckGradients(DwiImagePointer image, const Directions& directions,
                                               Report& report)
{
  const DiffusionProtocol& section = context.protocol.GetDiffusionProtocol();
  // A DWI without a usable frame entry gets the identity here, and its directions then count as
  // anatomical already.
  const AnatomicalFrame imageFrame(DwiFile::MeasurementFrame(context.workingDwi));
  const AnatomicalFrame protocolFrame(section.measurementFrame);
  std::cout << "Image measurement frame (scanner space) \n" << MatrixText(imageFrame.scanner);
  std::cout << "Protocol measurement frame (scanner space) \n" << MatrixText(protocolFrame.scanner);
  PrintNormalizedFrame("Protocol", protocolFrame);
  PrintNormalizedFrame("Image", imageFrame);
  if (!protocolFrame.invertible)
    report.Both("Error: Protocol measurement frame cannot be inverted");
  if (!imageFrame.invertible)
    report.Both("Error: Image measurement frame cannot be inverted");

  // If either frame cannot be inverted, the verdict is a failure and no directions are compared.
  bool matched = imageFrame.invertible && protocolFrame.invertible;
  // Directions are paired by index, which means nothing when the counts differ, so no pair is
  // compared.
  if (directions.Size() != section.gradients.size())
  {
    const std::string count =
        Text("Diffusion vector # mismatch with protocol = ", section.gradients.size(),
             " image = ", directions.Size());
    report.Readable(count);
    report.EasyParse("Diffusion_information_checking Diffusion_vector_check FAILED");
    std::cout << count << std::endl;
    matched = false;
  }
  else if (matched)
  {
    // DirectionsMatch stands to the left of &&, so it runs for every volume. With the operands
    // swapped, the first mismatch would end all further reporting and replacing.
    for (unsigned int i = 0; i < directions.Size(); ++i)
      matched = DirectionsMatch(image, i, directions.ElementAt(i), imageFrame.inverse,
                                protocolFrame.inverse, report) &&
                matched;
  }
  ReportGradientVerdict(matched, report);
  return matched;
}

bool DiffusionInformationCheck::DirectionsMatch(DwiImagePointer image, unsigned int index,
                                                const Direction& fromImage,
                                                const Matrix3d& imageToAnatomical,
                                                const Matrix3d& protocolToAnatomical,
                                                Report& report)
{
  const DiffusionProtocol& section = context.protocol.GetDiffusionProtocol();
  // The index is within range because CheckGradients calls this only when both tables have the
  // same size.
  const Direction& fromProtocol = section.gradients[index];
  std::cout << kGradientRule << std::endl
            << "Gradient " << index << std::endl
            << "Gradient from protocol (scanner space) \n"
            << DirectionText(fromProtocol) << std::endl
            << "Gradient from image (scanner space) \n"
            << DirectionText(fromImage) << std::endl;

  const bool imageIsZero = IsZeroDirection(fromImage);
  const bool protocolIsZero = IsZeroDirection(fromProtocol);
  // Two baselines match whatever their frames. A baseline against a real direction is a mismatch,
  // reported with an angle of 0.
  bool matches = imageIsZero && protocolIsZero;
  double minimumAngle = 0.0; // a zero direction against another has no angle
  if (!imageIsZero && !protocolIsZero)
  {
    // Each side is turned by its own inverse, so equal directions stored in different measurement
    // frames still agree.
    minimumAngle = MinimumAngle(imageToAnatomical * fromImage, protocolToAnatomical * fromProtocol);
    matches = minimumAngle < kAngleToleranceDegrees;
  }
  if (matches)
    return true;

  // Without an open report this line is missing from the console too. When one is open, the line
  // is written for every report type.
  if (report.IsOpen())
    report.Both(Text(GradientKey(index), " mismatch! DWI: [ ", MismatchComponents(fromImage),
                     " ] protocol: [ ", MismatchComponents(fromProtocol), " ]",
                     "  Colinearity angle (degrees): ", Fixed(minimumAngle), " > ",
                     Fixed(kAngleToleranceDegrees)));
  if (section.bUseDiffusionProtocol)
  {
    itk::EncapsulateMetaData<std::string>(
        image->GetMetaDataDictionary(), GradientKey(index),
        itk::DWIQCFilterBase<itk::DwiImage>::FormatGradient(fromProtocol));
    // The list must already hold an entry for each volume: at() throws when the index is missing.
    GradientIntensityMotionCheckResult& entry =
        context.qcResult.GetIntensityMotionCheckResult().at(index);
    // OriginalDir is left alone, so the result still shows which direction the DWI brought.
    entry.ReplacedDir = {fromProtocol[0], fromProtocol[1], fromProtocol[2]};
    entry.CorrectedDir = entry.ReplacedDir;
  }
  return false;
}

void DiffusionInformationCheck::ReportGradientVerdict(bool matched, Report& report)
{
  const std::string verdict =
      matched ? "Diffusion gradient Check: \tOK" : "Diffusion gradient Check: \tFAILED";
  report.Readable(verdict);
  // Sent beside the readable verdict; the report type lets only one of the two through.
  report.EasyParse(matched ? "Diffusion_information_checking Diffusion_vector_check OK"
                           : "Diffusion_information_checking Diffusion_vector_check FAILED");
  std::cout << verdict << std::endl;
  if (!matched && context.protocol.GetDiffusionProtocol().bUseDiffusionProtocol)
    report.Both("Mismatched information was replaced with that from protocol.");
}

void DiffusionInformationCheck::WriteUpdatedDwi()
{
  // Run has already made sure that the suffix is not empty.
  const std::string name = context.outputs.OutputFileName(
      context.protocol.GetDiffusionProtocol().diffusionReplacedDWIFileNameSuffix);
  std::cout << "Saving diffusion information updated DWI: " << name << "...";
  context.outputs.WriteDwi(context.workingDwi, name);
  std::cout << "DONE" << std::endl;
}
