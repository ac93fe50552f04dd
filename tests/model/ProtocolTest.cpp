/*
 * Checks a protocol record by itself: its values after construction, the text it prints, what
 * clear and initProtocols change or leave, how the gradient table is reduced to counts, and how a
 * report path is derived. The tests build a fresh Protocol and change it through the references
 * its getters return, so a write is seen by the next call on the same object. Printed text is
 * compared by running the call with standard output captured. The order matters for the
 * statistics: clear comes first, then the gradients, then the collecting call, because clear
 * empties the table and sets the counts that remain when the table supplies none.
 */
#include "Protocol.h"
#include "ModelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// Goes through standard output because printProtocols writes there; the captured text is returned
// whole, so a test can search it or cut out one section.
std::string dump(Protocol& protocol)
{
  return capturedStdout([&] { protocol.printProtocols(); });
}

TEST(Protocol, ConstructionGivesTheDefaultsOfEverySection)
{
  Protocol p;
  EXPECT_EQ(p.GetQCOutputDirectory(), "");
  EXPECT_EQ(p.GetQCedDWIFileNameSuffix(), "_QCed.nrrd");
  EXPECT_EQ(p.GetReportFileNameSuffix(), "_QCReport.txt");
  EXPECT_DOUBLE_EQ(p.GetBadGradientPercentageTolerance(), 0.2);
  EXPECT_EQ(p.GetReportType(), 1);

  const ImageProtocol& image = p.GetImageProtocol();
  EXPECT_EQ(image.size[0], 128u);
  EXPECT_EQ(image.size[2], 65u);
  EXPECT_EQ(image.spacing[1], 2.0);
  // One diagonal and one off-diagonal element are sampled from the identity matrix; the default
  // dump test sees the nine values in full as 1 0 0 0 1 0 0 0 1.
  EXPECT_EQ(image.spacedirection(1, 1), 1.0);
  EXPECT_EQ(image.spacedirection(0, 1), 0.0);
  EXPECT_EQ(image.croppedDWIFileNameSuffix, "_CroppedDWI.nhdr");
  EXPECT_FALSE(image.bQuitOnCheckSizeFailure);
  EXPECT_TRUE(image.bQuitOnCheckSpacingFailure);

  EXPECT_EQ(p.GetSliceCheckProtocol().excludedDWINrrdFileNameSuffix, "_SliceWiseExcluded.nrrd");
  EXPECT_EQ(p.GetInterlaceCheckProtocol().correlationDeviationBaseline, 2.5);
  EXPECT_EQ(p.GetGradientCheckProtocol().excludedDWINrrdFileNameSuffix,
            "_GradientWiseExcluded.nrrd");
  EXPECT_EQ(p.GetEddyMotionCorrectionProtocol().numberOfSamples, 100000);
  EXPECT_EQ(p.GetDTIProtocol().frobeniusnormSuffix, "_frobeniusnorm.nrrd");
  EXPECT_EQ(p.GetDenoisingLMMSEProtocol().MaxNoiseSTD, 10000);
  // The ending alone is compared, which leaves the directory in front of the tool name open.
  EXPECT_THAT(p.GetDenoisingLMMSEProtocol().LMMSECommand, ::testing::EndsWith("/dwiNoiseFilter"));

  // The joint denoising section has its defaults from the start too.
  const DenoisingJointLMMSE& joint = p.GetDenoisingJointLMMSE();
  EXPECT_THAT(joint.JointLMMSECommand, ::testing::EndsWith("/jointLMMSE"));
  EXPECT_EQ(joint.Est_Radius, Radius3i(2, 2, 1));
  EXPECT_EQ(joint.NumNeighborGradients, 0);

  // Members without a documented default still hold defined values.
  EXPECT_EQ(p.GetDiffusionProtocol().bValue, 0.0);
  EXPECT_EQ(p.GetDiffusionProtocol().measurementFrame, identityMatrix3d());
  // The default size covers three dimensions, 128 128 65. The fourth element starts at 0, is
  // printed as such in the dump, and is not rewritten by initProtocols.
  EXPECT_EQ(image.size[3], 0u);
  EXPECT_EQ(p.getBaselineNumber(), 1);
  EXPECT_EQ(p.getgradientDirNumber(), 0);
}

TEST(Protocol, DefaultDumpNamesTheDefaultWords)
{
  Protocol p;
  const std::string text = dump(p);
  // The leading tab and the line end are part of the match, so "method: wls" cannot be satisfied
  // by a longer label ending in the same word. The search spans the whole dump, however, so a line
  // such as "bCheck: Yes" is not tied to a particular section.
  for (const char* line :
       {"\treportType: VERBOSE\n", "\ttype: unsigned short\n", "\tspace: left-posterior-superior\n",
        "\taverageMethod: baselines optimized\n", "\tmethod: wls\n", "\tbCheck: Yes\n",
        "\tstopThreshold: 0.02\n", "\tbQuitOnCheckSizeFailure: false\n", "\tsize: 128 128 65 0\n",
        "\tspace directions: 1 0 0 0 1 0 0 0 1 \n", "\tuseDiffusionProtocol: No\n",
        "\tgradientTranslationThreshold: 2\n", "\treportFileMode: append\n",
        "\tcroppedDWIFileNameSuffix: _CroppedDWI.nhdr\n"})
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_THAT(text, ::testing::StartsWith("================================\n"
                                          "          QC Protocol           \n"
                                          "================================\n"
                                          "\tQCOutputDirectory: \n"));
  // The denoising sections are not dumped.
  EXPECT_THAT(text, Not(HasSubstr("LMMSE")));
}

TEST(Protocol, DumpWordsForOtherCodes)
{
  Protocol p;
  p.SetReportType(2);
  p.GetImageProtocol().type = 0;
  p.GetImageProtocol().space = 8;
  p.GetImageProtocol().reportFileMode = 0;
  // Codes without a word are handled differently per field: space 8 and DTI method 3 print
  // UNKNOWN, while averageMethod 3 leaves out the whole line.
  p.GetBaselineAverageProtocol().averageMethod = 3;
  p.GetDTIProtocol().method = 3;
  p.GetSliceCheckProtocol().reportFileMode = 7;
  p.GetDiffusionProtocol().bUseDiffusionProtocol = true;
  const std::string text = dump(p);
  EXPECT_THAT(text, HasSubstr("\treportType: EASY_PARSE\n"));
  EXPECT_THAT(text, HasSubstr("\ttype: short\n"));
  EXPECT_THAT(text, HasSubstr("\tspace: UNKNOWN\n"));
  EXPECT_THAT(text, HasSubstr("\treportFileMode: new\n"));
  EXPECT_THAT(text, Not(HasSubstr("averageMethod")));
  EXPECT_THAT(text, HasSubstr("\tmethod: UNKNOWN\n"));
  // The label depends on the flag: switched on it starts with "buse", switched off the default
  // dump has "useDiffusionProtocol: No". A text search has to use the form that fits the flag.
  EXPECT_THAT(text, HasSubstr("\tbuseDiffusionProtocol: Yes\n"));
  // An unknown report mode prints no mode line in its section.
  const std::string slice = text.substr(text.find("Slice Check Protocol"));
  // Cutting at the next "Interlace" keeps the mode lines of other sections out of the search, such
  // as the image section's "reportFileMode: new" asserted above.
  EXPECT_THAT(slice.substr(0, slice.find("Interlace")), Not(HasSubstr("reportFileMode")));
}

TEST(Protocol, GradientsSwitchStandardOutputToSixDecimals)
{
  Protocol p;
  p.GetDiffusionProtocol().gradients = {Vector3d(0, 0, 0), Vector3d(0.5, -1, 0.25)};
  const std::string text = dump(p);
  // Numbers are padded so that a minus sign takes the place of a blank: 0.500000 has two blanks in
  // front, -1.000000 has one.
  EXPECT_THAT(text, HasSubstr("\tDWMRI_gradient_0\t[  0.000000,  0.000000,  0.000000 ]\n"));
  EXPECT_THAT(text, HasSubstr("\tDWMRI_gradient_1\t[  0.500000, -1.000000,  0.250000 ]\n"));
  // Later numbers of the dump keep the fixed form.
  EXPECT_THAT(text, HasSubstr("\tstopThreshold: 0.020000\n"));
}

TEST(Protocol, ClearSwitchesStepsOffAndKeepsValues)
{
  Protocol p;
  // These three writes cover different outcomes of clear: the gradient list is emptied, the
  // denoising switch stays on, and checkTimes keeps its 4.
  p.GetDiffusionProtocol().gradients.push_back(Vector3d(1, 0, 0));
  p.GetDenoisingLMMSEProtocol().bCheck = true;
  p.GetSliceCheckProtocol().checkTimes = 4;
  p.clear();

  EXPECT_FALSE(p.GetImageProtocol().bCheck);
  EXPECT_FALSE(p.GetDiffusionProtocol().bCheck);
  EXPECT_FALSE(p.GetSliceCheckProtocol().bCheck);
  EXPECT_FALSE(p.GetInterlaceCheckProtocol().bCheck);
  EXPECT_FALSE(p.GetGradientCheckProtocol().bCheck);
  EXPECT_FALSE(p.GetBaselineAverageProtocol().bAverage);
  EXPECT_FALSE(p.GetEddyMotionCorrectionProtocol().bCorrect);
  EXPECT_FALSE(p.GetDTIProtocol().bCompute);
  EXPECT_TRUE(p.GetDiffusionProtocol().gradients.empty());
  EXPECT_TRUE(p.GetDenoisingLMMSEProtocol().bCheck);
  EXPECT_TRUE(p.GetSliceCheckProtocol().bQuitOnCheckFailure);
  EXPECT_EQ(p.GetSliceCheckProtocol().checkTimes, 4);
  // The cleared counts are 1, 1, 1 and 0. The baseline count of 1 is what
  // collectDiffusionStatistics later leaves for a table without a zero vector.
  EXPECT_EQ(p.getBaselineNumber(), 1);
  EXPECT_EQ(p.getBValueNumber(), 1);
  EXPECT_EQ(p.getRepetitionNumber(), 1);
  EXPECT_EQ(p.getgradientDirNumber(), 0);

  const std::string text = dump(p);
  // The denoising bCheck is still true at this point, but it cannot show up here because that
  // section is not dumped.
  EXPECT_THAT(text, Not(HasSubstr("bCheck: Yes")));
  for (const char* line : {"\tbAverage: No\n", "\tbCorrect: No\n", "\tbCompute: No\n"})
    EXPECT_THAT(text, HasSubstr(line));
}

TEST(Protocol, InitOperationsKeepTheMembersWithoutDefaults)
{
  Protocol p;
  // The reference stays bound to the record inside p, so the checks after initProtocols read the
  // updated contents through it.
  DiffusionProtocol& diffusion = p.GetDiffusionProtocol();
  diffusion.bValue = 700;
  diffusion.gradients = {Vector3d(1, 0, 0)};
  diffusion.measurementFrame(0, 1) = 5;
  // Set against the default so that its return to true proves the section was initialised, while
  // bValue, the gradients and the matrix in the same section survive.
  diffusion.bCheck = false;
  p.GetDenoisingLMMSEProtocol().ParameterSet = "set";
  p.GetDenoisingLMMSEProtocol().NumIter = 9;
  p.GetImageProtocol().size = Size4u(1, 2, 3, 4);

  p.initProtocols();
  EXPECT_TRUE(diffusion.bCheck);
  EXPECT_EQ(diffusion.bValue, 700);
  EXPECT_EQ(diffusion.gradients.size(), 1u);
  EXPECT_EQ(diffusion.measurementFrame(0, 1), 5);
  EXPECT_EQ(p.GetDenoisingLMMSEProtocol().ParameterSet, "set");
  EXPECT_EQ(p.GetDenoisingLMMSEProtocol().NumIter, 1);
  // The first three elements have defaults and are overwritten, 1 2 3 becoming 128 128 65; the
  // fourth has none and keeps its 4.
  EXPECT_EQ(p.GetImageProtocol().size, Size4u(128, 128, 65, 4));
}

// A gradient table with the counts expected after collecting. The directions count leaves out zero
// vectors and repeats, shells counts distinct lengths, and repetitions is -1 when the directions
// do not occur equally often.
struct StatisticsCase
{
  const char* name;
  std::vector<Vector3d> gradients;
  int baselines;
  int directions;
  int shells;
  int repetitions;
  int warnings;
};

// Appends the whole list again and again, so x, y taken twice gives x y x y and repeats are not
// adjacent. Zero times gives an empty table.
std::vector<Vector3d> repeated(std::vector<Vector3d> directions, int times)
{
  std::vector<Vector3d> table;
  for (int t = 0; t < times; ++t)
    table.insert(table.end(), directions.begin(), directions.end());
  return table;
}

std::vector<Vector3d> fiveBaselinesThirtyDirectionsTwice()
{
  std::vector<Vector3d> table(5, Vector3d(0, 0, 0));
  std::vector<Vector3d> directions;
  // The angles run from 0 to 2.9 radians, less than half a turn, so no two of the 30 unit vectors
  // are equal or opposite. With five zero vectors and the list taken twice, the table has 65
  // entries.
  for (int i = 0; i < 30; ++i)
  {
    const double angle = i * 0.1;
    directions.push_back(Vector3d(std::cos(angle), std::sin(angle), 0.0));
  }
  const std::vector<Vector3d> twice = repeated(directions, 2);
  table.insert(table.end(), twice.begin(), twice.end());
  return table;
}

TEST(Protocol, CollectDiffusionStatistics)
{
  const Vector3d b0(0, 0, 0);
  const Vector3d x(1, 0, 0);
  const Vector3d y(0, 1, 0);
  // In the uneven case x occurs twice and y once, which gives -1 and one warning. The vector
  // (0.7071, 0.7071, 0) has length 0.99999 and joins the shell of length 1; (0.5, 0.5, 0) has
  // length 0.7071, or 0.5 squared, and opens a second one. Without any direction, shells and
  // repetitions drop from the cleared 1 to 0, but the baseline count stays at 1 if no zero vector
  // is found.
  const StatisticsCase cases[] = {
      {"5 baselines, 30 directions twice", fiveBaselinesThirtyDirectionsTwice(), 5, 30, 1, 2, 0},
      {"uneven repetitions", {b0, x, y, x}, 1, 2, 1, -1, 1},
      {"norms within 0.001 are one shell", {x, Vector3d(0.7071, 0.7071, 0)}, 1, 2, 1, 1, 0},
      {"norms 1 and 0.5 are two shells", {x, Vector3d(0.5, 0.5, 0)}, 1, 2, 2, 1, 0},
      {"no baseline keeps the cleared count", {x, y}, 1, 2, 1, 1, 0},
      {"only baselines", {b0, b0, b0}, 3, 0, 0, 0, 0},
      {"empty table", {}, 1, 0, 0, 0, 0},
  };
  for (const StatisticsCase& c : cases)
  {
    Protocol p;
    // Must precede the assignment of the gradients, since clear would empty them again.
    p.clear();
    p.GetDiffusionProtocol().gradients = c.gradients;
    const std::string out = capturedStdout([&] { p.collectDiffusionStatistics(); });
    EXPECT_EQ(p.getBaselineNumber(), c.baselines) << c.name;
    EXPECT_EQ(p.getgradientDirNumber(), c.directions) << c.name;
    EXPECT_EQ(p.getBValueNumber(), c.shells) << c.name;
    EXPECT_EQ(p.getRepetitionNumber(), c.repetitions) << c.name;
    std::size_t lines = 0;
    // Each search starts one character past the last hit, so one warning is counted once and the
    // loop ends at npos.
    for (std::size_t at = out.find("Warning"); at != std::string::npos;
         at = out.find("Warning", at + 1))
      ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(c.warnings)) << c.name;
  }
}

TEST(Protocol, RepetitionWarningNamesTheGroupAndBothCounts)
{
  Protocol p;
  p.clear();
  p.GetDiffusionProtocol().gradients = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0),
                                        Vector3d(1, 0, 0)};
  const std::string out = capturedStdout([&] { p.collectDiffusionStatistics(); });
  // The groups are numbered from 0 without the zero vector: x is group 0 with two occurrences, y
  // is group 1 with one, hence "1 1 != 2".
  EXPECT_EQ(out, "Warning: Not all the gradient directions have same repetition. "
                 "GradientNumber= 1 1 != 2\n");
}

TEST(Protocol, DiffusionReportFileName)
{
  Protocol p;
  EXPECT_EQ(p.GetDiffusionProtocolReportFileName("/data/case1/dwi.nrrd"),
            "/data/case1/dwi_Report.txt");
  // The dot in the directory name must not be taken for the start of an extension; the file itself
  // has none, so the suffix is simply appended.
  EXPECT_EQ(p.GetDiffusionProtocolReportFileName("/data/v1.2/dwi"), "/data/v1.2/dwi_Report.txt");
  // An output directory replaces the directory of the input file. It works with or without the
  // closing slash, and the result has exactly one separator.
  p.GetQCOutputDirectory() = "/out/";
  EXPECT_EQ(p.GetDiffusionProtocolReportFileName("/data/case1/dwi.nrrd"), "/out/dwi_Report.txt");
  p.GetQCOutputDirectory() = "/out";
  EXPECT_EQ(p.GetDiffusionProtocolReportFileName("/data/case1/dwi.nrrd"), "/out/dwi_Report.txt");
  // An empty suffix yields an empty name, even though the output directory is still set.
  p.GetDiffusionProtocol().reportFileNameSuffix.clear();
  EXPECT_EQ(p.GetDiffusionProtocolReportFileName("/data/case1/dwi.nrrd"), "");
}
} // namespace
