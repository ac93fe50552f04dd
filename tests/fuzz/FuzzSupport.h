#pragma once

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// What the mutation programs share: seeded picks, header text by lines, and
// a scratch folder.
namespace zentrel::fuzz
{
using Random = std::mt19937_64;

// A number below count, drawn from the random engine.
std::size_t Pick(Random& random, std::size_t count);

// The text's lines without their line breaks, and back with "\n" after each.
std::vector<std::string> Lines(const std::string& text);
std::string Joined(const std::vector<std::string>& lines);

// The folder to keep the cases in (made when missing), or a new folder in
// the system's temporary folder whose name begins with the prefix.
std::filesystem::path ScratchFolder(const std::string& keep, const std::string& prefix);
} // namespace zentrel::fuzz
