// The correction step with the filter's own settings: codes and corrected
// directions reach the entries that the gradient mapping names.
#include "CorrectionStepsSupport.h"

#include "DwiArtefacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace zentrel::testing;
using ::testing::HasSubstr;

namespace
{
std::string keyText(const DwiImage* dwi, unsigned volume)
{
  char key[32];
  std::snprintf(key, sizeof key, "DWMRI_gradient_%04u", volume);
  std::string text;
  itk::ExposeMetaData<std::string>(dwi->GetMetaDataDictionary(), key, text);
  return text;
}

Direction directionOf(const std::string& text)
{
  Direction d{};
  std::istringstream numbers(text);
  numbers >> d[0] >> d[1] >> d[2];
  return d;
}

TEST(CorrectionStepRuns, CodesAndDirectionsFollowTheMapping)
{
  // Volumes 2 and 3 share a direction, and the slice-wise check drops volume
  // 2: matched by direction, its entry would take the correction of volume 3.
  GradientTable table = tableWithBaselinesAt(18, {0, 9});
  table[3] = table[2];
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = table;
  auto dwi = makeDwi(p);
  plantSliceDropout(dwi, 2, 4);

  ScratchDir dir;
  CorrectionRun r(writeDwiFile(dir, dwi));
  r.protocol.GetSliceCheckProtocol().bCheck = true;
  r.protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
  r.protocol.GetBaselineAverageProtocol().bAverage = true;
  r.protocol.GetEddyMotionCorrectionProtocol().bCorrect = true;
  r.protocol.GetEddyMotionCorrectionProtocol().outputDWIFileNameSuffix = "_Corrected.nrrd";
  r.run();
  EXPECT_THAT(r.out, HasSubstr("Eddy-current and head motion correction using VARNOK tool.\n"
                               "Register Volume "));
  const std::string correctedFile = dir.path("dwi_Corrected.nrrd");
  EXPECT_THAT(r.out, HasSubstr("Saving output of eddy current motion correction: " + correctedFile +
                               " ... DONE\n"));

  const auto corrected = readDwi(correctedFile);
  const auto qced = readDwi(dir.path("dwi_QCed.nrrd"));
  const auto mapping = r.mapping();
  ASSERT_EQ(corrected->GetVectorLength(), mapping.size());
  ASSERT_EQ(mapping.front(), (std::vector<int>{0, 9}));
  const auto& entries = r.result.GetIntensityMotionCheckResult();
  EXPECT_EQ(entries[2].processing, QC_EXCLUDE_SLICECHECK);
  EXPECT_EQ(entries[2].CorrectedDir, entries[2].ReplacedDir);
  std::vector<bool> mapped(18, false);
  static const std::regex fifteenDecimals("( [ -]*-?[0-9]+\\.[0-9]{15}){3}");
  for (unsigned position = 0; position < mapping.size(); ++position)
  {
    EXPECT_TRUE(std::regex_match(keyText(qced, position), fifteenDecimals))
        << keyText(qced, position);
    for (int o : mapping[position])
    {
      SCOPED_TRACE(o);
      mapped[o] = true;
      if (o == 0 || o == 9)
      {
        EXPECT_EQ(entries[o].processing, QC_BASELINE_AVERAGED);
        continue;
      }
      EXPECT_EQ(entries[o].processing, QC_EDDY_MOTION_CORRECTED);
      EXPECT_EQ(entries[o].CorrectedDir, directionOf(keyText(corrected, position)));
    }
  }
  EXPECT_TRUE(mapped[3]);
  EXPECT_FALSE(mapped[2]);
}
} // namespace
