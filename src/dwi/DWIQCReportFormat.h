#pragma once

#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

// Number forms of the checkers' report sections, in the C locale.
namespace zentrel::dwiqcreport
{
// Fixed notation with six decimals, right-aligned in nine characters.
inline std::string fixedValue(double value)
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(6) << std::setw(9) << value;
  return text.str();
}

inline std::string rightAligned(const std::string& text, int width)
{
  std::ostringstream aligned;
  aligned << std::setw(width) << text;
  return aligned.str();
}

// "\t[ x, y, z ]" with each component as a fixed value.
inline std::string directionTriple(double x, double y, double z)
{
  return "\t[ " + fixedValue(x) + ", " + fixedValue(y) + ", " + fixedValue(z) + " ]";
}
} // namespace zentrel::dwiqcreport
