/*
 * Maps each named protocol setting to the operation that parses its text and stores the result in
 * a Protocol record. ProtocolValue holds the text parsers; the small factories after it wrap a
 * parser and a member locator into one Apply function; buildRules lists key name, number and
 * function per row. A caller picks a rule from protocolKeyRules and hands its function a record
 * and the value text. Numeric text that fails to parse raises NotANumber, while flags and word
 * lists accept any text. The table itself holds no record, so one table serves any number of them.
 */
#include "ProtocolKeyTable.h"

#include "Protocol.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <type_traits>
#include <cmath>
#include <iostream>
#include <string>

namespace ProtocolValue
{
// Case is ignored but spaces are not trimmed: "YES" gives true, while " yes", "true", "1" and
// empty text all give false. Nothing is refused, so a misspelt value reads as off.
bool flag(const QString& text)
{
  return text.toLower().toStdString() == "yes";
}

// The separator is a comma followed by one space, so "1, 2" gives two parts and "1,2" stays a
// single part. Empty parts are kept, which means the list has at least one entry even for empty
// text; pair relies on that when it reads the first one.
QStringList parts(const QString& text)
{
  return text.split(", ", Qt::KeepEmptyParts);
}

namespace
{
// The whole trimmed text as one decimal number of the type, or NotANumber.
template <typename Number> Number parsed(const QString& text)
{
  // The string needs its own variable because the pointers passed to from_chars, and the one it
  // returns, point into its buffer.
  const std::string digits = text.trimmed().toStdString();
  Number value{};
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  // from_chars stops at the first character it cannot use and still reports success, so comparing
  // stop with end is what refuses "12abc", or "3.5" read as an int. The error code covers text
  // without a leading number and values outside the type's range. A leading plus sign is refused
  // too, as from_chars does not accept one.
  if (digits.empty() || error != std::errc() || stop != end)
    throw NotANumber(text);
  // from_chars reads "inf" and "nan" as valid floating-point numbers, so they have to be turned
  // away separately. The constexpr condition leaves this test out for integer types.
  if constexpr (std::is_floating_point_v<Number>)
    if (!std::isfinite(value))
      throw NotANumber(text);
  return value;
}
} // namespace

int integer(const QString& text)
{
  return parsed<int>(text);
}

unsigned int unsignedInteger(const QString& text)
{
  // from_chars takes no sign for unsigned types, so "-1" is refused.
  return parsed<unsigned int>(text);
}

double real(const QString& text)
{
  return parsed<double>(text);
}

// Parsing straight to float also applies float's range: "1e39" is refused here, although real
// accepts it.
float singleReal(const QString& text)
{
  return parsed<float>(text);
}

// Fills up to three components and returns just the values read, so a caller can tell how many the
// text held. "2,2" sets the first two, leaves the third as it was and returns {2, 2}. A fourth
// value is ignored without being parsed. Empty text still yields one empty part, which integer
// refuses with NotANumber.
std::vector<int> radius(const QString& text, vnl_vector_fixed<int, 3>& components)
{
  // Splits on the bare comma, unlike parts. Both "3,3,0" and "3, 3, 0" work because integer trims
  // each piece.
  const QStringList values = text.split(",", Qt::KeepEmptyParts);
  std::vector<int> stored;
  for (int i = 0; i < std::min(3, static_cast<int>(values.size())); ++i)
  {
    // Components are stored one at a time, so when a later piece is not a number the earlier ones
    // have already been replaced.
    components[i] = integer(values[i]);
    stored.push_back(components[i]);
  }
  return stored;
}
} // namespace ProtocolValue

namespace
{
using Apply = std::function<void(Protocol&, const QString&)>;

// A member of one section, reached through the section's accessor.
template <typename Section, typename Member>
auto field(Section& (Protocol::*section)(), Member Section::*member)
{
  // The explicit Member& return type matters: a deduced type would return a copy, and assignments
  // through it would not reach the record. Both member pointers are captured by value, so the
  // result can outlive this call. The accessor must be non-const and return its section by
  // reference.
  return [=](Protocol& p) -> Member& { return (p.*section)().*member; };
}

// Stores the text as it stands, with no trimming; empty text clears the member.
template <typename Field> Apply text(Field member)
{
  return [=](Protocol& p, const QString& v) { member(p) = v.toStdString(); };
}

// The parser needs its ProtocolValue qualifier, since the plain name would find this factory
// instead. When parsing throws, the member keeps its former value. No range is checked, so a mode
// or method number outside its documented codes is stored as given.
template <typename Field> Apply integer(Field member)
{
  return [=](Protocol& p, const QString& v) { member(p) = ProtocolValue::integer(v); };
}

template <typename Field> Apply real(Field member)
{
  return [=](Protocol& p, const QString& v) { member(p) = ProtocolValue::real(v); };
}

// Held at single precision on purpose: these optimizer settings were always
// read that way, so 0.1 stays the float nearest to 0.1.
template <typename Field> Apply singleReal(Field member)
{
  return [=](Protocol& p, const QString& v)
  { member(p) = static_cast<double>(ProtocolValue::singleReal(v)); };
}

template <typename Field> Apply flag(Field member)
{
  return [=](Protocol& p, const QString& v) { member(p) = ProtocolValue::flag(v); };
}

// Stores the position of the text in the list, so the order of words defines the codes. With
// {"short", "unsigned short"}, "unsigned short" gives 1 and any unlisted text gives 2, the list's
// length. The match is exact, including case and spaces. Adding a word shifts the code used for
// unlisted texts.
template <typename Field> Apply word(Field member, std::vector<std::string> words)
{
  return [=](Protocol& p, const QString& v)
  {
    const auto found = std::find(words.begin(), words.end(), v.toStdString());
    member(p) = static_cast<int>(found - words.begin()); // not found: the code for other texts
  };
}

template <typename Field> Apply vector(Field member)
{
  return [=](Protocol& p, const QString& v)
  {
    auto& components = member(p);
    const QStringList values = ProtocolValue::parts(v);
    // The shorter of the two lengths wins: surplus values are ignored unparsed, and components
    // without a value keep what they had. "128, 128, 65" for the four-component image size
    // therefore leaves the fourth untouched.
    const int count =
        std::min(static_cast<int>(components.size()), static_cast<int>(values.size()));
    for (int i = 0; i < count; ++i)
    {
      // The component type picks the parser, so the image size refuses "-1" and "2.5" while origin
      // and spacing accept both. decay_t strips the reference that indexing adds to the type,
      // without which the comparison would not match.
      if constexpr (std::is_same_v<std::decay_t<decltype(components[0])>, unsigned int>)
        components[i] = ProtocolValue::unsignedInteger(values[i]);
      else
        components[i] = ProtocolValue::real(values[i]);
    }
  };
}

// Reads rows separated by a comma and a space, with numbers inside a row separated by exactly one
// space. Two spaces in a row produce an empty piece, which real refuses while fewer than nine
// numbers have been read. The resulting matrix is also printed to the console.
template <typename Field> Apply matrix(Field member)
{
  return [=](Protocol& p, const QString& v)
  {
    Matrix3d& m = member(p);
    int k = 0;
    for (const QString& row : ProtocolValue::parts(v))
      for (const QString& number : row.split(" ", Qt::KeepEmptyParts))
      {
        // k counts numbers across all rows, so the sixth number, k = 5, lands in m(1, 2).
        // Placement follows this count and not the row breaks: a short row pulls later numbers
        // forward. Missing entries at the end keep their values, and anything past the ninth is
        // skipped.
        if (k < 9)
          m(k / 3, k % 3) = ProtocolValue::real(number);
        ++k;
      }
    for (unsigned row = 0; row < 3; ++row)
      std::cout << m(row, 0) << " " << m(row, 1) << " " << m(row, 2) << std::endl;
    std::cout << std::endl;
  };
}

// Handles values that carry a switch and an optional file suffix. "Yes, _fa.nrrd" turns the output
// on and replaces its suffix; "No" alone turns it off and leaves the suffix as it was. Parts after
// the second are ignored, so a suffix cannot itself contain a comma followed by a space.
template <typename FlagField, typename SuffixField>
Apply pair(FlagField flagMember, SuffixField suffix)
{
  return [=](Protocol& p, const QString& v)
  {
    const QStringList values = ProtocolValue::parts(v);
    if (values.size() > 1)
      suffix(p) = values[1].toStdString();
    flagMember(p) = ProtocolValue::flag(values[0]);
  };
}

// The position is the stored space code, so the order must stay in step with Protocol::spaceWord:
// "left-posterior-superior" is 3, the default of ImageProtocol::space. The eight entries make
// unlisted text come out as 8, which equals Protocol::SPACE_OTHER.
const std::vector<std::string> spaceWords = {
    "left-anterior-inferior",   "left-anterior-superior",  "left-posterior-inferior",
    "left-posterior-superior",  "right-anterior-inferior", "right-anterior-superior",
    "right-posterior-inferior", "right-posterior-superior"};

// Builds the rows in ascending number order, 1 to 110, grouped by section. The gradient row and
// the four radius rows hold nullptr instead of a function, so code that applies rules must test
// for that before calling. Key names are matched as data: GRADIENT_translationThrehshold is the
// spelling that leads to translationThreshold.
std::vector<ProtocolKeyRule> buildRules()
{
  // Each of these lambdas fixes one section accessor, so a row names just the member. Pairing a
  // member with another section's lambda does not compile, because field requires both to share
  // the same Section type.
  const auto image = [](auto member) { return field(&Protocol::GetImageProtocol, member); };
  const auto diffusion = [](auto member) { return field(&Protocol::GetDiffusionProtocol, member); };
  const auto denoising = [](auto member)
  { return field(&Protocol::GetDenoisingLMMSEProtocol, member); };
  const auto slice = [](auto member) { return field(&Protocol::GetSliceCheckProtocol, member); };
  const auto interlace = [](auto member)
  { return field(&Protocol::GetInterlaceCheckProtocol, member); };
  const auto gradient = [](auto member)
  { return field(&Protocol::GetGradientCheckProtocol, member); };
  const auto joint = [](auto member) { return field(&Protocol::GetDenoisingJointLMMSE, member); };
  const auto baseline = [](auto member)
  { return field(&Protocol::GetBaselineAverageProtocol, member); };
  const auto eddy = [](auto member)
  { return field(&Protocol::GetEddyMotionCorrectionProtocol, member); };
  const auto dti = [](auto member) { return field(&Protocol::GetDTIProtocol, member); };

  using I = ImageProtocol;
  using D = DiffusionProtocol;
  using N = DenoisingLMMSE;
  using S = SliceCheckProtocol;
  using L = InterlaceCheckProtocol;
  using G = GradientCheckProtocol;
  using J = DenoisingJointLMMSE;
  using B = BaselineAverageProtocol;
  using E = EddyMotionCorrectionProtocol;
  using T = DTIProtocol;

  // The first five settings belong to Protocol itself and not to a section, so field cannot reach
  // them and they have their own lambdas.
  return {
      {"QC_QCOutputDirectory", 1,
       [](Protocol& p, const QString& v) { p.GetQCOutputDirectory() = v.toStdString(); }},
      {"QC_QCedDWIFileNameSuffix", 2,
       [](Protocol& p, const QString& v) { p.SetQCedDWIFileNameSuffix(v.toStdString()); }},
      {"QC_reportFileNameSuffix", 3,
       [](Protocol& p, const QString& v) { p.SetReportFileNameSuffix(v.toStdString()); }},
      {"QC_badGradientPercentageTolerance", 4,
       [](Protocol& p, const QString& v)
       { p.SetBadGradientPercentageTolerance(ProtocolValue::real(v)); }},
      {"QC_reportType", 5,
       [](Protocol& p, const QString& v) { p.SetReportType(ProtocolValue::integer(v)); }},

      {"IMAGE_bCheck", 6, flag(image(&I::bCheck))},
      {"IMAGE_type", 7, word(image(&I::type), {"short", "unsigned short"})},
      {"IMAGE_space", 8, word(image(&I::space), spaceWords)},
      {"IMAGE_dimension", 9, integer(image(&I::dimension))},
      {"IMAGE_size", 10, vector(image(&I::size))},
      {"IMAGE_origin", 11, vector(image(&I::origin))},
      {"IMAGE_spacing", 12, vector(image(&I::spacing))},
      {"IMAGE_directions", 13, matrix(image(&I::spacedirection))},
      {"IMAGE_bCrop", 14, flag(image(&I::bCrop))},
      {"IMAGE_croppedDWIFileNameSuffix", 15, text(image(&I::croppedDWIFileNameSuffix))},
      {"IMAGE_reportFileNameSuffix", 16, text(image(&I::reportFileNameSuffix))},
      {"IMAGE_reportFileMode", 17, integer(image(&I::reportFileMode))},
      {"IMAGE_bQuitOnCheckSpacingFailure", 18, flag(image(&I::bQuitOnCheckSpacingFailure))},
      {"IMAGE_bQuitOnCheckSizeFailure", 19, flag(image(&I::bQuitOnCheckSizeFailure))},

      {"DIFFUSION_bCheck", 20, flag(diffusion(&D::bCheck))},
      {"DIFFUSION_DWMRI_bValue", 21, real(diffusion(&D::bValue))},
      {"DIFFUSION_DWMRI_gradient", 22, nullptr},
      {"DIFFUSION_measurementFrame", 23, matrix(diffusion(&D::measurementFrame))},
      {"DIFFUSION_bUseDiffusionProtocol", 24, flag(diffusion(&D::bUseDiffusionProtocol))},
      {"DIFFUSION_diffusionReplacedDWIFileNameSuffix", 25,
       text(diffusion(&D::diffusionReplacedDWIFileNameSuffix))},
      {"DIFFUSION_reportFileNameSuffix", 26, text(diffusion(&D::reportFileNameSuffix))},
      {"DIFFUSION_reportFileMode", 27, integer(diffusion(&D::reportFileMode))},
      {"DIFFUSION_bQuitOnCheckFailure", 28, flag(diffusion(&D::bQuitOnCheckFailure))},

      {"DENOISING_bCheck", 29, flag(denoising(&N::bCheck))},
      {"DENOISING_Path", 30, text(denoising(&N::LMMSECommand))},
      {"DENOISING_ParameterSet", 31, text(denoising(&N::ParameterSet))},
      {"DENOISING_NumIter", 32, integer(denoising(&N::NumIter))},
      {"DENOISING_Est_Radius", 33, nullptr},
      {"DENOISING_Filter_Radius", 34, nullptr},
      {"DENOISING_Min_VoxelNum_Filter", 35, integer(denoising(&N::Min_VoxelNum_Filter))},
      {"DENOISING_Min_VoxelNum_Est", 36, integer(denoising(&N::Min_VoxelNum_Est))},
      {"DENOISING_MinNoiseSTD", 37, integer(denoising(&N::MinNoiseSTD))},
      {"DENOISING_MaxNoiseSTD", 38, integer(denoising(&N::MaxNoiseSTD))},
      {"DENOISING_HistogramResolution", 39, real(denoising(&N::HistogramResolution))},
      {"DENOISING_AbsoluteValue", 40, flag(denoising(&N::AbsoluteValue))},

      {"SLICE_bCheck", 41, flag(slice(&S::bCheck))},
      {"SLICE_checkTimes", 42, integer(slice(&S::checkTimes))},
      {"SLICE_headSkipSlicePercentage", 43, real(slice(&S::headSkipSlicePercentage))},
      {"SLICE_tailSkipSlicePercentage", 44, real(slice(&S::tailSkipSlicePercentage))},
      {"SLICE_correlationDeviationThresholdbaseline", 45,
       real(slice(&S::correlationDeviationThresholdbaseline))},
      {"SLICE_correlationDeviationThresholdgradient", 46,
       real(slice(&S::correlationDeviationThresholdgradient))},
      {"SLICE_outputDWIFileNameSuffix", 47, text(slice(&S::outputDWIFileNameSuffix))},
      {"SLICE_reportFileNameSuffix", 48, text(slice(&S::reportFileNameSuffix))},
      {"SLICE_reportFileMode", 49, integer(slice(&S::reportFileMode))},
      {"SLICE_bSubregionalCheck", 50, flag(slice(&S::bSubregionalCheck))},
      {"SLICE_subregionalCheckRelaxationFactor", 51,
       real(slice(&S::subregionalCheckRelaxationFactor))},
      {"SLICE_excludedDWINrrdFileNameSuffix", 52, text(slice(&S::excludedDWINrrdFileNameSuffix))},
      {"SLICE_bQuitOnCheckFailure", 53, flag(slice(&S::bQuitOnCheckFailure))},

      {"INTERLACE_bCheck", 54, flag(interlace(&L::bCheck))},
      {"INTERLACE_correlationThresholdBaseline", 55,
       real(interlace(&L::correlationThresholdBaseline))},
      {"INTERLACE_correlationThresholdGradient", 56,
       real(interlace(&L::correlationThresholdGradient))},
      {"INTERLACE_correlationDeviationBaseline", 57,
       real(interlace(&L::correlationDeviationBaseline))},
      {"INTERLACE_correlationDeviationGradient", 58,
       real(interlace(&L::correlationDeviationGradient))},
      {"INTERLACE_translationThreshold", 59, real(interlace(&L::translationThreshold))},
      {"INTERLACE_rotationThreshold", 60, real(interlace(&L::rotationThreshold))},
      {"INTERLACE_outputDWIFileNameSuffix", 61, text(interlace(&L::outputDWIFileNameSuffix))},
      {"INTERLACE_reportFileNameSuffix", 62, text(interlace(&L::reportFileNameSuffix))},
      {"INTERLACE_reportFileMode", 63, integer(interlace(&L::reportFileMode))},
      {"INTERLACE_excludedDWINrrdFileNameSuffix", 64,
       text(interlace(&L::excludedDWINrrdFileNameSuffix))},
      {"INTERLACE_bQuitOnCheckFailure", 65, flag(interlace(&L::bQuitOnCheckFailure))},

      {"GRADIENT_bCheck", 66, flag(gradient(&G::bCheck))},
      {"GRADIENT_translationThrehshold", 67, real(gradient(&G::translationThreshold))},
      {"GRADIENT_rotationThreshold", 68, real(gradient(&G::rotationThreshold))},
      {"GRADIENT_outputDWIFileNameSuffix", 69, text(gradient(&G::outputDWIFileNameSuffix))},
      {"GRADIENT_reportFileNameSuffix", 70, text(gradient(&G::reportFileNameSuffix))},
      {"GRADIENT_reportFileMode", 71, integer(gradient(&G::reportFileMode))},
      {"GRADIENT_excludedDWINrrdFileNameSuffix", 72,
       text(gradient(&G::excludedDWINrrdFileNameSuffix))},
      {"GRADIENT_bQuitOnCheckFailure", 73, flag(gradient(&G::bQuitOnCheckFailure))},

      {"JOINDENOISING_bCheck", 74, flag(joint(&J::bCheck))},
      {"JOINDENOISING_Path", 75, text(joint(&J::JointLMMSECommand))},
      {"JOINDENOISING_ParameterSet", 76, text(joint(&J::ParameterSet))},
      {"JOINDENOISING_NumNeighborGradients", 77, integer(joint(&J::NumNeighborGradients))},
      {"JOINDENOISING_Est_Radius", 78, nullptr},
      {"JOINDENOISING_Filter_Radius", 79, nullptr},

      {"BASELINE_bAverage", 80, flag(baseline(&B::bAverage))},
      {"BASELINE_averageMethod", 81, integer(baseline(&B::averageMethod))},
      {"BASELINE_stopThreshold", 82, real(baseline(&B::stopThreshold))},
      {"BASELINE_outputDWIFileNameSuffix", 83, text(baseline(&B::outputDWIFileNameSuffix))},
      {"BASELINE_reportFileNameSuffix", 84, text(baseline(&B::reportFileNameSuffix))},
      {"BASELINE_reportFileMode", 85, integer(baseline(&B::reportFileMode))},

      {"EDDYMOTION_bCorrect", 86, flag(eddy(&E::bCorrect))},
      {"EDDYMOTION_numberOfBins", 87, integer(eddy(&E::numberOfBins))},
      {"EDDYMOTION_numberOfSamples", 88, integer(eddy(&E::numberOfSamples))},
      {"EDDYMOTION_translationScale", 89, singleReal(eddy(&E::translationScale))},
      {"EDDYMOTION_stepLength", 90, singleReal(eddy(&E::stepLength))},
      {"EDDYMOTION_relaxFactor", 91, singleReal(eddy(&E::relaxFactor))},
      {"EDDYMOTION_maxNumberOfIterations", 92, integer(eddy(&E::maxNumberOfIterations))},
      {"EDDYMOTION_outputDWIFileNameSuffix", 93, text(eddy(&E::outputDWIFileNameSuffix))},
      {"EDDYMOTION_reportFileNameSuffix", 94, text(eddy(&E::reportFileNameSuffix))},
      {"EDDYMOTION_reportFileMode", 95, integer(eddy(&E::reportFileMode))},

      {"DTI_bCompute", 96, flag(dti(&T::bCompute))},
      {"DTI_narvofitCommand", 97, text(dti(&T::narvofitCommand))},
      {"DTI_narvomapCommand", 98, text(dti(&T::narvomapCommand))},
      {"DTI_method", 99, word(dti(&T::method), {"wls", "lls", "ml", "nls"})},
      {"DTI_baselineThreshold", 100, integer(dti(&T::baselineThreshold))},
      {"DTI_maskFileName", 101, text(dti(&T::mask))},
      {"DTI_tensor", 102, text(dti(&T::tensorSuffix))},
      {"DTI_baseline", 103, pair(dti(&T::bbaseline), dti(&T::baselineSuffix))},
      {"DTI_idwi", 104, pair(dti(&T::bidwi), dti(&T::idwiSuffix))},
      {"DTI_fa", 105, pair(dti(&T::bfa), dti(&T::faSuffix))},
      {"DTI_md", 106, pair(dti(&T::bmd), dti(&T::mdSuffix))},
      {"DTI_colorfa", 107, pair(dti(&T::bcoloredfa), dti(&T::coloredfaSuffix))},
      {"DTI_frobeniusnorm", 108, pair(dti(&T::bfrobeniusnorm), dti(&T::frobeniusnormSuffix))},
      {"DTI_reportFileNameSuffix", 109, text(dti(&T::reportFileNameSuffix))},
      {"DTI_reportFileMode", 110, integer(dti(&T::reportFileMode))},
  };
}
} // namespace

// The table is built on the first call and shared by later ones. The returned reference stays
// valid until static objects are destroyed at program exit, and callers can read the rules but not
// change them.
const std::vector<ProtocolKeyRule>& protocolKeyRules()
{
  // Initialization of a local static runs once even when several threads make the first call
  // together.
  static const std::vector<ProtocolKeyRule> rules = buildRules();
  return rules;
}
