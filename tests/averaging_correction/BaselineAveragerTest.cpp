/*
 * Runs the baseline averager on small synthetic images and checks the voxels, header directions,
 * console text and report file it leaves behind. Most tests turn a gradient table into an image,
 * update an averager on it and compare the result with values worked out from the input. None of
 * them waits for a registration: the chosen method averages directly, too few baselines are
 * present, or the baseline counts disagree and the update throws. The geometric mean is called on
 * its own, with hand-made pixels and no image.
 */
#include "itkDWIBaselineAverager.h"

#include "CorrectionTestSupport.h"
#include "DwiFixture.h"
#include "ModelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <itkImageRegionConstIteratorWithIndex.h>

#include <limits>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
using Averager = itk::DWIBaselineAverager<DwiImage>;

// The table decides how many volumes the image gets. The grid stays at 16 x 16 x 4, or 1024
// voxels, so that tests can afford to visit every voxel.
DwiImage::Pointer smallDwi(const GradientTable& table)
{
  DwiParameters p;
  p.size = {16, 16, 4};
  p.gradients = table;
  return makeDwi(p);
}

// Keeps the averager beside its output, so that a test can still ask it for flags and counts after
// the run.
struct Averaged
{
  Averager::Pointer averager = Averager::New();
  DwiImage::Pointer output;
  std::string out;
};

// Runs one averager from start to end. The update happens inside the capture, so what it prints
// lands in the result instead of the test log, and the output is fetched only afterwards. An
// exception is not caught here, which is why the test that expects one sets up its own averager.
Averaged average(DwiImage* dwi, int method, const std::string& report = "", int reportType = 0)
{
  Averaged run;
  run.averager->SetInput(dwi);
  run.averager->SetAverageMethod(method);
  run.averager->SetReportFileName(report);
  run.averager->SetReportType(reportType);
  run.out = capturedStdout([&] { run.averager->Update(); });
  run.output = run.averager->GetOutput();
  return run;
}

// A header direction as the family writes it.
std::string sixDecimals(const std::string& text)
{
  // The text is parsed and written anew, so directions are compared as numbers in the averager's
  // layout, not by the digits of the input header. As the averager's own formatter is used, this
  // cannot reveal a change of layout; the literal zero gradient below does that.
  const Gradient g = gradientOf(text);
  return Averager::FormatGradient(Averager::GradientDirectionType(g[0], g[1], g[2]));
}

// Header values are compared as whole strings, so the leading blank and the five blanks between
// the numbers count.
const std::string kZeroGradient = " 0.000000     0.000000     0.000000";

TEST(BaselineAverager, DirectAveragingPutsTheTruncatedMeanFirst)
{
  // Twelve volumes with two baselines leave ten gradient volumes, plus one mean: eleven in the
  // output.
  const unsigned volumes = 12;
  auto dwi = smallDwi(tableWithBaselinesAt(volumes, {0, 7}));
  const DwiImage::IndexType planted{{5, 6, 2}};
  auto pixel = dwi->GetPixel(planted);
  // The mean of 100 and 101 is 100.5. Truncation gives 100 where rounding up would give 101, so
  // this voxel tells the two apart.
  pixel[0] = 100;
  pixel[7] = 101;
  dwi->SetPixel(planted, pixel);

  ScratchDir dir;
  const Averaged run = average(dwi, 0, dir.path("report.txt"));
  // Stops the test on a wrong length, because the loop below reads output components up to index
  // 10.
  ASSERT_EQ(run.output->GetVectorLength(), volumes - 1);
  EXPECT_EQ(run.averager->getBaselineNumber(), 2);
  std::vector<bool> flags(volumes, false);
  flags[0] = flags[7] = true;
  // The flags follow the input volumes: twelve entries, true at 0 and 7, although the output has
  // only eleven volumes.
  EXPECT_EQ(run.averager->getGradient_indx_Baselines(), flags);
  EXPECT_EQ(run.output->GetPixel(planted)[0], 100);

  // Every voxel: the truncated mean, then the gradient volumes in input order.
  const std::vector<unsigned> gradients{1, 2, 3, 4, 5, 6, 8, 9, 10, 11};
  bool same = true;
  // The loop ends at the first voxel that differs and reports once, instead of printing a failure
  // for each voxel.
  for (itk::ImageRegionConstIteratorWithIndex<DwiImage> it(dwi, dwi->GetLargestPossibleRegion());
       !it.IsAtEnd() && same; ++it)
  {
    const auto in = it.Get();
    const auto out = run.output->GetPixel(it.GetIndex());
    // The two values are added as integers before the halving, so the sum cannot wrap at 16 bits;
    // the cast then drops the half.
    same = out[0] == static_cast<unsigned short>((in[0] + in[7]) * 0.5f);
    for (unsigned k = 0; k < gradients.size(); ++k)
      same = same && out[k + 1] == in[gradients[k]];
  }
  EXPECT_TRUE(same);

  const itk::MetaDataDictionary& header = run.output->GetMetaDataDictionary();
  EXPECT_EQ(headerText(header, "DWMRI_gradient_0000"), kZeroGradient);
  // Output volume k + 1 must carry the direction of the input volume its voxels came from. Past
  // the second baseline the numbers drift apart: output volume 7 is input volume 8.
  for (unsigned k = 0; k < gradients.size(); ++k)
    EXPECT_EQ(headerText(header, gradientKey(k + 1)),
              sixDecimals(headerText(dwi->GetMetaDataDictionary(), gradientKey(gradients[k]))));
  // The input had keys 0000 to 0011 and the output needs 0000 to 0010. A leftover last key would
  // make the header describe one volume more than the voxels hold.
  EXPECT_EQ(headerText(header, gradientKey(volumes - 1)), "<missing>");
  EXPECT_EQ(headerText(header, "DWMRI_b-value"), "1000");
  EXPECT_THAT(run.out, HasSubstr("Direct\n"));
  EXPECT_THAT(readTextFile(dir.path("report.txt")),
              HasSubstr("\nAverage Method: [DWIBaselineAverager::Direct]--Direct arithmetic "
                        "averaging \nStop threshold: 0.02\n"));
}

// A method number that is unknown, or that brings no registration, must still give an average: the
// same as method 0, with the report telling which case it was.
TEST(BaselineAverager, MethodsWithoutRegistrationAverageDirectly)
{
  struct Case
  {
    int method;
    const char* methodLine;
  };
  // The lines are matched character by character up to the line break, so the blank at the end of
  // each belongs to the expected text.
  const Case cases[] = {
      {0, "Average Method: [DWIBaselineAverager::Direct]--Direct arithmetic averaging "},
      {2, "Average Method: [DWIBaselineAverager::GradientOptamized]--Averaging Optimized based "
          "on DW gradients images "},
      {5, "Average Method: UNKNOWN--Using direct arithmetic averaging "},
      {-1, "Average Method: UNKNOWN--Using direct arithmetic averaging "},
  };
  auto dwi = smallDwi(tableWithBaselinesAt(9, {1, 4, 8}));
  const Averaged direct = average(dwi, 0);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.method);
    ScratchDir dir;
    const Averaged run = average(dwi, c.method, dir.path("report.txt"));
    EXPECT_THAT(run.out, HasSubstr("Direct\n"));
    // This line appears when baselines are taken out for registration, so its absence shows that
    // the direct path was used.
    EXPECT_THAT(run.out, Not(HasSubstr("Extracting element")));
    const std::vector<bool> flags = run.averager->getGradient_indx_Baselines();
    // Nine volumes with baselines at 1, 4 and 8 give three flags and 9 - 3 + 1 = 7 output volumes.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 3);
    ASSERT_EQ(run.output->GetVectorLength(), 7u);
    // One voxel is enough here, since the test above checks direct averaging over the whole image.
    EXPECT_EQ(run.output->GetPixel({{8, 8, 2}}), direct.output->GetPixel({{8, 8, 2}}));
    EXPECT_THAT(readTextFile(dir.path("report.txt")),
                HasSubstr(std::string("\n") + c.methodLine + "\n"));
  }
}

// With fewer than two baselines there is nothing to average, so the image passes through with its
// volume count and order unchanged. A missing baseline is announced on the console; a single one
// is not.
TEST(BaselineAverager, OneBaselineOrNoneLeavesEveryVoxel)
{
  struct Case
  {
    const char* name;
    std::vector<unsigned> baselines;
    bool saysNoBaseline;
  };
  const Case cases[] = {{"one baseline at 3", {3}, false}, {"no baseline", {}, true}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto dwi = smallDwi(tableWithBaselinesAt(8, c.baselines));
    // Method 1 would register the baselines. Asking for it shows that the number of baselines is
    // looked at before the method.
    const Averaged run = average(dwi, 1);
    ASSERT_EQ(run.output->GetVectorLength(), 8u);
    // The flags stay empty in this case rather than holding eight entries, so a caller has to
    // check their size before indexing by volume.
    EXPECT_TRUE(run.averager->getGradient_indx_Baselines().empty());
    EXPECT_EQ(run.averager->getBaselineNumber(), static_cast<int>(c.baselines.size()));
    EXPECT_EQ(run.out.find("No baseline included.") != std::string::npos, c.saysNoBaseline);
    EXPECT_THAT(run.out, Not(HasSubstr("BaselineOptimized")));
    bool same = true;
    for (itk::ImageRegionConstIteratorWithIndex<DwiImage> it(dwi, dwi->GetLargestPossibleRegion());
         !it.IsAtEnd(); ++it)
      same = same && run.output->GetPixel(it.GetIndex()) == it.Get();
    EXPECT_TRUE(same);
    // The directions must appear in the averager's number layout even though no volume was
    // averaged.
    for (unsigned v = 0; v < 8; ++v)
      EXPECT_EQ(headerText(run.output->GetMetaDataDictionary(), gradientKey(v)),
                sixDecimals(headerText(dwi->GetMetaDataDictionary(), gradientKey(v))));
  }
}

// Near-zero directions on either side of zero fall into two entries of the
// statistics, while the volumes count both as baselines.
TEST(BaselineAverager, BaselineCountsThatDisagreeAreThrown)
{
  GradientTable table = tableWithBaselinesAt(9, {});
  // Both directions are only 9e-8 long but differ in sign. One entry of the statistics therefore
  // holds 1 baseline, while 2 volumes count as baselines.
  table[0] = makeGradient(9e-8, 0, 0);
  table[5] = makeGradient(-9e-8, 0, 0);
  auto dwi = smallDwi(table);
  // The mismatch must be reported in the same words whichever method is set, including method 1,
  // which would otherwise go on to registration.
  for (int method : {0, 1, 3})
  {
    SCOPED_TRACE(method);
    auto averager = Averager::New();
    averager->SetInput(dwi);
    averager->SetAverageMethod(method);
    // Stays in place when nothing is thrown, so the failed expectation then prints what happened.
    std::string description = "no exception";
    capturedStdout(
        [&]
        {
          // Caught inside the lambda, so that the exception does not travel through the capture of
          // the console.
          try
          {
            averager->Update();
          }
          catch (const itk::ExceptionObject& error)
          {
            description = error.GetDescription();
          }
        });
    EXPECT_THAT(description, HasSubstr("ERROR:  Number of baselines found does not match "
                                       "previous estimates!1 != 2"));
  }
}

// Compares the whole report file for each report type, so a changed blank, tab or line break fails
// the test. Each type is written twice, first over an existing file and then appended.
TEST(BaselineAverager, ReportLayouts)
{
  // Baselines sit at 0 and 2, so the volume that averaging removes lies between two gradient
  // volumes.
  GradientTable table{makeGradient(0, 0, 0), makeGradient(1, 0, 0), makeGradient(0, 0, 0),
                      makeGradient(0, 0.6, 0.8)};
  auto dwi = smallDwi(table);
  const std::string heading = "\n"
                              "================================\n"
                              "       Baseline averaging       \n"
                              "================================\n"
                              "\n"
                              "Average Method: [DWIBaselineAverager::Direct]--Direct arithmetic "
                              "averaging \n"
                              "Stop threshold: 0.02\n"
                              "\n"
                              "======\n";
  // The mean takes the number of the first baseline, 4. Number 7, the second baseline, disappears,
  // and the gradient volumes keep 5 and 9 instead of being counted anew.
  const std::string output = "Output Diffusion Gradient direction information:\n"
                             "\n"
                             "\t# \tDirVector\n"
                             "\t4\t[  0.000000,  0.000000,  0.000000 ]\n"
                             "\t5\t[  1.000000,  0.000000,  0.000000 ]\n"
                             "\t9\t[  0.000000,  0.600000,  0.800000 ]\n";
  const std::string full = heading +
                           "Input Diffusion Gradient information:\n"
                           "\tbValueNumber: 1\n"
                           "\tbaselineNumber: 2\n"
                           "\tgradientDirNumber: 2\n"
                           "\n"
                           "\t# \tDirVector\n"
                           "\t4\t[  0.000000,  0.000000,  0.000000 ]\n"
                           "\t5\t[  1.000000,  0.000000,  0.000000 ]\n"
                           "\t7\t[  0.000000,  0.000000,  0.000000 ]\n"
                           "\t9\t[  0.000000,  0.600000,  0.800000 ]\n"
                           "\n"
                           "======\n" +
                           output;
  // Type 2 is a table for machines: except for the blank lines, each row starts with its section
  // name and a tab.
  const std::string lines = "\n"
                            "Baseline_Avg\tAverage Method Direct \n"
                            "Baseline_Avg\tStop threshold 0.02\n"
                            "Baseline_Avg\tbValueNumber 1\n"
                            "Baseline_Avg\tbaselineNumber 2\n"
                            "Baseline_Avg\tgradientDirNumber 2\n"
                            "\n"
                            "Pre_baseline_avg\tGradientNum \tx\ty\tz\n"
                            "Pre_baseline_avg\t4\t 0.000000\t 0.000000\t 0.000000\n"
                            "Pre_baseline_avg\t5\t 1.000000\t 0.000000\t 0.000000\n"
                            "Pre_baseline_avg\t7\t 0.000000\t 0.000000\t 0.000000\n"
                            "Pre_baseline_avg\t9\t 0.000000\t 0.600000\t 0.800000\n"
                            "\n"
                            "Post_baseline_avg\tGradientNum \tx\ty\tz\n"
                            "Post_baseline_avg\t4\t 0.000000\t 0.000000\t 0.000000\n"
                            "Post_baseline_avg\t5\t 1.000000\t 0.000000\t 0.000000\n"
                            "Post_baseline_avg\t9\t 0.000000\t 0.600000\t 0.800000\n";
  struct Case
  {
    int type;
    std::string text;
  };
  // Type 7 is no known layout. Its expected text is empty, not the earlier text, so the file is
  // cleared even when nothing is written to it.
  const Case cases[] = {{0, heading + output}, {1, full}, {2, lines}, {7, ""}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.type);
    ScratchDir dir;
    const std::string report = dir.path("report.txt");
    // Text already in the file shows that the default mode overwrites.
    writeTextFile(report, "earlier text\n");
    auto averager = Averager::New();
    averager->SetInput(dwi);
    averager->SetAverageMethod(0);
    averager->SetReportFileName(report);
    averager->SetReportType(c.type);
    // The report names the volumes by the numbers the pipeline gives them.
    averager->SetReportVolumeNumbers({4, 5, 7, 9});
    capturedStdout([&] { averager->Update(); });
    EXPECT_EQ(readTextFile(report), c.text);

    // Mode 1 appends. The doubled text also proves that changing the mode makes the second update
    // run again, although the input is the same.
    averager->SetReportFileMode(1);
    capturedStdout([&] { averager->Update(); });
    EXPECT_EQ(readTextFile(report), c.text + c.text);
  }
}

// Checks the mean over the volumes not flagged as baselines, including products too large for a
// double, for which multiplying first and taking the root afterwards would give infinity.
TEST(BaselineAverager, GeometricMeanOfTheGradientVolumes)
{
  using zentrel::baselineaveraging::GeometricMean;
  struct Case
  {
    const char* name;
    std::vector<unsigned short> values;
    std::vector<bool> baselines;
    unsigned lowest;
    unsigned highest;
  };
  const unsigned n = 120; // 65535^120 and 4000^120 lie beyond a double
  std::vector<unsigned short> bright(n, 65535);
  std::vector<unsigned short> mixed;
  // Sixty values of 4000 and sixty of 1000 have the geometric mean sqrt(4000 * 1000) = 2000, while
  // their product is near 10^396.
  for (unsigned i = 0; i < n; ++i)
    mixed.push_back(i % 2 ? 1000 : 4000);
  std::vector<unsigned short> mixedWithZero = mixed;
  mixedWithZero[77] = 0;
  // The product is 1030200 and its cube root about 100.997, which truncates to 100. Were the
  // baseline value 500 counted as well, the fourth root would be about 150.
  const auto exact = static_cast<unsigned>(std::pow(100.0 * 101.0 * 102.0, 1.0 / 3.0));
  // The bounds differ by one where a result a hair below the exact mean may be cut to the next
  // lower whole number. A single zero makes the mean 0, and a pixel without gradient volumes gives
  // 1, the empty product.
  const Case cases[] = {
      {"fits in a double", {500, 100, 101, 102}, {true, false, false, false}, exact, exact},
      {"one zero", {500, 0, 101, 102}, {true, false, false, false}, 0, 0},
      {"baselines only", {500, 400}, {true, true}, 1, 1},
      {"beyond a double", bright, std::vector<bool>(n, false), 65534, 65535},
      {"beyond a double, mixed", mixed, std::vector<bool>(n, false), 1999, 2000},
      {"beyond a double, with a zero", mixedWithZero, std::vector<bool>(n, false), 0, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    itk::VariableLengthVector<unsigned short> pixel(static_cast<unsigned>(c.values.size()));
    for (unsigned i = 0; i < c.values.size(); ++i)
      pixel[i] = c.values[i];
    // The count is passed separately and sets the degree of the root, so it has to agree with the
    // false entries of the flags.
    const auto gradients =
        static_cast<unsigned>(std::count(c.baselines.begin(), c.baselines.end(), false));
    const unsigned mean = GeometricMean(pixel, c.baselines, gradients);
    EXPECT_GE(mean, c.lowest);
    EXPECT_LE(mean, c.highest);
  }
}

TEST(BaselineAverager, SettingsAndAccessors)
{
  auto averager = Averager::New();
  EXPECT_STREQ(averager->GetNameOfClass(), "DWIBaselineAverager");
  // Registration is the default, so a test that wants direct averaging has to set method 0 itself,
  // as the end of this test does.
  EXPECT_EQ(averager->GetAverageMethod(), 1);
  EXPECT_EQ(averager->GetStopCriteria(), itk::IntensityMeanSquareDiffBased);
  EXPECT_FLOAT_EQ(averager->GetStopThreshold(), 0.02f);
  EXPECT_EQ(averager->GetMaxIteration(), 15u);
  EXPECT_FALSE(averager->GetAverageDone());
  averager->SetBaselineFileName("b.nrrd");
  averager->SetIdwiFileName("i.nrrd");
  EXPECT_EQ(averager->GetBaselineFileName(), "b.nrrd");
  EXPECT_EQ(averager->GetIdwiFileName(), "i.nrrd");
  std::ostringstream printed;
  averager->Print(printed);
  EXPECT_THAT(printed.str(), HasSubstr("DWI baseline average filter: \n"));

  auto dwi = smallDwi(tableWithBaselinesAt(7, {0, 3}));
  averager->SetInput(dwi);
  averager->SetAverageMethod(0);
  capturedStdout([&] { averager->Update(); });
  // The flag was false before the update; only a finished run turns it on.
  EXPECT_TRUE(averager->GetAverageDone());
}
} // namespace
