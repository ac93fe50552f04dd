#pragma once

#include <string>

// Names of the files a run derives from its input DWI. The extension is taken
// from the file name only: a '.' in a folder name never counts.
namespace FileNames
{
// Position of the separator ('/' or '\') that ends the folder part, or npos.
std::string::size_type lastSeparator(const std::string& path);

// The file name without its folder.
std::string fileName(const std::string& path);

// The path without the extension of its file name ("/data/v1.2/dwi" stays whole).
std::string stem(const std::string& path);

// The extension of the file name without its '.', empty when there is none.
std::string extension(const std::string& path);

// The folder, "/" and the name; one trailing separator of the folder is dropped.
std::string inFolder(const std::string& folder, const std::string& name);

// Output directory, "/", the DWI's stem without folder, and the suffix; without
// an output directory the DWI's stem and the suffix. One trailing separator of
// the directory is dropped.
std::string derived(const std::string& outputDirectory, const std::string& dwiFileName,
                    const std::string& suffix);
} // namespace FileNames
