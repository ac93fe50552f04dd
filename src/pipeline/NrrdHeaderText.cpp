/*
 * Reads a NRRD header as plain text and works out from it the sizes and the data files it names.
 * ReadNrrdHeaderText must run first: it cuts the file into lines and fills a NrrdHeaderText with
 * fields, diffusion keys, listed names and the offset of attached data. HeaderSizes and
 * DataFilePaths then work from that struct alone, the latter checking the number of names against
 * the sizes before it checks each path. HeaderItems and HeaderNumber take a single description
 * apart for callers that need vectors or numbers. A check that refuses a header leaves the reason
 * in why, worded to follow the file's name in a message.
 */
#include "NrrdHeaderText.h"

#include "FileNameLimits.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>

namespace DwiFile
{
namespace
{
// Lines longer than this are kept only in part: the rest is counted.
constexpr std::size_t KeptLineLength = 8192;
// More than any DWI has slices, however it is cut into files.
constexpr std::size_t MostDataFiles = 1000000;

// A line with consumed at 0 means the end of the file, since even an empty line takes at least its
// line break. For lines over KeptLineLength, text is shorter than length, so limits must be
// checked against length.
struct Line
{
  std::string text;           // at most KeptLineLength characters, without its line break
  std::uint64_t length = 0;   // of the whole line
  std::uint64_t consumed = 0; // bytes read, line break included
};

// A line as the toolkit's reader cuts it (EndsLine).
Line ReadLine(std::streambuf& file)
{
  constexpr int end = std::char_traits<char>::eof();
  Line line;
  for (int c = file.sbumpc(); c != end; c = file.sbumpc())
  {
    ++line.consumed;
    // EndsLine may read and count a second character, so consumed can exceed length by 2 for a
    // line ending in "\r\n".
    if (EndsLine(c, file, line.consumed))
      break;
    if (line.text.size() < KeptLineLength)
      line.text.push_back(static_cast<char>(c));
    ++line.length;
  }
  return line;
}

// "Data File" and "data file" both become "datafile", the form in which fields are stored and
// looked up. Only blanks are dropped; a tab stays in the identifier.
std::string Identifier(const std::string& text)
{
  std::string id;
  for (char c : text)
    if (c != ' ')
      id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return id;
}

// The toolkit takes a line as a key/value pair when ":=" comes before any ": ".
bool IsKeyValuePair(const std::string& line)
{
  // A missing ": " gives npos, the largest value, so "DWMRI_b-value:=1000" is a pair (13 < npos).
  // In "content: a:=b" the ": " at 7 comes before the ":=" at 10, so that line is a field.
  const std::size_t pair = line.find(":=");
  return pair != std::string::npos && pair < line.find(": ");
}

// The toolkit's reading of a key or value: "\\n" is a line break and "\\\\"
// a backslash.
std::string Unescaped(const std::string& text)
{
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i)
  {
    // A backslash before another character, or at the very end, is kept as it stands. Both
    // characters of an escape are used up at once, so the second backslash of a pair cannot start
    // a new escape.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\'))
    {
      plain.push_back(text[i + 1] == 'n' ? '\n' : '\\');
      ++i;
    }
    else
      plain.push_back(text[i]);
  }
  return plain;
}

// The line must have passed IsKeyValuePair, or there would be no ":=" to cut at. Repeated keys are
// all kept, so that a later check can compare their values.
void KeepDiffusionKey(const std::string& line, NrrdHeaderText& header)
{
  const std::size_t pair = line.find(":=");
  const std::string key = Unescaped(line.substr(0, pair));
  if (key.find("DWMRI_gradient") != std::string::npos ||
      key.find("DWMRI_b-value") != std::string::npos)
    header.diffusionKeys.emplace_back(key, Unescaped(line.substr(pair + 2)));
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> Words(const std::string& text)
{
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true)
  {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string::npos)
      return words;
    const std::size_t end = text.find_first_of(" \t", at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // At the end of the text this sets npos, from which the next search finds nothing, so the loop
    // returns.
    at = end;
  }
}

// The number must fill the whole text: "12a", "1.5", an empty text and a number beyond long long
// all fail. from_chars does not accept a leading "+", so it is skipped here.
bool WholeNumber(const std::string& text, long long& value)
{
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+')
    ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last && first != last;
}

// The builtin returns true on overflow, hence the negation. The factors are passed by value, so
// product may be the same variable as one of them, as in HeaderSizes.
bool Multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product)
{
  return !__builtin_mul_overflow(a, b, &product);
}

// "scans/a.nhdr" gives "scans" and "a.nhdr" gives ".". For "/a.nhdr" the folder is empty, which
// still works because InFolder adds the slash itself.
std::string Folder(const std::string& path)
{
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string InFolder(const std::string& folder, const std::string& name)
{
  return !name.empty() && name[0] == '/' ? name : folder + "/" + name;
}

// Zero counts as one digit. DataFilePaths takes two characters off its path limit for each digit
// beyond the first: none for up to 9 files, 2 for 12 files.
unsigned Digits(std::uint64_t number)
{
  unsigned digits = 1;
  for (; number >= 10; number /= 10)
    ++digits;
  return digits;
}

// The number of pieces that many data files divide the data into: one per
// index of the axes from subdim on (by default the slowest axis alone).
bool PieceCount(const NrrdHeaderText& header, long long subdim, bool subdimGiven,
                std::uint64_t& pieces, std::string& why)
{
  std::vector<std::uint64_t> sizes;
  if (!HeaderSizes(header, sizes, why))
    return false;
  const long long dimension = static_cast<long long>(sizes.size());
  // With sizes "4 128 128 60" the default is 3, so there are 60 pieces. A given 2 makes 128 * 60 =
  // 7680 pieces, and a given 4 makes one piece of the whole data. A single axis gives a default of
  // 0, which the next check refuses.
  if (!subdimGiven)
    subdim = dimension - 1;
  if (subdim < 1 || subdim > dimension)
  {
    why = "its data files hold pieces of " + std::to_string(subdim) +
          " dimensions, which its sizes do not have";
    return false;
  }
  pieces = 1;
  for (std::size_t axis = static_cast<std::size_t>(subdim); axis < sizes.size(); ++axis)
    pieces *= sizes[axis]; // HeaderSizes has checked the whole product
  return true;
}

bool CountMatches(std::uint64_t names, std::uint64_t pieces, std::string& why)
{
  if (names == pieces)
    return true;
  why = "it names " + std::to_string(names) + " data files where its sizes need " +
        std::to_string(pieces);
  return false;
}

// Always returns false, so that callers can set the reason and fail in one statement.
bool CannotCheck(const NrrdHeaderText& header, std::string& why)
{
  why = "its data file field \"" + Abbreviated(header.Field("datafile")) +
        "\" is no single name, list or numbered series of names that can be checked";
  return false;
}

// "LIST [subdim]": the names are the lines after the field.
bool ListedNames(const NrrdHeaderText& header, const std::vector<std::string>& words,
                 std::vector<std::string>& names, std::string& why)
{
  long long subdim = 0;
  // DataFilePaths sends every description that begins with "LIST" here, so a first word such as
  // "LISTS" is turned down at this point. It also makes sure that there is a first word.
  if (words[0] != "LIST" || words.size() > 2 ||
      (words.size() == 2 && !WholeNumber(words[1], subdim)))
    return CannotCheck(header, why);
  std::uint64_t pieces = 0;
  if (!PieceCount(header, subdim, words.size() == 2, pieces, why) ||
      !CountMatches(header.dataFileList.size(), pieces, why))
    return false;
  names = header.dataFileList;
  return true;
}

// The one "%d" (with an optional width) of a numbered series of names.
struct NumberFormat
{
  std::string before, after;
  bool zeroPadded = false;
  std::size_t width = 0;
};

// A printed int takes at most 11 characters; a wider field would outgrow the
// room that the toolkit makes for a numbered name.
constexpr std::size_t WidestNumber = 11;

// Accepts exactly one "%", then an optional "0", at most two digits of width and "d". "%03d" gives
// zero padding and width 3, "%d" width 0. "%123d" fails at its third digit, and "%12d" is parsed
// but exceeds WidestNumber.
bool ParseNumberFormat(const std::string& format, NumberFormat& parsed)
{
  const std::size_t percent = format.find('%');
  if (percent == std::string::npos || format.find('%', percent + 1) != std::string::npos)
    return false;
  std::size_t at = percent + 1;
  parsed.zeroPadded = at < format.size() && format[at] == '0';
  if (parsed.zeroPadded)
    ++at;
  const std::size_t widthStart = at;
  while (at < format.size() && std::isdigit(static_cast<unsigned char>(format[at])) &&
         at - widthStart < 2)
    ++at;
  if (at >= format.size() || format[at] != 'd')
    return false;
  parsed.width = at > widthStart ? std::stoul(format.substr(widthStart, at - widthStart)) : 0;
  parsed.before = format.substr(0, percent);
  parsed.after = format.substr(at + 1);
  return parsed.width <= WidestNumber;
}

// Pads as printf does, with zeros going between the sign and the digits: -5 under "%04d" becomes
// "005" and then "-005", while 7 under "%4d" gets three blanks in front.
std::string Numbered(const NumberFormat& format, long long number)
{
  std::string digits = std::to_string(number < 0 ? -number : number);
  const std::size_t sign = number < 0 ? 1 : 0;
  if (format.zeroPadded && digits.size() + sign < format.width)
    digits.insert(0, format.width - digits.size() - sign, '0');
  digits.insert(0, sign, '-');
  if (digits.size() < format.width)
    digits.insert(0, format.width - digits.size(), ' ');
  return format.before + digits + format.after;
}

bool IntNumber(const std::string& text, long long& value)
{
  return WholeNumber(text, value) && value >= std::numeric_limits<int>::min() &&
         value <= std::numeric_limits<int>::max();
}

// "<format> <min> <max> <step> [<subdim>]", the toolkit counting from min by
// step for as long as it does not pass max.
bool SeriesNames(const NrrdHeaderText& header, const std::vector<std::string>& words,
                 std::vector<std::string>& names, std::string& why)
{
  // IntNumber holds the bounds and the step to the range of int, so the differences and products
  // below cannot overflow long long.
  NumberFormat format;
  long long first = 0, last = 0, step = 0, subdim = 0;
  if ((words.size() != 4 && words.size() != 5) || !ParseNumberFormat(words[0], format) ||
      !IntNumber(words[1], first) || !IntNumber(words[2], last) || !IntNumber(words[3], step) ||
      step == 0 || (words.size() == 5 && !WholeNumber(words[4], subdim)))
    return CannotCheck(header, why);
  std::uint64_t pieces = 0;
  if (!PieceCount(header, subdim, words.size() == 5, pieces, why))
    return false;
  // From 1 to 9 by 3 gives 8 / 3 + 1 = 3 names (1, 4, 7); from 5 to 1 by -2 gives -4 / -2 + 1 = 3
  // (5, 3, 1). A step leading away from max gives 0, which CountMatches refuses because there is
  // at least one piece.
  const long long count = (step > 0) == (last >= first) ? (last - first) / step + 1 : 0;
  if (!CountMatches(static_cast<std::uint64_t>(count), pieces, why))
    return false;
  // Each name is checked: a series as long as a list may be, no longer.
  if (static_cast<std::uint64_t>(count) > MostDataFiles)
  {
    why = "it names " + std::to_string(count) + " data files, more than the " +
          std::to_string(MostDataFiles) + " that a DWI can be cut into";
    return false;
  }
  for (long long i = 0; i < count; ++i)
    names.push_back(Numbered(format, first + i * step));
  return true;
}
} // namespace

bool EndsLine(int c, std::streambuf& file, std::uint64_t& consumed)
{
  // sgetc only looks at the next character, so after a lone "\r" the first character of the next
  // line stays unread.
  if (c == '\r' && file.sgetc() == '\n')
  {
    file.sbumpc();
    ++consumed;
  }
  return c == '\n' || c == '\r';
}

// A missing field and one with an empty description both give an empty text; Has tells them apart.
std::string NrrdHeaderText::Field(const std::string& field) const
{
  const auto found = fields.find(field);
  return found == fields.end() ? std::string() : found->second;
}

std::string Abbreviated(const std::string& text)
{
  constexpr std::size_t shown = 60;
  if (text.size() <= 2 * shown)
    return text;
  // A text of 500 characters becomes its first 60, "...", its last 20 and "(500 characters)"; up
  // to 120 characters are shown whole.
  return text.substr(0, shown) + "..." + text.substr(text.size() - 20) + " (" +
         std::to_string(text.size()) + " characters)";
}

HeaderReading ReadNrrdHeaderText(const std::string& fileName, NrrdHeaderText& header,
                                 std::string& why)
{
  // Binary mode keeps the line breaks as they are in the file, so that the bytes counted here are
  // true file offsets.
  std::ifstream file(fileName, std::ios::binary);
  if (!file)
    return HeaderReading::NotNrrd;
  std::streambuf& buffer = *file.rdbuf();
  const Line magic = ReadLine(buffer);
  if (!StartsWith(magic.text, "NRRD"))
    return HeaderReading::NotNrrd;

  std::uint64_t offset = magic.consumed;
  bool listing = false;
  for (unsigned number = 2;; ++number)
  {
    const Line line = ReadLine(buffer);
    offset += line.consumed;
    if (line.consumed == 0)
      break; // end of file
    // This comes before the tests for blank lines and comments: once a list has begun, each line
    // up to the end of the file is a name, even an empty one or one starting with "#".
    if (listing)
    {
      if (header.dataFileList.size() == MostDataFiles)
      {
        why = "it lists more than " + std::to_string(MostDataFiles) + " data files";
        return HeaderReading::Refused;
      }
      header.dataFileList.push_back(line.text);
      continue;
    }
    if (line.length == 0)
    {
      header.attachedDataOffset = offset;
      break;
    }
    if (line.text[0] == '#')
      continue;
    // Pairs are taken out before the length check, so a long value does not get the header
    // refused.
    if (IsKeyValuePair(line.text))
    {
      KeepDiffusionKey(line.text, header);
      continue;
    }
    const std::size_t colon = line.text.find(": ");
    const std::string id =
        colon == std::string::npos ? std::string() : Identifier(line.text.substr(0, colon));
    // Data file names have limits of their own (DataFilePaths).
    if (line.length > ToolkitHeaderLineLimit && id != "datafile")
    {
      why = "header line " + std::to_string(number) + " is " + std::to_string(line.length) +
            " characters long, more than the " + std::to_string(ToolkitHeaderLineLimit) +
            " the NRRD reader can handle";
      return HeaderReading::Refused;
    }
    if (colon == std::string::npos)
      continue; // the toolkit refuses it
    // emplace leaves an existing entry alone, which is what keeps the first of repeated fields.
    header.fields.emplace(id, line.text.substr(colon + 2));
    listing = id == "datafile" && StartsWith(header.Field("datafile"), "LIST");
  }
  // No blank line was met. Zero can mark this because a real offset lies beyond the magic line.
  // The offset is then the end of what was read, so no attached data follow.
  if (header.attachedDataOffset == 0)
    header.attachedDataOffset = offset;
  return HeaderReading::Read;
}

// Sizes are appended, so the caller must pass an empty vector. A missing field reads as an empty
// text and fails the first check.
bool HeaderSizes(const NrrdHeaderText& header, std::vector<std::uint64_t>& sizes, std::string& why)
{
  long long dimension = 0;
  const std::vector<std::string> words = Words(header.Field("sizes"));
  if (!WholeNumber(header.Field("dimension"), dimension) || dimension < 1 || dimension > 16 ||
      words.size() != static_cast<std::size_t>(dimension))
  {
    why = "its dimension and sizes do not match";
    return false;
  }
  std::uint64_t product = 1;
  for (const std::string& word : words)
  {
    long long size = 0;
    // Sizes of at least 1 keep the product from dropping to 0, which would hide a later overflow
    // and let PieceCount arrive at no pieces.
    if (!WholeNumber(word, size) || size < 1)
    {
      why = "its size \"" + Abbreviated(word) + "\" is no positive whole number";
      return false;
    }
    if (!Multiply(product, static_cast<std::uint64_t>(size), product))
    {
      why = "its sizes (" + Abbreviated(header.Field("sizes")) + ") multiply beyond any memory";
      return false;
    }
    sizes.push_back(static_cast<std::uint64_t>(size));
  }
  return true;
}

bool DataFilePaths(const NrrdHeaderText& header, const std::string& headerFileName,
                   std::vector<std::string>& paths, std::string& why)
{
  // Success with no paths added is how attached data are reported.
  if (!header.Has("datafile"))
    return true;
  const std::string description = header.Field("datafile");
  const std::vector<std::string> words = Words(description);
  std::vector<std::string> names;
  // A description of blanks only has no words, and ListedNames reads the first one unasked.
  if (words.empty())
    return CannotCheck(header, why);
  if (StartsWith(description, "LIST"))
  {
    if (!ListedNames(header, words, names, why))
      return false;
  }
  else if (description.find('%') != std::string::npos)
  {
    if (!SeriesNames(header, words, names, why))
      return false;
  }
  else
    names.push_back(description);

  // The toolkit numbers the files in its messages: "(data file 10 of 12)".
  const std::size_t limit = ToolkitPathLimit + 2 - 2 * Digits(names.size());
  const std::string folder = Folder(headerFileName);
  for (const std::string& name : names)
  {
    const std::string path = InFolder(folder, name);
    std::string reason;
    if (!FileNameFitsTheSystem(path, limit, reason))
    {
      why = "its data file \"" + Abbreviated(path) + "\" cannot be read: " + reason;
      return false;
    }
    paths.push_back(path);
  }
  return true;
}

// "none (1,0,0)" gives the word "none" and a vector of the texts "1", "0" and "0". The numbers
// stay texts here; HeaderNumber converts them.
std::vector<HeaderItem> HeaderItems(const std::string& description)
{
  std::vector<HeaderItem> items;
  std::size_t at = 0;
  while ((at = description.find_first_not_of(" \t", at)) != std::string::npos)
  {
    HeaderItem item;
    if (description[at] == '(')
    {
      const std::size_t close = description.find(')', at);
      // Without a closing parenthesis the vector takes the rest of the description.
      const std::string inside = description.substr(
          at + 1, close == std::string::npos ? std::string::npos : close - at - 1);
      item.isVector = true;
      std::size_t start = 0;
      for (std::size_t comma; (comma = inside.find(',', start)) != std::string::npos;
           start = comma + 1)
        item.numbers.push_back(inside.substr(start, comma - start));
      // The text after the last comma is added even when empty, so "()" yields one empty number,
      // which HeaderNumber refuses, rather than a vector of none.
      item.numbers.push_back(inside.substr(start));
      at = close == std::string::npos ? description.size() : close + 1;
    }
    else
    {
      const std::size_t end = description.find_first_of(" \t", at);
      item.word = description.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? description.size() : end;
    }
    items.push_back(item);
  }
  return items;
}

bool HeaderNumber(const std::string& text, double& value)
{
  // Blanks around a number are allowed, as in "(1, 0, 0)", where cutting at the commas leaves "
  // 0".
  const std::size_t begin = text.find_first_not_of(" \t");
  const std::size_t end = text.find_last_not_of(" \t");
  if (begin == std::string::npos)
    return false;
  const char* first = text.data() + begin;
  const char* last = text.data() + end + 1;
  if (*first == '+')
    ++first;
  const auto [stop, error] = std::from_chars(first, last, value);
  if (error == std::errc::result_out_of_range)
  {
    // from_chars leaves value untouched when the number is out of range. With infinity set,
    // "1e999" still counts as a number, but one that a check for finite values can catch.
    value = std::numeric_limits<double>::infinity();
    return stop == last;
  }
  return error == std::errc() && stop == last;
}
} // namespace DwiFile
