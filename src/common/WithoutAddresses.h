#pragma once

#include <string>
#include <string_view>

namespace zentrel
{
// A toolkit exception's description without the heap addresses it names:
// "Filter(0x5602ece243f0): text" reads "Filter: text", the same on every run.
std::string WithoutAddresses(std::string_view description);
} // namespace zentrel
