#pragma once

#include <string>

// Gradient counts of one run for the summary notes; -1 marks a count that the
// run did not reach (it stopped before its final statistics, or was refused).
// Such a count is written as "-"; the repetition count is written as it is.
struct SummaryCounts
{
  int baselines = 0;
  int gradients = 0;
  int gradientDirections = 0;
  int repetitions = 0;
  int baselinesLeft = -1;
  int gradientsLeft = -1;
  int gradientDirectionsLeft = -1;
};

// Appends the run's record to the tab-separated notes file (with the header
// line when the file is new, or a device or FIFO) and echoes it on standard
// output; control characters in the DWI's name (a tab, a line break) are
// written as escapes ("\t", "\n", "\r", "\x01") and a backslash as "\\", so
// that the record keeps its columns and its line. The record is appended in
// place under the file's lock. A file that cannot be written is reported on
// standard error, keeps what it held and gives false; the echo still appears.
bool AppendSummaryNotes(const std::string& notesFileName, const std::string& dwiFileName,
                        unsigned char result, const SummaryCounts& counts);
