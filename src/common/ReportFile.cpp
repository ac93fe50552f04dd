/*
 * Opens the stream truncated or appending, and sets the classic locale only once the open has
 * succeeded.
 */
#include "ReportFile.h"

#include <locale>

bool OpenReportFile(std::ofstream& file, const std::string& name, bool append)
{
  if (name.empty())
    return false;
  file.open(name.c_str(), append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
  if (!file)
    return false;
  file.imbue(std::locale::classic());
  return true;
}
