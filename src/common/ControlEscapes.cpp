/*
 * Copies a text byte by byte, writing control characters, and on request backslashes, as printable
 * escapes.
 */
#include "ControlEscapes.h"

#include <cstdio>

namespace zentrel
{
std::string EscapedControls(const std::string& text, Backslashes backslashes)
{
  std::string escaped;
  for (const char c : text)
  {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, are not negative and pass through
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' && backslashes == Backslashes::Escaped)
      escaped += "\\\\";
    else if (c == '\t')
      escaped += "\\t";
    else if (c == '\n')
      escaped += "\\n";
    else if (c == '\r')
      escaped += "\\r";
    else if (byte < 0x20 || byte == 0x7f)
    {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      escaped += code;
    }
    else
      escaped += c;
  }
  return escaped;
}
} // namespace zentrel
