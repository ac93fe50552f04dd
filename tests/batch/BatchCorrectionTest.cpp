// Baseline averaging and eddy-current and head-motion correction in the
// batch run.

#include "BatchTestSupport.h"

#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"

#include <itkMetaDataObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace zentrel::batchtest;
using namespace zentrel::testing;
using ::testing::HasSubstr;

namespace
{
// Returns the text of a volume's gradient key as stored, with the number padded to four digits:
// volume 3 reads DWMRI_gradient_0003. A missing key leaves the text empty, which the pattern match
// in the test then rejects.
std::string keyText(const DwiImage* dwi, unsigned volume)
{
  char key[32];
  std::snprintf(key, sizeof key, "DWMRI_gradient_%04u", volume);
  std::string text;
  itk::ExposeMetaData<std::string>(dwi->GetMetaDataDictionary(), key, text);
  return text;
}

TEST(BatchCorrection, AveragingAndCorrectionRunInTheBatch)
{
  ScratchDir scratch;
  DwiParameters p = phantom(2, 6);
  p.size = {24, 24, 8};
  writeDwi(makeDwi(p), scratch.path("dwi.nrrd"));
  // The averaging report gets the suffix of the QC report, so its text lands in dwi_QCReport.txt,
  // where the test looks for it.
  ProtocolFile()
      .on("BASELINE_bAverage")
      .set("BASELINE_averageMethod", "0")
      .set("BASELINE_reportFileNameSuffix", "_QCReport.txt")
      .on("EDDYMOTION_bCorrect")
      .write(scratch.path("prot.xml"));

  const ZentrelRun r = runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml"}, scratch.path(""));
  ASSERT_FALSE(r.crashed) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("BaselineAverage ... \nDirect\n"));
  EXPECT_THAT(r.out, HasSubstr("Eddy-current and head motion correction using VARNOK tool.\n"
                               "Register Volume .......\n"));
  EXPECT_THAT(readTextFile(scratch.path("dwi_QCReport.txt")),
              HasSubstr("Average Method: [DWIBaselineAverager::Direct]"));

  // The two baselines are one volume now; every key has 15 decimals.
  const auto qced = readDwi(scratch.path("dwi_QCed.nrrd"));
  ASSERT_EQ(qced->GetVectorLength(), 7u);
  // Three numbers, each led by a space and optional padding or a minus sign. regex_match must
  // cover the whole text, so extra digits or a fourth number fail too.
  static const std::regex fifteenDecimals("( [ -]*-?[0-9]+\\.[0-9]{15}){3}");
  for (unsigned v = 0; v < 7; ++v)
    EXPECT_TRUE(std::regex_match(keyText(qced, v), fifteenDecimals)) << keyText(qced, v);

  const QCResultFile result(scratch.path("dwi_XMLQCResult.xml"));
  const std::vector<GradientEntry> gradients = result.gradients();
  // The result file lists the volumes of the input DWI, 2 + 6, not the 7 that are left after
  // averaging.
  ASSERT_EQ(gradients.size(), 8u);
  for (unsigned g = 0; g < 8; ++g)
  {
    SCOPED_TRACE(g);
    EXPECT_EQ(gradients[g].processing, g < 2 ? "BASELINE_AVERAGED" : "EDDY_MOTION_CORRECTED");
    // Both baselines point at the averaged volume 0, and the directions move up by one: input
    // volume 2 becomes 1 and volume 7 becomes 6.
    EXPECT_EQ(gradients[g].qcIndex, g < 2 ? 0 : static_cast<int>(g) - 1);
  }
  // The corrected direction is the one the QC'ed DWI carries, in the file's six decimals.
  std::istringstream corrected(result.value("DWI Check/gradient_0004/CorrectedDir"));
  // Input volume 4 is volume 3 of the QC'ed DWI by the shift checked above, so these two texts
  // describe the same direction.
  std::istringstream header(keyText(qced, 3));
  for (int axis = 0; axis < 3; ++axis)
  {
    double inFile = 0, inHeader = 0;
    corrected >> inFile;
    header >> inHeader;
    // Rounding to six decimals changes a value by at most half a unit of the last one, 5e-7.
    EXPECT_NEAR(inFile, inHeader, 5e-7) << axis;
  }
}

TEST(BatchCorrection, GroupwiseAveragingRunsInTheBatch)
{
  ScratchDir scratch;
  writeDwi(makeDwi(phantom(3, 6)), scratch.path("dwi.nrrd"));
  ProtocolFile()
      .on("BASELINE_bAverage")
      .set("BASELINE_averageMethod", "3")
      .set("BASELINE_reportFileNameSuffix", "_QCReport.txt")
      .write(scratch.path("prot.xml"));

  const ZentrelRun r = runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml"}, scratch.path(""));
  ASSERT_FALSE(r.crashed) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Extracting element 2\nBSplineOptimized\n"));
  EXPECT_THAT(readTextFile(scratch.path("dwi_QCReport.txt")),
              HasSubstr("\nAverage Method: UNKNOWN--Using direct arithmetic averaging \n"));
  // Three baselines become one, which with the 6 directions makes 7 volumes, while the result file
  // below keeps an entry for each of the 9 input volumes.
  EXPECT_EQ(readDwi(scratch.path("dwi_QCed.nrrd"))->GetVectorLength(), 7u);
  const std::vector<GradientEntry> gradients =
      QCResultFile(scratch.path("dwi_XMLQCResult.xml")).gradients();
  ASSERT_EQ(gradients.size(), 9u);
  for (unsigned g = 0; g < 3; ++g)
  {
    EXPECT_EQ(gradients[g].processing, "BASELINE_AVERAGED");
    EXPECT_EQ(gradients[g].qcIndex, 0);
  }
}
} // namespace
