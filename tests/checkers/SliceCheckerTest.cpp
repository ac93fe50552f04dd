#include "itkDWIQCSliceChecker.h"

#include "DWIQCMeasures.h"

#include "DwiArtefacts.h"
#include "DwiFixture.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkMetaDataObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

namespace
{
namespace fx = zentrel::testing;
using itk::DwiImage;
using ::testing::HasSubstr;
using Checker = itk::DWIQCSliceChecker<DwiImage>;
using Direction = Checker::GradientDirectionType;
using Table = Checker::CorrelationTable;
using Voxel = std::function<double(unsigned x, unsigned y, unsigned z, unsigned volume)>;

// A hand-made DWI: voxel values from a function, gradient keys as a converter
// writes them, optionally without the b-value key.
DwiImage::Pointer smallDwi(const std::array<unsigned, 3>& size,
                           const std::vector<Direction>& gradients, const Voxel& voxel,
                           bool withBValue = true)
{
  auto dwi = DwiImage::New();
  DwiImage::SizeType extent = {{size[0], size[1], size[2]}};
  dwi->SetRegions(extent);
  dwi->SetVectorLength(static_cast<unsigned>(gradients.size()));
  dwi->Allocate();
  itk::ImageRegionIterator<DwiImage> it(dwi, dwi->GetLargestPossibleRegion());
  DwiImage::PixelType pixel(dwi->GetVectorLength());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto index = it.GetIndex();
    for (unsigned c = 0; c < pixel.GetSize(); ++c)
      pixel[c] = static_cast<unsigned short>(voxel(index[0], index[1], index[2], c));
    it.Set(pixel);
  }
  itk::MetaDataDictionary& header = dwi->GetMetaDataDictionary();
  if (withBValue)
    itk::EncapsulateMetaData<std::string>(header, "DWMRI_b-value", "1000");
  for (std::size_t i = 0; i < gradients.size(); ++i)
  {
    std::ostringstream key;
    key << "DWMRI_gradient_" << std::setw(4) << std::setfill('0') << i;
    std::ostringstream value;
    value << std::setprecision(17) << gradients[i][0] << " " << gradients[i][1] << " "
          << gradients[i][2];
    itk::EncapsulateMetaData<std::string>(header, key.str(), value.str());
  }
  itk::EncapsulateMetaData<std::string>(header, "modality", "DWMRI");
  return dwi;
}

std::vector<Direction> baselinesThenGradients(unsigned baselines, unsigned gradients)
{
  std::vector<Direction> table(baselines, Direction(0, 0, 0));
  for (const fx::Gradient& g : fx::spreadDirections(gradients))
    table.emplace_back(g[0], g[1], g[2]);
  return table;
}

// Small deterministic jitter in [-1, 1].
double jitter(unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0)
{
  const unsigned h = (a * 73856093u) ^ (b * 19349663u) ^ (c * 83492791u) ^ (d * 2654435761u);
  return static_cast<double>(h % 2001u) / 1000.0 - 1.0;
}

std::string readText(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split(const std::string& line, char separator)
{
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, separator);)
    fields.push_back(field);
  return fields;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix)
{
  std::vector<std::string> lines;
  for (const std::string& line : split(text, '\n'))
    if (line.rfind(prefix, 0) == 0)
      lines.push_back(line);
  return lines;
}

// The checker with its tables and passes open to the tests.
class OpenChecker : public Checker
{
public:
  using Self = OpenChecker;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  const Table& region(unsigned w) const
  {
    const Table* tables[] = {&ResultsContainer0, &ResultsContainer1, &ResultsContainer2,
                             &ResultsContainer3, &ResultsContainer4};
    return *tables[w];
  }

  // Runs the check passes on the given tables instead of measured ones, over
  // a DWI with one voxel per slice and one slice more than the tables have pairs.
  std::string runPasses(const std::vector<Direction>& gradients, const Table& whole,
                        const std::array<Table, 5>& regions = {}, bool withBValue = true)
  {
    const auto slices = static_cast<unsigned>(whole.front().size() + 1);
    m_Dwi = smallDwi(
        {1, 1, slices}, gradients, [](unsigned, unsigned, unsigned, unsigned) { return 0.0; },
        withBValue);
    SetInput(m_Dwi);
    ::testing::internal::CaptureStdout();
    PrepareGradientBookkeeping();
    ResultsContainer = whole;
    Table* tables[] = {&ResultsContainer0, &ResultsContainer1, &ResultsContainer2,
                       &ResultsContainer3, &ResultsContainer4};
    for (unsigned w = 0; w < 5; ++w)
      *tables[w] = regions[w];
    iterativeCheck();
    return ::testing::internal::GetCapturedStdout();
  }

private:
  DwiImage::Pointer m_Dwi;
};

std::vector<unsigned> droppedVolumes(const Checker* checker)
{
  std::vector<unsigned> dropped;
  const std::vector<bool> flags = checker->getQCResults();
  for (unsigned v = 0; v < flags.size(); ++v)
    if (!flags[v])
      dropped.push_back(v);
  return dropped;
}

struct CheckRun
{
  OpenChecker::Pointer checker = OpenChecker::New();
  std::string console;
  std::string report; // the report file, when a report type was given
};

// A check that keeps no volume ends its update with the toolkit's refusal
// to allocate an output without components; its flags and report stand.
CheckRun check(DwiImage* dwi, const std::function<void(Checker&)>& configure = {},
               std::optional<int> reportType = std::nullopt, bool noVolumeLeft = false)
{
  CheckRun run;
  run.checker->SetInput(dwi);
  if (configure)
    configure(*run.checker);
  // One file per test: ctest runs the tests of this program side by side.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string file = ::testing::TempDir() + "zentrel_slice_report_" +
                           test->test_suite_name() + "_" + test->name() + ".txt";
  if (reportType)
  {
    run.checker->SetReportFileName(file);
    run.checker->SetReportType(*reportType);
  }
  ::testing::internal::CaptureStdout();
  try
  {
    run.checker->Update();
    EXPECT_FALSE(noVolumeLeft) << "the update must fail without a volume to output";
  }
  catch (const itk::ExceptionObject&)
  {
    if (!noVolumeLeft || !run.checker->GetCheckDone() || run.checker->GetKeptCount() != 0)
    {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  catch (...)
  {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  run.console = ::testing::internal::GetCapturedStdout();
  if (reportType)
  {
    run.report = readText(file);
    std::filesystem::remove(file);
  }
  return run;
}

// The fixture DWI (3 baselines, 30 directions, 48 x 48 x 16 at 2 mm) with a
// dropout slice in volume 7 and a noise slice in volume 20.
constexpr unsigned kDropoutVolume = 7;
constexpr unsigned kDropoutSlice = 8;
constexpr unsigned kNoiseVolume = 20;
constexpr unsigned kNoiseSlice = 5;

DwiImage::Pointer plantedDwi()
{
  DwiImage::Pointer dwi = fx::makeDwi();
  fx::plantSliceDropout(dwi, kDropoutVolume, kDropoutSlice);
  fx::plantSliceNoise(dwi, kNoiseVolume, kNoiseSlice, 100.0);
  return dwi;
}

std::string text(const itk::MetaDataDictionary& header, const std::string& key)
{
  std::string value;
  itk::ExposeMetaData(header, key, value);
  return value;
}

std::string artifactRow(unsigned volume, unsigned slice)
{
  std::ostringstream row;
  row << "whole\t" << std::setw(9) << volume << "\t" << std::setw(9) << slice << "\t";
  return row.str();
}

void noSkip(Checker& checker)
{
  checker.SetHeadSkipRatio(0);
  checker.SetTailSkipRatio(0);
}

TEST(SliceCheckRun, DropsTheVolumesWithADropoutOrANoiseSlice)
{
  DwiImage::Pointer dwi = plantedDwi();
  const CheckRun run = check(dwi, {}, 0);
  const Checker* checker = run.checker;

  EXPECT_EQ(droppedVolumes(checker), (std::vector<unsigned>{kDropoutVolume, kNoiseVolume}));
  EXPECT_EQ(run.console, "Slice correlation calculating ." + std::string(33, '.') +
                             " DONE\nslice checking ...   count: 1...  count: 2... DONE \n");

  // The kept DWI: the other 31 volumes in order, with renumbered keys.
  DwiImage* out = run.checker->GetOutput();
  ASSERT_EQ(out->GetVectorLength(), 31u);
  std::vector<unsigned> kept;
  for (unsigned v = 0; v < 33; ++v)
    if (v != kDropoutVolume && v != kNoiseVolume)
      kept.push_back(v);
  const itk::MetaDataDictionary& header = out->GetMetaDataDictionary();
  const auto table = checker->GetGradientDirectionContainer();
  for (unsigned o = 0; o < kept.size(); ++o)
  {
    char key[32];
    std::snprintf(key, sizeof key, "DWMRI_gradient_%04u", o);
    EXPECT_EQ(text(header, key), Checker::FormatGradient(table->ElementAt(kept[o]))) << key;
  }
  EXPECT_FALSE(header.HasKey("DWMRI_gradient_0031"));
  EXPECT_TRUE(header.HasKey("NRRD_thicknesses[2]"));
  EXPECT_FALSE(header.HasKey("NRRD_thickness[0]"));
  itk::ImageRegionConstIterator<DwiImage> in(dwi, dwi->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<DwiImage> result(out, out->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++result)
    for (unsigned o = 0; o < kept.size(); ++o)
      ASSERT_EQ(result.Get()[o], in.Get()[kept[o]]) << "component " << o;

  ::testing::internal::CaptureStdout();
  DwiImage::Pointer excluded = run.checker->GetExcludedGradients();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(excluded);
  ASSERT_EQ(excluded->GetVectorLength(), 2u);
  itk::ImageRegionConstIterator<DwiImage> dropped(excluded, excluded->GetLargestPossibleRegion());
  for (in.GoToBegin(); !in.IsAtEnd(); ++in, ++dropped)
  {
    ASSERT_EQ(dropped.Get()[0], in.Get()[kDropoutVolume]);
    ASSERT_EQ(dropped.Get()[1], in.Get()[kNoiseVolume]);
  }

  // The dropout's two pairs measure 0; the noise slice's two pairs are low.
  const std::vector<std::string> rows = linesStartingWith(run.report, "whole\t");
  ASSERT_EQ(rows.size(), 4u) << run.report;
  EXPECT_EQ(rows[0], artifactRow(kDropoutVolume, kDropoutSlice) + " 0.000000");
  EXPECT_EQ(rows[1], artifactRow(kDropoutVolume, kDropoutSlice + 1) + " 0.000000");
  EXPECT_THAT(rows[2], HasSubstr(artifactRow(kNoiseVolume, kNoiseSlice)));
  EXPECT_THAT(rows[3], HasSubstr(artifactRow(kNoiseVolume, kNoiseSlice + 1)));

  const auto& records = checker->GetSliceWiseCheckResult();
  ASSERT_EQ(records.size(), 4u) << "one record per row, none twice";
  const int sliceOf[] = {kDropoutSlice, kDropoutSlice + 1, kNoiseSlice, kNoiseSlice + 1};
  for (unsigned r = 0; r < records.size(); ++r)
  {
    EXPECT_EQ(records[r].GradientNum, r < 2 ? int(kDropoutVolume) : int(kNoiseVolume));
    EXPECT_EQ(records[r].SliceNum, sliceOf[r]);
    std::ostringstream measured;
    measured << std::fixed << std::setprecision(6) << records[r].Correlation;
    EXPECT_EQ("\t" + artifactRow(records[r].GradientNum, records[r].SliceNum) + " " +
                  measured.str(),
              "\t" + rows[r]);
  }
  EXPECT_LT(records[2].Correlation, 0.9);
}

TEST(SliceCheckRun, RecordsDoNotDependOnTheReport)
{
  DwiImage::Pointer dwi = plantedDwi();
  for (const std::optional<int> type :
       {std::optional<int>(), std::optional<int>(1), std::optional<int>(2), std::optional<int>(5)})
  {
    SCOPED_TRACE(type ? "report type " + std::to_string(*type) : "no report file");
    const CheckRun run = check(dwi, {}, type);
    const auto& records = run.checker->GetSliceWiseCheckResult();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].GradientNum, int(kDropoutVolume));
    EXPECT_EQ(records[0].SliceNum, int(kDropoutSlice));
    EXPECT_EQ(records[0].Correlation, 0.0);
    EXPECT_EQ(records[3].GradientNum, int(kNoiseVolume));
    EXPECT_EQ(records[3].SliceNum, int(kNoiseSlice + 1));
  }
}

TEST(SliceCheckRun, NothingPlantedDropsNothing)
{
  DwiImage::Pointer dwi = fx::makeDwi();
  const CheckRun run = check(dwi);
  EXPECT_TRUE(droppedVolumes(run.checker).empty());
  EXPECT_THAT(run.console, HasSubstr("slice checking ...   count: 1... DONE \n"));
  EXPECT_THAT(run.console, ::testing::Not(HasSubstr("SubRegional")));
  EXPECT_EQ(run.checker->GetOutput()->GetVectorLength(), 33u);
  EXPECT_TRUE(run.checker->GetSliceWiseCheckResult().empty());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(run.checker->GetExcludedGradients());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No gradient excluded\n");
}

TEST(SliceCheckRun, BlankVolumesFailAndSlicesBlankInEveryVolumeFlagNothing)
{
  // Two blank slices correlate 1.0: a blank volume would look perfect.
  struct Case
  {
    const char* name;
    std::vector<unsigned> blankVolumes;
    std::vector<unsigned> blankEverywhere; // slices blank in every volume
    std::vector<unsigned> dropped;
  };
  // clang-format off
  const Case cases[] = {
      {"a blank gradient volume", {5}, {}, {5}},
      {"a blank baseline", {1}, {}, {1}},
      {"every volume blank", {0, 1, 2, 3, 4, 5, 6, 7}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"the end slices blank in every volume", {}, {0, 1, 14, 15}, {}},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    fx::DwiParameters parameters;
    parameters.gradients = fx::makeGradientTable({2, 6, 1, fx::BaselinePlacement::First});
    DwiImage::Pointer dwi = fx::makeDwi(parameters);
    const unsigned volumes = dwi->GetVectorLength();
    for (unsigned v : c.blankVolumes)
      for (unsigned z = 0; z < 16; ++z)
        fx::plantSliceDropout(dwi, v, z);
    for (unsigned z : c.blankEverywhere)
      for (unsigned v = 0; v < volumes; ++v)
        fx::plantSliceDropout(dwi, v, z);
    const CheckRun run = check(dwi, {}, 2, c.dropped.size() == volumes);
    EXPECT_EQ(droppedVolumes(run.checker), c.dropped);

    std::vector<std::string> expected;
    for (unsigned v : c.blankVolumes)
      expected.push_back("Slicewise_reason\t" + std::string(9 - std::to_string(v).size(), ' ') +
                         std::to_string(v) + "\tblank volume");
    EXPECT_EQ(linesStartingWith(run.report, "Slicewise_reason"), expected);
    EXPECT_TRUE(linesStartingWith(run.report, "Slicewise_artifacts\twhole").empty())
        << "a blank volume has no bad slice pair";
    const auto& reasons = run.checker->GetExclusionReasons();
    ASSERT_EQ(reasons.size(), volumes);
    for (unsigned v = 0; v < volumes; ++v)
    {
      const bool blank = std::count(c.blankVolumes.begin(), c.blankVolumes.end(), v) > 0;
      EXPECT_EQ(reasons[v], blank ? "blank volume" : "") << v;
    }
  }
}

TEST(SliceCheckRun, OneDropoutSliceInASixDirectionDwiIsCaught)
{
  // Judged with itself among six, a lone outlier lies at most sqrt(5)
  // deviations low: below the multiple of 3.5 of the default protocol.
  fx::DwiParameters parameters;
  parameters.gradients = fx::makeGradientTable({2, 6, 1, fx::BaselinePlacement::First});
  const auto defaultProtocol = [](Checker& checker)
  {
    checker.SetBaselineStdevTimes(3.0f);
    checker.SetGradientStdevTimes(3.5f);
  };
  for (const std::optional<unsigned> dropout : {std::optional<unsigned>(), std::optional(5u)})
  {
    SCOPED_TRACE(dropout ? "dropout in volume 5" : "nothing planted");
    DwiImage::Pointer dwi = fx::makeDwi(parameters);
    if (dropout)
      fx::plantSliceDropout(dwi, *dropout, 8);
    const CheckRun run = check(dwi, defaultProtocol);
    EXPECT_EQ(droppedVolumes(run.checker),
              dropout ? std::vector<unsigned>{*dropout} : std::vector<unsigned>{});
  }
}

// Sab / sqrt(Saa Sbb) of slices z and z + 1 of one volume, straight from the
// voxel buffer; a blank slice is alike only to a blank slice.
double referenceCorrelation(const DwiImage* dwi, unsigned volume, unsigned z)
{
  const auto size = dwi->GetLargestPossibleRegion().GetSize();
  const std::size_t plane = size[0] * size[1];
  const std::size_t components = dwi->GetVectorLength();
  const unsigned short* voxels = dwi->GetBufferPointer();
  double aa = 0, ab = 0, bb = 0;
  for (std::size_t i = 0; i < plane; ++i)
  {
    const double a = voxels[(z * plane + i) * components + volume];
    const double b = voxels[((z + 1) * plane + i) * components + volume];
    aa += a * a;
    ab += a * b;
    bb += b * b;
  }
  if (aa == 0 || bb == 0)
    return aa == bb ? 1.0 : 0.0;
  return ab / std::sqrt(aa * bb);
}

TEST(SliceReport, MachineReadableCorrelationsMatchAReferenceComputation)
{
  DwiImage::Pointer dwi = plantedDwi();
  const CheckRun run = check(dwi, {}, 2);
  const std::vector<std::string> rows = linesStartingWith(run.report, "Slicewise_gradient_whole_");
  ASSERT_EQ(rows.size(), 33u);
  for (unsigned v = 0; v < rows.size(); ++v)
  {
    const std::vector<std::string> fields = split(rows[v], '\t');
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "Slicewise_gradient_whole_%02u", v);
    ASSERT_EQ(fields[0], prefix);
    ASSERT_EQ(fields.size(), 16u) << "15 slice pairs";
    for (unsigned k = 0; k + 1 < fields.size(); ++k)
      EXPECT_NEAR(std::stod(fields[k + 1]), referenceCorrelation(dwi, v, k), 5.1e-7)
          << "volume " << v << " pair " << k;
  }
  EXPECT_EQ(std::stod(split(rows[kDropoutVolume], '\t')[kDropoutSlice]), 0.0);
}

TEST(SliceCorrelation, FormulaCases)
{
  // Two slices of two voxels per volume: slice 0 = (a0, a1), slice 1 = (b0, b1).
  struct Case
  {
    const char* name;
    std::array<double, 4> voxels; // a0 a1 b0 b1
    double correlation;
  };
  // clang-format off
  const Case cases[] = {
      {"identical slices",             {3, 5, 3, 5},  1.0},
      {"doubled values",               {3, 5, 6, 10}, 1.0},
      {"both slices blank",            {0, 0, 0, 0},  1.0},
      {"blank below a slice",          {0, 0, 4, 2},  0.0},
      {"blank above a slice",          {4, 2, 0, 0},  0.0},
      {"no common non-zero voxel",     {1, 0, 0, 1},  0.0},
      {"(1, 0) and (1, 1)",            {1, 0, 1, 1},  1.0 / std::sqrt(2.0)},
  };
  // clang-format on
  const std::vector<Direction> gradients(std::size(cases), Direction(1, 0, 0));
  DwiImage::Pointer dwi = smallDwi({2, 1, 2}, gradients,
                                   [&](unsigned x, unsigned, unsigned z, unsigned c)
                                   { return cases[c].voxels[2 * z + x]; });
  const CheckRun run = check(dwi, [](Checker& c) { c.SubRegionalCheckOn(); });
  const Table& table = run.checker->GetResultsContainer();
  ASSERT_EQ(table.size(), std::size(cases));
  for (unsigned c = 0; c < std::size(cases); ++c)
  {
    SCOPED_TRACE(cases[c].name);
    ASSERT_EQ(table[c].size(), 1u);
    EXPECT_NEAR(std::fabs(table[c][0]), cases[c].correlation, 1e-12);
    // A 2 x 1 slice has windows of 1 x 0 voxels: nothing to compare, so alike.
    for (unsigned w = 0; w < 5; ++w)
      EXPECT_EQ(std::fabs(run.checker->region(w)[c][0]), 1.0) << "region " << w;
  }
}

TEST(SliceCorrelation, RegionWindowsOfAnOddSizedSlice)
{
  // 5 x 5 slices: windows of 2 x 2 at (0, 0), (2, 0), (1, 1), (0, 2), (2, 2);
  // column 4 and row 4 belong to none.
  const std::array<std::array<unsigned, 2>, 5> corners = {{{0, 0}, {2, 0}, {1, 1}, {0, 2}, {2, 2}}};
  const auto inWindow = [&](unsigned w, unsigned x, unsigned y)
  {
    return x >= corners[w][0] && x < corners[w][0] + 2 && y >= corners[w][1] &&
           y < corners[w][1] + 2;
  };
  // Volume 3: window 1 blank in slice 1 only; volume 4: window 1 blank in both.
  const Voxel voxel = [&](unsigned x, unsigned y, unsigned z, unsigned c)
  {
    if ((c == 3 && z == 1 && inWindow(1, x, y)) || (c == 4 && inWindow(1, x, y)))
      return 0.0;
    return std::round(500.0 + 400.0 * jitter(x, y, z, c));
  };
  DwiImage::Pointer dwi = smallDwi({5, 5, 2}, baselinesThenGradients(1, 4), voxel);
  const CheckRun run = check(dwi, [](Checker& c) { c.SubRegionalCheckOn(); });
  EXPECT_THAT(run.console, HasSubstr("SubRegional calculating ...... DONE\n"));

  for (unsigned w = 0; w < 5; ++w)
    for (unsigned c = 0; c < 5; ++c)
    {
      double aa = 0, ab = 0, bb = 0;
      for (unsigned y = 0; y < 5; ++y)
        for (unsigned x = 0; x < 5; ++x)
          if (inWindow(w, x, y))
          {
            aa += voxel(x, y, 0, c) * voxel(x, y, 0, c);
            ab += voxel(x, y, 0, c) * voxel(x, y, 1, c);
            bb += voxel(x, y, 1, c) * voxel(x, y, 1, c);
          }
      const double expected = aa == 0 || bb == 0 ? (aa == bb ? 1.0 : 0.0) : ab / std::sqrt(aa * bb);
      EXPECT_NEAR(std::fabs(run.checker->region(w)[c][0]), expected, 1e-12)
          << "region " << w << " volume " << c;
    }
  EXPECT_EQ(run.checker->region(1)[3][0], 0.0);
  EXPECT_EQ(run.checker->region(1)[4][0], 1.0);
}

TEST(SliceCorrelation, OneSliceHasNoPairs)
{
  DwiImage::Pointer dwi =
      smallDwi({4, 4, 1}, baselinesThenGradients(1, 6),
               [](unsigned x, unsigned y, unsigned, unsigned c) { return 100.0 + x + y + c; });
  const CheckRun run = check(
      dwi, [](Checker& c) { c.SubRegionalCheckOn(); }, 2);
  for (const auto& row : run.checker->GetResultsContainer())
    EXPECT_TRUE(row.empty());
  EXPECT_TRUE(droppedVolumes(run.checker).empty());
  EXPECT_THAT(run.report, HasSubstr("\nSlicewise_checking_gradient_numbers\n"));
  EXPECT_THAT(run.report, HasSubstr("\nSlicewise_gradient_region4_06\n"));
}

TEST(SliceCorrelation, SmoothingAndItsKernelWidthLimit)
{
  // Noisy slices: smoothing takes away the noise and makes neighbours alike.
  const Voxel noisy = [](unsigned x, unsigned y, unsigned z, unsigned c)
  { return 1000.0 + 30.0 * x + 20.0 * y + 600.0 * jitter(x, y, z, c); };
  DwiImage::Pointer dwi = smallDwi({24, 24, 3}, baselinesThenGradients(1, 6), noisy);
  const auto correlations = [&](bool smoothing, double kernelWidth)
  {
    return check(dwi,
                 [&](Checker& c)
                 {
                   c.SetSmoothing(smoothing);
                   c.SetGaussianVariance(64.0); // 1 mm voxels: sigma 8 voxels
                   c.SetMaxKernelWidth(kernelWidth);
                 })
        .checker->GetResultsContainer();
  };
  const Table plain = correlations(false, 6.0);
  ::testing::internal::CaptureStderr(); // the toolkit warns about the truncated kernel
  const Table width6 = correlations(true, 6.0);
  const Table width5point2 = correlations(true, 5.2);
  const Table width6point2 = correlations(true, 6.2);
  ::testing::internal::GetCapturedStderr();
  for (unsigned v = 0; v < plain.size(); ++v)
    for (unsigned k = 0; k < plain[v].size(); ++k)
    {
      EXPECT_GT(std::fabs(width6[v][k]), std::fabs(plain[v][k]) + 0.01);
      EXPECT_EQ(width5point2[v][k], width6[v][k]) << "5.2 rounds up to 6";
      EXPECT_NE(width6point2[v][k], width6[v][k]) << "6.2 rounds up to 7";
    }
}

TEST(SliceCheckRun, TestedRangeAndWhatCountsAsAnArtefact)
{
  // A blank slice z makes pairs z - 1 and z measure 0; its volume is dropped
  // when one of them is tested. A 0 outside the range is no artefact.
  struct Case
  {
    const char* name;
    unsigned slices;
    float head, tail;
    std::vector<std::pair<unsigned, unsigned>> blank; // volume, slice
    std::vector<unsigned> dropped;
  };
  // clang-format off
  const Case cases[] = {
      {"10 slices skip 1 + 1: pairs 1 to 7", 10, 0.1f, 0.1f,
       {{2, 0}, {3, 1}, {4, 8}, {5, 9}}, {3, 4}},
      {"10 x 0.7 in single precision is 7: pairs 7 and 8", 10, 0.7f, 0.0f,
       {{2, 6}, {3, 7}}, {3}},
      {"a negative head ratio tests nothing", 10, -0.1f, 0.1f,
       {{2, 5}}, {}},
      {"a tail beyond the pairs tests nothing", 10, 0.0f, 1.0f,
       {{2, 5}}, {}},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    fx::DwiParameters parameters;
    parameters.size = {24, 24, c.slices};
    parameters.gradients = fx::makeGradientTable({1, 20, 1, fx::BaselinePlacement::First});
    DwiImage::Pointer dwi = fx::makeDwi(parameters);
    for (const auto& [volume, slice] : c.blank)
      fx::plantSliceDropout(dwi, volume, slice);
    const CheckRun run = check(
        dwi,
        [&](Checker& checker)
        {
          checker.SetHeadSkipRatio(c.head);
          checker.SetTailSkipRatio(c.tail);
        },
        2);
    EXPECT_EQ(droppedVolumes(run.checker), c.dropped);

    std::set<unsigned> listed;
    for (const std::string& row : linesStartingWith(run.report, "Slicewise_artifacts\twhole"))
      listed.insert(std::stoul(split(row, '\t')[2]));
    std::set<unsigned> recorded;
    for (const auto& record : run.checker->GetSliceWiseCheckResult())
      recorded.insert(record.GradientNum);
    const std::set<unsigned> dropped(c.dropped.begin(), c.dropped.end());
    EXPECT_EQ(listed, dropped);
    EXPECT_EQ(recorded, dropped);
    for (const auto& [volume, slice] : c.blank)
      if (!dropped.count(volume))
      {
        const std::vector<double>& row = run.checker->GetResultsContainer()[volume];
        EXPECT_NE(std::find(row.begin(), row.end(), 0.0), row.end())
            << "volume " << volume << " keeps a correlation of 0 that is no artefact";
      }
  }
}

// Rows of a correlation table: volume v at pair j.
Table tableOf(unsigned volumes, unsigned pairs,
              const std::function<double(unsigned, unsigned)>& entry)
{
  Table table(volumes, std::vector<double>(pairs));
  for (unsigned v = 0; v < volumes; ++v)
    for (unsigned j = 0; j < pairs; ++j)
      table[v][j] = entry(v, j);
  return table;
}

TEST(SliceCheckPass, TheMultipleWidensForFewOthers)
{
  // A value drawn like m others, against their mean and population
  // deviation, lies below -t sqrt((m + 1) / (m - 1)) as rarely as a normal
  // value below -multiple: t the Student quantile with m - 1 degrees of
  // freedom (from tables: 2.776445, 3.169273, 6.313752).
  struct Case
  {
    double multiple;
    std::size_t others;
    double widened;
  };
  const Case cases[] = {
      {1.959964, 5, 2.776445 * std::sqrt(6.0 / 4.0)},
      {2.575829, 11, 3.169273 * std::sqrt(12.0 / 10.0)},
      {1.644854, 2, 6.313752 * std::sqrt(3.0)},
      {3.5, 1000000, 3.5},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << c.multiple << " with " << c.others << " others");
    EXPECT_NEAR(zentrel::dwiqcmeasures::WidenedMultiple(c.multiple, c.others), c.widened,
                2e-5 * c.widened);
    EXPECT_NEAR(zentrel::dwiqcmeasures::WidenedMultiple(-c.multiple, c.others), -c.widened,
                2e-5 * c.widened);
  }
  EXPECT_TRUE(std::isinf(zentrel::dwiqcmeasures::WidenedMultiple(3.5, 1)))
      << "no spread to judge by";
  EXPECT_EQ(zentrel::dwiqcmeasures::WidenedMultiple(0.0, 5), 0.0);
  EXPECT_GT(zentrel::dwiqcmeasures::WidenedMultiple(3.5, 5),
            zentrel::dwiqcmeasures::WidenedMultiple(3.5, 29));
}

TEST(SliceCheckPass, AnEntryEqualToTheThresholdIsNotBad)
{
  // Three gradient volumes at 0.875 in every pair: the others of the fourth
  // have no spread, so its threshold is their mean, whatever the multiple.
  for (const auto& [fourth, dropped] :
       std::vector<std::pair<double, std::vector<unsigned>>>{{0.875, {}}, {0.874999, {3}}})
  {
    SCOPED_TRACE(fourth);
    const Table table =
        tableOf(4, 6, [v4 = fourth](unsigned v, unsigned) { return v < 3 ? 0.875 : v4; });
    auto checker = OpenChecker::New();
    noSkip(*checker);
    checker->SetCheckTimes(1);
    checker->runPasses(baselinesThenGradients(0, 4), table);
    EXPECT_EQ(droppedVolumes(checker), dropped);
    if (!dropped.empty())
    {
      EXPECT_EQ(checker->GetResultsContainer()[3][0], -fourth) << "bad entries are negated";
    }
  }
}

TEST(SliceCheckPass, EachVolumeIsJudgedAgainstTheOthersOfItsKind)
{
  // Volumes 0-3 are baselines near 0.8, volumes 4-11 gradients near 0.95:
  // pooled, every baseline would lie far below. At pair 2 the other
  // baselines spread 0.001 around 0.8 and volume 1 lies 15 of their
  // deviations below; at pair 3 the other gradients spread 0.001 apart
  // around 0.95 and volume 9 lies 6 of their deviations below. Judged with
  // itself among them neither could ever lie so far out (sqrt(3) and
  // sqrt(7) at most). Three and seven others widen a multiple of 1.5 to 3.5
  // and one of 2.5 to 4.1, one of 3.5 to 66 and 7.9.
  const double baselineDeviation = 0.001 * std::sqrt(2.0 / 3.0);
  const Table table =
      tableOf(12, 6,
              [&](unsigned v, unsigned j)
              {
                if (j == 2 && v < 4)
                  return v == 1 ? 0.8 - 15 * baselineDeviation
                                : 0.8 + 0.001 * (v == 0   ? -1
                                                 : v == 2 ? 0
                                                          : 1);
                if (j == 3 && v >= 4)
                  return v == 9 ? 0.95 - 6 * 0.002 : 0.95 + 0.001 * (int(v) - (v < 9 ? 7 : 8));
                return (v < 4 ? 0.8 : 0.95) + 0.0001 * jitter(v, j);
              });
  struct Case
  {
    float baselineTimes, gradientTimes;
    std::vector<unsigned> dropped;
  };
  for (const Case& c : {Case{3.5f, 3.5f, {}}, Case{1.5f, 3.5f, {1}}, Case{3.5f, 2.5f, {9}},
                        Case{1.5f, 2.5f, {1, 9}}})
  {
    SCOPED_TRACE(::testing::Message() << c.baselineTimes << " / " << c.gradientTimes);
    auto checker = OpenChecker::New();
    noSkip(*checker);
    checker->SetCheckTimes(1);
    checker->SetBaselineStdevTimes(c.baselineTimes);
    checker->SetGradientStdevTimes(c.gradientTimes);
    checker->runPasses(baselinesThenGradients(4, 8), table);
    EXPECT_EQ(droppedVolumes(checker), c.dropped);
  }
}

TEST(SliceCheckPass, SmoothedDeviation)
{
  // Eight gradient volumes near 0.9. Volumes 1 and 2 lie far below the
  // others at one pair, volume 1 at pair 2, volume 2 at pair 10. Around both
  // pairs volumes 6 and 7 spread widely. Before pair 3 there is no window, so
  // volume 1 meets the small deviation of the others at its own pair and is
  // dropped; pair 10 takes the window's mean deviation of pairs 7 to 12,
  // which keeps volume 2.
  const auto noisy = [](unsigned j)
  { return j != 2 && j != 10 && (j <= 4 || (j >= 7 && j <= 12)); };
  const Table table = tableOf(8, 14,
                              [&](unsigned v, unsigned j)
                              {
                                if ((v == 1 && j == 2) || (v == 2 && j == 10))
                                  return 0.8;
                                if (noisy(j) && v >= 6)
                                  return v == 6 ? 0.75 : 1.05;
                                return 0.9 + 0.002 * v;
                              });
  auto checker = OpenChecker::New();
  noSkip(*checker);
  checker->SetCheckTimes(1);
  checker->SetGradientStdevTimes(2.5f);
  checker->runPasses(baselinesThenGradients(0, 8), table);
  EXPECT_EQ(droppedVolumes(checker), std::vector<unsigned>{1});
}

TEST(SliceCheckPass, UntilStableOrAFixedNumberOfPasses)
{
  // Ten gradient volumes. At pair 2 volume 0 is far off and hides volume 9,
  // which stands out once volume 0 no longer counts.
  const Table table = tableOf(10, 5,
                              [](unsigned v, unsigned j)
                              {
                                if (j == 2 && v == 0)
                                  return 0.2;
                                if (j == 2 && v == 9)
                                  return 0.85;
                                return 0.94 + 0.002 * v;
                              });
  struct Case
  {
    int checkTimes;
    std::vector<unsigned> dropped;
    std::string console;
  };
  const Case cases[] = {
      {0, {0, 9}, "slice checking ...   count: 1...  count: 2...  count: 3... DONE \n"},
      {-1, {0, 9}, "slice checking ...   count: 1...  count: 2...  count: 3... DONE \n"},
      {1, {0}, "slice checking ...  count: 1... DONE \n"},
      {3, {0, 9}, "slice checking ...  count: 1... count: 2... count: 3... DONE \n"},
      // A pass that drops nothing ends a fixed count early: no later pass can.
      {5, {0, 9}, "slice checking ...  count: 1... count: 2... count: 3... DONE \n"},
      {std::numeric_limits<int>::max(),
       {0, 9},
       "slice checking ...  count: 1... count: 2... count: 3... DONE \n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.checkTimes);
    auto checker = OpenChecker::New();
    noSkip(*checker);
    checker->SetCheckTimes(c.checkTimes);
    checker->SetGradientStdevTimes(2.5f);
    EXPECT_EQ(checker->runPasses(baselinesThenGradients(0, 10), table), c.console);
    EXPECT_EQ(droppedVolumes(checker), c.dropped);
    EXPECT_EQ(checker->getGradientLeftNumber(), 10 - int(c.dropped.size()))
        << "left statistics of the final flags";
  }
}

TEST(SliceCheckPass, SubRegionalRelaxation)
{
  // Volume 0 is a baseline, volumes 1-10 gradients. In region 2 at pair 2,
  // volume 10 lies 4.48 deviations of the other gradient volumes below their
  // mean: beyond the 4.27 to which nine others widen a multiple of 2.8,
  // within 1.1 times that (the baseline, far lower still, takes no part and
  // is never tested in the regions).
  const Table whole =
      tableOf(11, 6, [](unsigned v, unsigned j) { return 0.95 + 0.001 * jitter(v, j); });
  std::array<Table, 5> regions = {whole, whole, whole, whole, whole};
  regions[2] = tableOf(11, 6,
                       [](unsigned v, unsigned j)
                       {
                         if (j != 2)
                           return 0.95 + 0.001 * jitter(v, j);
                         if (v == 0)
                           return 0.1;
                         const double othersDeviation = 0.01 * std::sqrt(60.0 / 9.0);
                         return v == 10 ? 0.94 - 4.48 * othersDeviation : 0.9 + 0.01 * (v - 1);
                       });
  for (const auto& [relaxation, dropped] :
       std::vector<std::pair<double, std::vector<unsigned>>>{{1.1, {}}, {1.0, {10}}})
  {
    SCOPED_TRACE(relaxation);
    auto checker = OpenChecker::New();
    noSkip(*checker);
    checker->SetGradientStdevTimes(2.8f);
    checker->SubRegionalCheckOn();
    checker->SetSubregionalCheckRelaxationFactor(relaxation);
    checker->runPasses(baselinesThenGradients(1, 10), whole, regions);
    EXPECT_EQ(droppedVolumes(checker), dropped);
    EXPECT_TRUE(checker->GetSliceWiseCheckResult().empty()) << "regions make no records";
  }
}

TEST(SliceCheckPass, QuadraticFitAndItsFallback)
{
  // Two baselines and four volumes on each of the shells b = 500, 1000 and
  // 2000; the correlations fall with b along a parabola. Volume 7 (b = 1000)
  // lies 0.03 below it: far off the fit, but well within the spread of all
  // gradient volumes.
  std::vector<Direction> gradients(2, Direction(0, 0, 0));
  std::vector<double> b = {0, 0};
  for (const double length : {std::sqrt(0.5), 1.0, std::sqrt(2.0)})
    for (const fx::Gradient& g : fx::spreadDirections(4))
    {
      gradients.emplace_back(length * g[0], length * g[1], length * g[2]);
      b.push_back(1000 * length * length);
    }
  const Table table = tableOf(14, 6,
                              [&](unsigned v, unsigned j)
                              {
                                const double fit = 0.99 - 0.05 * std::pow(b[v] / 1000, 2);
                                return fit + 0.001 * jitter(v, j) - (v == 7 ? 0.03 : 0.0);
                              });
  struct Case
  {
    const char* name;
    bool quadFit, withBValue;
    std::vector<unsigned> dropped;
  };
  const Case cases[] = {
      {"quadratic fit", true, true, {7}},
      {"plain mode", false, true, {}},
      {"no b-value to fit: plain mode", true, false, {}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto checker = OpenChecker::New();
    noSkip(*checker);
    checker->SetGradientStdevTimes(2.5f);
    checker->SetQuadFit(c.quadFit);
    checker->runPasses(gradients, table, {}, c.withBValue);
    EXPECT_EQ(droppedVolumes(checker), c.dropped);
  }
}

// The small DWI of the pinned reports: 8 x 8 x 6, one baseline and eight
// gradient volumes; volume 3 has a blank slice 2 (dropped by the whole-slice
// test), volume 5 one blank voxel in slice 4 (dropped by region 2), volume 8
// is blank (dropped before the tests).
DwiImage::Pointer reportDwi()
{
  const Voxel voxel = [](unsigned x, unsigned y, unsigned z, unsigned c)
  {
    if ((c == 3 && z == 2) || (c == 5 && z == 4 && x == 4 && y == 4) || c == 8)
      return 0.0;
    return 500.0 + 30.0 * x + 20.0 * y + 10.0 * z - 40.0 * c + 20.0 * jitter(x, y, z, c);
  };
  return smallDwi({8, 8, 6}, baselinesThenGradients(1, 8), voxel);
}

TEST(SliceReport, TextsOfTheReportTypes)
{
  struct Case
  {
    int type;
    const char* expected; // file in the test data; none: an empty report
  };
  const Case cases[] = {
      {0, "slice_report_short.txt"},
      {1, "slice_report_full.txt"},
      {2, "slice_report_machine.txt"},
      {3, nullptr},
  };
  DwiImage::Pointer dwi = reportDwi();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.type);
    const CheckRun run = check(
        dwi, [](Checker& checker) { checker.SubRegionalCheckOn(); }, c.type);
    const std::string expected =
        c.expected ? readText(std::string(ZENTREL_CHECKER_TEST_DATA) + "/" + c.expected) : "";
    EXPECT_EQ(run.report, expected);
  }
}

TEST(SliceChecker, DefaultsAndDescription)
{
  auto checker = Checker::New();
  EXPECT_STREQ(checker->GetNameOfClass(), "DWIQCSliceChecker");
  EXPECT_EQ(checker->GetHeadSkipRatio(), 0.1f);
  EXPECT_EQ(checker->GetTailSkipRatio(), 0.1f);
  EXPECT_EQ(checker->GetBaselineStdevTimes(), 3.5f);
  EXPECT_EQ(checker->GetGradientStdevTimes(), 3.5f);
  EXPECT_EQ(checker->GetCheckTimes(), 0);
  EXPECT_FALSE(checker->GetQuadFit());
  EXPECT_FALSE(checker->GetSmoothing());
  EXPECT_FALSE(checker->GetSubRegionalCheck());
  EXPECT_EQ(checker->GetSubregionalCheckRelaxationFactor(), 1.1);
  EXPECT_EQ(checker->GetGaussianVariance(), 2.0);
  EXPECT_EQ(checker->GetMaxKernelWidth(), 6.0);
  EXPECT_EQ(checker->GetReportType(), 1);
  EXPECT_FALSE(checker->GetCheckDone());
  std::ostringstream description;
  checker->Print(description);
  EXPECT_THAT(description.str(), HasSubstr("  DWI QC slice-wise check filter: \n"));
}
} // namespace
