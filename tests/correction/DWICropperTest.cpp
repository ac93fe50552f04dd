/*
 * Checks the cropping filter on small images whose voxel values encode their own position, so that
 * a misplaced voxel shows up as a wrong number. labelledDwi builds the input, crop sets input and
 * size and runs the filter through update, and expectShiftedCopy compares the result voxel by
 * voxel with a start index worked out by hand. The remaining tests look at what travels with the
 * voxels: position in space, header, report file and error messages.
 */
#include "itkDWICropper.h"

#include "DwiFixture.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkMetaDataObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;

namespace
{
using Cropper = itk::DWICropper<DwiImage>;
using Size3 = std::array<unsigned, 3>;
using Start3 = std::array<long, 3>;

// One baseline and six directions: no "fewer than 6" messages.
DwiParameters labelledGeometry()
{
  DwiParameters p;
  p.gradients = makeGradientTable({1, 6, 1, BaselinePlacement::First});
  return p;
}

// Every voxel value names its place and volume, and none is 0, so a shifted or
// padded voxel cannot pass for the right one.
unsigned short label(const DwiImage::IndexType& i, unsigned component)
{
  // With seven volumes the component adds 0 to 6, so one step on x, worth 7, cannot be mistaken
  // for another volume. Index (2, 0, 1) in volume 3 gives 3 + 14 + 1709 = 1726, stored as 1727.
  // The remainder keeps the result within 1 to 65000, which fits an unsigned short and leaves 0 to
  // mean padding.
  const long mix = static_cast<long>(component) + 7 * i[0] + 131 * i[1] + 1709 * i[2];
  return static_cast<unsigned short>(1 + mix % 65000);
}

DwiImage::Pointer labelledDwi(const Size3& size, const DwiParameters& geometry = labelledGeometry())
{
  auto dwi = DwiImage::New();
  DwiImage::SizeType extent = {{size[0], size[1], size[2]}};
  dwi->SetRegions(extent);
  // There is one volume for each gradient, so the pixels agree with the header set below. The
  // length has to be known before Allocate, which sizes the buffer from it.
  dwi->SetVectorLength(static_cast<unsigned>(geometry.gradients.size()));
  dwi->SetSpacing(geometry.spacing.data());
  dwi->SetOrigin(geometry.origin.data());
  dwi->SetDirection(geometry.direction);
  dwi->Allocate();
  DwiImage::PixelType pixel(dwi->GetVectorLength());
  for (itk::ImageRegionIteratorWithIndex<DwiImage> it(dwi, dwi->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    for (unsigned c = 0; c < pixel.GetSize(); ++c)
      pixel[c] = label(it.GetIndex(), c);
    it.Set(pixel);
  }
  dwi->SetMetaDataDictionary(dwiHeader(geometry));
  return dwi;
}

// The name is fixed for the process, so tests that use it one after another get the same path.
// Each removes the folder at its end and the next starts empty.
struct TempFolder
{
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zentrel-cropper-" + std::to_string(::getpid()));
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

std::string readText(const std::string& file)
{
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The bookkeeping's console lines are not what these tests look at.
void update(Cropper* cropper)
{
  ::testing::internal::CaptureStdout();
  // A capture has to be closed on both ways out, because googletest allows only one at a time and
  // the next call would abort the program.
  try
  {
    cropper->Update();
  }
  catch (...)
  {
    ::testing::internal::GetCapturedStdout();
    // Passed on unchanged, since the tests of refused sizes inspect the exception themselves.
    throw;
  }
  ::testing::internal::GetCapturedStdout();
}

// The size array is a parameter of this function, so the pointer handed to SetSize is valid only
// until the return. Settings such as the report file must be made before the call, as the filter
// runs here.
DwiImage::Pointer crop(Cropper* cropper, DwiImage* input, std::array<int, 3> size)
{
  cropper->SetInput(input);
  cropper->SetSize(size.data());
  update(cropper);
  return cropper->GetOutput();
}

// Output voxel o holds input voxel o + start when that lies in the input, else
// zeros in every volume.
void expectShiftedCopy(const DwiImage* input, const DwiImage* output, const Start3& start)
{
  const DwiImage::RegionType inside = input->GetLargestPossibleRegion();
  int wrong = 0;
  for (itk::ImageRegionConstIteratorWithIndex<DwiImage> it(output,
                                                           output->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    // The index is signed and may leave the input. With a start of -1 on z, output layer 0 looks
    // at input layer -1 and must be zero, while layer 1 looks at layer 0. IsInside is asked before
    // GetPixel, which does not check bounds.
    DwiImage::IndexType p = it.GetIndex();
    for (unsigned axis = 0; axis < 3; ++axis)
      p[axis] += start[axis];
    const DwiImage::PixelType value = it.Get();
    for (unsigned c = 0; c < value.GetSize(); ++c)
    {
      const unsigned short expected = inside.IsInside(p) ? input->GetPixel(p)[c] : 0;
      // The count goes up for each mismatch, but only the first is described, so a wholly shifted
      // image does not flood the log.
      if (value[c] != expected && wrong++ == 0)
        ADD_FAILURE() << "output voxel " << it.GetIndex() << " volume " << c << " holds "
                      << value[c] << ", expected " << expected;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The expected starts follow (input - target) / 2 truncated toward zero on each axis: 128 to 100
// gives 14, 101 to 100 gives 0, and 100 to 103 gives -1. An odd voxel is therefore cut or added at
// the high end.
TEST(DWICropper, CropsAndPadsAboutTheCentre)
{
  struct Case
  {
    const char* name;
    Size3 input;
    std::array<int, 3> target;
    Start3 start;
    const char* startLine;
  };
  // clang-format off
  const Case cases[] = {
      {"128 to 100 drops 14 low and 14 high", {128, 3, 2}, {100, 3, 2}, {14, 0, 0},  "start index: [ 14, 0, 0 ] "},
      {"101 to 100 drops the last layer",     {101, 3, 2}, {100, 3, 2}, {0, 0, 0},   "start index: [ 0, 0, 0 ] "},
      {"100 to 101 pads at the high end",     {3, 100, 2}, {3, 101, 2}, {0, 0, 0},   "start index: [ 0, 0, 0 ] "},
      {"100 to 103 pads one low, two high",   {2, 3, 100}, {2, 3, 103}, {0, 0, -1},  "start index: [ 0, 0, -1 ] "},
      {"crop on x, pad on y",                 {10, 5, 4},  {6, 8, 4},   {2, -1, 0},  "start index: [ 2, -1, 0 ] "},
      {"same size copies",                    {4, 3, 2},   {4, 3, 2},   {0, 0, 0},   "start index: [ 0, 0, 0 ] "},
  };
  // clang-format on
  TempFolder folder;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto input = labelledDwi(c.input);
    auto cropper = Cropper::New();
    cropper->SetReportFileName(folder.file("report.txt"));
    auto output = crop(cropper, input, c.target);
    const auto size = output->GetLargestPossibleRegion().GetSize();
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((Size3{unsigned(size[0]), unsigned(size[1]), unsigned(size[2])}),
              (Size3{unsigned(c.target[0]), unsigned(c.target[1]), unsigned(c.target[2])}));
    EXPECT_EQ(output->GetVectorLength(), input->GetVectorLength());
    expectShiftedCopy(input, output, c.start);
    EXPECT_THAT(readText(folder.file("report.txt")), HasSubstr(std::string(c.startLine) + "\n"));
  }
}

TEST(DWICropper, VoxelsKeepTheirPlaceInSpace)
{
  DwiParameters geometry = labelledGeometry();
  geometry.spacing = {1.5, 2.0, 3.0};
  geometry.origin = {10.0, -20.0, 5.0};
  const double a = 0.5; // radians about an oblique axis mix all three axes
  const double c = std::cos(a), s = std::sin(a);
  // The matrix is a turn by a about z followed by the same turn about x, so its columns stay
  // orthonormal. Together with unequal spacings, this exposes an origin moved without regard to
  // direction or spacing.
  geometry.direction(0, 0) = c;
  geometry.direction(0, 1) = -s;
  geometry.direction(0, 2) = 0;
  geometry.direction(1, 0) = s * c;
  geometry.direction(1, 1) = c * c;
  geometry.direction(1, 2) = -s;
  geometry.direction(2, 0) = s * s;
  geometry.direction(2, 1) = c * s;
  geometry.direction(2, 2) = c;
  auto input = labelledDwi({10, 5, 4}, geometry);
  auto cropper = Cropper::New();
  auto output = crop(cropper, input, {6, 8, 3});
  // From 10 to 6 gives 2, from 5 to 8 gives -1, and from 4 to 3 gives 0 after truncation.
  const Start3 start = {2, -1, 0};
  expectShiftedCopy(input, output, start);

  EXPECT_EQ(output->GetSpacing(), input->GetSpacing());
  EXPECT_EQ(output->GetDirection(), input->GetDirection());
  // These are the first and last output voxels and one between. The first two map to input indices
  // (2, -1, 0) and (7, 6, 2), outside the input on y, which is fine because the index to point
  // mapping is linear and needs no stored voxel there.
  for (const DwiImage::IndexType& o :
       {DwiImage::IndexType{{0, 0, 0}}, DwiImage::IndexType{{5, 7, 2}},
        DwiImage::IndexType{{3, 1, 1}}})
  {
    DwiImage::IndexType p = o;
    for (unsigned axis = 0; axis < 3; ++axis)
      p[axis] += start[axis];
    DwiImage::PointType before, after;
    input->TransformIndexToPhysicalPoint(p, before);
    output->TransformIndexToPhysicalPoint(o, after);
    for (unsigned axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(after[axis], before[axis], 1e-9) << "output voxel " << o;
  }
}

TEST(DWICropper, RefusesSizesThatAreNoImageSize)
{
  struct Case
  {
    const char* name;
    std::array<int, 3> size;
    // The size as the error message must print it, so the user sees the values that were refused.
    const char* named;
  };
  // clang-format off
  const Case cases[] = {
      {"zero",                    {0, 3, 2},                   "[ 0, 3, 2 ]"},
      {"negative",                {4, -3, 2},                  "[ 4, -3, 2 ]"},
      {"beyond the index type",   {INT_MAX, INT_MAX, INT_MAX}, "[ 2147483647, 2147483647, 2147483647 ]"},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto input = labelledDwi({4, 3, 2});
    auto cropper = Cropper::New();
    try
    {
      // Reaching the next line means that no exception came. The last case is positive on each
      // axis, but its voxel count, about 9.9e27, exceeds 64 bits.
      crop(cropper, input, c.size);
      ADD_FAILURE() << "accepted";
    }
    catch (const itk::ExceptionObject& error)
    {
      EXPECT_THAT(error.GetDescription(), HasSubstr("DWICropper"));
      EXPECT_THAT(error.GetDescription(), HasSubstr(std::string("Target size ") + c.named));
    }
  }

  // The crop helper always sets a size, so this case sets the input and calls update directly.
  auto cropper = Cropper::New();
  cropper->SetInput(labelledDwi({4, 3, 2}));
  try
  {
    update(cropper);
    ADD_FAILURE() << "updated without a size";
  }
  catch (const itk::ExceptionObject& error)
  {
    EXPECT_THAT(error.GetDescription(), HasSubstr("No target size"));
  }
}

TEST(DWICropper, KeepsItsOwnSizeAndCropsAnewAfterAChange)
{
  auto input = labelledDwi({10, 5, 4});
  auto cropper = Cropper::New();
  cropper->SetInput(input);
  {
    // The array changes before the update and is gone after this block, so the width of 6 expected
    // below holds only if SetSize copied the values.
    int size[3] = {6, 5, 4};
    cropper->SetSize(size);
    size[0] = 1; // the caller's array is not the filter's
  }
  update(cropper);
  EXPECT_EQ(cropper->GetOutput()->GetLargestPossibleRegion().GetSize()[0], 6u);

  // Input and filter are the same and only the size differs. SetSize must mark the filter as
  // modified, or the pipeline would consider the output current and keep the width of 6. The new
  // start on x is (10 - 4) / 2 = 3.
  auto output = crop(cropper, input, {4, 5, 4});
  EXPECT_EQ(output->GetLargestPossibleRegion().GetSize()[0], 4u);
  expectShiftedCopy(input, output, {3, 0, 0});
}

TEST(DWICropper, HeaderListsEveryGradient)
{
  auto input = labelledDwi({4, 3, 2});
  // A key foreign to the DWI header, which must not reach the output.
  itk::EncapsulateMetaData<std::string>(input->GetMetaDataDictionary(), "junk", "x");
  auto cropper = Cropper::New();
  auto output = crop(cropper, input, {3, 4, 2});

  const itk::MetaDataDictionary& header = output->GetMetaDataDictionary();
  const GradientTable gradients = labelledGeometry().gradients;
  EXPECT_EQ(countGradientKeys(header), gradients.size());
  const GradientTable written = gradientsFromHeader(header);
  // Stops the test on a length mismatch, because the loop below indexes both tables.
  ASSERT_EQ(written.size(), gradients.size());
  for (std::size_t i = 0; i < gradients.size(); ++i)
    for (unsigned axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(written[i][axis], gradients[i][axis], 5e-7) << "gradient " << i;
  std::string text;
  // Keys count from 0 and the baseline comes first, so 0001 is the first real direction. Its text
  // must match what FormatGradient yields for the same vector.
  ASSERT_TRUE(itk::ExposeMetaData(header, "DWMRI_gradient_0001", text));
  EXPECT_EQ(text, Cropper::FormatGradient(Cropper::GradientDirectionType(
                      gradients[1][0], gradients[1][1], gradients[1][2])));
  EXPECT_DOUBLE_EQ(bValueFromHeader(header), 1000.0);
  EXPECT_TRUE(header.HasKey("modality"));
  EXPECT_TRUE(header.HasKey("NRRD_measurement frame"));
  EXPECT_FALSE(header.HasKey("junk"));

  std::ostringstream printed;
  cropper->Print(printed);
  EXPECT_STREQ(cropper->GetNameOfClass(), "DWICropper");
  EXPECT_THAT(printed.str(), HasSubstr("DWI image cropping/padding filter: \n"));
}

TEST(DWICropper, ReportHasOneLayoutAppendedOrStartedAfresh)
{
  // The whole section, including the blank line in front and the space before most line ends, is
  // compared exactly.
  const std::string section = "\n"
                              "================================\n"
                              "     DWI Cropping/Padding       \n"
                              "================================\n"
                              "input  size: [ 10, 5, 4 ] \n"
                              "output size: [ 6, 8, 4 ] \n"
                              "start index: [ 2, -1, 0 ] \n";
  struct Case
  {
    int mode;
    int type;
    bool appends;
  };
  // Only mode 1 keeps the earlier text; 0 and 5 both start the file afresh. The type varies too,
  // and must change neither the layout nor the choice between appending and replacing.
  const Case cases[] = {{1, 0, true}, {1, 2, true}, {0, 1, false}, {5, 7, false}};
  TempFolder folder;
  const std::string file = folder.file("report.txt");
  for (const Case& c : cases)
  {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " type " + std::to_string(c.type));
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // filter opens the file. Rewriting it for each case also discards the previous report.
    std::ofstream(file) << "earlier line\n";
    auto cropper = Cropper::New();
    cropper->SetReportFileName(file);
    cropper->SetReportFileMode(c.mode);
    cropper->SetReportType(c.type);
    crop(cropper, labelledDwi({10, 5, 4}), {6, 8, 4});
    EXPECT_EQ(readText(file), (c.appends ? "earlier line\n" : "") + section);
  }
}
} // namespace
