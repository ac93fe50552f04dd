#pragma once

#include <string>

namespace zentrel
{
enum class Backslashes
{
  Kept,
  Escaped // "\\", so that every escape reads back as the one character it stands for
};

// The text with its control characters written as visible escapes, so that
// it keeps one line and one column of a table: "\t", "\n", "\r", and "\x"
// with two hexadecimal digits for the others (DEL included).
std::string EscapedControls(const std::string& text, Backslashes backslashes);
} // namespace zentrel
