// The Default button: a protocol built for the DWI in the panel, its tree,
// and the correlation estimates behind its thresholds.

#include "ProtocolTestSupport.h"

#include "DwiFile.h"
#include "ProtocolEstimates.h"
#include "SharedData.h"

#include <QLineEdit>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace zentrel::protocoltest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace
{
// Fills a panel's protocol by clicking its Default button and compares the tree rows, the protocol
// fields and the console text with values worked out from the DWI that was given. A DWI goes to
// the panel before the click, because spacing, directions, gradients and slice correlations are
// read from it. The scanner file gives a test of the whole tree, while small synthetic images have
// slices whose correlations are known ratios and pin the numbers. The expected interlace rows come
// from the protocol after the click, so the row test shows only that tree and protocol agree
// there; the synthetic tests cover the arithmetic.
QString fixed4(double v)
{
  return QString::number(v, 'f', 4);
}

QString fixed6(double v)
{
  return QString::number(v, 'f', 6);
}

std::string str(const QString& text)
{
  return text.toStdString();
}

// The rows the Default button gives the scanner DWI, in order, with the
// values that depend on the DWI taken from the DWI and the estimate.
std::vector<std::string> expectedScannerRows(const DwiImage& dwi, Protocol& estimated)
{
  const auto s = dwi.GetSpacing();
  const auto o = dwi.GetOrigin();
  const auto d = dwi.GetDirection();
  std::vector<std::vector<double>> frame;
  // ExposeMetaData leaves the vector empty when the key is absent or holds another type; the at()
  // calls further down then throw instead of reading past the end.
  itk::ExposeMetaData(dwi.GetMetaDataDictionary(), "NRRD_measurement frame", frame);
  // Takes any callable of row and column, so the ITK matrix and the nested vectors share one
  // format: blanks within a row, commas between rows. An identity starts "1.000000 0.000000
  // 0.000000, 0.000000 1.000000".
  const auto rows = [](auto element)
  {
    QStringList groups;
    for (unsigned i = 0; i < 3; ++i)
      groups << fixed6(element(i, 0)) + " " + fixed6(element(i, 1)) + " " + fixed6(element(i, 2));
    return str(groups.join(", "));
  };
  // The mean spacing, with the same truncated third that the header test pins to thirteen digits.
  // Spacing 2, 2, 2.5 gives 6.5 * 0.3333333333333 = 2.16666666666645, shown as 2.1667. The
  // interlace and the gradient rows both use it.
  const std::string translation = str(fixed4((s[0] + s[1] + s[2]) * 0.3333333333333));
  const InterlaceCheckProtocol& interlace = estimated.GetInterlaceCheckProtocol();

  // Order matters, because the rows are compared by index and not looked up by key.
  std::vector<std::string> expected = {
      "QC_QCOutputDirectory = ",
      "QC_QCedDWIFileNameSuffix = _QCed.nrrd",
      "QC_reportFileNameSuffix = _QCReport.txt",
      "QC_badGradientPercentageTolerance = 0.2000",
      "QC_reportType = 0",
      "IMAGE_bCheck = Yes",
      "IMAGE_bCheck/IMAGE_space = left-posterior-superior",
      "IMAGE_bCheck/IMAGE_directions = " + rows([&](unsigned i, unsigned j) { return d[i][j]; }),
      "IMAGE_bCheck/IMAGE_size = 112, 112, 32",
      "IMAGE_bCheck/IMAGE_spacing = " +
          str(fixed6(s[0]) + ", " + fixed6(s[1]) + ", " + fixed6(s[2])),
      "IMAGE_bCheck/IMAGE_origin = " +
          str(fixed6(o[0]) + ", " + fixed6(o[1]) + ", " + fixed6(o[2])),
      "IMAGE_bCheck/IMAGE_bCrop = Yes",
      "IMAGE_bCheck/IMAGE_croppedDWIFileNameSuffix = _CroppedDWI.nrrd",
      "IMAGE_bCheck/IMAGE_reportFileNameSuffix = _QCReport.txt",
      "IMAGE_bCheck/IMAGE_reportFileMode = 1",
      "IMAGE_bCheck/IMAGE_bQuitOnCheckSpacingFailure = Yes",
      "IMAGE_bCheck/IMAGE_bQuitOnCheckSizeFailure = No",
      "DIFFUSION_bCheck = Yes",
      "DIFFUSION_bCheck/DIFFUSION_measurementFrame = " +
          rows([&](unsigned i, unsigned j) { return frame.at(i).at(j); }),
      "DIFFUSION_bCheck/DIFFUSION_DWMRI_bValue = 1000.0000",
  };
  // Keys run from gradient_0000 to gradient_0016, padded to four digits. The values stay empty
  // since the caller compares only the keys of these rows.
  for (int i = 0; i < 17; ++i)
    expected.push_back(
        str(QString("DIFFUSION_bCheck/DIFFUSION_DWMRI_gradient_%1 = ").arg(i, 4, 10, QChar('0'))));
  const std::vector<std::string> rest = {
      "DIFFUSION_bCheck/DIFFUSION_bUseDiffusionProtocol = No",
      "DIFFUSION_bCheck/DIFFUSION_diffusionReplacedDWIFileNameSuffix = _DiffusionReplaced.nrrd",
      "DIFFUSION_bCheck/DIFFUSION_reportFileNameSuffix = _QCReport.txt",
      "DIFFUSION_bCheck/DIFFUSION_reportFileMode = 1",
      "DIFFUSION_bCheck/DIFFUSION_bQuitOnCheckFailure = Yes",
      "DENOISING_bCheck = No",
      "DENOISING_bCheck/DENOISING_Path = " + defaultLMMSECommand(),
      "DENOISING_bCheck/DENOISING_ParameterSet = ",
      "DENOISING_bCheck/DENOISING_NumIter = 1",
      "DENOISING_bCheck/DENOISING_Est_Radius = 3, 3, 0",
      "DENOISING_bCheck/DENOISING_Filter_Radius = 3, 3, 0",
      "DENOISING_bCheck/DENOISING_Min_VoxelNum_Filter = 1",
      "DENOISING_bCheck/DENOISING_Min_VoxelNum_Est = 1",
      "DENOISING_bCheck/DENOISING_MinNoiseSTD = 0",
      "DENOISING_bCheck/DENOISING_MaxNoiseSTD = 10000",
      "DENOISING_bCheck/DENOISING_HistogramResolution = 2.000000",
      "DENOISING_bCheck/DENOISING_AbsoluteValue = No",
      "SLICE_bCheck = Yes",
      "SLICE_bCheck/SLICE_bSubregionalCheck = No",
      "SLICE_bCheck/SLICE_subregionalCheckRelaxationFactor = 1.1000",
      "SLICE_bCheck/SLICE_checkTimes = 0",
      "SLICE_bCheck/SLICE_headSkipSlicePercentage = 0.1000",
      "SLICE_bCheck/SLICE_tailSkipSlicePercentage = 0.1000",
      "SLICE_bCheck/SLICE_correlationDeviationThresholdbaseline = 3.0000",
      "SLICE_bCheck/SLICE_correlationDeviationThresholdgradient = 3.5000",
      "SLICE_bCheck/SLICE_outputDWIFileNameSuffix = ",
      "SLICE_bCheck/SLICE_reportFileNameSuffix = _QCReport.txt",
      "SLICE_bCheck/SLICE_reportFileMode = 1",
      "SLICE_bCheck/SLICE_excludedDWINrrdFileNameSuffix = ",
      "SLICE_bCheck/SLICE_bQuitOnCheckFailure = Yes",
      "INTERLACE_bCheck = Yes",
      "INTERLACE_bCheck/INTERLACE_correlationThresholdBaseline = " +
          str(fixed4(interlace.correlationThresholdBaseline)),
      "INTERLACE_bCheck/INTERLACE_correlationThresholdGradient = " +
          str(fixed4(interlace.correlationThresholdGradient)),
      "INTERLACE_bCheck/INTERLACE_correlationDeviationBaseline = 2.5000",
      "INTERLACE_bCheck/INTERLACE_correlationDeviationGradient = 3.0000",
      "INTERLACE_bCheck/INTERLACE_translationThreshold = " + translation,
      "INTERLACE_bCheck/INTERLACE_rotationThreshold = 0.5000",
      "INTERLACE_bCheck/INTERLACE_outputDWIFileNameSuffix = ",
      "INTERLACE_bCheck/INTERLACE_reportFileNameSuffix = _QCReport.txt",
      "INTERLACE_bCheck/INTERLACE_reportFileMode = 1",
      "INTERLACE_bCheck/INTERLACE_excludedDWINrrdFileNameSuffix = ",
      "INTERLACE_bCheck/INTERLACE_bQuitOnCheckFailure = Yes",
      "BASELINE_bAverage = Yes",
      "BASELINE_bAverage/BASELINE_averageMethod = 1",
      "BASELINE_bAverage/BASELINE_stopThreshold = 0.0200",
      "BASELINE_bAverage/BASELINE_outputDWIFileNameSuffix = ",
      "BASELINE_bAverage/BASELINE_reportFileNameSuffix = _QCReport.txt",
      "BASELINE_bAverage/BASELINE_reportFileMode = 1",
      "EDDYMOTION_bCorrect = Yes",
      "EDDYMOTION_bCorrect/EDDYMOTION_numberOfBins = 24",
      "EDDYMOTION_bCorrect/EDDYMOTION_numberOfSamples = 100000",
      "EDDYMOTION_bCorrect/EDDYMOTION_translationScale = 0.0010",
      "EDDYMOTION_bCorrect/EDDYMOTION_stepLength = 0.1000",
      "EDDYMOTION_bCorrect/EDDYMOTION_relaxFactor = 0.5000",
      "EDDYMOTION_bCorrect/EDDYMOTION_maxNumberOfIterations = 500",
      "EDDYMOTION_bCorrect/EDDYMOTION_outputDWIFileNameSuffix = ",
      "EDDYMOTION_bCorrect/EDDYMOTION_reportFileNameSuffix = _QCReport.txt",
      "EDDYMOTION_bCorrect/EDDYMOTION_reportFileMode = 1",
      "GRADIENT_bCheck = Yes",
      "GRADIENT_bCheck/GRADIENT_translationThrehshold = " + translation,
      "GRADIENT_bCheck/GRADIENT_rotationThreshold = 0.5000",
      "GRADIENT_bCheck/GRADIENT_outputDWIFileNameSuffix = ",
      "GRADIENT_bCheck/GRADIENT_reportFileNameSuffix = _QCReport.txt",
      "GRADIENT_bCheck/GRADIENT_reportFileMode = 1",
      "GRADIENT_bCheck/GRADIENT_excludedDWINrrdFileNameSuffix = ",
      "GRADIENT_bCheck/GRADIENT_bQuitOnCheckFailure = Yes",
      "JOINDENOISING_bCheck = No",
      "JOINDENOISING_bCheck/JOINDENOISING_Path = " + defaultJointLMMSECommand(),
      "JOINDENOISING_bCheck/JOINDENOISING_ParameterSet = ",
      "JOINDENOISING_bCheck/JOINDENOISING_NumNeighborGradients = 0",
      "JOINDENOISING_bCheck/JOINDENOISING_Est_Radius = 2, 2, 1",
      "JOINDENOISING_bCheck/JOINDENOISING_Filter_Radius = 2, 2, 1",
      "DTI_bCompute = Yes",
      "DTI_bCompute/DTI_narvofitCommand = /tools/bin_linux64/narvofit",
      "DTI_bCompute/DTI_narvomapCommand = /tools/bin_linux64/narvomap",
      "DTI_bCompute/DTI_method = wls",
      "DTI_bCompute/DTI_baselineThreshold = 50",
      "DTI_bCompute/DTI_maskFileName = ",
      "DTI_bCompute/DTI_tensor = _DTI.nrrd",
      "DTI_bCompute/DTI_baseline = Yes, _Baseline.nrrd",
      "DTI_bCompute/DTI_idwi = Yes, _IDWI.nrrd",
      "DTI_bCompute/DTI_fa = Yes, _FA.nrrd",
      "DTI_bCompute/DTI_md = Yes, _MD.nrrd",
      "DTI_bCompute/DTI_colorfa = Yes, _colorFA.nrrd",
      "DTI_bCompute/DTI_frobeniusnorm = Yes, _frobeniusnorm.nrrd",
      "DTI_bCompute/DTI_reportFileNameSuffix = _QCReport.txt",
      "DTI_bCompute/DTI_reportFileMode = 1",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  return expected;
}

// The key part of a "path = value" row.
std::string keyOf(const std::string& row)
{
  // Cuts at the first separator, so a value that holds " = " itself does no harm. A row without
  // the separator comes back whole, because find then gives npos.
  return row.substr(0, row.find(" = "));
}

class DefaultProtocol : public ProtocolPanel
{
protected:
  DwiImage::Pointer scannerDwi()
  {
    DwiImage::Pointer dwi = DwiFile::ReadDwiFile(zentrel::testing::scannerDwiPath());
    // A fatal assertion cannot be used in a function that returns a value, so a null pointer is
    // reported here and still returned. A caller that dereferences it needs its own ASSERT.
    EXPECT_TRUE(dwi);
    return dwi;
  }

  // click() runs the connected slots before it returns, so the protocol and the tree can be
  // checked right after this call. The result is what was printed to standard output meanwhile.
  std::string pressDefault()
  {
    return capturedStdout([&] { panel->pushButton_DefaultProtocol->click(); });
  }
};

TEST_F(DefaultProtocol, TheScannerDwisProtocolFillsTheTreeRowByRow)
{
  ZENTREL_SKIP_WITHOUT_FILE(zentrel::testing::scannerDwiPath());
  DwiImage::Pointer dwi = scannerDwi();
  ASSERT_TRUE(dwi);
  giveDwi(dwi, QString::fromStdString(zentrel::testing::scannerDwiPath()));
  // A name left from an earlier protocol, so that the empty field checked after the click proves
  // it was cleared.
  panel->lineEdit_Protocol->setText("earlier.xml");

  const std::string printed = pressDefault();

  const std::vector<std::string> rows = treeRows(panel->treeWidget);
  const std::vector<std::string> expected = expectedScannerRows(*dwi, panel->GetProtocol());
  // Fatal, because the loop indexes both lists with one counter.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
  {
    // Gradient rows are held to their keys here, as the expected list has no values for them; a
    // sample of the values is checked against literals below.
    if (keyOf(expected[i]).find("DIFFUSION_DWMRI_gradient_") == std::string::npos)
      EXPECT_EQ(rows[i], expected[i]);
    else
      EXPECT_EQ(keyOf(rows[i]), keyOf(expected[i]));
  }
  // The gradient rows as the header gives them, six decimals each.
  QTreeWidgetItem* diffusion = findRow(panel->treeWidget, "DIFFUSION_bCheck");
  // Children 0 and 1 are the measurement frame and the b-value, so gradient n is child n + 2 and
  // the last one, 16, is child 18.
  EXPECT_EQ(diffusion->child(2)->text(1), "0.000000 0.000000 0.000000");
  EXPECT_EQ(diffusion->child(3)->text(1), "0.028102 -0.998377 -0.049531");
  // This vector is about 0.001 long and the one in child 18 about 0.002. They would look quite
  // different if the gradients were scaled to unit length.
  EXPECT_EQ(diffusion->child(6)->text(1), "0.000614 -0.000586 0.000528");
  EXPECT_EQ(diffusion->child(18)->text(1), "0.001228 -0.001172 0.001057");

  const InterlaceCheckProtocol& interlace = panel->GetProtocol().GetInterlaceCheckProtocol();
  for (double threshold :
       {interlace.correlationThresholdBaseline, interlace.correlationThresholdGradient})
  {
    EXPECT_TRUE(std::isfinite(threshold));
    EXPECT_GT(threshold, 0.5) << "a scanner DWI's halves correlate well";
    // A threshold is 0.95 times the smallest correlation of its kind, and a correlation is at most
    // 1.
    EXPECT_LE(threshold, 0.95);
  }

  EXPECT_EQ(panel->lineEdit_Protocol->text(), "");
  EXPECT_TRUE(panel->pushButton_RunPipeline->isEnabled());
  EXPECT_TRUE(panel->pushButton_Save->isEnabled());
  EXPECT_TRUE(panel->pushButton_SaveProtocolAs->isEnabled());
  EXPECT_TRUE(panel->IsProtocolTreeEditable());
  // One click counts as one change, however many fields it fills.
  EXPECT_EQ(protocolChanges, 1);
  EXPECT_THAT(statusTexts, ElementsAre("Estimating protocol parameter  ...", "done"));
  // The newline straight after the dots keeps this search from matching the closing line, which
  // has "done" before its newline.
  const std::size_t start = printed.find("Estimating protocol parameter  ...\n");
  const std::size_t estimate = printed.find("minBaselineCorrelation: ");
  const std::size_t end = printed.find("Estimating protocol parameter  ... done\n");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(start, estimate);
  // No separate check for a missing estimate is needed: find would give npos, the largest size_t,
  // and this comparison would fail.
  EXPECT_LT(estimate, end);
}

TEST_F(DefaultProtocol, TheScannerDwisInterlaceEstimateIsWithinItsBounds)
{
  ZENTREL_SKIP_WITHOUT_FILE(zentrel::testing::scannerDwiPath());
  giveDwi(scannerDwi());
  // Start values outside the expected ranges, so a result that is never written fails the checks.
  double baseline = -1, gradient = -1, baselineTimes = -1, gradientTimes = -1;
  std::string printed;
  printed = capturedStdout(
      [&]
      {
        // A failing ASSERT leaves only the lambda; the test goes on and the -1 start values then
        // fail below.
        ASSERT_TRUE(panel->GetInterlaceProtocolParameters(baseline, gradient, baselineTimes,
                                                          gradientTimes));
      });
  // One baseline and sixteen gradients make up the seventeen gradient rows of the tree.
  EXPECT_THAT(printed, HasSubstr("BaselineCount: 1\nDWICount: 16\n"));
  for (double minimum : {baseline, gradient})
  {
    EXPECT_TRUE(std::isfinite(minimum));
    EXPECT_GT(minimum, 0.5);
    // The bound is 1 and not 0.95, because this call gives the bare minimum, before the factor
    // that turns it into a threshold.
    EXPECT_LE(minimum, 1.0);
  }
  EXPECT_TRUE(std::isfinite(gradientTimes));
  EXPECT_GE(gradientTimes, 0.0);
  // One baseline has no deviation: its ratio is 0 / 0.
  EXPECT_TRUE(std::isnan(baselineTimes));
}

TEST_F(DefaultProtocol, ADwiWithFewerGradientKeysThanVolumesIsRefused)
{
  SmallDwi small;
  small.directions = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
  // One volume more than there are directions, which is the mismatch under test.
  small.volumes = 4;
  giveDwi(makeSmallDwi(small));
  showProtocol(Protocol());
  // Both buttons are switched off by hand, so that a refusal which still enabled them would show.
  panel->pushButton_Save->setEnabled(false);
  panel->pushButton_SaveProtocolAs->setEnabled(false);
  const std::vector<std::string> rows = treeRows(panel->treeWidget);
  // A copy and not a reference: with a reference the comparison after the click would set the
  // protocol against itself and could not fail.
  Protocol before = panel->GetProtocol();

  const std::string printed = pressDefault();
  EXPECT_THAT(printed,
              HasSubstr("Bad DWI: mismatch between gradient image # and gradient vector #\n"));
  // Fatal, since the next lines read the first call. It also shows that one refusal raises one
  // dialog.
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, "critical");
  EXPECT_EQ(dialogs.calls[0].title, "BAD DWI !");
  EXPECT_EQ(dialogs.calls[0].text,
            "Bad DWI: mismatch between gradient image # and gradient vector # !");
  EXPECT_EQ(treeRows(panel->treeWidget), rows);
  expectSameProtocol(panel->GetProtocol(), before, 0.0, "after the refusal");
  EXPECT_FALSE(panel->pushButton_RunPipeline->isEnabled());
  EXPECT_FALSE(panel->pushButton_Save->isEnabled());
  EXPECT_FALSE(panel->IsProtocolTreeEditable());
  // A refused DWI must not be announced as a change of the protocol.
  EXPECT_EQ(protocolChanges, 0);
}

// Volumes of 2 x 1 voxels a slice: even slices (100, 0), odd slices a
// vector whose angle to it gives the correlation (24/25 = 0.96, 4/5 = 0.8).
unsigned short interlaceVoxel(unsigned x, unsigned z, double correlation)
{
  // With only two voxels, a correlation taken about the mean could be nothing but 1 or -1. The
  // ratios used here need the plain form, sum of products over the product of lengths: 100 * 2400
  // / (100 * 2500) = 0.96.
  if (z % 2 == 0)
    return x == 0 ? 100 : 0;
  // Exact comparison of doubles works because callers pass the same literal.
  if (correlation == 0.96)
    return x == 0 ? 2400 : 700;
  if (correlation == 0.8)
    return x == 0 ? 400 : 300;
  // Any other request gives parallel slices and so a correlation of 1, even for a value such as
  // 0.5; a new ratio needs a branch of its own.
  return x == 0 ? 100 : 0;
}

// One synthetic DWI and the thresholds expected from it. A zero direction marks a baseline volume.
// The correlations are indexed by volume without a check, so there must be one for each direction.
struct InterlaceCase
{
  const char* what;
  std::vector<Vector3d> directions;
  std::vector<double> correlations; // per volume
  // 0.95 times the smallest correlation among the baselines, or plain 0.95 when there is none,
  // because the minimum of an empty list is 1.
  double baselineThreshold;
  double gradientThreshold;
};

TEST_F(DefaultProtocol, InterlaceThresholdsAreBelowTheSmallestCorrelationsOfEachKind)
{
  const Vector3d b0(0, 0, 0);
  const Vector3d gx(1, 0, 0);
  const Vector3d gy(0, 1, 0);
  // In the first case the kinds alternate, so sorting volumes by position would fail. Baselines
  // 1.0 and 0.96 give 0.95 * 0.96 = 0.912, gradients 0.8 and 0.96 give 0.95 * 0.8 = 0.76. The
  // other two cases each leave one kind empty.
  const InterlaceCase cases[] = {
      {"baselines and gradients",
       {b0, gx, b0, gy},
       {1.0, 0.8, 0.96, 0.96},
       0.95 * 0.96,
       0.95 * 0.8},
      {"no baseline", {gx, gy, gx}, {0.96, 0.8, 1.0}, 0.95, 0.95 * 0.8},
      {"only baselines", {b0, b0}, {0.96, 1.0}, 0.95 * 0.96, 0.95},
  };
  for (const InterlaceCase& c : cases)
  {
    SmallDwi small;
    small.size = {2, 1, 5}; // the odd last slice takes no part
    small.directions = c.directions;
    // Slice 4 is (65535, 0), as 65535 - 1 * 65535 is 0 for the second voxel. The reference to the
    // case stays valid because the lambda is used within this iteration only.
    small.value = [&c](unsigned x, unsigned, unsigned z, unsigned v) -> unsigned short
    { return z == 4 ? 65535 - x * 65535 : interlaceVoxel(x, z, c.correlations[v]); };
    giveDwi(makeSmallDwi(small));
    pressDefault();
    const InterlaceCheckProtocol& interlace = panel->GetProtocol().GetInterlaceCheckProtocol();
    EXPECT_DOUBLE_EQ(interlace.correlationThresholdBaseline, c.baselineThreshold) << c.what;
    EXPECT_DOUBLE_EQ(interlace.correlationThresholdGradient, c.gradientThreshold) << c.what;
  }
}

TEST(InterlaceCorrelations, PairSlicesTwoKWithTwoKPlusOneAndSumExactly)
{
  SmallDwi small;
  small.size = {2, 1, 4};
  small.directions = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
  // Each volume tests one thing. Volume 0 is full of 65535, whose square 4294836225 is beyond a
  // signed 32-bit integer, so narrow sums would not give exactly 1. Volume 1 has the ratio 0.96 in
  // both pairs. Volume 2 has (500, 0) in slices 0 and 3 and (0, 500) in 1 and 2, so the pairs (0,
  // 1) and (2, 3) are orthogonal.
  small.value = [](unsigned x, unsigned, unsigned z, unsigned v) -> unsigned short
  {
    if (v == 0)
      return 65535; // the largest products
    if (v == 1)
      return interlaceVoxel(x, z, 0.96);
    // Slices 1 and 2 alike, 0 and 3 alike: a pairing (1, 2) would give 1.
    return (z == 0 || z == 3) == (x == 0) ? 500 : 0;
  };
  DwiImage::Pointer dwi = makeSmallDwi(small);
  ProtocolEstimates::DirectionContainer::Pointer directions =
      ProtocolEstimates::DirectionContainer::New();
  // Inserting at the current size appends, which keeps the index of a direction equal to the index
  // of its volume.
  for (const Vector3d& d : small.directions)
    directions->InsertElement(directions->Size(), d);

  const ProtocolEstimates::Correlations r =
      ProtocolEstimates::InterlaceCorrelations(*dwi, *directions);
  // Exact equality, without a tolerance: the sums are whole numbers and the lengths come out whole
  // too.
  EXPECT_THAT(r.baselines, ElementsAre(1.0));
  EXPECT_THAT(r.gradients, ElementsAre(0.96, 0.0));
}

TEST(InterlaceCorrelations, StatisticsOfAListAndOfAnEmptyOne)
{
  const ProtocolEstimates::Statistics s = ProtocolEstimates::StatisticsOf({0.9, 1.0, 0.8});
  EXPECT_DOUBLE_EQ(s.minimum, 0.8);
  EXPECT_DOUBLE_EQ(s.mean, 0.9);
  // The squared distances from the mean 0.9 are 0, 0.01 and 0.01, and their sum is divided by the
  // count 3. Dividing by 2 would give 0.1 instead of about 0.0816.
  EXPECT_NEAR(s.deviation, std::sqrt(0.02 / 3), 1e-15);
  // Mean less minimum, measured in deviations: 0.1 / 0.0816 is about 1.22.
  EXPECT_NEAR(s.DeviationTimes(), 0.1 / std::sqrt(0.02 / 3), 1e-12);

  const ProtocolEstimates::Statistics none = ProtocolEstimates::StatisticsOf({});
  // This start value is what turns into a threshold of 0.95 for a kind without volumes.
  EXPECT_EQ(none.minimum, 1.0);
  EXPECT_EQ(none.mean, 0.0);
  EXPECT_EQ(none.deviation, 0.0);
  // With a deviation of 0 the ratio divides by zero, so callers have to expect a result that is
  // not finite.
  EXPECT_FALSE(std::isfinite(none.DeviationTimes()));

  // A correlation that is not a number never becomes the minimum.
  const ProtocolEstimates::Statistics nan = ProtocolEstimates::StatisticsOf({std::nan(""), 0.9});
  EXPECT_EQ(nan.minimum, 0.9);
  // The sum does take up the NaN, so a finite minimum does not show that every correlation in the
  // list was a number.
  EXPECT_TRUE(std::isnan(nan.mean));
}

// One header variation: the first function changes the synthetic DWI before it is built, the
// second checks the protocol after the click.
struct HeaderCase
{
  const char* what;
  std::function<void(SmallDwi&)> dwi;
  std::function<void(Protocol&)> expect;
};

TEST_F(DefaultProtocol, ImageAndDiffusionFieldsComeFromTheHeaderAndTheRestStays)
{
  // A missing space and an unknown word give the same code, and a known name in other letter case
  // counts as unknown, so the match is by exact spelling.
  const HeaderCase cases[] = {
      {"no space", [](SmallDwi& d) { d.space = nullptr; },
       [](Protocol& p) { EXPECT_EQ(p.GetImageProtocol().space, 8); }},
      {"right-anterior-superior", [](SmallDwi& d) { d.space = "right-anterior-superior"; },
       [](Protocol& p) { EXPECT_EQ(p.GetImageProtocol().space, 5); }},
      {"another word", [](SmallDwi& d) { d.space = "Left-Posterior-Superior"; },
       [](Protocol& p) { EXPECT_EQ(p.GetImageProtocol().space, 8); }},
      {"a measurement frame", [](SmallDwi&) {},
       [](Protocol& p)
       {
         const Matrix3d& frame = p.GetDiffusionProtocol().measurementFrame;
         // The frame is not symmetric, so a transposed copy would be caught: its row 1 would end
         // in -1.
         EXPECT_EQ(frame.get_row(1), Vector3d(0, 0, 1));
         EXPECT_EQ(frame.get_row(2), Vector3d(0, -1, 0));
         Matrix3d identity;
         identity.set_identity();
         // The identity also overwrites the 0.25 planted at (2, 0) before the click.
         EXPECT_EQ(p.GetImageProtocol().spacedirection, identity);
       }},
      {"no measurement frame", [](SmallDwi& d) { d.measurementFrame = false; },
       [](Protocol& p)
       {
         // Without a frame in the header both matrices keep their planted entries, so the space
         // directions are taken over only together with a measurement frame.
         EXPECT_EQ(p.GetDiffusionProtocol().measurementFrame(0, 2), 0.75);
         EXPECT_EQ(p.GetImageProtocol().spacedirection(2, 0), 0.25);
       }},
      {"spacing 1, 1, 1",
       [](SmallDwi& d) {
         d.spacing = {1, 1, 1};
       },
       [](Protocol& p)
       {
         // 3 * 0.3333333333333 is just short of 1, and EXPECT_DOUBLE_EQ is tight enough to tell
         // the two apart. An exact third in the code would fail here.
         EXPECT_DOUBLE_EQ(p.GetInterlaceCheckProtocol().translationThreshold, 0.9999999999999);
         EXPECT_DOUBLE_EQ(p.GetGradientCheckProtocol().translationThreshold, 0.9999999999999);
       }},
      {"spacing 2, 2, 2.5",
       [](SmallDwi& d) {
         d.spacing = {2, 2, 2.5};
       },
       [](Protocol& p)
       {
         EXPECT_DOUBLE_EQ(p.GetInterlaceCheckProtocol().translationThreshold, 2.16666666666645);
         EXPECT_EQ(p.GetImageProtocol().spacing, Vector3d(2, 2, 2.5));
       }},
  };
  for (const HeaderCase& c : cases)
  {
    // Names the case in each failure message, as the checks inside the lambdas do not.
    SCOPED_TRACE(c.what);
    SmallDwi small;
    small.directions = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
    c.dwi(small);
    giveDwi(makeSmallDwi(small));
    // A reference to the panel's own protocol, so the assignments below change what the click
    // starts from. The reset removes what the previous case left.
    Protocol& before = panel->GetProtocol();
    before = Protocol();
    before.GetImageProtocol().type = 0;
    before.GetImageProtocol().dimension = 4;
    // The fourth size is planted because the header sets only the first three; the expected result
    // is 4, 4, 4 and this 9.
    before.GetImageProtocol().size[3] = 9;
    before.GetImageProtocol().spacedirection(2, 0) = 0.25;
    before.GetDiffusionProtocol().measurementFrame(0, 2) = 0.75;
    before.GetBaselineAverageProtocol().reportFileMode = 0;
    before.GetDenoisingLMMSEProtocol().ParameterSet = "lmmse set";
    before.GetDenoisingJointLMMSE().ParameterSet = "joint set";
    // A vector the DWI does not have. It must be gone afterwards, which shows that the list is
    // replaced and not extended.
    before.GetDiffusionProtocol().gradients = {Vector3d(5, 5, 5)};

    const std::string printed = pressDefault();
    Protocol& p = panel->GetProtocol();
    c.expect(p);
    EXPECT_EQ(p.GetImageProtocol().size, Size4u(4u, 4u, 4u, 9u));
    EXPECT_EQ(p.GetImageProtocol().type, 0);
    EXPECT_EQ(p.GetImageProtocol().dimension, 4);
    EXPECT_EQ(p.GetBaselineAverageProtocol().reportFileMode, 0);
    EXPECT_EQ(p.GetDenoisingLMMSEProtocol().ParameterSet, "lmmse set");
    EXPECT_EQ(p.GetDenoisingJointLMMSE().ParameterSet, "joint set");
    EXPECT_THAT(p.GetDiffusionProtocol().gradients, ElementsAreArray(small.directions));
    EXPECT_EQ(p.GetDiffusionProtocol().bValue, 1000.0);
    // Compares two truth values, so the frame has to be printed when the DWI has one and must not
    // be printed when it has none.
    EXPECT_EQ(printed.find("0 0 1\n0 -1 0\n") != std::string::npos, small.measurementFrame);
  }
}

// Slices of 2 x 1 voxels: (100, 0), but for the slices a case puts off.
struct SliceCase
{
  // The skips are fractions of the slice count, not numbers of slices; the minima are the smallest
  // correlations left after skipping.
  double beginSkip;
  double endSkip;
  double baselineMinimum;
  double gradientMinimum;
};

TEST_F(DefaultProtocol, TheSliceEstimateSkipsItsFractionsOfTheSlices)
{
  SmallDwi small;
  small.size = {2, 1, 10};
  small.directions = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
  // The end slices are orthogonal to their neighbours (correlation 0); slice 5
  // of the baseline lies at 0.96 to its neighbours, of the first gradient at 0.8.
  small.value = [](unsigned x, unsigned, unsigned z, unsigned v) -> unsigned short
  {
    // Both end slices are (0, 100) in every volume, so a pair that takes one in has the product
    // sum 0 and drags the minimum of both kinds to 0.
    if (z == 0 || z == 9)
      return x == 0 ? 0 : 100;
    if (z == 5 && v == 0)
      return x == 0 ? 2400 : 700;
    // The second gradient volume has no such branch and keeps a correlation of 1 here, which gives
    // the gradients a spread at this slice.
    if (z == 5 && v == 1)
      return x == 0 ? 400 : 300;
    return x == 0 ? 100 : 0;
  };
  giveDwi(makeSmallDwi(small));
  // Skipping 0.1 of ten slices leaves out slice 0 or slice 9. With either skip at 0, the pair (0,
  // 1) or (8, 9) takes part and both minima fall to 0.
  const SliceCase cases[] = {
      {0.1, 0.1, 0.96, 0.8}, // ten slices: one pair skipped at each end
      {0.0, 0.1, 0.0, 0.0},
      {0.1, 0.0, 0.0, 0.0},
  };
  for (const SliceCase& c : cases)
  {
    double baseline = -1, gradient = -1, baselineTimes = -1, gradientTimes = -1;
    const std::string printed = capturedStdout(
        [&]
        {
          EXPECT_TRUE(panel->GetSliceProtocolParameters(c.beginSkip, c.endSkip, baseline, gradient,
                                                        baselineTimes, gradientTimes));
        });
    EXPECT_NEAR(baseline, c.baselineMinimum, 1e-15) << c.beginSkip << " " << c.endSkip;
    EXPECT_NEAR(gradient, c.gradientMinimum, 1e-15) << c.beginSkip << " " << c.endSkip;
    EXPECT_THAT(printed, HasSubstr("minBaselineCorrelation: "));
    EXPECT_THAT(printed, HasSubstr("maxGradientCorrelationDevTime: "));
  }
  // At slice 5 the gradients correlate 0.8 and 1: mean 0.9, deviation 0.1,
  // so the minimum lies one deviation below the mean. One baseline has no
  // deviation, so no ratio.
  double baseline, gradient, baselineTimes = -1, gradientTimes = -1;
  // Runs the first case again, since the results of the loop went out of scope.
  capturedStdout(
      [&] {
        panel->GetSliceProtocolParameters(0.1, 0.1, baseline, gradient, baselineTimes,
                                          gradientTimes);
      });
  EXPECT_NEAR(gradientTimes, 1.0, 1e-12);
  // The slice estimate gives 0 for a single baseline where the interlace estimate gives NaN, so
  // the two results cannot be tested alike.
  EXPECT_EQ(baselineTimes, 0.0);
}
} // namespace
