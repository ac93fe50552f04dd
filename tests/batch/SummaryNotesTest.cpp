/*
 * Checks what AppendSummaryNotes leaves behind for one DWI run: a tab-separated record at the end
 * of a notes file and a readable echo on standard output. Most tests go through append, which
 * captures the echo while the call runs and then reads the whole notes file back, so earlier
 * records and the header are in the text too. The counts come from finishedRun, and a test changes
 * just the fields it is about. Notes files live in a ScratchDir made by the test, so a file exists
 * beforehand only where the test wrote or appended to it.
 */
#include "SummaryNotes.h"

#include "ModelTestSupport.h"
#include "QCResult.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using ::testing::EndsWith;
using ::testing::StartsWith;

namespace
{
// Fourteen column names joined by 13 tabs, without a line break at the end. The escaping test
// relies on both: it counts 13 tabs in a record and skips header.size() + 1 characters to reach
// it.
const std::string header = "DWI\t#AllGrad/#AllGradLeft\t#b0/#b0Left\t#Grad/#GradLeft\t"
                           "#GradDir/#GradDirLeft\t#Rep/#RepLeft\tImageInfo\tDiffusionInfo\t"
                           "SliceWise\tInterlaceWise\tGradWise\tGradDirLess6\tSingleBValueNoB0\t"
                           "TooManyBadDirs";

// A run that kept 30 of its 32 gradients.
SummaryCounts finishedRun()
{
  SummaryCounts c;
  // The totals in the expected text are sums of these fields: 1 + 32 = 33 before the run and 1 +
  // 30 = 31 after it, shown as 33/31. No count of repetitions left is set, and that half of the
  // field is expected as "-".
  c.baselines = 1;
  c.gradients = 32;
  c.gradientDirections = 32;
  c.repetitions = 1;
  c.baselinesLeft = 1;
  c.gradientsLeft = 30;
  c.gradientDirectionsLeft = 30;
  return c;
}

// The record's fields and the echo.
struct Appended
{
  std::string file;
  std::string echo;
};

Appended append(const std::string& notes, const std::string& dwi, unsigned char result,
                const SummaryCounts& counts)
{
  Appended a;
  a.echo = capturedStdout([&] { AppendSummaryNotes(notes, dwi, result, counts); });
  // Read only after the call has returned, and in full: after a second run on the same path this
  // holds both records.
  a.file = readTextFile(notes);
  return a;
}

TEST(SummaryNotes, NewFileGetsTheHeaderThenOneLinePerRun)
{
  ScratchDir dir;
  const std::string notes = dir.path("notes.txt");
  // The folder is gone from the name, and the three message columns are empty, so the record ends
  // in three tabs. It has no line break after it; the break comes before the next record.
  const std::string first = "subj1.nrrd\t33/31\t1/1\t32/30\t32/30\t1/-\tPASS\tPASS\tFAILURE\tPASS\t"
                            "PASS\t\t\t";
  // The slice-wise result turns only the third verdict into FAILURE; the other four stay PASS.
  EXPECT_EQ(append(notes, "data/subj1.nrrd", RESULT_SLICE_CHECK_FAILED, finishedRun()).file,
            header + "\n" + first);

  const std::string second = "subj2.nrrd\t33/31\t1/1\t32/30\t32/30\t1/-\tPASS\tPASS\tPASS\tPASS\t"
                             "PASS\t\t\t";
  EXPECT_EQ(append(notes, "subj2.nrrd", 0, finishedRun()).file,
            header + "\n" + first + "\n" + second);
}

TEST(SummaryNotes, ExistingEmptyFileGetsNoHeader)
{
  ScratchDir dir;
  const std::string notes = dir.path("notes.txt");
  // A file that exists counts as already begun, even with zero bytes. The record still starts with
  // its line break, so the first line of the file stays empty.
  writeTextFile(notes, "");
  EXPECT_THAT(append(notes, "subj1.nrrd", 0, finishedRun()).file,
              StartsWith("\nsubj1.nrrd\t33/31"));
}

TEST(SummaryNotes, EchoOfAPassingRun)
{
  ScratchDir dir;
  // The first line of the echo depends on the path: with a folder in front the bare file name is
  // printed alone, without one it follows "DWI file name: ".
  const struct
  {
    const char* dwi;
    const char* firstLine;
  } cases[] = {
      {"data/subj1.nrrd", "subj1.nrrd\n"},
      {"subj1.nrrd", "DWI file name: subj1.nrrd\n"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.dwi);
    EXPECT_EQ(append(dir.path("notes.txt"), c.dwi, 0, finishedRun()).echo,
              std::string(c.firstLine) + "GradientTotal#/LeftGradientTotal#: 33/31\n"
                                         "Baseline#/LeftBaseline#: 1/1\n"
                                         "Gradient#/LeftGradient#: 32/30\n"
                                         "GradientDir#/LeftGradientDir#: 32/30\n"
                                         "Repetition#/RepetitionLeft#: 1/-\n"
                                         "Image information check: PASS\n"
                                         "Diffusion information check: PASS\n"
                                         "Slice-wise check: PASS\n"
                                         "Interlace-wise check: PASS\n"
                                         "Gradient-wise check: PASS\n");
  }
}

// A refused run never reached its statistics: its after-run counts are "-".
TEST(SummaryNotes, RefusedRunFailsEverythingAndShowsUnreachedCounts)
{
  ScratchDir dir;
  SummaryCounts counts = finishedRun();
  // A count of -1 means not reached. The total has to show "-" as well, not the sum -1 + -1 = -2.
  counts.baselinesLeft = counts.gradientsLeft = counts.gradientDirectionsLeft = -1;
  const Appended a = append(dir.path("notes.txt"), "data/subj1.nrrd", RESULT_NOT_RUN, counts);

  EXPECT_THAT(a.file, EndsWith("\nsubj1.nrrd\t33/-\t1/-\t32/-\t32/-\t1/-\t"
                               "FAILURE\tFAILURE\tFAILURE\tFAILURE\tFAILURE\t"
                               "Gradient direction # is less than 6!\t"
                               "Single b-value DWI without a b0/baseline!\t"
                               "Too many bad gradient directions found!"));
  // The messages come in the reverse order of the record's last three columns: too many bad
  // directions first, too few directions last.
  EXPECT_EQ(a.echo, "subj1.nrrd\n"
                    "GradientTotal#/LeftGradientTotal#: 33/-\n"
                    "Baseline#/LeftBaseline#: 1/-\n"
                    "Gradient#/LeftGradient#: 32/-\n"
                    "GradientDir#/LeftGradientDir#: 32/-\n"
                    "Repetition#/RepetitionLeft#: 1/-\n"
                    "Image information check: FAILURE\n"
                    "Diffusion information check: FAILURE\n"
                    "Slice-wise check: FAILURE\n"
                    "Interlace-wise check: FAILURE\n"
                    "Gradient-wise check: FAILURE\n"
                    "Too many bad gradient directions found!\n"
                    "Single b-value DWI without a b0/baseline!\n"
                    "Gradient direction # is less than 6!\n");
}

TEST(SummaryNotes, EachValidationBitFillsItsOwnColumn)
{
  ScratchDir dir;
  const std::string notes = dir.path("notes.txt");
  const Appended a =
      append(notes, "subj1.nrrd", RESULT_SINGLE_BVALUE_WITHOUT_BASELINE, finishedRun());
  // Read from the gradient-wise verdict on: PASS, an empty GradDirLess6, the message, and an empty
  // last column after the final tab.
  EXPECT_THAT(a.file, EndsWith("\tPASS\t\tSingle b-value DWI without a b0/baseline!\t"));
  EXPECT_THAT(a.echo, EndsWith("Gradient-wise check: PASS\n"
                               "Single b-value DWI without a b0/baseline!\n"));
}

// A tab or a line break in the DWI's name would split the record: the name
// column shows them escaped, and the record keeps its line and its columns.
TEST(SummaryNotes, ControlCharactersInTheNameAreEscaped)
{
  // A character without a short escape is written as its hexadecimal code, as in \x1b. Doubling
  // the backslash keeps two names apart: a real tab gives sub\tj1.nrrd, while a name that already
  // holds a backslash and a t gives sub\\tj1.nrrd.
  const struct
  {
    const char* dwi;
    const char* field;
  } cases[] = {
      {"data/sub\tj1.nrrd", "sub\\tj1.nrrd"},
      {"data/sub\nj1.nrrd", "sub\\nj1.nrrd"},
      {"sub\r\nj1.nrrd", "sub\\r\\nj1.nrrd"},
      {"sub\x1bj1.nrrd", "sub\\x1bj1.nrrd"},
      // A backslash is doubled, so that no name reads back as another.
      {"back\\slash.nrrd", "back\\\\slash.nrrd"},
      {"sub\\tj1.nrrd", "sub\\\\tj1.nrrd"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.field);
    ScratchDir dir;
    const Appended a = append(dir.path("notes.txt"), c.dwi, 0, finishedRun());
    // The file is new for each case, so what follows the header and its line break is exactly one
    // record.
    const std::string record = a.file.substr(header.size() + 1);
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 0);
    EXPECT_EQ(std::count(record.begin(), record.end(), '\t'), 13);
    EXPECT_THAT(record, StartsWith(std::string(c.field) + "\t33/31\t"));
    EXPECT_THAT(a.echo, ::testing::HasSubstr(std::string(c.field) + "\n"));
  }
}

// The repetition count of the DWI is written as it is, -1 too; only the
// count left is "-".
TEST(SummaryNotes, TheRepetitionCountIsWrittenAsItIs)
{
  for (const int repetitions : {-1, 0, 3})
  {
    SCOPED_TRACE(repetitions);
    ScratchDir dir;
    SummaryCounts counts = finishedRun();
    counts.repetitions = repetitions;
    const Appended a = append(dir.path("notes.txt"), "subj1.nrrd", 0, counts);
    const std::string field = std::to_string(repetitions) + "/-";
    // The neighbours pin the field to its column: the gradient directions stand before it and the
    // first verdict after it.
    EXPECT_THAT(a.file, ::testing::HasSubstr("\t32/30\t" + field + "\tPASS\t"));
    EXPECT_THAT(a.echo, ::testing::HasSubstr("Repetition#/RepetitionLeft#: " + field + "\n"));
  }
}

TEST(SummaryNotes, UnwritableFileIsReportedAndTheEchoStillAppears)
{
  ScratchDir dir;
  // The folder "missing" is never created, so the file cannot be opened. The call is made directly
  // because append would go on to read the file back.
  const std::string notes = dir.path("missing/notes.txt");
  std::string echo;
  const std::string errors = capturedStderr(
      [&] {
        echo = capturedStdout([&] { AppendSummaryNotes(notes, "subj1.nrrd", 0, finishedRun()); });
      });
  EXPECT_THAT(errors, StartsWith("Error: Cannot write file " + notes + ": "));
  EXPECT_THAT(errors, EndsWith("\n"));
  // One line break in all, and it is the last character: the error is a single line.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
  EXPECT_THAT(echo, StartsWith("DWI file name: subj1.nrrd\n"));
  EXPECT_THAT(echo, EndsWith("Gradient-wise check: PASS\n"));
}
} // namespace
