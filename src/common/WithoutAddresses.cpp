#include "WithoutAddresses.h"

#include <cctype>

namespace zentrel
{
namespace
{
// The length of an address "(0x" hex digits ")" at `at`, or 0.
std::size_t AddressLength(std::string_view text, std::size_t at)
{
  if (text.compare(at, 3, "(0x") != 0)
    return 0;
  std::size_t end = at + 3;
  while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
    ++end;
  if (end == at + 3 || end == text.size() || text[end] != ')')
    return 0;
  return end + 1 - at;
}
} // namespace

std::string WithoutAddresses(std::string_view description)
{
  std::string text;
  text.reserve(description.size());
  for (std::size_t at = 0; at < description.size();)
  {
    const std::size_t length = AddressLength(description, at);
    if (length == 0)
    {
      text += description[at++];
      continue;
    }
    // "Object (0x1)" loses its blank with the address.
    if (!text.empty() && text.back() == ' ')
      text.pop_back();
    at += length;
  }
  return text;
}
} // namespace zentrel
