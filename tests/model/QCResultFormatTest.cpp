/*
 * Checks the words, numbers, colours and verdicts that go into a QC result, and what
 * QCResult::Clear resets. The formatting functions get plain values or a Protocol, whose
 * thresholds and switches decide the colours and overall words. For the overall words,
 * resultWithCodes supplies a record with one processing code per volume and the result bits, and
 * overallWords combines it with the switches. The same record can give different words for the
 * batch and the panel writer.
 */
#include "QCResultFormat.h"
#include "Protocol.h"
#include "QCResult.h"

#include <gtest/gtest.h>

namespace F = QCResultFormat;

namespace
{
TEST(QCResult, ClearEmptiesTheListsAndKeepsInfoAndVerdicts)
{
  QCResult r;
  r.GetImageInformationCheckResult().info = "dwi.nrrd";
  r.GetImageInformationCheckResult().size = false;
  r.GetDiffusionInformationCheckResult().gradient = false;
  // Set to a failed verdict that has to outlive Clear. A caller that reuses a record must
  // therefore assign the overall verdicts itself.
  r.GetOverallQCResult().IWCk = false;
  r.GetIntensityMotionCheckResult().resize(3);
  r.GetSliceWiseCheckResult().resize(2);
  r.GetSliceWiseCheckProcessing().push_back(1);
  r.GetOriginal_ForcedConformance_Map().push_back({{0, 1}, -1});
  r.Set_result(0x14);

  r.Clear();
  EXPECT_TRUE(r.GetIntensityMotionCheckResult().empty());
  EXPECT_TRUE(r.GetSliceWiseCheckResult().empty());
  EXPECT_TRUE(r.GetSliceWiseCheckProcessing().empty());
  EXPECT_TRUE(r.GetOriginal_ForcedConformance_Map().empty());
  // The information flags go back to true, meaning passed, although the info text beside them is
  // kept.
  EXPECT_TRUE(r.GetImageInformationCheckResult().size);
  EXPECT_TRUE(r.GetDiffusionInformationCheckResult().gradient);
  EXPECT_EQ(r.Get_result(), 0);
  EXPECT_EQ(r.GetImageInformationCheckResult().info, "dwi.nrrd");
  EXPECT_FALSE(r.GetOverallQCResult().IWCk);

  // In the words tested below, a new record reads as "NoChange" for the visual check and "INCLUDE"
  // for the processing.
  const GradientIntensityMotionCheckResult fresh;
  EXPECT_EQ(fresh.VisualChecking, -1);
  EXPECT_EQ(fresh.QCIndex, -1);
  EXPECT_EQ(fresh.processing, 0);
}

TEST(QCResultFormat, Words)
{
  // Codes outside 1 to 6 fall back to "INCLUDE", as 7 and -1 show, so an unknown code never reads
  // as an exclusion.
  const std::pair<int, const char*> processing[] = {
      {0, "INCLUDE"},
      {1, "BASELINE_AVERAGED"},
      {2, "EDDY_MOTION_CORRECTED"},
      {3, "EXCLUDE_SLICECHECK"},
      {4, "EXCLUDE_INTERLACECHECK"},
      {5, "EXCLUDE_GRADIENTCHECK"},
      {6, "EXCLUDE"},
      {7, "INCLUDE"},
      {-1, "INCLUDE"},
  };
  for (const auto& [code, word] : processing)
    EXPECT_EQ(F::processingWord(code), word) << code;

  EXPECT_EQ(F::visualCheckingWord(-1), "NoChange");
  EXPECT_EQ(F::visualCheckingWord(0), "Include");
  EXPECT_EQ(F::visualCheckingWord(6), "Exclude");
  // A code between the two known ones is treated like -1, not like the nearest word.
  EXPECT_EQ(F::visualCheckingWord(3), "NoChange");
}

TEST(QCResultFormat, NamesAndNumbers)
{
  EXPECT_EQ(F::gradientEntryName(0), "gradient_0000");
  EXPECT_EQ(F::gradientEntryName(7), "gradient_0007");
  // Four digits are a minimum width: 7 is padded to 0007, while 10000 is written in full and not
  // cut.
  EXPECT_EQ(F::gradientEntryName(10000), "gradient_10000");
  EXPECT_EQ(F::visualCheckEntryName(7), "VC_Status_0007");

  EXPECT_EQ(F::direction({0, 1, 0}), "0.000000 1.000000 0.000000");
  // Six fixed decimals lose detail: 1e-9 becomes 0.000000, so a direction read back from a file
  // can differ slightly from the one in memory.
  EXPECT_EQ(F::direction({-0.70710678, 1e-9, 0.5}), "-0.707107 0.000000 0.500000");

  EXPECT_EQ(F::metric(0.5), "0.5");
  EXPECT_EQ(F::metric(1.234567e-05), "1.23457e-05");
  EXPECT_EQ(F::metric(-3), "-3");
  // Metrics keep six significant digits and switch to an exponent for large or small values, so
  // 123456789 comes back as 123457000.
  EXPECT_EQ(F::metric(123456789.0), "1.23457e+08");
}

TEST(QCResultFormat, ColourRuleIsStrictAndSigned)
{
  Protocol p; // interlace: rotation 0.5, translation 2, correlations 0.9; gradient: 0.5, 2
  // Both limits are moved away from their counterparts so that a mix-up shows. A translation of
  // 1.6 is red against 1.5 but would be green against the interlace limit of 2; a baseline
  // correlation of 0.85 is green against 0.8 but would be red against 0.9.
  p.GetGradientCheckProtocol().translationThreshold = 1.5;
  p.GetInterlaceCheckProtocol().correlationThresholdBaseline = 0.8;
  struct Case
  {
    const char* entry;
    double number;
    const char* colour;
  };
  // Correlations are green strictly above their limit, angles and translations strictly below it,
  // and equality is red. The sign is kept, so an angle of -3 is green against 0.5. The metric
  // entries get no colour.
  const Case cases[] = {
      {"InterlaceCorrelation", 0.95, "green"},
      {"InterlaceCorrelation", 0.9, "red"},
      {"InterlaceCorrelation_Baseline", 0.85, "green"},
      {"InterlaceCorrelation_Baseline", 0.8, "red"},
      {"InterlaceAngleX", 0.7, "red"},
      {"InterlaceAngleY", 0.5, "red"},
      {"InterlaceAngleZ", 0.4999, "green"},
      {"GradientAngleX", -3, "green"},
      {"InterlaceTranslationZ", 1.99, "green"},
      {"InterlaceTranslationX", 2.0, "red"},
      {"GradientTranslationY", 1.6, "red"},
      {"GradientTranslationZ", 1.4, "green"},
      {"GradientMetric(MI)", 5, ""},
      {"InterlaceMetric(MI)", 5, ""},
  };
  for (const Case& c : cases)
  {
    EXPECT_EQ(F::colour(c.entry, c.number, p), c.colour) << c.entry << " " << c.number;
    // The two functions have to agree: an entry counts as coloured exactly when colour returns a
    // non-empty name for it.
    EXPECT_EQ(F::isColouredMetric(c.entry), std::string(c.colour) != "") << c.entry;
  }
}

TEST(QCResultFormat, VerdictUsesTheShareOfExaminedVolumes)
{
  // The share is computed in floating point: 33/35 as whole numbers would be 0 and would pass.
  // With nothing examined the verdict is "Pass".
  const struct
  {
    int excluded, examined;
    const char* verdict;
  } cases[] = {
      {0, 35, "Pass"},  {1, 35, "Pass"}, {31, 35, "Pass"}, // 0.886
      {33, 35, "Fail"},                                    // 0.943: a share, not a whole number
      {35, 35, "Fail"}, {0, 0, "Pass"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(F::verdict(c.excluded, c.examined, 0.9), c.verdict)
        << c.excluded << "/" << c.examined;
}

// Builds one volume record per code, with the other members at their defaults. The bits are set
// last because Clear resets them to 0.
QCResult resultWithCodes(std::initializer_list<int> codes, unsigned char bits)
{
  QCResult r;
  r.Clear();
  for (int code : codes)
  {
    GradientIntensityMotionCheckResult g;
    g.processing = code;
    r.GetIntensityMotionCheckResult().push_back(g);
  }
  r.Set_result(bits);
  return r;
}

// A volume excluded by one check is not examined by the next. With codes 3, 4, 4 the slice check
// excluded one of three and passes, the interlace check excluded both volumes it examined and
// fails, and the gradient check has none left, which is empty for the batch writer and "NA" for
// the panel.
TEST(QCResultFormat, OverallWordsOfDwiCheck)
{
  // Bits 0x04, 0x08 and 0x10 belong to the slice, interlace and gradient check. A set bit gives
  // "Fail Pipeline Termination" if that check's quit flag is on; with the flag off, the share of
  // excluded volumes decides.
  struct Case
  {
    const char* name;
    bool sliceOn, sliceQuit, interlaceOn, interlaceQuit, gradientOn, gradientQuit;
    // The arrays behind these lists live as long as the cases table they initialise, so the loop
    // below can use them by reference.
    std::initializer_list<int> codes;
    unsigned char bits;
    F::Writer writer;
    const char *slice, *interlace, *gradient;
  };
  const auto B = F::Writer::Batch;
  const auto P = F::Writer::Panel;
  // clang-format off
  // name: switches and quit flags of slice, interlace, gradient; processing codes; result
  // bits; writer; expected words
  const Case cases[] = {
      {"all pass, default quit flags (batch)", true, true, true, true, true, true, {0, 0, 3}, 0, B,
       "Pass", "Pass", "Pass"},
      {"all pass, default quit flags (panel)", true, true, true, true, true, true, {0, 0, 3}, 0, P,
       "Pass", "Pass", ""},
      {"all pass, no quit flags", true, false, true, false, true, false, {0, 3, 4, 5}, 0, B,
       "Pass", "Pass", "Pass"},
      {"checks off", false, true, false, true, false, true, {0}, 0, B,
       "Not Set", "Not Set", "Not Set"},
      {"slice stopped the run (batch)", true, true, true, true, true, true, {3, 0}, 0x04, B,
       "Fail Pipeline Termination", "", ""},
      {"slice stopped the run (panel)", true, true, true, true, true, true, {3, 0}, 0x04, P,
       "Fail Pipeline Termination", "NA", "NA"},
      {"interlace stopped the run (panel)", true, false, true, true, true, true, {4, 0}, 0x08, P,
       "Pass", "Fail Pipeline Termination", "NA"},
      {"slice failed without quitting", true, false, true, false, true, true, {3, 3, 0}, 0x04, B,
       "Pass", "Pass", "Pass"},
      {"gradient stopped the run", true, false, true, false, true, true, {5, 5, 0}, 0x10, B,
       "Pass", "Pass", "Fail Pipeline Termination"},
      // The gradient-wise check had nothing left to examine: it passed nothing.
      {"every examined volume excluded", true, false, true, false, true, false, {3, 4, 4}, 0, B,
       "Pass", "Fail", ""},
      {"every examined volume excluded (panel)", true, false, true, false, true, false, {3, 4, 4},
       0, P, "Pass", "Fail", "NA"},
      {"slice excluded every volume", true, false, true, false, true, false, {3, 3}, 0x04, B,
       "Fail", "", ""},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Protocol p;
    p.GetSliceCheckProtocol().bCheck = c.sliceOn;
    p.GetSliceCheckProtocol().bQuitOnCheckFailure = c.sliceQuit;
    p.GetInterlaceCheckProtocol().bCheck = c.interlaceOn;
    p.GetInterlaceCheckProtocol().bQuitOnCheckFailure = c.interlaceQuit;
    p.GetGradientCheckProtocol().bCheck = c.gradientOn;
    p.GetGradientCheckProtocol().bQuitOnCheckFailure = c.gradientQuit;
    QCResult r = resultWithCodes(c.codes, c.bits);
    const F::OverallWords words = F::overallWords(p, r, c.writer);
    EXPECT_EQ(words.slice, c.slice);
    EXPECT_EQ(words.interlace, c.interlace);
    EXPECT_EQ(words.gradient, c.gradient);
  }
}
} // namespace
