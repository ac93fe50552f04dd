/*
 * Puts small in-memory DWIs through itk::DWIQCFilterBase and checks its gradient counts, printed
 * text, output images and report file. labelledDwi writes the gradient table into the image's
 * metadata dictionary and gives the voxels values that tell their volume. run passes such an image
 * to DroppingFilter, which marks chosen volumes as failed between the base class's preparing and
 * finishing steps. A test then reads the counters, the captured text, the output and the excluded
 * image from the same filter object. To build a faulty or unusual table, a test edits the
 * dictionary before Update(), since the filter takes the table from there.
 */
#include "itkDWIQCFilterBase.hxx"

#include "DwiFixture.h"

#include <itkImageRegionConstIterator.h>
#include <itkMetaDataObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using ::testing::HasSubstr;

namespace
{
using itk::DwiImage;
using Direction = vnl_vector_fixed<double, 3>;

// The smallest member of the family: drops the volumes it is told to drop.
class DroppingFilter : public itk::DWIQCFilterBase<DwiImage>
{
public:
  using Self = DroppingFilter;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  // Volume numbers, counted from 0 in the input. They are used as indices into qcResults without a
  // check here, so each must be below the number of volumes.
  std::vector<unsigned> drop;
  bool keepAll = false;

  // The order matters: the verdicts have to be set after PrepareGradientBookkeeping and before
  // collectLeftDiffusionStatistics, because the left counts that the tests expect leave the
  // dropped volumes out. FinishOutputInformation comes last, when the verdicts it works from
  // stand.
  void GenerateOutputInformation() override
  {
    Superclass::GenerateOutputInformation();
    PrepareGradientBookkeeping();
    for (unsigned v : drop)
      qcResults[v] = false;
    collectLeftDiffusionStatistics();
    std::ofstream report;
    // A report that cannot be opened costs its section and nothing else. ReportFileModes relies on
    // this when it names a file in a folder that does not exist.
    if (OpenReportFile(report))
      report << "section" << std::endl;
    FinishOutputInformation();
  }

protected:
  // With keepAll the verdicts stay as they are, but the output holds all volumes. Dropping volume
  // 2 of five then gives five output components and an excluded image of one.
  bool OutputKeepsAllVolumes() const override { return keepAll; }
};

// A DWI whose voxel values name their volume: component c holds 100 c + x.
DwiImage::Pointer labelledDwi(const std::vector<Direction>& gradients,
                              const std::string& bValue = "1000")
{
  auto dwi = DwiImage::New();
  DwiImage::SizeType size = {{4, 3, 2}};
  dwi->SetRegions(size);
  dwi->SetVectorLength(static_cast<unsigned>(gradients.size()));
  dwi->Allocate();
  itk::ImageRegionIterator<DwiImage> it(dwi, dwi->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    DwiImage::PixelType pixel(dwi->GetVectorLength());
    // x runs from 0 to 3, so the added part stays below 100 and a division gives the volume back:
    // component 2 at x = 3 holds 203, and 203 / 100 is 2.
    for (unsigned c = 0; c < pixel.GetSize(); ++c)
      pixel[c] = static_cast<unsigned short>(100 * c + it.GetIndex()[0]);
    it.Set(pixel);
  }
  itk::MetaDataDictionary& header = dwi->GetMetaDataDictionary();
  if (!bValue.empty())
    itk::EncapsulateMetaData<std::string>(header, "DWMRI_b-value", bValue);
  for (std::size_t i = 0; i < gradients.size(); ++i)
  {
    char key[48];
    // Numbers are padded to four digits, as in DWMRI_gradient_0003. The prefix has 15 characters
    // and a 64-bit number at most 20 digits, so with the closing null 36 of the 48 bytes are
    // enough.
    std::snprintf(key, sizeof key, "DWMRI_gradient_%04zu", i);
    std::ostringstream value;
    // The stream writes six significant digits, so the filter reads rounded components: 0.7071068
    // arrives as 0.707107 and the square root of 1.0008 as 1.0004. Expected values have to be
    // worked out from the rounded text.
    value << gradients[i][0] << " " << gradients[i][1] << " " << gradients[i][2];
    itk::EncapsulateMetaData<std::string>(header, key, value.str());
  }
  // Entries that have nothing to do with diffusion, of type string, double and nested vector.
  // KeptAndDroppedVolumesWithRenumberedHeaders checks which of them reach the output: NRRD_space
  // must not, the others must.
  itk::EncapsulateMetaData<std::string>(header, "modality", "DWMRI");
  itk::EncapsulateMetaData<std::string>(header, "NRRD_space", "left-posterior-superior");
  itk::EncapsulateMetaData<std::string>(header, "NRRD_centerings[0]", "cell");
  itk::EncapsulateMetaData<double>(header, "NRRD_thicknesses[2]", 2.5);
  itk::EncapsulateMetaData<std::vector<std::vector<double>>>(header, "NRRD_measurement frame",
                                                             {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  return dwi;
}

// One baseline and two directions measured twice each, which gives 4 gradient volumes, 2
// directions and 2 repetitions. Volumes 1 and 3 share a direction, and so do 2 and 4.
const std::vector<Direction> fiveVolumes = {Direction(0, 0, 0), Direction(1, 0, 0),
                                            Direction(0, 1, 0), Direction(1, 0, 0),
                                            Direction(0, 1, 0)};

// Holds the filter by smart pointer, so a raw pointer from GetOutput() stays valid as long as this
// object lives.
struct FilterRun
{
  DroppingFilter::Pointer filter;
  std::string out;
};

// Meant for input that the filter accepts: an exception from Update() would skip the end of the
// capture. A test that expects one therefore handles the capture itself.
FilterRun run(DwiImage* dwi, std::vector<unsigned> drop = {}, bool keepAll = false)
{
  FilterRun r;
  r.filter = DroppingFilter::New();
  r.filter->SetInput(dwi);
  r.filter->drop = std::move(drop);
  r.filter->keepAll = keepAll;
  ::testing::internal::CaptureStdout();
  r.filter->Update();
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

// A missing key, or one of another type than string, gives an empty text, because ExposeMetaData
// then leaves value as it was.
std::string text(const itk::MetaDataDictionary& header, const std::string& key)
{
  std::string value;
  itk::ExposeMetaData(header, key, value);
  return value;
}

TEST(DWIFilterBookkeeping, StatisticsOfTheWholeTable)
{
  auto dwi = labelledDwi(fiveVolumes);
  const FilterRun r = run(dwi);
  const DroppingFilter* f = r.filter;
  EXPECT_EQ(f->getB0(), 1000);
  EXPECT_EQ(f->getBValues(), (std::vector<double>{0, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(f->getBaselineNumber(), 1);
  EXPECT_EQ(f->getGradientDirNumber(), 2);
  EXPECT_EQ(f->getRepetitionNumber(), 2);
  EXPECT_EQ(f->getBValueNumber(), 1);
  EXPECT_EQ(f->getGradientNumber(), 4);
  EXPECT_THAT(r.out, HasSubstr("Gradient Images Less than 6\n"));
}

TEST(DWIFilterBookkeeping, TableSizeMessageStopsAtSeven)
{
  // Six volumes with one baseline hold five gradient images and still get the message. The seventh
  // volume makes them six, and the message has to stop.
  std::vector<Direction> six(6, Direction(1, 0, 0));
  six[0] = Direction(0, 0, 0);
  auto dwi6 = labelledDwi(six);
  EXPECT_THAT(run(dwi6).out, HasSubstr("Gradient Images Less than 6"));
  six.push_back(Direction(0, 0, 1));
  auto dwi7 = labelledDwi(six);
  EXPECT_THAT(run(dwi7).out, ::testing::Not(HasSubstr("Gradient Images Less than 6")));
}

TEST(DWIFilterBookkeeping, BValuesShellsAndDirections)
{
  struct Case
  {
    const char* name;
    std::vector<Direction> gradients;
    std::string bValue;
    // One value for each volume: the header's b-value times the squared length of the gradient,
    // rounded. A length of 0.5 gives 1000 * 0.25 = 250, and 1.0004 gives 1000.8, so 1001.
    std::vector<double> bValues;
    // repetitions is -1 when the directions are repeated unequally often, as with 2, 2 and 3
    // volumes, and 0 when there is no direction at all.
    int baselines, directions, shells, repetitions;
  };
  // In the first case, 0.0005 gives a b-value that rounds to 0, yet the volume counts as a
  // direction and a shell and not as a baseline. In the third, 1001 may join 1000, but it must not
  // draw 1002 in after it, so two shells remain.
  const Case cases[] = {
      {"short directions",
       {Direction(0.5, 0, 0), Direction(0.0005, 0, 0)},
       "1000",
       {250, 0},
       0,
       2,
       2,
       1},
      {"uneven repetitions",
       {Direction(1, 0, 0), Direction(1, 0, 0), Direction(0, 1, 0), Direction(0, 1, 0),
        Direction(0, 0, 1), Direction(0, 0, 1), Direction(0, 0, 1)},
       "1000",
       {1000, 1000, 1000, 1000, 1000, 1000, 1000},
       0,
       3,
       1,
       -1},
      {"shells do not chain",
       {Direction(1, 0, 0), Direction(std::sqrt(1.0008), 0, 0), Direction(std::sqrt(1.0016), 0, 0)},
       "1000",
       {1000, 1001, 1002},
       0,
       3,
       2,
       1},
      {"opposite directions differ, -0 is zero",
       {Direction(1, 0, 0), Direction(-1, 0, 0), Direction(0, -0.0, 0)},
       "1000",
       {1000, 1000, 0},
       1,
       2,
       1,
       1},
      {"a unit after the b-value", {Direction(1, 0, 0)}, "1000 s/mm^2", {1000}, 0, 1, 1, 1},
      {"only baselines", {Direction(0, 0, 0), Direction(0, 0, 0)}, "1000", {0, 0}, 2, 0, 0, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto dwi = labelledDwi(c.gradients, c.bValue);
    const FilterRun r = run(dwi);
    EXPECT_EQ(r.filter->getBValues(), c.bValues);
    EXPECT_EQ(r.filter->getBaselineNumber(), c.baselines);
    EXPECT_EQ(r.filter->getGradientDirNumber(), c.directions);
    EXPECT_EQ(r.filter->getBValueNumber(), c.shells);
    EXPECT_EQ(r.filter->getRepetitionNumber(), c.repetitions);
  }
}

TEST(DWIFilterBookkeeping, GradientKeysAreReadInTheirNumberOrder)
{
  // The six regular keys are only there to match the volume count and are replaced below. Sorted
  // as text, 10000 would come between 1000 and 1001, and 1 after 0002. By number the order is 0,
  // 1, 2, 1000, 1001, 10000, and z then equals the position.
  auto dwi = labelledDwi(std::vector<Direction>(6, Direction(0, 0, 0)));
  itk::MetaDataDictionary& header = dwi->GetMetaDataDictionary();
  for (const char* number : {"0000", "0001", "0002", "0003", "0004", "0005"})
    header.Erase(std::string("DWMRI_gradient_") + number);
  // Written out of order; the z component tells the expected position.
  for (const auto& [number, z] : std::vector<std::pair<const char*, const char*>>{
           {"0002", "2"}, {"0000", "0"}, {"1001", "4"}, {"1", "1"}, {"10000", "5"}, {"1000", "3"}})
    itk::EncapsulateMetaData<std::string>(header, std::string("DWMRI_gradient_") + number,
                                          std::string("1 0 ") + z);
  const FilterRun r = run(dwi);
  const auto table = r.filter->GetGradientDirectionContainer();
  ASSERT_EQ(table->Size(), 6u);
  for (unsigned i = 0; i < 6; ++i)
    EXPECT_EQ(table->ElementAt(i)[2], i) << "by number: 10000 after 1001, 1 as 0001";
}

TEST(DWIFilterBookkeeping, MissingBValueIsReportedAndLeavesNoBValues)
{
  auto dwi = labelledDwi(fiveVolumes, "");
  const FilterRun r = run(dwi);
  EXPECT_THAT(r.out, HasSubstr("BValue not specified in header file\n"));
  EXPECT_TRUE(r.filter->getBValues().empty());
  // Directions come from the gradient keys alone, so they are counted even without a b-value.
  EXPECT_EQ(r.filter->getGradientDirNumber(), 2);
}

TEST(DWIFilterBookkeeping, GradientCountMustMatchTheVolumes)
{
  auto dwi = labelledDwi(fiveVolumes);
  // Leaves four gradient keys for five components, the mismatch that the message has to name with
  // both numbers.
  dwi->GetMetaDataDictionary().Erase("DWMRI_gradient_0004");
  auto filter = DroppingFilter::New();
  filter->SetInput(dwi);
  ::testing::internal::CaptureStdout();
  // Both outcomes go on to the line after the handler, so the capture of standard output is ended
  // whether or not the filter throws.
  try
  {
    filter->Update();
    ADD_FAILURE() << "no exception";
  }
  catch (const itk::ExceptionObject& e)
  {
    EXPECT_THAT(e.GetDescription(), HasSubstr("gives 4 gradient directions for 5 volumes"));
  }
  ::testing::internal::GetCapturedStdout();
}

TEST(DWIFilterBookkeeping, LeftStatisticsCountTheKeptVolumes)
{
  auto dwi = labelledDwi(fiveVolumes);
  // Leaves the baseline 0, volume 2 for direction (0,1,0) and volume 3 for (1,0,0): three kept
  // volumes, two of them gradients, with one repetition of each direction.
  const FilterRun r = run(dwi, {1, 4});
  const DroppingFilter* f = r.filter;
  const auto histogram = f->getDiffusionDirHistOutput();
  // The baseline has the first entry here and the directions follow in the order they first
  // appear. getRepetitionLeftNumber has no entry for the baseline, so it is one shorter.
  ASSERT_EQ(histogram.size(), 3u);
  EXPECT_EQ(histogram[0].repetitionNumber, 1);
  EXPECT_EQ(histogram[1].gradientDir, (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(histogram[1].repetitionNumber, 1);
  EXPECT_EQ(histogram[2].repetitionNumber, 1);
  EXPECT_EQ(f->getRepetitionLeftNumber(), (std::vector<int>{1, 1}));
  EXPECT_EQ(f->getBaselineLeftNumber(), 1);
  EXPECT_EQ(f->getGradientDirLeftNumber(), 2);
  EXPECT_EQ(f->getGradientLeftNumber(), 2);
  EXPECT_EQ(f->getBValueLeftNumber(), 1);
  EXPECT_EQ(f->GetKeptCount(), 3);

  // A direction whose volumes are all dropped stays with count 0, and a
  // shell without kept volumes is not counted.
  auto shells = labelledDwi({Direction(1, 0, 0), Direction(0.5, 0, 0), Direction(0, 1, 0)});
  // The b-values are 1000, 250 and 1000. Volume 1 is the only one at 250, so dropping it takes its
  // shell out of the count and leaves one.
  const FilterRun s = run(shells, {1});
  EXPECT_EQ(s.filter->getRepetitionLeftNumber(), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(s.filter->getGradientDirLeftNumber(), 2);
  EXPECT_EQ(s.filter->getBValueLeftNumber(), 1);
  EXPECT_EQ(s.filter->getBaselineLeftNumber(), 0);
}

std::vector<unsigned> componentsOf(const DwiImage* image)
{
  // Component k of voxel x = 0 holds 100 times its input volume.
  itk::ImageRegionConstIterator<DwiImage> it(image, image->GetLargestPossibleRegion());
  std::vector<unsigned> volumes;
  for (unsigned c = 0; c < image->GetVectorLength(); ++c)
    volumes.push_back(it.Get()[c] / 100);
  return volumes;
}

TEST(DWIFilterOutput, KeptAndDroppedVolumesWithRenumberedHeaders)
{
  auto dwi =
      labelledDwi({Direction(0, 0, 0), Direction(1, 0, 0), Direction(0.7071068, 0.7071068, 0),
                   Direction(12.5, -3.25, 100), Direction(-0.0, 0, 1)});
  const FilterRun r = run(dwi, {1, 4});
  DwiImage* out = r.filter->GetOutput();
  EXPECT_EQ(componentsOf(out), (std::vector<unsigned>{0, 2, 3}));
  const itk::MetaDataDictionary& header = out->GetMetaDataDictionary();
  // The components have six decimals in a field of nine characters, with four blanks between the
  // fields. 100.000000 needs ten characters and widens its field, and -0 keeps its sign.
  EXPECT_EQ(text(header, "DWMRI_gradient_0000"), " 0.000000     0.000000     0.000000");
  EXPECT_EQ(text(header, "DWMRI_gradient_0001"), " 0.707107     0.707107     0.000000");
  EXPECT_EQ(text(header, "DWMRI_gradient_0002"), "12.500000    -3.250000    100.000000");
  // Three volumes are left, so a fourth gradient key would make the output's table disagree with
  // its number of components.
  EXPECT_FALSE(header.HasKey("DWMRI_gradient_0003"));
  EXPECT_EQ(text(header, "DWMRI_b-value"), "1000");
  EXPECT_EQ(text(header, "modality"), "DWMRI");
  EXPECT_EQ(text(header, "NRRD_centerings[0]"), "cell");
  EXPECT_FALSE(header.HasKey("NRRD_space"));
  double thickness = 0;
  EXPECT_TRUE(itk::ExposeMetaData(header, "NRRD_thicknesses[2]", thickness));
  EXPECT_EQ(thickness, 2.5);
  EXPECT_TRUE(header.HasKey("NRRD_measurement frame"));

  DwiImage::Pointer excluded = r.filter->GetExcludedGradients();
  ASSERT_TRUE(excluded);
  EXPECT_EQ(componentsOf(excluded), (std::vector<unsigned>{1, 4}));
  const itk::MetaDataDictionary& excludedHeader = excluded->GetMetaDataDictionary();
  EXPECT_EQ(text(excludedHeader, "DWMRI_gradient_0000"), " 1.000000     0.000000     0.000000");
  EXPECT_EQ(text(excludedHeader, "DWMRI_gradient_0001"), "-0.000000     0.000000     1.000000");
  EXPECT_EQ(excluded->GetSpacing(), dwi->GetSpacing());

  // A second call must build a new image with the same content, so a caller that changes its copy
  // does not alter what the next caller gets.
  DwiImage::Pointer again = r.filter->GetExcludedGradients();
  EXPECT_NE(again.GetPointer(), excluded.GetPointer());
  EXPECT_EQ(componentsOf(again), componentsOf(excluded));
}

TEST(DWIFilterOutput, NothingDroppedCopiesTheInput)
{
  auto dwi = labelledDwi(fiveVolumes);
  const FilterRun r = run(dwi);
  DwiImage* out = r.filter->GetOutput();
  itk::ImageRegionConstIterator<DwiImage> a(dwi, dwi->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<DwiImage> b(out, out->GetLargestPossibleRegion());
  for (; !a.IsAtEnd(); ++a, ++b)
    ASSERT_EQ(a.Get(), b.Get());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(r.filter->GetExcludedGradients());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No gradient excluded\n");

  // A filter that never ran has no verdicts and no input, and must answer with a null pointer as
  // well.
  auto unchecked = DroppingFilter::New();
  EXPECT_FALSE(unchecked->GetExcludedGradients());
}

TEST(DWIFilterOutput, OutputCanKeepEveryVolume)
{
  auto dwi = labelledDwi(fiveVolumes);
  const FilterRun r = run(dwi, {2}, true);
  EXPECT_EQ(componentsOf(r.filter->GetOutput()), (std::vector<unsigned>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(r.filter->GetOutput()->GetMetaDataDictionary().HasKey("DWMRI_gradient_0004"));
  EXPECT_EQ(componentsOf(r.filter->GetExcludedGradients()), (std::vector<unsigned>{2}));
}

TEST(DWIFilterOutput, ReportFileModes)
{
  // The process number keeps test processes that run at the same time out of each other's folder.
  // What an earlier process with the same number left is removed first, since it could change what
  // appending gives.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("zentrel-report-modes-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "report.txt").string();
  // Runs a new filter onto the same file and returns the whole file, so a later call sees what the
  // earlier ones left there.
  const auto report = [&](int mode, int type)
  {
    auto dwi = labelledDwi(fiveVolumes);
    auto filter = DroppingFilter::New();
    filter->SetInput(dwi);
    filter->SetReportFileName(file);
    filter->SetReportFileMode(mode);
    filter->SetReportType(type);
    ::testing::internal::CaptureStdout();
    filter->Update();
    ::testing::internal::GetCapturedStdout();
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  // Mode 0 starts the file anew and mode 1 appends. The third call has to shrink two sections back
  // to one, which shows that mode 0 does not just write to a new file.
  EXPECT_EQ(report(0, 1), "section\n");
  EXPECT_EQ(report(1, 1), "section\nsection\n");
  EXPECT_EQ(report(0, 1), "section\n");

  auto dwi = labelledDwi(fiveVolumes);
  auto filter = DroppingFilter::New();
  filter->SetInput(dwi);
  // The folder "missing" is never made, so opening the report fails. That must give a message on
  // standard error and still leave a complete output of five components.
  filter->SetReportFileName((folder / "missing/report.txt").string());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  filter->Update();
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Error: Cannot write file " + (folder / "missing/report.txt").string()));
  EXPECT_EQ(filter->GetOutput()->GetVectorLength(), 5u) << "the filter goes on";
  std::filesystem::remove_all(folder);
}
} // namespace
