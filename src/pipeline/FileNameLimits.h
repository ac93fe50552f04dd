#pragma once

#include <cstddef>
#include <string>

// Limits on file names, checked before a name reaches the system or the
// toolkit's NRRD library.

// The toolkit's NRRD library formats each of its error messages into a buffer
// of 1024 characters and aborts the process when one does not fit. The
// longest message that quotes a file, "couldn't open ... (data file 1 of 1)
// for reading", leaves room for a path of this many characters.
constexpr std::size_t ToolkitPathLimit = 948;

// True when every folder or file name in the path is at most NAME_MAX long,
// the path made absolute is at most PATH_MAX long (with its terminating
// null), and the path as given fits ToolkitPathLimit. Otherwise false, with
// the reason in why.
bool FileNameFitsTheSystem(const std::string& path, std::string& why);

// The same with a tighter limit for the toolkit, for names that its messages
// quote beside longer text (the numbers of many data files).
bool FileNameFitsTheSystem(const std::string& path, std::size_t toolkitLimit, std::string& why);
