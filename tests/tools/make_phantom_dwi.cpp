// zentrel-make-phantom: writes a synthetic head DWI as NRRD, for trying the
// quality control without scanner data.

#include "DwiFixture.h"
#include "DwiNrrdIo.h"

#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using zentrel::testing::DwiParameters;

const char* const kProgram = "zentrel-make-phantom";

const char* const kUsage =
    "usage: zentrel-make-phantom OUT.nrrd|OUT.nhdr [--size X Y Z] [--spacing MM]\n"
    "                            [--baselines N] [--directions N] [--bvalue B] [--seed S]\n"
    "defaults: --size 48 48 16 --spacing 2 --baselines 3 --directions 30 --bvalue 1000 --seed 1\n";

// Filled by parseArguments and read by main and printSummary. The two counts stay outside dwi,
// which receives only the gradient table built from them.
struct Options
{
  // Empty means that no file name has been seen yet; parseArguments relies on this to refuse a
  // second one.
  std::string output;
  DwiParameters dwi;
  unsigned baselines = 3;
  unsigned directions = 30;
  bool help = false;
};

// A type of its own lets main answer a bad command line with the usage text and exit code 1, apart
// from failures while writing.
class ArgumentError : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

unsigned parseUnsigned(const std::string& text, const std::string& option, unsigned low,
                       unsigned high)
{
  std::size_t used = 0;
  unsigned long value = 0;
  try
  {
    // std::stoul accepts a minus sign and wraps the value, so signed text is not parsed at all and
    // used stays 0.
    if (!text.empty() && text[0] != '-' && text[0] != '+')
      value = std::stoul(text, &used);
  }
  catch (const std::exception&)
  {
    used = 0;
  }
  // used must cover the whole text: "12x" parses as 12 with used at 2 of 3 characters, and is
  // refused. The range is checked on the unsigned long, before the narrowing below could cut off
  // high bits.
  if (used == 0 || used != text.size() || value < low || value > high)
    throw ArgumentError(option + " needs a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", not '" + text + "'");
  return unsigned(value);
}

double parsePositive(const std::string& text, const std::string& option)
{
  std::size_t used = 0;
  double value = 0.0;
  try
  {
    value = std::stod(text, &used);
  }
  catch (const std::exception&)
  {
    used = 0;
  }
  // std::stod also reads "nan" and "inf". Writing the test as !(value > 0.0) catches NaN, for
  // which every ordering comparison is false, and the upper limit catches infinity.
  if (used == 0 || used != text.size() || !(value > 0.0) || value > 1e6)
    throw ArgumentError(option + " needs a positive number, not '" + text + "'");
  return value;
}

bool isDwiFileName(const std::string& path)
{
  // Only the text from the last dot counts, and case matters: "a.nhdr.gz" yields ".gz" and
  // "a.NRRD" yields ".NRRD", both refused.
  const auto dot = path.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : path.substr(dot);
  return extension == ".nrrd" || extension == ".nhdr";
}

// The values after option at args[i]; i is left on the last of them.
std::vector<std::string> values(const std::vector<std::string>& args, std::size_t& i,
                                std::size_t count)
{
  // i + count is the index of the last value needed. With 5 arguments, --size at index 1 takes 2
  // to 4; at index 2 it would need index 5 and throws.
  if (i + count >= args.size())
    throw ArgumentError(args[i] + " needs " + std::to_string(count) + " value" +
                        (count > 1 ? "s" : ""));
  std::vector<std::string> result(args.begin() + i + 1, args.begin() + i + 1 + count);
  i += count;
  return result;
}

void parseOption(const std::vector<std::string>& args, std::size_t& i, Options& options)
{
  // The reference is bound to the option's own element, so it still names the option in error
  // messages after values() has moved i.
  const std::string& option = args[i];
  if (option == "--size")
  {
    const auto size = values(args, i, 3);
    for (unsigned axis = 0; axis < 3; ++axis)
      options.dwi.size[axis] = parseUnsigned(size[axis], option, 1, 1024);
  }
  else if (option == "--spacing")
    options.dwi.spacing.fill(parsePositive(values(args, i, 1)[0], option));
  else if (option == "--baselines")
    options.baselines = parseUnsigned(values(args, i, 1)[0], option, 0, 100);
  else if (option == "--directions")
    options.directions = parseUnsigned(values(args, i, 1)[0], option, 0, 1000);
  else if (option == "--bvalue")
    options.dwi.bValue = parsePositive(values(args, i, 1)[0], option);
  else if (option == "--seed")
    options.dwi.seed =
        parseUnsigned(values(args, i, 1)[0], option, 0, std::numeric_limits<unsigned>::max());
  else
    throw ArgumentError("unknown option " + option);
}

Options parseArguments(const std::vector<std::string>& args)
{
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i)
  {
    // Tested before the "--" prefix, since parseOption would refuse --help as unknown.
    if (args[i] == "-h" || args[i] == "--help")
      options.help = true;
    else if (args[i].rfind("--", 0) == 0)
      parseOption(args, i, options);
    else if (options.output.empty())
      options.output = args[i];
    else
      throw ArgumentError("more than one output file: " + args[i]);
  }
  // Help is returned before the checks below, so it works without an output file.
  if (options.help)
    return options;
  if (options.output.empty())
    throw ArgumentError("no output file");
  if (!isDwiFileName(options.output))
    throw ArgumentError("the output file must end in .nrrd or .nhdr: " + options.output);
  // Either count may be 0, but not both.
  if (options.baselines + options.directions == 0)
    throw ArgumentError("a DWI needs at least one volume");
  // Built after the loop, so --baselines and --directions may come in either order.
  options.dwi.gradients = zentrel::testing::makeGradientTable(
      {options.baselines, options.directions, 1, zentrel::testing::BaselinePlacement::First});
  return options;
}

void printSummary(const Options& options)
{
  const DwiParameters& dwi = options.dwi;
  std::cout << kProgram << ": wrote " << options.output << ": " << dwi.size[0] << " x "
            << dwi.size[1] << " x " << dwi.size[2] << " voxels of " << dwi.spacing[0] << " mm, "
            << dwi.gradients.size() << " volumes (" << options.baselines << " baselines, "
            << options.directions << " directions), b = " << dwi.bValue << " s/mm^2, seed "
            << dwi.seed << "\n";
}
} // namespace

// Exits with 0 on success or help, 1 on a bad command line and 2 when making or writing the image
// throws.
int main(int argc, char** argv)
{
  Options options;
  try
  {
    options = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  }
  catch (const ArgumentError& error)
  {
    std::cerr << kProgram << ": " << error.what() << "\n" << kUsage;
    return 1;
  }
  if (options.help)
  {
    std::cout << kUsage;
    return 0;
  }
  try
  {
    zentrel::testing::writeDwi(zentrel::testing::makeDwi(options.dwi), options.output);
  }
  catch (const std::exception& error)
  {
    std::cerr << kProgram << ": cannot write " << options.output << ": " << error.what() << "\n";
    return 2;
  }
  printSummary(options);
  return 0;
}
