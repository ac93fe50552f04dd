#pragma once

#include <cstdint>
#include <map>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

// Our own reading of a NRRD header's text, done before the toolkit's NRRD
// library sees the file: that library aborts on some header lines and file
// names, and opens whatever the header names as its data.
namespace DwiFile
{
struct NrrdHeaderText
{
  // Field descriptions by identifier in lower case without blanks
  // ("spacedirections"); the first of repeated fields.
  std::map<std::string, std::string> fields;
  // The names after "data file: LIST", one per line.
  std::vector<std::string> dataFileList;
  // The diffusion keys (those holding "DWMRI_gradient" or "DWMRI_b-value")
  // with their values, unescaped as the toolkit reads them, in file order;
  // a key may come more than once.
  std::vector<std::pair<std::string, std::string>> diffusionKeys;
  // Where attached data start: just after the blank line ending the header.
  std::uint64_t attachedDataOffset = 0;

  bool Has(const std::string& field) const { return fields.count(field) > 0; }
  std::string Field(const std::string& field) const;
};

// Whether the character just read ends a line as the toolkit's reader cuts
// lines, in the header and in the lines its data skip: at "\n", "\r" or
// "\r\n". The "\n" of "\r\n" is read too, and counted in consumed.
bool EndsLine(int c, std::streambuf& file, std::uint64_t& consumed);

// Longest header line that the toolkit can quote in its error messages: the
// shortest line that overflows them is 971 characters long.
constexpr std::size_t ToolkitHeaderLineLimit = 900;

enum class HeaderReading
{
  Read,
  NotNrrd, // no NRRD magic: left to the toolkit, which refuses it
  Refused
};

// Reads the header of a NRRD file; Refused with the reason in why when a line
// other than a comment, a key/value pair or the data file field is longer
// than ToolkitHeaderLineLimit.
HeaderReading ReadNrrdHeaderText(const std::string& fileName, NrrdHeaderText& header,
                                 std::string& why);

// The header's "dimension" and "sizes" (file order); false with the reason
// when they are not whole numbers or their product overflows.
bool HeaderSizes(const NrrdHeaderText& header, std::vector<std::uint64_t>& sizes, std::string& why);

// The data files that the header names, as the toolkit forms their paths:
// relative names under the header's folder. Empty for attached data. False,
// with the reason, for a name or list that cannot be checked.
bool DataFilePaths(const NrrdHeaderText& header, const std::string& headerFileName,
                   std::vector<std::string>& paths, std::string& why);

// A description cut into its words and parenthesised vectors.
struct HeaderItem
{
  bool isVector = false;
  std::string word;
  std::vector<std::string> numbers; // of a vector
};
std::vector<HeaderItem> HeaderItems(const std::string& description);

// A number as the header writes it ("nan" and "inf" included); false when the
// text is no number.
bool HeaderNumber(const std::string& text, double& value);

// The text shortened for a message.
std::string Abbreviated(const std::string& text);
} // namespace DwiFile
