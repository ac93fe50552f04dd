/*
 * Checks from tables how FileNames splits a path into stem and extension and how it builds the
 * name of a derived file. Each row is independent, and a failure prints its inputs.
 */
#include "FileNames.h"

#include <gtest/gtest.h>

namespace
{
struct StemCase
{
  const char* path;
  const char* stem;
  const char* extension;
};

TEST(FileNames, StemAndExtensionComeFromTheFileNameOnly)
{
  // The split is at the last dot behind the last slash or backslash: "dwi.raw.gz" gives "dwi.raw"
  // and "gz", while the dot in "/data/v1.2/dwi" belongs to a folder.
  const StemCase cases[] = {
      {"/data/case1/dwi.nrrd", "/data/case1/dwi", "nrrd"},
      {"/data/v1.2/dwi", "/data/v1.2/dwi", ""},
      {"/data/v1.2/dwi.nhdr", "/data/v1.2/dwi", "nhdr"},
      {"dwi", "dwi", ""},
      {"dwi.raw.gz", "dwi.raw", "gz"},
      {"old.runs/protocol", "old.runs/protocol", ""},
      {"C:\\scans.v2\\dwi", "C:\\scans.v2\\dwi", ""},
      {"./dwi", "./dwi", ""},
      {"", "", ""},
  };
  for (const StemCase& c : cases)
  {
    EXPECT_EQ(FileNames::stem(c.path), c.stem) << c.path;
    EXPECT_EQ(FileNames::extension(c.path), c.extension) << c.path;
  }
}

struct DerivedCase
{
  const char* directory;
  const char* dwi;
  const char* expected;
};

TEST(FileNames, DerivedNamesGoBesideTheDwiOrIntoTheOutputFolder)
{
  // "/out", "/out/" and "/out\\" all lead to "/out/dwi_Report.txt"; an empty directory keeps the
  // DWI's own.
  const DerivedCase cases[] = {
      {"", "/data/case1/dwi.nrrd", "/data/case1/dwi_Report.txt"},
      {"/out/", "/data/case1/dwi.nrrd", "/out/dwi_Report.txt"},
      {"/out", "/data/case1/dwi.nrrd", "/out/dwi_Report.txt"},
      {"/out\\", "/data/case1/dwi.nrrd", "/out/dwi_Report.txt"},
      {"", "/data/v1.2/dwi", "/data/v1.2/dwi_Report.txt"},
      {"/out", "/data/v1.2/dwi", "/out/dwi_Report.txt"},
      {"/", "dwi.nhdr", "/dwi_Report.txt"},
  };
  for (const DerivedCase& c : cases)
    EXPECT_EQ(FileNames::derived(c.directory, c.dwi, "_Report.txt"), c.expected)
        << c.directory << " " << c.dwi;
}
} // namespace
