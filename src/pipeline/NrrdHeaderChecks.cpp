/*
 * Judges whether a NRRD header describes a usable DWI: its geometry must be finite, its layout
 * must be a single list of plain intensities, and its diffusion keys must not contradict
 * themselves. HeaderGeometryIsFinite and the key check work on the header's text,
 * ReadGeometryIsFinite on the values an ITK reader holds, and LayoutIsDwi on both. The axis kinds
 * steer much of this, since spacings and directions are checked on spatial axes only. Each
 * geometry or layout test stops at its first fault and leaves the reason in why.
 */
#include "NrrdHeaderChecks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace DwiFile
{
namespace
{
std::string Lower(std::string text)
{
  // The character goes through unsigned char because tolower is undefined for negative values,
  // which a plain char above 127 can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Kinds whose components make up one value rather than a list of volumes.
bool IsCompoundKind(const std::string& kind)
{
  static const std::set<std::string> compound = {"complex",
                                                 "2-vector",
                                                 "3-color",
                                                 "rgb-color",
                                                 "hsv-color",
                                                 "xyz-color",
                                                 "4-color",
                                                 "rgba-color",
                                                 "3-vector",
                                                 "3-gradient",
                                                 "3-normal",
                                                 "4-vector",
                                                 "quaternion",
                                                 "2d-symmetric-matrix",
                                                 "2d-masked-symmetric-matrix",
                                                 "2d-matrix",
                                                 "2d-masked-matrix",
                                                 "3d-symmetric-matrix",
                                                 "3d-masked-symmetric-matrix",
                                                 "3d-matrix",
                                                 "3d-masked-matrix"};
  return compound.count(Lower(kind)) > 0;
}

// Time counts as spatial here, so LayoutIsDwi does not take a time axis for a list of volumes, and
// its spacing is checked like that of the others.
bool IsSpatialKind(const std::string& kind)
{
  const std::string lower = Lower(kind);
  return lower == "domain" || lower == "space" || lower == "time";
}

// The header's axis kinds; "domain" for every axis when it gives none.
std::vector<std::string> Kinds(const NrrdHeaderText& header, std::size_t axes)
{
  // Padded to the number of axes but never cut: "list domain" with four axes becomes list, domain,
  // domain, domain. With 0 axes, only the kinds that the header names come back.
  std::vector<std::string> kinds;
  for (const HeaderItem& item : HeaderItems(header.Field("kinds")))
    kinds.push_back(item.word);
  kinds.resize(std::max(kinds.size(), axes), "domain");
  return kinds;
}

// Always returns false, so that a check can set its reason and fail in one return statement.
bool Refuse(std::string& why, const std::string& reason)
{
  why = reason;
  return false;
}

bool IsPlainNumberType(itk::IOComponentEnum type)
{
  using C = itk::IOComponentEnum;
  // Lists the accepted types, so a type not named here, such as an unknown one, is refused by
  // default.
  switch (type)
  {
  case C::UCHAR:
  case C::CHAR:
  case C::USHORT:
  case C::SHORT:
  case C::UINT:
  case C::INT:
  case C::ULONG:
  case C::LONG:
  case C::ULONGLONG:
  case C::LONGLONG:
  case C::FLOAT:
  case C::DOUBLE:
    return true;
  default:
    return false;
  }
}

// A length of 0 accepts a vector of any length. The norm is written only on success: (3,4,0) sums
// to 25 and gives 5. It can still be infinite when every component is finite, as the square of
// 1e200 overflows a double, so callers that need the norm must test it too.
bool FiniteVector(const HeaderItem& item, std::size_t length, double* norm = nullptr)
{
  if (!item.isVector || (length > 0 && item.numbers.size() != length))
    return false;
  double sum = 0.0;
  for (const std::string& text : item.numbers)
  {
    double value = 0.0;
    if (!HeaderNumber(text, value) || !std::isfinite(value))
      return false;
    sum += value * value;
  }
  if (norm)
    *norm = std::sqrt(sum);
  return true;
}

// Gives the indices of the axes whose spacing and direction must make sense. The list axis of a
// DWI is left out, as its entries are usually "nan" or "none".
std::vector<std::size_t> SpatialAxes(const NrrdHeaderText& header, std::size_t axes)
{
  const std::vector<std::string> kinds = Kinds(header, axes);
  std::vector<std::size_t> spatial;
  for (std::size_t axis = 0; axis < axes; ++axis)
    if (IsSpatialKind(kinds[axis]))
      spatial.push_back(axis);
  return spatial;
}

std::string Axis(std::size_t axis)
{
  return "axis " + std::to_string(axis);
}

bool SpacingsAreFinite(const NrrdHeaderText& header, const std::vector<std::size_t>& spatial,
                       std::string& why)
{
  const std::vector<HeaderItem> spacings = HeaderItems(header.Field("spacings"));
  for (std::size_t axis : spatial)
  {
    double value = 0.0;
    // An axis beyond the end of the list has no spacing to check and passes. NaN needs its own
    // test, because "value <= 0.0" is false for it.
    if (axis < spacings.size() &&
        (!HeaderNumber(spacings[axis].word, value) || !std::isfinite(value) || value <= 0.0))
      return Refuse(why, "its spacings give " + Axis(axis) + " the spacing \"" +
                             Abbreviated(spacings[axis].word) +
                             "\", where a finite number above zero belongs");
  }
  return true;
}

bool DirectionsAreFinite(const NrrdHeaderText& header, const std::vector<std::size_t>& spatial,
                         std::string& why)
{
  const std::vector<HeaderItem> directions = HeaderItems(header.Field("spacedirections"));
  for (std::size_t axis : spatial)
  {
    double norm = 0.0;
    // The order of the tests matters, since norm is set only when FiniteVector succeeds. A zero
    // vector such as (0,0,0) is finite but has norm 0 and gives the axis no direction, so it is
    // refused.
    if (axis < directions.size() &&
        (!FiniteVector(directions[axis], 0, &norm) || !std::isfinite(norm) || norm <= 0.0))
      return Refuse(why, "its space directions give " + Axis(axis) +
                             " a direction that is not a vector of finite numbers and finite "
                             "length above zero");
  }
  return true;
}

bool OriginIsFinite(const NrrdHeaderText& header, std::string& why)
{
  const std::vector<HeaderItem> origin = HeaderItems(header.Field("spaceorigin"));
  // A missing origin passes, but one that is given must be exactly one vector. Its length is left
  // open here.
  if (header.Has("spaceorigin") && (origin.size() != 1 || !FiniteVector(origin[0], 0)))
    return Refuse(why, "its space origin \"" + Abbreviated(header.Field("spaceorigin")) +
                           "\" is not a vector of finite numbers");
  return true;
}

bool MeasurementFrameIsFinite(const NrrdHeaderText& header, std::string& why)
{
  if (!header.Has("measurementframe"))
    return true;
  const std::vector<HeaderItem> frame = HeaderItems(header.Field("measurementframe"));
  // Starts from the number of vectors, and once good is false the remaining vectors are no longer
  // parsed.
  bool good = frame.size() == 3;
  for (const HeaderItem& vector : frame)
    good = good && FiniteVector(vector, 3);
  if (!good)
    return Refuse(why, "its measurement frame \"" + Abbreviated(header.Field("measurementframe")) +
                           "\" is not three vectors of three finite numbers");
  return true;
}

// Takes the count from the sizes when they can be read, and otherwise from the longest per-axis
// list: four kinds and three spacings give 4. The reason from HeaderSizes is dropped, because this
// function only needs a count.
std::size_t AxisCount(const NrrdHeaderText& header)
{
  std::vector<std::uint64_t> sizes;
  std::string ignored;
  if (HeaderSizes(header, sizes, ignored))
    return sizes.size();
  // The toolkit refuses such a header; check what it gives.
  return std::max({HeaderItems(header.Field("kinds")).size(),
                   HeaderItems(header.Field("spacings")).size(),
                   HeaderItems(header.Field("spacedirections")).size()});
}
} // namespace

// Repeats the geometry test on the values as the reader understood them, so io must have read the
// header before. Computed values can be bad where the text was not, for example a spacing that
// overflowed while it was derived from a direction.
bool ReadGeometryIsFinite(const itk::ImageIOBase* io, std::string& why)
{
  for (unsigned axis = 0; axis < io->GetNumberOfDimensions(); ++axis)
  {
    if (!std::isfinite(io->GetOrigin(axis)))
      return Refuse(why, "its space origin is not finite");
    const double spacing = io->GetSpacing(axis);
    if (!std::isfinite(spacing) || spacing <= 0.0)
      return Refuse(why, "its spacing on " + Axis(axis) + " is not a finite number above zero");
    for (double component : io->GetDirection(axis))
      if (!std::isfinite(component))
        return Refuse(why, "its space direction of " + Axis(axis) + " is not finite");
  }
  return true;
}

bool LayoutIsDwi(const NrrdHeaderText& header, const itk::ImageIOBase* io, std::string& why)
{
  if (!IsPlainNumberType(io->GetComponentType()))
    return Refuse(why, "its voxel type is no plain number");
  // Asks for no padding, so axes without a stated kind are not looked at and cannot add to the
  // count.
  const std::vector<std::string> kinds = Kinds(header, 0);
  std::size_t listAxes = 0;
  for (std::size_t axis = 0; axis < kinds.size(); ++axis)
  {
    if (IsCompoundKind(kinds[axis]))
      return Refuse(why, "its " + Axis(axis) + " is of kind \"" + kinds[axis] +
                             "\", whose values are no volumes of intensities");
    // "list domain domain domain" counts 1 and passes, "list list domain domain" counts 2 and is
    // refused. A count of 0 also passes here.
    listAxes += IsSpatialKind(kinds[axis]) ? 0 : 1;
  }
  if (listAxes > 1)
    return Refuse(why, "it has " + std::to_string(listAxes) +
                           " axes that are not spatial, where a DWI has one list of volumes");
  return true;
}

bool HeaderGeometryIsFinite(const NrrdHeaderText& header, std::string& why)
{
  // The spatial axes are found once and shared by the spacing and direction checks. The && chain
  // stops at the first failure, so why holds the reason of that one check.
  const std::vector<std::size_t> spatial = SpatialAxes(header, AxisCount(header));
  return SpacingsAreFinite(header, spatial, why) && DirectionsAreFinite(header, spatial, why) &&
         OriginIsFinite(header, why) && MeasurementFrameIsFinite(header, why);
}
namespace
{
// Reads the text as a plain list of numbers. One vector or one word that is no number fails the
// whole text, and so does a text without items. The numbers are appended, so the caller must pass
// an empty list.
bool Numbers(const std::string& text, std::vector<double>& numbers)
{
  for (const HeaderItem& item : HeaderItems(text))
  {
    double value = 0.0;
    if (item.isVector || !HeaderNumber(item.word, value))
      return false;
    numbers.push_back(value);
  }
  return !numbers.empty();
}

// Equal text is enough, which also covers values that are not numbers. Otherwise both must parse
// to the same numbers in the same order: "1000" equals "1000.0", while "1 0 0" and "1 0" differ in
// length. The numbers are compared exactly, without a tolerance.
bool SameValue(const std::string& a, const std::string& b)
{
  std::vector<double> first, second;
  return a == b || (Numbers(a, first) && Numbers(b, second) && first == second);
}
} // namespace

zentrel::dwigradients::MisnamedKey RepeatedDiffusionKey(const NrrdHeaderText& header)
{
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : header.diffusionKeys)
  {
    // emplace keeps the first value of a key, so a third entry is compared with the first, not
    // with the second. A repetition with the same value is harmless and passes.
    const auto [earlier, isNew] = values.emplace(key, value);
    if (!isNew && !SameValue(earlier->second, value))
      return {key, "is given twice, as \"" + Abbreviated(earlier->second) + "\" and as \"" +
                       Abbreviated(value) + "\""};
  }
  // An empty result means that no key contradicts an earlier one.
  return {};
}

zentrel::dwigradients::MisnamedKey RepeatedDiffusionKey(const std::string& fileName)
{
  NrrdHeaderText header;
  std::string why;
  // A header that cannot be read also gives the empty result, so callers cannot take it as proof
  // that the file is readable.
  if (ReadNrrdHeaderText(fileName, header, why) != HeaderReading::Read)
    return {};
  return RepeatedDiffusionKey(header);
}
} // namespace DwiFile
