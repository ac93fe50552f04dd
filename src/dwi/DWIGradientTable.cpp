/*
 * Picks the diffusion keys out of a header by their names and turns them into a direction table, a
 * b-value and a frame matrix, or reports the first key that breaks a rule. Reading the table is
 * lenient and refuses nothing, so it is the separate finders that tell a caller about stray,
 * misnumbered or malformed keys. GradientKeyVolume decides for all of them which volume a key
 * names. UseFourDigitGradientKeys alone changes a header, and only once all gradient keys have
 * passed its checks.
 */
#include "DWIGradientTable.h"

#include <itkMetaDataObject.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

namespace zentrel::dwigradients
{
namespace
{
const std::string GradientPrefix = "DWMRI_gradient_";

std::string FourDigitKey(unsigned long long volume)
{
  std::ostringstream key;
  key << GradientPrefix << std::setw(4) << std::setfill('0') << volume;
  return key.str();
}

// Numbers that cannot be read stay 0: "1 0.5 x" gives (1, 0.5, 0), and an empty text gives the
// zero direction.
Direction DirectionOf(const std::string& text)
{
  std::istringstream numbers(text);
  numbers.imbue(std::locale::classic());
  Direction direction(0.0, 0.0, 0.0);
  numbers >> direction[0] >> direction[1] >> direction[2];
  return direction;
}
} // namespace

// On false, volume is left untouched. Leading zeros do not matter, so DWMRI_gradient_2 and
// DWMRI_gradient_0002 name the same volume. A number too large for the type still returns true,
// with the largest value in its place.
bool GradientKeyVolume(const std::string& key, unsigned long long& volume)
{
  if (key.compare(0, GradientPrefix.size(), GradientPrefix) != 0 ||
      key.size() == GradientPrefix.size())
    return false;
  // The digits are checked first because from_chars stops at the first other character and would
  // accept "12a" as 12. The cast keeps isdigit defined for negative char values.
  for (std::size_t at = GradientPrefix.size(); at < key.size(); ++at)
    if (!std::isdigit(static_cast<unsigned char>(key[at])))
      return false;
  const char* end = key.data() + key.size();
  const auto [stop, error] = std::from_chars(key.data() + GradientPrefix.size(), end, volume);
  if (error == std::errc::result_out_of_range)
    volume = std::numeric_limits<unsigned long long>::max(); // names no volume
  return true;
}

BValueReading ReadGradientTable(const itk::MetaDataDictionary& header, DirectionContainer* table)
{
  BValueReading bValue;
  // (number, key order) of each gradient key; keys without a number last.
  std::vector<std::tuple<unsigned long long, std::size_t, Direction>> gradients;
  std::string text;
  for (const std::string& key : header.GetKeys())
  {
    // Done for every key, not just the diffusion keys, and into a string that outlives the pass: a
    // key without text leaves the previous key's text in place. Moving the call into the branches
    // would change which text that is.
    itk::ExposeMetaData<std::string>(header, key, text);
    if (key.find("DWMRI_gradient") != std::string::npos)
    {
      unsigned long long volume = 0;
      if (!GradientKeyVolume(key, volume))
        volume = std::numeric_limits<unsigned long long>::max();
      // The second field is the arrival position. It separates equal numbers, so the order is
      // fixed even though std::sort is not stable.
      gradients.emplace_back(volume, gradients.size(), DirectionOf(text));
    }
    else if (key.find("DWMRI_b-value") != std::string::npos)
    {
      // With several b-value keys, the last in key order wins. An unreadable one gives 0 but still
      // counts as found.
      std::istringstream number(text);
      number.imbue(std::locale::classic());
      bValue.found = true;
      if (!(number >> bValue.value))
        bValue.value = 0.0;
    }
  }
  std::sort(gradients.begin(), gradients.end(),
            [](const auto& a, const auto& b) {
              return std::tie(std::get<0>(a), std::get<1>(a)) <
                     std::tie(std::get<0>(b), std::get<1>(b));
            });
  // Elements are added after those the table already holds; it is not cleared here.
  for (const auto& gradient : gradients)
    table->InsertElement(table->Size(), std::get<2>(gradient));
  return bValue;
}

MisnamedKey FindStrayDiffusionKey(const itk::MetaDataDictionary& header)
{
  for (const std::string& key : header.GetKeys())
  {
    unsigned long long volume = 0;
    // The search matches anywhere in the key, while GradientKeyVolume wants the prefix at the
    // start, so "xDWMRI_gradient_0001" is reported.
    if (key.find("DWMRI_gradient") != std::string::npos && !GradientKeyVolume(key, volume))
      return {key, "is no gradient key: DWMRI_gradient_ and the number of its volume"};
    if (key.find("DWMRI_b-value") != std::string::npos && key != "DWMRI_b-value")
      return {key, "is not the b-value key DWMRI_b-value"};
  }
  return {};
}

// Keys that name no number are passed over, being FindStrayDiffusionKey's concern. A volume
// without a key is not reported either: keys 0 and 1 for three volumes give an empty result.
MisnamedKey FindMisnumberedGradientKey(const itk::MetaDataDictionary& header, unsigned int volumes)
{
  std::map<unsigned long long, std::string> named;
  for (const std::string& key : header.GetKeys())
  {
    unsigned long long volume = 0;
    if (!GradientKeyVolume(key, volume))
      continue;
    if (volume >= volumes)
      return {key, "names no volume: the DWI has " + std::to_string(volumes) + " volumes, 0 to " +
                       std::to_string(volumes - 1)};
    // emplace keeps the earlier entry, so the message can name both: with DWMRI_gradient_0002 and
    // DWMRI_gradient_2, the second is returned and the first is quoted.
    const auto [earlier, isNew] = named.emplace(volume, key);
    if (!isNew)
      return {key, "names volume " + std::to_string(volume) + ", as " + earlier->second + " does"};
  }
  return {};
}

void UseFourDigitGradientKeys(itk::MetaDataDictionary& header, unsigned int volumes)
{
  std::vector<std::pair<std::string, std::string>> renamed; // old key, new key
  std::set<unsigned long long> named;
  for (const std::string& key : header.GetKeys())
  {
    unsigned long long volume = 0;
    if (key.find("DWMRI_gradient") == std::string::npos)
      continue;
    // The header is still unchanged here, as renames are only collected in this loop, so returning
    // leaves no half-renamed header.
    if (!GradientKeyVolume(key, volume) || volume >= volumes || !named.insert(volume).second)
      return;
    if (key != FourDigitKey(volume))
      renamed.emplace_back(key, FourDigitKey(volume));
  }
  // The numbers are distinct and below volumes, so an equal count means that each volume has its
  // key.
  if (named.size() != volumes)
    return;
  for (const auto& [from, to] : renamed)
  {
    // The smart pointer keeps the value alive across Erase, and its type with it. The new key
    // cannot exist yet, since it would have named the same volume twice.
    itk::MetaDataObjectBase::Pointer value = header[from];
    header.Erase(from);
    header[to] = value;
  }
}

namespace
{
// The numbers of a text of blank-separated decimals; false when any part is
// no finite number.
bool DecimalNumbers(const std::string& text, std::vector<double>& numbers)
{
  std::istringstream parts(text);
  std::string part;
  // A blank text yields no numbers and still returns true; the caller's count refuses it.
  while (parts >> part)
  {
    double value = 0.0;
    const char* end = part.data() + part.size();
    const auto [stop, error] = std::from_chars(part.data(), end, value);
    // The end test refuses "1.5x", and isfinite refuses "inf" and "nan", which from_chars reads. A
    // leading plus sign fails as well.
    if (error != std::errc() || stop != end || !std::isfinite(value))
      return false;
    numbers.push_back(value);
  }
  return true;
}
} // namespace

MalformedKey FindMalformedDiffusionKey(const itk::MetaDataDictionary& header)
{
  for (const std::string& key : header.GetKeys())
  {
    const bool gradient = key.find("DWMRI_gradient") != std::string::npos;
    const bool bValue = key.find("DWMRI_b-value") != std::string::npos;
    if (!gradient && !bValue)
      continue;
    // Fresh for each key, unlike in ReadGradientTable, so a key without text counts as malformed
    // and does not borrow another's.
    std::string text;
    itk::ExposeMetaData<std::string>(header, key, text);
    std::vector<double> numbers;
    const std::size_t wanted = gradient ? 3 : 1;
    if (!DecimalNumbers(text, numbers) || numbers.size() != wanted)
      return {key, text, gradient ? "three numbers" : "a number"};
  }
  return {};
}

unsigned int CountGradientKeys(const itk::MetaDataDictionary& header)
{
  unsigned int count = 0;
  for (const std::string& key : header.GetKeys())
    if (key.find("DWMRI_gradient") != std::string::npos)
      ++count;
  return count;
}

std::vector<gradients::DirectionGroup> GroupDirections(const DirectionContainer& table,
                                                       const std::vector<bool>* kept)
{
  return gradients::GroupDirections(table.CastToSTLConstContainer(), kept);
}
FrameReading ReadMeasurementFrame(const itk::MetaDataDictionary& header, FrameMatrix& frame)
{
  frame.set_identity();
  std::vector<std::vector<double>> vectors;
  if (!itk::ExposeMetaData(header, "NRRD_measurement frame", vectors))
    return FrameReading::Absent;
  bool square = vectors.size() == 3;
  for (const std::vector<double>& v : vectors)
    square = square && v.size() == 3;
  if (!square)
    return FrameReading::Malformed;
  // The shape is checked in full first, so a malformed frame leaves the identity. The header's
  // second vector fills column 1.
  for (unsigned int column = 0; column < 3; ++column)
    for (unsigned int row = 0; row < 3; ++row)
      frame(row, column) = vectors[column][row];
  return FrameReading::Read;
}
} // namespace zentrel::dwigradients
