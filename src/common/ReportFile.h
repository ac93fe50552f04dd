#pragma once

#include <fstream>
#include <string>

// Opens a report file for appending or afresh, with numbers in the C locale
// whatever the user's locale. False when the name is empty or the file does
// not open; each caller says so in its own words.
bool OpenReportFile(std::ofstream& file, const std::string& name, bool append);
