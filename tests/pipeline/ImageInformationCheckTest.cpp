/*
 * Runs the driver's image check on a small DWI file and follows a mismatch through the verdicts,
 * the result byte, the console, the report file and the cropped DWI. CheckRun writes and loads the
 * DWI, then copies its geometry into the protocol, so that a fresh one passes; each test then
 * spoils chosen fields and calls run(). The loaded image is kept as well, because comparing it
 * with the driver's working image afterwards tells whether the run replaced it. Spoiling has to
 * come after the construction and before run().
 */
#include "CIntensityMotionCheck.h"

#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "QCResult.h"

#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{
using Size3 = std::array<unsigned long, 3>;

// 12 x 10 x 6 voxels; the spacing tolerance cases add to the 1 mm along x.
DwiParameters smallDwi()
{
  DwiParameters p;
  p.size = {12, 10, 6};
  p.spacing = {1.0, 2.0, 2.5};
  p.origin = {-10.5, 4.25, 3.0};
  // One baseline and six directions, the seven volumes that the tests count later.
  p.gradients = makeGradientTable({1, 6, 1, BaselinePlacement::First});
  return p;
}

// A driver on the small DWI whose protocol has only the image check on, and
// that check matching the loaded DWI.
struct CheckRun
{
  ScratchDir dir;
  Protocol protocol;
  QCResult result;
  CIntensityMotionCheck driver;
  CIntensityMotionCheck::DwiImagePointer loaded;
  std::string out;
  std::string err;

  // The driver receives the addresses of protocol and result, so a test may change the protocol
  // after construction and the run sees it.
  CheckRun()
  {
    const std::string file = dir.path("dwi.nrrd");
    writeDwi(makeDwi(smallDwi()), file);
    protocol.clear();
    result.Clear();
    driver.SetDwiFileName(file);
    driver.SetProtocol(&protocol);
    driver.SetQCResult(&result);
    capturedStdout([&] { driver.GetImagesInformation(); });
    // The run works on this image rather than reading the file again, so a test can alter the
    // header through it, and pointer equality afterwards means that nothing was cropped.
    loaded = driver.Getm_DwiForcedConformanceImage();

    ImageProtocol& image = protocol.GetImageProtocol();
    image.bCheck = true;
    // The values come from the image as loaded, not from smallDwi(), so rounding on the way
    // through the file cannot cause a mismatch. This matters for the origin, where a difference of
    // 1e-9 already fails.
    for (unsigned axis = 0; axis < 3; ++axis)
    {
      image.size[axis] = static_cast<unsigned>(loaded->GetLargestPossibleRegion().GetSize()[axis]);
      image.origin[axis] = loaded->GetOrigin()[axis];
      image.spacing[axis] = loaded->GetSpacing()[axis];
    }
    image.space = 3; // left-posterior-superior
    image.bCrop = false;
    image.croppedDWIFileNameSuffix = "_cropped.nrrd";
    image.reportFileNameSuffix = "_image.txt";
    image.reportFileMode = REPORT_FILE_NEW;
    image.bQuitOnCheckSizeFailure = false;
    image.bQuitOnCheckSpacingFailure = false;
  }

  ImageProtocol& image() { return protocol.GetImageProtocol(); }

  unsigned char run()
  {
    unsigned char byte = 0;
    // The captures are nested so that one run fills both out and err.
    err = capturedStderr([&]
                         { out = capturedStdout([&] { byte = driver.RunPipelineByProtocol(); }); });
    return byte;
  }

  std::string report() const { return readTextFile(dir.path("dwi_image.txt")); }
  bool exists(const std::string& name) const
  {
    return QFile::exists(QString::fromStdString(dir.path(name)));
  }
  // The working DWI is asked for anew each time, since a crop replaces it and loaded would still
  // show the old size.
  Size3 workingSize() const
  {
    const auto size = driver.Getm_DwiForcedConformanceImage()->GetLargestPossibleRegion().GetSize();
    return {size[0], size[1], size[2]};
  }
};

// The space direction has no place here because expectVerdicts wants it true in every case.
struct Verdicts
{
  bool size, origin, spacing, space;
};

// Builds the report's block of four lines in its fixed order. The empty line in front is part of
// it, which matters as the reports are compared from their first character.
std::string checkLines(const Verdicts& v)
{
  const auto line = [](const char* check, bool passed)
  { return std::string("Image_information_checking") + check + (passed ? "OK\n" : "FAILED\n"); };
  return "\n" + line("Image_size_check ", v.size) + line("Image_origin_check ", v.origin) +
         line("Image_spacing_check ", v.spacing) + line("Image_space_check ", v.space);
}

// The start index is half of what is taken away, rounded toward zero: (12 - 8) / 2 = 2 on x and
// (10 - 13) / 2 = -1 on y, where a negative start means padding. z keeps its size and starts at 0.
const std::string croppingSection = "\n"
                                    "================================\n"
                                    "     DWI Cropping/Padding       \n"
                                    "================================\n"
                                    "input  size: [ 12, 10, 6 ] \n"
                                    "output size: [ 8, 13, 6 ] \n"
                                    "start index: [ 2, -1, 0 ] \n";

void expectVerdicts(QCResult& result, const Verdicts& v)
{
  const ImageInformationCheckResult& r = result.GetImageInformationCheckResult();
  EXPECT_EQ(r.size, v.size);
  EXPECT_EQ(r.origin, v.origin);
  EXPECT_EQ(r.spacing, v.spacing);
  EXPECT_EQ(r.space, v.space);
  EXPECT_TRUE(r.spacedirection);
}

// Size and spacing are both wrong and cropping is on, so a check that ran in spite of the switch
// would fail, set its bit or write the cropped file.
TEST(ImageCheck, SwitchedOffPassesAndChangesNothing)
{
  CheckRun r;
  r.image().bCheck = false;
  r.image().size[0] = 8;
  r.image().bCrop = true;
  r.image().spacing[1] = 9.0;
  EXPECT_EQ(r.run(), 0);
  expectVerdicts(r.result, {true, true, true, true});
  EXPECT_EQ(r.result.GetImageInformationCheckResult().info, "dwi.nrrd");
  EXPECT_THAT(r.out, HasSubstr("Image information check NOT set.\n"));
  EXPECT_THAT(r.report(), StartsWith("\nImage information check NOT set.\n"));
  EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage(), r.loaded);
  EXPECT_FALSE(r.exists("dwi_cropped.nrrd"));
}

// The origin must match exactly and the spacing to less than 0.01. A failed size or spacing sets
// 0x01 in the byte, while a failed origin or space shows in the verdicts alone.
TEST(ImageCheck, EachComparisonAtItsTolerance)
{
  struct Case
  {
    const char* name;
    std::function<void(CheckRun&)> change;
    unsigned char byte;
    Verdicts verdicts;
  };
  // A DWI of 0.01 mm voxels against a protocol of 0.02 mm: a difference of exactly 0.01.
  const auto exactlyOneHundredth = [](CheckRun& r)
  {
    // In doubles 0.02 is exactly twice 0.01, so the difference is 0.01 to the last bit. Adding
    // 0.01 to a spacing of 1 gives a difference slightly above it, which would not tell "less
    // than" from "not more than".
    auto spacing = r.loaded->GetSpacing();
    spacing[0] = 0.01;
    r.loaded->SetSpacing(spacing);
    r.image().spacing[0] = 0.02;
  };
  // clang-format off
  const Case cases[] = {
      {"all match",                   [](CheckRun&) {},                               0x00, {true, true, true, true}},
      {"origin off by 1e-9",          [](CheckRun& r) { r.image().origin[1] += 1e-9; },  0x00, {true, false, true, true}},
      {"spacing off by 0.0099",       [](CheckRun& r) { r.image().spacing[0] += 0.0099; }, 0x00, {true, true, true, true}},
      {"spacing off by 0.01",         [](CheckRun& r) { r.image().spacing[0] += 0.01; }, 0x01, {true, true, false, true}},
      {"spacing off by exactly 0.01", exactlyOneHundredth,                            0x01, {true, true, false, true}},
      {"another space",               [](CheckRun& r) { r.image().space = 5; },       0x00, {true, true, true, false}},
      {"another size, no crop",       [](CheckRun& r) { r.image().size[2] = 7; },     0x01, {false, true, true, true}},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CheckRun r;
    // Everything matches after the construction, so a case fails through its own change alone.
    c.change(r);
    EXPECT_EQ(r.run(), c.byte);
    expectVerdicts(r.result, c.verdicts);
    EXPECT_THAT(r.report(), StartsWith(checkLines(c.verdicts)));
    const auto console = [](const char* label, bool passed)
    { return std::string(label) + (passed ? "\t\tOK\n" : "\t\tFAILED\n"); };
    EXPECT_THAT(r.out, HasSubstr(console("Image size Check: ", c.verdicts.size) +
                                 console("Image origin Check: ", c.verdicts.origin) +
                                 console("Image Spacing Check: ", c.verdicts.spacing) +
                                 console("Image space Check: ", c.verdicts.space)));
    // Nothing quits and nothing crops: the run goes on with the loaded DWI.
    EXPECT_THAT(r.out, HasSubstr("DiffusionCheck ... "));
    EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage(), r.loaded);
  }
}

// The key is erased from the image in memory, which shows that the check reads the header there.
// Code 3, which matched before, must now fail like the rest, and the byte stays 0.
TEST(ImageCheck, WithoutASpaceKeyEveryCodeFails)
{
  CheckRun r;
  r.loaded->GetMetaDataDictionary().Erase("NRRD_space");
  for (int code = 0; code < 8; ++code)
  {
    r.image().space = code;
    EXPECT_EQ(r.run(), 0) << code;
    EXPECT_FALSE(r.result.GetImageInformationCheckResult().space) << code;
  }
}

// The protocol asks for 8 x 13 x 6: x is cropped by 2 low, 2 high and y padded by 1 low, 2 high.
void askForOtherSize(CheckRun& r)
{
  r.image().size[0] = 8;
  r.image().size[1] = 13;
  r.image().bCrop = true;
}

TEST(ImageCheck, SizeMismatchCropsTheWorkingDwi)
{
  struct Case
  {
    const char* name;
    int mode;
    const char* before; // what the report file holds before the run
  };
  const Case cases[] = {{"report started afresh", REPORT_FILE_NEW, ""},
                        {"report appended to", REPORT_FILE_APPEND, "earlier run\n"}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CheckRun r;
    askForOtherSize(r);
    r.image().reportFileMode = c.mode;
    // The file exists before the run in both cases: a new report must wipe the earlier text, and
    // an appended one must keep it in front.
    writeTextFile(r.dir.path("dwi_image.txt"), "earlier run\n");
    // The byte and the size verdict speak of the DWI as it came in, so they stay failed although
    // the crop has put the size right.
    EXPECT_EQ(r.run(), 0x01);
    expectVerdicts(r.result, {false, true, true, true});

    EXPECT_EQ(r.workingSize(), (Size3{8, 13, 6}));
    // Cropping changes the grid and not the volumes, so the seven components and the seven rows of
    // the mapping remain.
    EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), 7u);
    EXPECT_EQ(r.driver.get_Original_ForcedConformance_Mapping().size(), 7u);
    // The check's lines stay; the cropper's section follows them.
    EXPECT_THAT(r.report(),
                StartsWith(c.before + checkLines({false, true, true, true}) + croppingSection));

    const std::string cropped = r.dir.path("dwi_cropped.nrrd");
    EXPECT_THAT(r.out, HasSubstr("Saving cropped DWI: " + cropped + " ... DONE.\n"));
    // The file on disk is checked as well as the image in memory: it has the padded y, and its
    // header still carries a direction for each volume.
    auto written = readDwi(cropped);
    EXPECT_EQ(written->GetLargestPossibleRegion().GetSize()[1], 13u);
    EXPECT_EQ(countGradientKeys(written->GetMetaDataDictionary()), 7u);
    // The run goes on with the cropped DWI.
    EXPECT_EQ(readDwi(r.dir.path("dwi_QCed.nrrd"))->GetLargestPossibleRegion().GetSize()[0], 8u);
  }
}

// Cropping is asked for in both cases, yet a quit comes before it. In the second case the size is
// wrong too but its own flag is off, so the spacing flag alone must hold the crop back.
TEST(ImageCheck, QuitFlagsEndTheRunWithoutCropping)
{
  struct Case
  {
    const char* name;
    std::function<void(ImageProtocol&)> change;
    const char* checkLine;
    const char* driverLine;
  };
  const Case cases[] = {
      {"size", [](ImageProtocol& p) { p.bQuitOnCheckSizeFailure = true; },
       "Image sizes mismatch, quit check pipeline by your settings in protocol.\n",
       "Image size check failed, pipeline terminated. \nImageCheck DONE \n"},
      {"spacing with a size mismatch",
       [](ImageProtocol& p)
       {
         // 3.0 against the loaded 2.5 is far beyond the tolerance of 0.01.
         p.spacing[2] = 3.0;
         p.bQuitOnCheckSpacingFailure = true;
       },
       "Image spacings mismatch, quit check pipeline by your settings in protocol.\n",
       "Image spacing check failed, pipeline terminated. \nImageCheck DONE \n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CheckRun r;
    askForOtherSize(r);
    c.change(r.image());
    EXPECT_EQ(r.run(), 0x01);
    EXPECT_THAT(r.out, HasSubstr(c.checkLine));
    EXPECT_THAT(r.out, HasSubstr(c.driverLine));
    EXPECT_THAT(r.out, Not(HasSubstr("DiffusionCheck ... ")));
    // The loaded DWI stays, and no file is saved, neither the cropped one nor the final one.
    EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage(), r.loaded);
    EXPECT_FALSE(r.exists("dwi_cropped.nrrd"));
    EXPECT_FALSE(r.exists("dwi_QCed.nrrd"));
  }
}

TEST(ImageCheck, ARefusedSizeLeavesTheDwiAndFailsTheSize)
{
  struct Case
  {
    unsigned x;
    const char* message;
  };
  // Zero leaves an empty image. 3000000000 is beyond a signed 32-bit integer. 1000000000 fits but
  // would need 1000000000 * 13 * 6 * 7 * 2 bytes, about 1.09e12. The DWI's own 10080 bytes are 12
  // * 10 * 6 voxels, 7 volumes and 2 bytes each.
  const Case cases[] = {
      {0, "Target size [ 0, 13, 6 ]"},
      {3000000000u, "Image size 3000000000 of the protocol on axis 0"},
      {1000000000u, "bytes beside the DWI's 10080, more than the"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.message);
    CheckRun r;
    askForOtherSize(r);
    r.image().size[0] = c.x;
    EXPECT_EQ(r.run(), 0x01);
    EXPECT_FALSE(r.result.GetImageInformationCheckResult().size);
    EXPECT_THAT(r.out, HasSubstr(c.message));
    // A refused size is handled like a failed check without cropping: the loaded DWI stays and the
    // pipeline goes on to its next step.
    EXPECT_EQ(r.driver.Getm_DwiForcedConformanceImage(), r.loaded);
    EXPECT_FALSE(r.exists("dwi_cropped.nrrd"));
    EXPECT_THAT(r.out, HasSubstr("DiffusionCheck ... "));
  }
}

TEST(ImageCheck, ReportFileProblemsDoNotStopTheCheck)
{
  struct Case
  {
    const char* name;
    const char* suffix;
    bool openFailed;
  };
  // An empty suffix ends in the same message as a path that cannot be opened. The second suffix
  // follows the base name, so it points into a folder dwi_missing that nobody made.
  const Case cases[] = {{"no report", "", true},
                        {"report in a missing folder", "_missing/image.txt", true}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CheckRun r;
    askForOtherSize(r);
    r.image().reportFileNameSuffix = c.suffix;
    EXPECT_EQ(r.run(), 0x01);
    EXPECT_EQ(r.out.find("Image information check report file open failed.") != std::string::npos,
              c.openFailed);
    // The verdicts still reach the console, and the crop is still done and saved, so the report is
    // the one thing lost.
    EXPECT_THAT(r.out, HasSubstr("Image size Check: \t\tFAILED\n"));
    EXPECT_EQ(r.workingSize(), (Size3{8, 13, 6}));
    EXPECT_TRUE(r.exists("dwi_cropped.nrrd"));
  }
}

TEST(ImageCheck, AFailedWriteOfTheCroppedDwiMarksTheRunAndGoesOn)
{
  CheckRun r;
  askForOtherSize(r);
  r.image().croppedDWIFileNameSuffix = "_missing/cropped.nrrd";
  EXPECT_EQ(r.run(), 0x01);
  // The failed write is kept apart from the result byte, whose 0x01 comes from the size. A caller
  // that looks at the byte alone would not learn of it.
  EXPECT_TRUE(r.driver.HadWriteFailure());
  EXPECT_THAT(r.err,
              HasSubstr("Error: Cannot write file " + r.dir.path("dwi_missing/cropped.nrrd")));
  EXPECT_THAT(r.out, HasSubstr("DONE.\n"));
  // The crop itself holds in memory although its file could not be written, and the run goes on to
  // save the final DWI.
  EXPECT_EQ(r.workingSize(), (Size3{8, 13, 6}));
  EXPECT_TRUE(r.exists("dwi_QCed.nrrd"));
}
} // namespace
