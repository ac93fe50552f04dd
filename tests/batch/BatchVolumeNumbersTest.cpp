// The report names a volume by its number in the DWI the user gave, whatever
// earlier steps dropped or merged, as the QC-result file does.

#include "BatchTestSupport.h"

#include "DwiArtefacts.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace zentrel::batchtest;
using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
const unsigned kDropout = 5;
const unsigned kMoved = 14;

// The first number of every row of the table that follows the heading line
// in the report: the rows end at the first empty line.
std::vector<int> rowNumbersAfter(const std::string& report, const std::string& heading)
{
  std::vector<int> numbers;
  const auto at = report.find(heading);
  if (at == std::string::npos)
    return numbers;
  std::istringstream lines(report.substr(at + heading.size()));
  std::string line;
  std::getline(lines, line); // the rest of the heading line
  std::getline(lines, line); // the column names
  while (std::getline(lines, line) && !line.empty())
  {
    std::istringstream row(line);
    int number = -1;
    if (row >> number)
      numbers.push_back(number);
  }
  return numbers;
}

TEST(BatchVolumeNumbers, ReportsNameVolumesByTheirInputNumber)
{
  struct Case
  {
    const char* name;
    bool averageBaselines;
  };
  const Case cases[] = {{"checks only", false}, {"baselines averaged as well", true}};
  auto dwi = makeDwi(phantom(3, 16));
  plantSliceDropout(dwi, kDropout, 8);
  plantRigidMotion(dwi, kMoved, {0, 0, 0}, {4.0, 0, 0});

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    writeDwi(dwi, scratch.path("dwi.nrrd"));
    ProtocolFile()
        .set("QC_reportType", "1")
        .on("SLICE_bCheck")
        .on("INTERLACE_bCheck")
        .on("GRADIENT_bCheck")
        .set("BASELINE_bAverage", c.averageBaselines ? "Yes" : "No")
        .write(scratch.path("prot.xml"));
    const ZentrelRun r = runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml"}, scratch.path(""));
    ASSERT_FALSE(r.crashed) << r.err;

    const std::vector<GradientEntry> gradients =
        QCResultFile(scratch.path("dwi_XMLQCResult.xml")).gradients();
    ASSERT_EQ(gradients.size(), 19u);
    ASSERT_EQ(gradients[kDropout].processing, "EXCLUDE_SLICECHECK");
    ASSERT_EQ(gradients[kMoved].processing, "EXCLUDE_GRADIENTCHECK");

    const std::string report = readTextFile(scratch.path("dwi_QCReport.txt"));
    EXPECT_EQ(rowNumbersAfter(report, "Inter-gradient check Artifacts::"),
              std::vector<int>{static_cast<int>(kMoved)});
    // The interlace check saw every volume but the dropped one.
    std::vector<int> interlaced;
    for (int v = 0; v < 19; ++v)
      if (v != static_cast<int>(kDropout))
        interlaced.push_back(v);
    EXPECT_EQ(rowNumbersAfter(report, "Interlace-wise motions and correlations: \n"), interlaced);

    // So does the console, whose lines once gave the place in a check's input.
    EXPECT_THAT(r.out, HasSubstr("Interlace correlation for gradient 18: "));
    EXPECT_THAT(r.out, Not(HasSubstr("Interlace correlation for gradient 5: ")));
    EXPECT_THAT(r.out, HasSubstr("Register Gradient 18 to Baseline or first Image"));
    EXPECT_THAT(r.out, Not(HasSubstr("Register Gradient 5 to")));
    if (c.averageBaselines)
    {
      for (const char* merged : {"Register Gradient 1 to", "Register Gradient 2 to"})
        EXPECT_THAT(r.out, Not(HasSubstr(merged)));
    }
  }
}
} // namespace
