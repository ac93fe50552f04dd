/*
 * Holds the behaviour of the QC settings: restoring defaults, switching sections off, counting the
 * gradient scheme, printing to the console and saving as XML. The settings live in one struct per
 * section, and the init, print and save code each go through those structs section by section. The
 * counts of baselines, directions, shells and repetitions are derived from the gradient list and
 * change only when clear or collectDiffusionStatistics runs. Saving collects the whole document in
 * a ProtocolXmlLines object before a file is touched. Numbers are saved so that they read back as
 * the same value, while the console shows them in the form of its stream.
 */
#include "Protocol.h"

#include "GradientStatistics.h"

#include "FileNames.h"
#include "StagedFile.h"

#include <QFile>
#include <QString>

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <utility>

#ifndef ZENTREL_PLUGINS_DIR
// Used only when the build does not define the directory; both default commands below are built on
// it.
#define ZENTREL_PLUGINS_DIR "/usr/local/lib/Plugins"
#endif

std::string defaultLMMSECommand()
{
  return std::string(ZENTREL_PLUGINS_DIR) + "/dwiNoiseFilter";
}

std::string defaultJointLMMSECommand()
{
  return std::string(ZENTREL_PLUGINS_DIR) + "/jointLMMSE";
}

namespace
{
// The position in this table is the space code: 0 is "left-anterior-inferior" and 7 is
// "right-posterior-superior". Reordering the words would change the meaning of stored codes, and
// SPACE_OTHER must not exceed the number of words, since spaceWord uses it as the upper bound.
const char* const spaceWords[] = {"left-anterior-inferior",   "left-anterior-superior",
                                  "left-posterior-inferior",  "left-posterior-superior",
                                  "right-anterior-inferior",  "right-anterior-superior",
                                  "right-posterior-inferior", "right-posterior-superior"};

// The tensor tools' estimation methods by code; other codes have no word.
const char* dtiMethodWord(int code)
{
  // Indexed by the method code, so 0 gives "wls" and 3 gives "nls". A new word needs the bound in
  // the next statement raised with it.
  static const char* const words[] = {"wls", "lls", "ml", "nls"};
  return code >= 0 && code < 4 ? words[code] : nullptr;
}

// These words also go into the saved XML as the value of every flag, so changing them changes the
// file format and not only the console text.
const char* yesNo(bool flag)
{
  return flag ? "Yes" : "No";
}

const char* trueFalse(bool flag)
{
  return flag ? "true" : "false";
}

// The section titles are padded with blanks to sit centred between two of these rules.
const char* const ruleLine = "================================";

void printSectionTitle(const char* title)
{
  std::cout << ruleLine << std::endl << title << std::endl << ruleLine << std::endl;
}

// A mode that is neither new nor append prints no line at all.
void printReportFileMode(int mode)
{
  if (mode == REPORT_FILE_NEW)
    std::cout << "\treportFileMode: new" << std::endl;
  else if (mode == REPORT_FILE_APPEND)
    std::cout << "\treportFileMode: append" << std::endl;
}

// The lines every section with an output DWI and a report ends with.
void printOutputSettings(const std::string& outputSuffix, const std::string& reportSuffix,
                         int reportFileMode)
{
  std::cout << "\toutputDWIFileNameSuffix: " << outputSuffix << std::endl;
  std::cout << "\treportFileNameSuffix: " << reportSuffix << std::endl;
  printReportFileMode(reportFileMode);
}

// The lines of the checks that can drop volumes.
void printExclusionSettings(const std::string& excludedSuffix, bool quitOnFailure)
{
  std::cout << "\texcludedDWINrrdFileNameSuffix: " << excludedSuffix << std::endl;
  std::cout << "\tbQuitOnCheckFailure: " << trueFalse(quitOnFailure) << std::endl;
}

// Prints row by row on one line, with a blank after each element and no line end; the caller ends
// the line.
void printMatrixElements(const Matrix3d& matrix)
{
  for (unsigned row = 0; row < 3; ++row)
    for (unsigned column = 0; column < 3; ++column)
      std::cout << matrix(row, column) << " ";
}
} // namespace

// Returns null for a negative code and for SPACE_OTHER or above. Callers must test for it: the
// console prints "UNKNOWN" and Save writes an empty entry.
const char* Protocol::spaceWord(int code)
{
  return code >= 0 && code < SPACE_OTHER ? spaceWords[code] : nullptr;
}

Protocol::Protocol()
{
  initProtocols();
  // Called here because initProtocols does not reach this section; a later call of initProtocols
  // leaves the joint LMMSE settings as they are.
  initDenoisingJointLMMSE();
}

// Restores the general settings and the sections listed below. The derived counts, such as
// baselineNumber, are not touched here.
void Protocol::initProtocols()
{
  QCOutputDirectory.clear();
  QCedDWIFileNameSuffix = "_QCed.nrrd";
  reportFileNameSuffix = "_QCReport.txt";
  m_ReportType = REPORT_TYPE_VERBOSE;
  // A fraction, not a percentage: 0.2 stands for 20 percent.
  m_BadGradientPercentageTolerance = 0.2;

  initImageProtocol();
  initDiffusionProtocol();
  initDenoisingLMMSE();
  initSliceCheckProtocol();
  initInterlaceCheckProtocol();
  initBaselineAverageProtocol();
  initEddyMotionCorrectionProtocol();
  initGradientCheckProtocol();
  initDTIProtocol();
}

// Each init restores its section's defaults and keeps the members that have none.
void Protocol::initImageProtocol()
{
  // Taken before the assignment, which overwrites the whole size array with defaults.
  const unsigned int fourthSize = imageProtocol.size[3];
  imageProtocol = ImageProtocol();
  imageProtocol.size[3] = fourthSize;
}

void Protocol::initDiffusionProtocol()
{
  // The defaults are built aside and receive the three kept members before the section is
  // replaced. The gradients are moved out and back in, so a long list is not copied; between the
  // two moves the section's own list must not be used.
  DiffusionProtocol defaults;
  defaults.bValue = diffusionProtocol.bValue;
  defaults.gradients = std::move(diffusionProtocol.gradients);
  defaults.measurementFrame = diffusionProtocol.measurementFrame;
  diffusionProtocol = std::move(defaults);
}

void Protocol::initDenoisingLMMSE()
{
  // Only ParameterSet survives; it is moved through the fresh defaults as the gradients are above.
  DenoisingLMMSE defaults;
  defaults.ParameterSet = std::move(denoisingLMMSE.ParameterSet);
  denoisingLMMSE = std::move(defaults);
}

void Protocol::initSliceCheckProtocol()
{
  sliceCheckProtocol = SliceCheckProtocol();
}

void Protocol::initInterlaceCheckProtocol()
{
  interlaceCheckProtocol = InterlaceCheckProtocol();
}

void Protocol::initGradientCheckProtocol()
{
  gradientCheckProtocol = GradientCheckProtocol();
}

void Protocol::initBaselineAverageProtocol()
{
  baselineAverageProtocol = BaselineAverageProtocol();
}

void Protocol::initEddyMotionCorrectionProtocol()
{
  eddyMotionCorrectionProtocol = EddyMotionCorrectionProtocol();
}

void Protocol::initDenoisingJointLMMSE()
{
  // The same exchange as for the single LMMSE section, keeping this section's own ParameterSet.
  DenoisingJointLMMSE defaults;
  defaults.ParameterSet = std::move(denoisingJointLMMSE.ParameterSet);
  denoisingJointLMMSE = std::move(defaults);
}

void Protocol::initDTIProtocol()
{
  dTIProtocol = DTIProtocol();
}

// Switches off the sections listed here and forgets the gradients, but keeps thresholds, suffixes
// and the other settings. Use the init methods to get those back to their defaults. The two LMMSE
// sections are not changed.
void Protocol::clear()
{
  imageProtocol.bCheck = false;
  diffusionProtocol.bCheck = false;
  sliceCheckProtocol.bCheck = false;
  interlaceCheckProtocol.bCheck = false;
  gradientCheckProtocol.bCheck = false;
  baselineAverageProtocol.bAverage = false;
  eddyMotionCorrectionProtocol.bCorrect = false;
  dTIProtocol.bCompute = false;

  diffusionProtocol.gradients.clear();

  // With an empty gradient list there are no directions, hence the 0; the other three counts start
  // at 1.
  baselineNumber = 1;
  bValueNumber = 1;
  repetitionNumber = 1;
  gradientDirNumber = 0;
}

// Derives the four counts from the present gradient list. Nothing keeps them in step
// automatically, so this has to run again after the list changes.
void Protocol::collectDiffusionStatistics()
{
  const gradients::DirectionStatistics statistics =
      gradients::CollectStatistics(gradients::GroupDirections(diffusionProtocol.gradients));
  // Without a baseline the count stays as it was.
  if (statistics.hasBaselineGroup)
    baselineNumber = statistics.baselines;
  gradientDirNumber = statistics.Directions();
  bValueNumber = statistics.shells;
  repetitionNumber = statistics.Repetition();
  // Uneven repetition is only reported and does not stop the run. With counts of 2, 2 and 1, an
  // index of 2 prints "GradientNumber= 2 1 != 2".
  const std::vector<int>& counts = statistics.counts;
  for (std::size_t i : statistics.RepetitionMismatches())
    std::cout << "Warning: Not all the gradient directions have same repetition. "
              << "GradientNumber= " << i << " " << counts[i] << " != " << counts[0] << std::endl;
}

std::string Protocol::GetDiffusionProtocolReportFileName(std::string referenceDwiFileName)
{
  // An empty suffix means no report name: the caller gets an empty string and not the bare stem of
  // the DWI.
  if (diffusionProtocol.reportFileNameSuffix.empty())
    return std::string();
  // With the output directory "/out", the DWI "/in/dwi.nrrd" and the suffix "_d.txt" the name is
  // "/out/dwi_d.txt". Without a directory the report goes beside the DWI, as "/in/dwi_d.txt".
  return FileNames::derived(QCOutputDirectory, referenceDwiFileName,
                            diffusionProtocol.reportFileNameSuffix);
}

// The order of the calls matters for the look of the output: printing the gradients changes the
// number format of std::cout, so the general and image settings appear in the earlier form and the
// sections after the diffusion one in the fixed form.
void Protocol::printProtocols()
{
  std::cout << ruleLine << std::endl
            << "          QC Protocol           " << std::endl
            << ruleLine << std::endl;
  std::cout << "\tQCOutputDirectory: " << QCOutputDirectory << std::endl;
  std::cout << "\tQCedDWIFileNameSuffix: " << QCedDWIFileNameSuffix << std::endl;
  std::cout << "\tReportFileNameSuffix: " << reportFileNameSuffix << std::endl;
  std::cout << "\tBadGradientPercentageTolerance: " << m_BadGradientPercentageTolerance
            << std::endl;
  // Any other value, not only the verbose one, is shown as VERBOSE.
  if (m_ReportType == REPORT_TYPE_SIMPLE)
    std::cout << "\treportType: SIMPLE" << std::endl;
  else if (m_ReportType == REPORT_TYPE_EASY_PARSE)
    std::cout << "\treportType: EASY_PARSE" << std::endl;
  else
    std::cout << "\treportType: VERBOSE" << std::endl;

  printImageProtocol();
  printDiffusionProtocol();
  printSliceCheckProtocol();
  printInterlaceCheckProtocol();
  printBaselineAverageProtocol();
  printEddyMotionCorrectionProtocol();
  printGradientCheckProtocol();
  printDTIProtocol();
}

void Protocol::printImageProtocol()
{
  const ImageProtocol& p = imageProtocol;
  printSectionTitle("         Image Protocol         ");
  std::cout << "\tbCheck: " << yesNo(p.bCheck) << std::endl;
  // Only codes 0 and 1 have a name here.
  std::cout << "\ttype: "
            << (p.type == 0   ? "short"
                : p.type == 1 ? "unsigned short"
                              : "UNKNOWN")
            << std::endl;
  const char* space = spaceWord(p.space);
  std::cout << "\tspace: " << (space ? space : "UNKNOWN") << std::endl;
  std::cout << "\tspace directions: ";
  // Nine figures in row order; each row is one direction line of the saved file too.
  printMatrixElements(p.spacedirection);
  std::cout << std::endl;
  std::cout << "\tdimension: " << p.dimension << std::endl;
  // All four sizes are shown, while Save writes only the first three.
  std::cout << "\tsize: " << p.size[0] << " " << p.size[1] << " " << p.size[2] << " " << p.size[3]
            << std::endl;
  std::cout << "\tspacing: " << p.spacing[0] << " " << p.spacing[1] << " " << p.spacing[2]
            << std::endl;
  std::cout << "\torigin: " << p.origin[0] << " " << p.origin[1] << " " << p.origin[2] << std::endl;
  std::cout << "\tbCrop: " << yesNo(p.bCrop) << std::endl;
  std::cout << "\tcroppedDWIFileNameSuffix: " << p.croppedDWIFileNameSuffix << std::endl;
  std::cout << "\treportFileNameSuffix: " << p.reportFileNameSuffix << std::endl;
  printReportFileMode(p.reportFileMode);
  std::cout << "\tbQuitOnCheckSpacingFailure: " << trueFalse(p.bQuitOnCheckSpacingFailure)
            << std::endl;
  std::cout << "\tbQuitOnCheckSizeFailure: " << trueFalse(p.bQuitOnCheckSizeFailure) << std::endl;
  std::cout << std::endl;
}

void Protocol::printDiffusionProtocol()
{
  const DiffusionProtocol& p = diffusionProtocol;
  printSectionTitle("       Diffusion Protocol       ");
  std::cout << "\tbCheck: " << yesNo(p.bCheck) << std::endl;
  std::cout << "\tmeasurementFrame: ";
  printMatrixElements(p.measurementFrame);
  std::cout << std::endl;
  // Printed ahead of the loop, so the b-value still has the number format the stream had on entry.
  // With no gradients the loop does not run and that format stays for the rest.
  std::cout << "\tDWMRI_b-value: " << p.bValue << std::endl;
  // The fixed six-decimal form deliberately stays on std::cout afterwards:
  // every later console figure of the run is printed that way.
  for (std::size_t i = 0; i < p.gradients.size(); ++i)
  {
    std::cout << "\tDWMRI_gradient_" << i << "\t[ ";
    for (unsigned k = 0; k < 3; ++k)
    {
      // The width holds for one figure only and must be set again for each, while the fixed form
      // and the precision persist. Nine places fit a sign, one digit, the point and six decimals,
      // as in "-0.707107", so the columns line up.
      std::cout << std::setiosflags(std::ios::fixed) << std::setprecision(6)
                << std::setiosflags(std::ios::right) << std::setw(9) << p.gradients[i][k];
      std::cout << (k < 2 ? ", " : " ]");
    }
    std::cout << std::endl;
  }
  std::cout << (p.bUseDiffusionProtocol ? "\tbuseDiffusionProtocol: Yes"
                                        : "\tuseDiffusionProtocol: No")
            << std::endl;
  std::cout << "\tdiffusionReplacedDWIFileNameSuffix: " << p.diffusionReplacedDWIFileNameSuffix
            << std::endl;
  std::cout << "\treportFileNameSuffix: " << p.reportFileNameSuffix << std::endl;
  printReportFileMode(p.reportFileMode);
  std::cout << "\tbQuitOnCheckFailure: " << trueFalse(p.bQuitOnCheckFailure) << std::endl;
  std::cout << std::endl;
}

void Protocol::printSliceCheckProtocol()
{
  // A reference to the section and not a copy, so what is printed is the live setting.
  const SliceCheckProtocol& p = sliceCheckProtocol;
  printSectionTitle("      Slice Check Protocol      ");
  std::cout << "\tbCheck: " << yesNo(p.bCheck) << std::endl;
  std::cout << "\tbSubregionalCheck: " << yesNo(p.bSubregionalCheck) << std::endl;
  std::cout << "\tsubregionalCheckRelaxationFactor: " << p.subregionalCheckRelaxationFactor
            << std::endl;
  std::cout << "\tcheckTimes: " << p.checkTimes << std::endl;
  std::cout << "\theadSkipSlicePercentage: " << p.headSkipSlicePercentage << std::endl;
  std::cout << "\ttailSkipSlicePercentage: " << p.tailSkipSlicePercentage << std::endl;
  std::cout << "\tcorrelationDeviationThresholdbaseline: "
            << p.correlationDeviationThresholdbaseline << std::endl;
  std::cout << "\tcorrelationDeviationThresholdgradient: "
            << p.correlationDeviationThresholdgradient << std::endl;
  // Shared with the other sections that write a DWI, which keeps the wording and order of these
  // lines the same among them.
  printOutputSettings(p.outputDWIFileNameSuffix, p.reportFileNameSuffix, p.reportFileMode);
  printExclusionSettings(p.excludedDWINrrdFileNameSuffix, p.bQuitOnCheckFailure);
  std::cout << std::endl;
}

void Protocol::printInterlaceCheckProtocol()
{
  const InterlaceCheckProtocol& p = interlaceCheckProtocol;
  printSectionTitle("    Interlace Check Protocol    ");
  std::cout << "\tbCheck: " << yesNo(p.bCheck) << std::endl;
  std::cout << "\tcorrelationThresholdBaseline: " << p.correlationThresholdBaseline << std::endl;
  std::cout << "\tcorrelationDeviationBaseline: " << p.correlationDeviationBaseline << std::endl;
  std::cout << "\tcorrelationThresholdGradient: " << p.correlationThresholdGradient << std::endl;
  std::cout << "\tcorrelationDeviationGradient: " << p.correlationDeviationGradient << std::endl;
  std::cout << "\ttranslationThreshold: " << p.translationThreshold << std::endl;
  std::cout << "\trotationThreshold: " << p.rotationThreshold << std::endl;
  printOutputSettings(p.outputDWIFileNameSuffix, p.reportFileNameSuffix, p.reportFileMode);
  printExclusionSettings(p.excludedDWINrrdFileNameSuffix, p.bQuitOnCheckFailure);
  std::cout << std::endl;
}

void Protocol::printBaselineAverageProtocol()
{
  const BaselineAverageProtocol& p = baselineAverageProtocol;
  printSectionTitle("    Baseline Average Protocol   ");
  std::cout << "\tbAverage: " << yesNo(p.bAverage) << std::endl;
  // A code other than 0, 1 or 2 prints no method line, unlike the image type, which falls back to
  // "UNKNOWN".
  if (p.averageMethod == 0)
    std::cout << "\taverageMethod: direct" << std::endl;
  else if (p.averageMethod == 1)
    std::cout << "\taverageMethod: baselines optimized" << std::endl;
  else if (p.averageMethod == 2)
    std::cout << "\taverageMethod: gradients optimized" << std::endl;
  std::cout << "\tstopThreshold: " << p.stopThreshold << std::endl;
  printOutputSettings(p.outputDWIFileNameSuffix, p.reportFileNameSuffix, p.reportFileMode);
  std::cout << std::endl;
}

void Protocol::printEddyMotionCorrectionProtocol()
{
  const EddyMotionCorrectionProtocol& p = eddyMotionCorrectionProtocol;
  printSectionTitle(" Eddy-Motion Correction Protocol");
  std::cout << "\tbCorrect: " << yesNo(p.bCorrect) << std::endl;
  std::cout << "\tnumberOfBins: " << p.numberOfBins << std::endl;
  std::cout << "\tnumberOfSamples: " << p.numberOfSamples << std::endl;
  std::cout << "\ttranslationScale: " << p.translationScale << std::endl;
  std::cout << "\tstepLength: " << p.stepLength << std::endl;
  std::cout << "\trelaxFactor: " << p.relaxFactor << std::endl;
  std::cout << "\tmaxNumberOfIterations: " << p.maxNumberOfIterations << std::endl;
  // This section drops no volumes, so the exclusion lines of the checks are absent.
  printOutputSettings(p.outputDWIFileNameSuffix, p.reportFileNameSuffix, p.reportFileMode);
  std::cout << std::endl;
}

void Protocol::printGradientCheckProtocol()
{
  const GradientCheckProtocol& p = gradientCheckProtocol;
  printSectionTitle("     Gradient Check Protocol    ");
  std::cout << "\tbCheck: " << yesNo(p.bCheck) << std::endl;
  std::cout << "\tgradientTranslationThreshold: " << p.translationThreshold << std::endl;
  std::cout << "\tgradientRotationThreshold: " << p.rotationThreshold << std::endl;
  printOutputSettings(p.outputDWIFileNameSuffix, p.reportFileNameSuffix, p.reportFileMode);
  printExclusionSettings(p.excludedDWINrrdFileNameSuffix, p.bQuitOnCheckFailure);
  std::cout << std::endl;
}

void Protocol::printDTIProtocol()
{
  const DTIProtocol& p = dTIProtocol;
  printSectionTitle("     DTI Computing Protocol     ");
  std::cout << "\tbCompute: " << yesNo(p.bCompute) << std::endl;
  std::cout << "\tnarvofitCommand: " << p.narvofitCommand << std::endl;
  std::cout << "\tnarvomapCommand: " << p.narvomapCommand << std::endl;
  const char* const methods[] = {"wls", "lls", "ml"};
  // The range test comes before the index, so an unlisted or negative code never reads past the
  // table.
  std::cout << "\tmethod: " << (p.method >= 0 && p.method < 3 ? methods[p.method] : "UNKNOWN")
            << std::endl;
  std::cout << "\ttensorSuffix: " << p.tensorSuffix << std::endl;
  std::cout << "\tbaselineThreshold: " << p.baselineThreshold << std::endl;
  std::cout << "\tmask: " << p.mask << std::endl;
  std::cout << "\tbfa: " << yesNo(p.bfa) << std::endl;
  std::cout << "\tfaSuffix: " << p.faSuffix << std::endl;
  std::cout << "\tbmd: " << yesNo(p.bmd) << std::endl;
  std::cout << "\tmdSuffix: " << p.mdSuffix << std::endl;
  std::cout << "\tbcoloredfa: " << yesNo(p.bcoloredfa) << std::endl;
  std::cout << "\tcoloredfaSuffix: " << p.coloredfaSuffix << std::endl;
  std::cout << "\tbbaseline: " << yesNo(p.bbaseline) << std::endl;
  std::cout << "\tbaselineSuffix: " << p.baselineSuffix << std::endl;
  std::cout << "\tbfrobeniusnorm: " << yesNo(p.bfrobeniusnorm) << std::endl;
  std::cout << "\tfrobeniusnormSuffix: " << p.frobeniusnormSuffix << std::endl;
  std::cout << "\tbidwi: " << yesNo(p.bidwi) << std::endl;
  std::cout << "\tidwiSuffix: " << p.idwiSuffix << std::endl;
  // Called directly because this section has several output suffixes of its own, each printed
  // beside its flag, and no output DWI line.
  printReportFileMode(p.reportFileMode);
  std::cout << std::endl;
}

namespace
{
// Lines of a protocol XML file: entries at depth d are indented by 4*d blanks.
class ProtocolXmlLines
{
public:
  ProtocolXmlLines() { out.imbue(std::locale::classic()); }

  // Writes one value element per string, one level deeper than the entry. An empty list gives an
  // entry opened and closed on one line. An empty string inside the list still gets its own
  // element, so positions in the list are kept.
  void entry(const std::string& key, const std::vector<std::string>& values)
  {
    if (values.empty())
    {
      out << indent(depth) << startTag(key) << "</entry>\n";
      return;
    }
    out << indent(depth) << startTag(key) << "\n";
    for (const std::string& value : values)
      out << indent(depth + 1) << "<value>" << escaped(value) << "</value>\n";
    out << indent(depth) << "</entry>\n";
  }

  // An empty string is treated as no value at all and gives the empty one-line entry.
  void entry(const std::string& key, const std::string& value)
  {
    entry(key, value.empty() ? std::vector<std::string>() : std::vector<std::string>{value});
  }

  // A section switch: its flag, then the nested entries until endSection.
  void beginSection(const std::string& key, bool flag)
  {
    // The entry is left open here. Its flag is the first child, and the entries written next
    // become its siblings inside the section, so each call needs a matching endSection.
    out << indent(depth) << startTag(key) << "\n";
    out << indent(depth + 1) << "<value>" << yesNo(flag) << "</value>\n";
    ++depth;
  }

  void endSection()
  {
    // Lowered before the closing line is written, so that it lines up with the line that opened
    // the section.
    --depth;
    out << indent(depth) << "</entry>\n";
  }

  std::string text() const { return out.str(); }

  // The stream's default form (six significant digits) when that reads back
  // as the value itself; otherwise the fewest digits that do, so that a run
  // from the saved file compares with the very values.
  static std::string number(double value)
  {
    // Compares by exact equality on purpose: a nearby value would shift a threshold comparison in
    // a run from the saved file.
    const auto readsBack = [value](const std::string& text)
    { return QString::fromStdString(text).toDouble() == value; };
    // 0.2 is already exact as "0.2" and stays so. 0.123456789 first gives "0.123457", which does
    // not read back, and the loop goes on to nine digits, where it does.
    std::string text = formatted(std::ios::fmtflags(), 6, value);
    // Seventeen significant digits are enough for every finite double. The bound also ends the
    // loop for a NaN, which never equals itself.
    for (int digits = 7; !readsBack(text) && digits <= 17; ++digits)
      text = formatted(std::ios::fmtflags(), digits, value);
    return text;
  }

  enum Precision
  {
    Double,
    Single // read back at single precision: the same float is the same value
  };

  // Four decimals, the form of these sections' values, when that reads back
  // as the value itself; otherwise the shortest text that does, so that the
  // saved protocol is the one that ran.
  static std::string fourDecimals(double value, Precision precision = Double)
  {
    const auto readsBack = [&](const std::string& text)
    {
      // A float 0.1 arrives here as about 0.10000000149. At single precision "0.1000" reads back
      // as that same float and is kept; compared as doubles it would fail and a longer text would
      // be written.
      if (precision == Single)
        return std::strtof(text.c_str(), nullptr) == static_cast<float>(value);
      return std::strtod(text.c_str(), nullptr) == value;
    };
    std::string text = formatted(std::ios::fixed, 4, value);
    // Restarts at one significant digit, because the fixed form can lose a small value altogether:
    // 0.00001 gives "0.0000", and the first try here gives "1e-05", which is exact.
    for (int digits = 1; !readsBack(text) && digits <= 17; ++digits)
      text = formatted(std::ios::fmtflags(), digits, value);
    return text;
  }

  // Works for anything indexable from 0 to 2. Each component becomes a value element of its own,
  // unlike the rows of a matrix.
  template <typename Vector> static std::vector<std::string> components(const Vector& v)
  {
    std::vector<std::string> parts;
    for (unsigned i = 0; i < 3; ++i)
      parts.push_back(number(v[i]));
    return parts;
  }

  // Each matrix row is one value of three numbers parted by blanks; the identity gives "1 0 0", "0
  // 1 0" and "0 0 1".
  static std::vector<std::string> rows(const Matrix3d& m)
  {
    std::vector<std::string> parts;
    for (unsigned row = 0; row < 3; ++row)
      parts.push_back(number(m(row, 0)) + " " + number(m(row, 1)) + " " + number(m(row, 2)));
    return parts;
  }

private:
  // A fresh stream for each number, so no format leaks from one to the next. In the fixed form the
  // precision counts decimals, otherwise significant digits. The classic locale keeps '.' as the
  // decimal sign and leaves out digit grouping.
  static std::string formatted(std::ios::fmtflags format, int precision, double value)
  {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s.flags(format);
    s << std::setprecision(precision) << value;
    return s.str();
  }

  // The depth must not go below zero, as the product becomes an unsigned length; balanced sections
  // ensure that.
  static std::string indent(int d) { return std::string(4 * d, ' '); }
  static std::string startTag(const std::string& key)
  {
    return "<entry parameter=\"" + escaped(key) + "\">";
  }

  // Works on one character at a time and never looks at its own output, so an ampersand it has
  // added is not escaped again. The double quote is covered because keys stand inside a quoted
  // attribute. Other bytes pass through unchanged.
  static std::string escaped(const std::string& text)
  {
    std::string result;
    for (char c : text)
    {
      switch (c)
      {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      default:
        result += c;
      }
    }
    return result;
  }

  std::ostringstream out;
  // Starts at 1 because the root element, written by Save, takes depth 0.
  int depth = 1;
};

std::string gradientKey(std::size_t index)
{
  std::ostringstream key;
  // The index is padded to four digits: 7 ends in "0007". The width is a minimum, so 12345 is
  // written in full. Up to 9999 the alphabetical order of the keys is also their numerical order.
  key << "DIFFUSION_DWMRI_gradient_" << std::setw(4) << std::setfill('0') << index;
  return key.str();
}
} // namespace

std::string Protocol::SavedFileName(std::string xmlFileName)
{
  // The comparison is exact and looks only at the last extension: "run.v2" becomes "run.v2.xml",
  // and "run.XML" becomes "run.XML.xml".
  if (FileNames::extension(xmlFileName) != "xml")
    xmlFileName += ".xml";
  return xmlFileName;
}

// Builds the document in memory section by section and writes it in one go. Returns false after
// printing the reason when the file cannot be written; the settings themselves are not changed.
bool Protocol::Save(std::string xmlFileName)
{
  xmlFileName = SavedFileName(xmlFileName);

  using L = ProtocolXmlLines;
  L lines;
  // Written as an empty entry whatever QCOutputDirectory holds, so the directory does not travel
  // with the file.
  lines.entry("QC_QCOutputDirectory", std::vector<std::string>());
  lines.entry("QC_QCedDWIFileNameSuffix", QCedDWIFileNameSuffix);
  lines.entry("QC_reportFileNameSuffix", reportFileNameSuffix);
  lines.entry("QC_badGradientPercentageTolerance", L::number(m_BadGradientPercentageTolerance));
  // Saved as the numeric code, not as the word the console shows.
  lines.entry("QC_reportType", std::to_string(m_ReportType));

  const ImageProtocol& image = imageProtocol;
  lines.beginSection("IMAGE_bCheck", image.bCheck);
  const char* space = spaceWord(image.space);
  // A code without a word leaves the entry empty.
  lines.entry("IMAGE_space", space ? std::string(space) : std::string());
  lines.entry("IMAGE_directions", L::rows(image.spacedirection));
  // The fourth size is left out.
  lines.entry("IMAGE_size", {std::to_string(image.size[0]), std::to_string(image.size[1]),
                             std::to_string(image.size[2])});
  lines.entry("IMAGE_spacing", L::components(image.spacing));
  lines.entry("IMAGE_origin", L::components(image.origin));
  lines.entry("IMAGE_bCrop", yesNo(image.bCrop));
  lines.entry("IMAGE_croppedDWIFileNameSuffix", image.croppedDWIFileNameSuffix);
  lines.entry("IMAGE_reportFileNameSuffix", image.reportFileNameSuffix);
  lines.entry("IMAGE_reportFileMode", std::to_string(image.reportFileMode));
  lines.entry("IMAGE_bQuitOnCheckSpacingFailure", yesNo(image.bQuitOnCheckSpacingFailure));
  lines.entry("IMAGE_bQuitOnCheckSizeFailure", yesNo(image.bQuitOnCheckSizeFailure));
  lines.endSection();

  const DiffusionProtocol& diffusion = diffusionProtocol;
  lines.beginSection("DIFFUSION_bCheck", diffusion.bCheck);
  lines.entry("DIFFUSION_measurementFrame", L::rows(diffusion.measurementFrame));
  lines.entry("DIFFUSION_DWMRI_bValue", L::number(diffusion.bValue));
  // One entry per gradient in list order, numbered by its position; a baseline takes a number like
  // any other gradient.
  for (std::size_t i = 0; i < diffusion.gradients.size(); ++i)
  {
    const Vector3d& g = diffusion.gradients[i];
    // The three components share one value, parted by blanks, whereas the spacing and origin above
    // use one value each.
    lines.entry(gradientKey(i), L::number(g[0]) + " " + L::number(g[1]) + " " + L::number(g[2]));
  }
  lines.entry("DIFFUSION_bUseDiffusionProtocol", yesNo(diffusion.bUseDiffusionProtocol));
  lines.entry("DIFFUSION_diffusionReplacedDWIFileNameSuffix",
              diffusion.diffusionReplacedDWIFileNameSuffix);
  lines.entry("DIFFUSION_reportFileNameSuffix", diffusion.reportFileNameSuffix);
  lines.entry("DIFFUSION_reportFileMode", std::to_string(diffusion.reportFileMode));
  lines.entry("DIFFUSION_bQuitOnCheckFailure", yesNo(diffusion.bQuitOnCheckFailure));
  lines.endSection();

  const SliceCheckProtocol& slice = sliceCheckProtocol;
  lines.beginSection("SLICE_bCheck", slice.bCheck);
  lines.entry("SLICE_bSubregionalCheck", yesNo(slice.bSubregionalCheck));
  // From here on the thresholds use the four-decimal form: a factor of 1.1 is saved as "1.1000".
  lines.entry("SLICE_subregionalCheckRelaxationFactor",
              L::fourDecimals(slice.subregionalCheckRelaxationFactor));
  lines.entry("SLICE_checkTimes", std::to_string(slice.checkTimes));
  lines.entry("SLICE_headSkipSlicePercentage", L::fourDecimals(slice.headSkipSlicePercentage));
  lines.entry("SLICE_tailSkipSlicePercentage", L::fourDecimals(slice.tailSkipSlicePercentage));
  lines.entry("SLICE_correlationDeviationThresholdbaseline",
              L::fourDecimals(slice.correlationDeviationThresholdbaseline));
  lines.entry("SLICE_correlationDeviationThresholdgradient",
              L::fourDecimals(slice.correlationDeviationThresholdgradient));
  lines.entry("SLICE_outputDWIFileNameSuffix", slice.outputDWIFileNameSuffix);
  lines.entry("SLICE_reportFileNameSuffix", slice.reportFileNameSuffix);
  lines.entry("SLICE_reportFileMode", std::to_string(slice.reportFileMode));
  lines.entry("SLICE_excludedDWINrrdFileNameSuffix", slice.excludedDWINrrdFileNameSuffix);
  lines.entry("SLICE_bQuitOnCheckFailure", yesNo(slice.bQuitOnCheckFailure));
  lines.endSection();

  const InterlaceCheckProtocol& interlace = interlaceCheckProtocol;
  lines.beginSection("INTERLACE_bCheck", interlace.bCheck);
  lines.entry("INTERLACE_correlationThresholdBaseline",
              L::fourDecimals(interlace.correlationThresholdBaseline));
  lines.entry("INTERLACE_correlationThresholdGradient",
              L::fourDecimals(interlace.correlationThresholdGradient));
  lines.entry("INTERLACE_correlationDeviationBaseline",
              L::fourDecimals(interlace.correlationDeviationBaseline));
  lines.entry("INTERLACE_correlationDeviationGradient",
              L::fourDecimals(interlace.correlationDeviationGradient));
  lines.entry("INTERLACE_translationThreshold", L::fourDecimals(interlace.translationThreshold));
  lines.entry("INTERLACE_rotationThreshold", L::fourDecimals(interlace.rotationThreshold));
  lines.entry("INTERLACE_outputDWIFileNameSuffix", interlace.outputDWIFileNameSuffix);
  lines.entry("INTERLACE_reportFileNameSuffix", interlace.reportFileNameSuffix);
  lines.entry("INTERLACE_reportFileMode", std::to_string(interlace.reportFileMode));
  lines.entry("INTERLACE_excludedDWINrrdFileNameSuffix", interlace.excludedDWINrrdFileNameSuffix);
  lines.entry("INTERLACE_bQuitOnCheckFailure", yesNo(interlace.bQuitOnCheckFailure));
  lines.endSection();

  const BaselineAverageProtocol& baseline = baselineAverageProtocol;
  lines.beginSection("BASELINE_bAverage", baseline.bAverage);
  // The code is written even when the console has no word for it.
  lines.entry("BASELINE_averageMethod", std::to_string(baseline.averageMethod));
  lines.entry("BASELINE_stopThreshold", L::fourDecimals(baseline.stopThreshold));
  lines.entry("BASELINE_outputDWIFileNameSuffix", baseline.outputDWIFileNameSuffix);
  lines.entry("BASELINE_reportFileNameSuffix", baseline.reportFileNameSuffix);
  lines.entry("BASELINE_reportFileMode", std::to_string(baseline.reportFileMode));
  lines.endSection();

  // These three are read at single precision.
  const EddyMotionCorrectionProtocol& eddy = eddyMotionCorrectionProtocol;
  lines.beginSection("EDDYMOTION_bCorrect", eddy.bCorrect);
  lines.entry("EDDYMOTION_numberOfBins", std::to_string(eddy.numberOfBins));
  lines.entry("EDDYMOTION_numberOfSamples", std::to_string(eddy.numberOfSamples));
  lines.entry("EDDYMOTION_translationScale", L::fourDecimals(eddy.translationScale, L::Single));
  lines.entry("EDDYMOTION_stepLength", L::fourDecimals(eddy.stepLength, L::Single));
  lines.entry("EDDYMOTION_relaxFactor", L::fourDecimals(eddy.relaxFactor, L::Single));
  lines.entry("EDDYMOTION_maxNumberOfIterations", std::to_string(eddy.maxNumberOfIterations));
  lines.entry("EDDYMOTION_outputDWIFileNameSuffix", eddy.outputDWIFileNameSuffix);
  lines.entry("EDDYMOTION_reportFileNameSuffix", eddy.reportFileNameSuffix);
  lines.entry("EDDYMOTION_reportFileMode", std::to_string(eddy.reportFileMode));
  lines.endSection();

  const GradientCheckProtocol& gradient = gradientCheckProtocol;
  lines.beginSection("GRADIENT_bCheck", gradient.bCheck);
  lines.entry("GRADIENT_translationThrehshold", L::fourDecimals(gradient.translationThreshold));
  lines.entry("GRADIENT_rotationThreshold", L::fourDecimals(gradient.rotationThreshold));
  lines.entry("GRADIENT_outputDWIFileNameSuffix", gradient.outputDWIFileNameSuffix);
  lines.entry("GRADIENT_reportFileNameSuffix", gradient.reportFileNameSuffix);
  lines.entry("GRADIENT_reportFileMode", std::to_string(gradient.reportFileMode));
  lines.entry("GRADIENT_excludedDWINrrdFileNameSuffix", gradient.excludedDWINrrdFileNameSuffix);
  lines.entry("GRADIENT_bQuitOnCheckFailure", yesNo(gradient.bQuitOnCheckFailure));
  lines.endSection();

  const DTIProtocol& dti = dTIProtocol;
  // Always two values, the flag first and the suffix second. The list form of entry keeps an empty
  // suffix as an empty element, so the entry still has both places.
  const auto pair = [](bool flag, const std::string& suffix) {
    return std::vector<std::string>{yesNo(flag), suffix};
  };
  lines.beginSection("DTI_bCompute", dti.bCompute);
  lines.entry("DTI_narvofitCommand", dti.narvofitCommand);
  lines.entry("DTI_narvomapCommand", dti.narvomapCommand);
  // Null for a code outside the table, which leaves the entry empty, as for an unknown space.
  const char* method = dtiMethodWord(dti.method);
  lines.entry("DTI_method", method ? std::string(method) : std::string());
  lines.entry("DTI_baselineThreshold", std::to_string(dti.baselineThreshold));
  lines.entry("DTI_maskFileName", dti.mask);
  lines.entry("DTI_tensor", dti.tensorSuffix);
  lines.entry("DTI_baseline", pair(dti.bbaseline, dti.baselineSuffix));
  lines.entry("DTI_idwi", pair(dti.bidwi, dti.idwiSuffix));
  lines.entry("DTI_fa", pair(dti.bfa, dti.faSuffix));
  lines.entry("DTI_md", pair(dti.bmd, dti.mdSuffix));
  lines.entry("DTI_colorfa", pair(dti.bcoloredfa, dti.coloredfaSuffix));
  lines.entry("DTI_frobeniusnorm", pair(dti.bfrobeniusnorm, dti.frobeniusnormSuffix));
  lines.entry("DTI_reportFileNameSuffix", dti.reportFileNameSuffix);
  lines.entry("DTI_reportFileMode", std::to_string(dti.reportFileMode));
  lines.endSection();

  // The header declares UTF-8 and the strings are copied in byte for byte, so file names and
  // suffixes must already be UTF-8 when they are stored in the protocol.
  const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ProtocolSettings>\n" +
                               lines.text() + "</ProtocolSettings>\n";

  // Written aside and put in place, so a failed save never leaves a
  // truncated protocol behind.
  StagedFile file(xmlFileName);
  // The tests run from left to right and stop at the first failure, so nothing is committed unless
  // the whole document was appended.
  if (file.IsReserved() && file.Append(document) && file.Commit())
    return true;
  std::cerr << "Error: Cannot write file " << xmlFileName << ": " << file.Why() << std::endl;
  return false;
}
