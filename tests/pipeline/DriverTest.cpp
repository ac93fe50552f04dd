/*
 * Tests the pipeline driver from loading a DWI to the byte and the files that a run leaves. The
 * Driver fixture loads a file in its constructor under a protocol with the steps off; a test then
 * turns on what it is about and calls run(). A DWI that loads can still be refused by the run,
 * which then returns 255, while a failed check sets a bit of its own in the byte. Several tests
 * write a fixture DWI and edit its header as text before loading, and a few call the driver's
 * methods without the fixture.
 */
#include "CIntensityMotionCheck.h"

#include "DwiArtefacts.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "QCResult.h"
#include "SharedData.h"
#include "XmlStreamReader.h"

#include <itkMetaDataObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// A protocol with every step switched off.
Protocol quietProtocol()
{
  Protocol p;
  // Called explicitly, so the tests do not depend on what a newly constructed Protocol has
  // switched on.
  p.clear();
  return p;
}

// Holds a loaded driver with its protocol and result. The driver is given the addresses of both,
// so a change made to protocol after construction counts in the next run, and both members have to
// stay declared before driver to outlive it.
struct Driver
{
  Protocol protocol = quietProtocol();
  QCResult result;
  CIntensityMotionCheck driver;
  std::string out;

  explicit Driver(const std::string& dwiFile)
  {
    // The result is cleared and all three setters are called before loading, since loading already
    // writes one entry per volume into the result. A file that cannot be loaded does not throw
    // here; tests ask GetDwiLoadStatus().
    result.Clear();
    driver.SetDwiFileName(dwiFile);
    driver.SetProtocol(&protocol);
    driver.SetQCResult(&result);
    out = capturedStdout([&] { driver.GetImagesInformation(); });
  }

  unsigned char run()
  {
    unsigned char byte = 0;
    // Overwrites the loading messages, so a test that wants those reads out before it calls run().
    out = capturedStdout([&] { byte = driver.RunPipelineByProtocol(); });
    return byte;
  }
};

// Uses the image only during the call, so a temporary from makeDwi() can be passed: its smart
// pointer lives until the full expression ends.
std::string writeFixture(const ScratchDir& dir, const std::string& name, DwiImage* dwi)
{
  const std::string file = dir.path(name);
  writeDwi(dwi, file);
  return file;
}

// Baselines come first: smallDwi(2, 8) has ten volumes, of which 0 and 1 are baselines and 2 to 9
// are directions.
DwiParameters smallDwi(unsigned baselines, unsigned directions)
{
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = makeGradientTable({baselines, directions, 1, BaselinePlacement::First});
  return p;
}

TEST(Driver, OutputFileNames)
{
  struct Case
  {
    const char* dwi;
    const char* folder;
    const char* suffix;
    const char* expected;
  };
  // The name is the folder, a slash, the file name without its extension, and the suffix. One
  // closing slash or backslash is taken off the folder before joining, so "out//" keeps one and
  // gives "out//scan_QCed.nrrd". With no folder given, the DWI's own folder is kept.
  const Case cases[] = {
      {"/data/scan.nhdr", "", "_QCed.nrrd", "/data/scan_QCed.nrrd"},
      {"/data/scan.nhdr", "out", "_QCed.nrrd", "out/scan_QCed.nrrd"},
      {"/data/scan.nhdr", "out/", "_QCed.nrrd", "out/scan_QCed.nrrd"},
      {"/data/scan.nhdr", "out\\", "_QCed.nrrd", "out/scan_QCed.nrrd"},
      {"/data/scan.nhdr", "out//", "_QCed.nrrd", "out//scan_QCed.nrrd"},
      {"scan", "", "_QC_CheckReports.txt", "scan_QC_CheckReports.txt"},
      // The extension is the file name's: a '.' in a folder never counts.
      {"/data/run.1/scan", "out", "_QC_CheckReports.txt", "out/scan_QC_CheckReports.txt"},
      {"/data/run.1/scan", "", "_r.txt", "/data/run.1/scan_r.txt"},
  };
  for (const Case& c : cases)
  {
    // No DWI is loaded: the name depends on the two paths and the suffix alone, and the files need
    // not exist.
    Protocol protocol;
    protocol.GetQCOutputDirectory() = c.folder;
    CIntensityMotionCheck driver;
    driver.SetProtocol(&protocol);
    driver.SetDwiFileName(c.dwi);
    EXPECT_EQ(driver.OutputFileName(c.suffix), c.expected) << c.dwi << " in " << c.folder;
  }
}

TEST(Driver, LoadingPreparesOneEntryPerVolume)
{
  ScratchDir dir;
  auto dwi = makeDwi(smallDwi(2, 8));
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  ASSERT_TRUE(d.driver.GetDwiLoadStatus());
  const auto& entries = d.result.GetIntensityMotionCheckResult();
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[3].processing, 0);
  EXPECT_EQ(entries[3].VisualChecking, -1);
  // Loading leaves -1 here; the numbers are given by the run.
  EXPECT_EQ(entries[3].QCIndex, -1);
  const auto table = d.driver.GetGradientDirectionContainer();
  EXPECT_DOUBLE_EQ(entries[3].OriginalDir[1], table->ElementAt(3)[1]);
  // Nothing has been replaced yet, so the replaced direction starts as a copy of the original one.
  EXPECT_EQ(entries[3].ReplacedDir, entries[3].OriginalDir);
  EXPECT_EQ(d.driver.getBaselineNumber(), 2);
  EXPECT_EQ(d.driver.getGradientDirNumber(), 8);
  // Neither count includes the two baselines.
  EXPECT_EQ(d.driver.getGradientNumber(), 8);
  EXPECT_EQ(d.driver.getRepetitionNumber(), 1);

  // A cleared record gets its entries again from the loaded DWI.
  d.result.Clear();
  capturedStdout([&] { d.driver.GetImagesInformation(); });
  EXPECT_EQ(d.result.GetIntensityMotionCheckResult().size(), 10u);
}

// No name, a name without a file and a file that is no image end alike: the load status is false,
// the image pointer is null and no exception leaves the constructor.
TEST(Driver, LoadFailures)
{
  ScratchDir dir;
  writeTextFile(dir.path("not.nrrd"), "this is no image");
  for (const std::string& file : {std::string(), dir.path("missing.nrrd"), dir.path("not.nrrd")})
  {
    Driver d(file);
    EXPECT_FALSE(d.driver.GetDwiLoadStatus()) << file;
    EXPECT_FALSE(d.driver.Getm_DwiForcedConformanceImage()) << file;
  }
  EXPECT_THAT(Driver("").out, HasSubstr("Dwi file name not set"));
}

TEST(Driver, HeaderReadingMessages)
{
  ScratchDir dir;
  // One baseline and five directions make six volumes, one below the limit. That brings a message,
  // but the DWI still loads.
  auto six = makeDwi(smallDwi(1, 5));
  Driver d6(writeFixture(dir, "six.nrrd", six));
  EXPECT_TRUE(d6.driver.GetDwiLoadStatus());
  EXPECT_THAT(d6.out, HasSubstr("Gradient Images Less than 7"));

  // Seven volumes, baseline included, are just enough for no message.
  auto seven = makeDwi(smallDwi(1, 6));
  EXPECT_THAT(Driver(writeFixture(dir, "seven.nrrd", seven)).out,
              ::testing::Not(HasSubstr("Gradient Images Less than 7")));

  auto odd = makeDwi(smallDwi(1, 6));
  itk::EncapsulateMetaData<std::string>(odd->GetMetaDataDictionary(), "modality", "MRI");
  EXPECT_THAT(Driver(writeFixture(dir, "odd.nrrd", odd)).out, HasSubstr("Not a DWMRI modality!"));
}

TEST(Driver, MeasurementFrameRowsAreTheHeaderVectors)
{
  auto dwi = makeDwi(smallDwi(1, 6));
  CIntensityMotionCheck driver;
  itk::EncapsulateMetaData<std::vector<std::vector<double>>>(
      dwi->GetMetaDataDictionary(), "NRRD_measurement frame", {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}});
  // Takes the frame from the image it is given, so the driver needs no file name, protocol or
  // loaded DWI.
  const Matrix3d frame = driver.GetMeasurementFrame(dwi);
  EXPECT_EQ(frame(1, 2), 1);
  EXPECT_EQ(frame(2, 1), 1);
  EXPECT_EQ(frame(1, 1), 0);
  // A header without the key stands for the identity frame.
  dwi->GetMetaDataDictionary().Erase("NRRD_measurement frame");
  EXPECT_EQ(driver.GetMeasurementFrame(dwi), identityMatrix3d());
}

TEST(Driver, EveryStepOffKeepsTheDwiAndNumbersTheGradients)
{
  ScratchDir dir;
  auto dwi = makeDwi(smallDwi(2, 8));
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  EXPECT_EQ(d.run(), 0);
  EXPECT_EQ(d.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), 10u);
  const auto mapping = d.driver.get_Original_ForcedConformance_Mapping();
  ASSERT_EQ(mapping.size(), 10u);
  for (std::size_t p = 0; p < mapping.size(); ++p)
  {
    // The original indices are a list because averaging can put several volumes into one; here
    // each volume stands for itself.
    EXPECT_EQ(mapping[p].index_original, std::vector<int>{static_cast<int>(p)});
    // Nothing is dropped, so the number among the kept volumes equals the volume's own number.
    EXPECT_EQ(d.result.GetIntensityMotionCheckResult()[p].QCIndex, static_cast<int>(p));
  }
  EXPECT_THAT(d.out, HasSubstr("Baselines_indices: 0 QCIndex: 0"));
  EXPECT_THAT(d.out, HasSubstr("Slice-wise check NOT set."));
  // The test sets neither suffix: "_QCed.nrrd" and "_QCReport.txt" are the names used under a
  // cleared protocol.
  EXPECT_EQ(d.driver.GetOutputDWIFileName(), dir.path("dwi_QCed.nrrd"));
  EXPECT_EQ(readDwi(dir.path("dwi_QCed.nrrd"))->GetVectorLength(), 10u);
  EXPECT_THAT(readTextFile(dir.path("dwi_QCReport.txt")),
              ::testing::StartsWith("================================= \n"
                                    "* DWI QC Report ( Zentrel 1.5 ) * \n"
                                    "================================= \n"
                                    "DWI File: " +
                                    dir.path("dwi.nrrd") + "\n"));
}

// The correction with its own settings runs long: CorrectionStepSlowTests.
TEST(Driver, AveragingReplacesTheBaselinesAndCorrectionCanBeOff)
{
  ScratchDir dir;
  auto dwi = makeDwi(smallDwi(2, 8));
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  d.protocol.GetBaselineAverageProtocol().bAverage = true;
  d.protocol.GetBaselineAverageProtocol().averageMethod = 0;
  EXPECT_EQ(d.run(), 0);
  EXPECT_THAT(d.out, HasSubstr("BaselineAverage ... \nDirect\n"));
  EXPECT_THAT(d.out, HasSubstr("Eddy-current and head motion correction NOT set.\n"));
  // The two baselines become one volume, so 2 + 8 turns into 1 + 8. The merged baseline stands
  // first and names both of its sources.
  EXPECT_EQ(d.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), 9u);
  EXPECT_EQ(d.driver.get_Original_ForcedConformance_Mapping().front().index_original,
            (std::vector<int>{0, 1}));
}

TEST(Driver, GradientKeysMustMatchTheVolumes)
{
  ScratchDir dir;
  auto dwi = makeDwi(smallDwi(1, 8));
  const std::string file = writeFixture(dir, "dwi.nrrd", dwi);
  // Drop one key from the written header.
  std::string header = readTextFile(file);
  // The file holds binary image data after the header. The search finds the key in the header,
  // which comes first, and std::string keeps the other bytes unchanged.
  const auto at = header.find("DWMRI_gradient_0008:=");
  ASSERT_NE(at, std::string::npos);
  // The count runs from the key to its newline, and the 1 takes the newline as well, so no blank
  // line is left. In NRRD a blank line ends the header, and what follows would be read as image
  // data.
  header.erase(at, header.find('\n', at) - at + 1);
  writeTextFile(file, header);

  Driver d(file);
  // Loading accepts the DWI and still makes nine entries; the one without a key gets a zero
  // direction. Only the run refuses it.
  ASSERT_TRUE(d.driver.GetDwiLoadStatus());
  EXPECT_EQ(d.result.GetIntensityMotionCheckResult().size(), 9u);
  EXPECT_EQ(d.result.GetIntensityMotionCheckResult()[8].OriginalDir, (Direction{0, 0, 0}));
  EXPECT_EQ(d.run(), 255);
  EXPECT_THAT(d.out, HasSubstr("Bad DWI: mismatch between gradient image # and gradient vector #"));
  EXPECT_EQ(d.result.Get_result(), 255);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path("dwi_QCed.nrrd"))));
}

// Read leniently, such texts would stand for other numbers (a baseline, or
// the first of several): the run is refused, naming the key.
TEST(Driver, DiffusionKeysThatAreNotTheirNumbersRefuseTheRun)
{
  struct Case
  {
    const char* key;
    // Beside plain nonsense and wrong counts there are texts that std::strtod accepts: it reads
    // "0x1" as hexadecimal and "nan" as not-a-number.
    const char* text;
    const char* what;
  };
  // clang-format off
  const Case cases[] = {
      {"DWMRI_gradient_0003", "a b c",        "three numbers"},
      {"DWMRI_gradient_0003", "",             "three numbers"},
      {"DWMRI_gradient_0003", "0x1 0 0",      "three numbers"},
      {"DWMRI_gradient_0003", "1 0",          "three numbers"},
      {"DWMRI_gradient_0003", "1 0 0 0",      "three numbers"},
      {"DWMRI_gradient_0003", "nan 0 0",      "three numbers"},
      {"DWMRI_b-value",       "1000s",        "a number"},
      {"DWMRI_b-value",       "1000 2000",    "a number"},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string(c.key) + " = " + c.text);
    ScratchDir dir;
    // With the .nhdr extension the image data go to a file of their own, so what is edited here is
    // header text only.
    const std::string file = writeFixture(dir, "dwi.nhdr", makeDwi(smallDwi(1, 8)));
    std::string header = readTextFile(file);
    const std::string prefix = std::string(c.key) + ":=";
    const auto at = header.find(prefix);
    ASSERT_NE(at, std::string::npos);
    // Replaces what stands between ":=" and the end of the line. Subtracting the prefix length
    // from the distance to the newline leaves just the old value's length, so the newline stays.
    header.replace(at + prefix.size(), header.find('\n', at) - at - prefix.size(), c.text);
    writeTextFile(file, header);

    Driver d(file);
    ASSERT_TRUE(d.driver.GetDwiLoadStatus());
    EXPECT_EQ(d.run(), 255);
    EXPECT_THAT(d.out, HasSubstr("Bad DWI: " + std::string(c.key) + " is not " + c.what + ": \"" +
                                 c.text + "\""));
    EXPECT_EQ(d.result.Get_result(), 255);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path("dwi_QCed.nrrd"))));
  }
}

// The header of the file with each line that starts with a prefix changed.
void editHeader(const std::string& file,
                const std::vector<std::pair<std::string, std::string>>& edits)
{
  // Edits apply in order, each to the text the one before has left, and each changes the first
  // matching line only.
  std::string header = readTextFile(file);
  for (const auto& [prefix, replacement] : edits)
  {
    // Including the newline ties the prefix to the start of a line, so "DWMRI_b-value:=" is not
    // found inside "XDWMRI_b-value:=". The first line of the file can never match.
    const auto at = header.find("\n" + prefix);
    // ASSERT returns from this helper only, before the file is written. The test is marked as
    // failed but runs on with the unedited header.
    ASSERT_NE(at, std::string::npos) << prefix;
    // The 1 steps over the newline that was part of the search.
    header.replace(at + 1, prefix.size(), replacement);
  }
  writeTextFile(file, header);
}

// The number after "DWMRI_gradient_" names the volume, however it is written:
// read in key order, "DWMRI_gradient_10" would come before "DWMRI_gradient_2".
TEST(Driver, EachVolumeGetsTheGradientKeyOfItsNumber)
{
  ScratchDir dir;
  // Eleven directions and a baseline give volumes 0 to 11. Numbers of two digits are needed for
  // alphabetical and numerical order to differ.
  const DwiParameters parameters = smallDwi(1, 11);
  const std::string file = writeFixture(dir, "dwi.nhdr", makeDwi(parameters));
  std::vector<std::pair<std::string, std::string>> unpadded;
  for (unsigned volume = 0; volume < 12; ++volume)
  {
    char key[32];
    // The text is 21 characters long and takes 22 with its terminator, so it fits the buffer.
    std::snprintf(key, sizeof key, "DWMRI_gradient_%04u:=", volume);
    unpadded.emplace_back(key, "DWMRI_gradient_" + std::to_string(volume) + ":=");
  }
  editHeader(file, unpadded);

  Driver d(file);
  ASSERT_TRUE(d.driver.GetDwiLoadStatus());
  const auto table = d.driver.GetGradientDirectionContainer();
  // Checked with ASSERT because the loops below index the table up to 11.
  ASSERT_EQ(table->Size(), 12u);
  for (unsigned volume = 0; volume < 12; ++volume)
    for (unsigned axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(table->ElementAt(volume)[axis], parameters.gradients[volume][axis], 1e-9)
          << "volume " << volume;
  // Every later reader and writer of the header sees the keys of its numbers.
  const auto& header = d.driver.Getm_DwiForcedConformanceImage()->GetMetaDataDictionary();
  EXPECT_TRUE(header.HasKey("DWMRI_gradient_0010"));
  EXPECT_FALSE(header.HasKey("DWMRI_gradient_10"));

  // The protocol of the header's own table passes the diffusion check.
  d.protocol.GetDiffusionProtocol().bCheck = true;
  // b-value and directions come from the parameters, not from the edited header, so a table loaded
  // in the wrong order would fail the check.
  d.protocol.GetDiffusionProtocol().bValue = parameters.bValue;
  for (const auto& g : parameters.gradients)
    d.protocol.GetDiffusionProtocol().gradients.push_back(Vector3d(g[0], g[1], g[2]));
  EXPECT_EQ(d.run(), 0) << d.out;
}

TEST(Driver, DiffusionKeysThatDoNotNameEachVolumeOnceRefuseTheRun)
{
  struct Case
  {
    const char* name;
    // To add a line, an edit replaces a prefix by the whole new line followed by the same prefix;
    // the old value then still follows its own key.
    std::vector<std::pair<std::string, std::string>> edits;
    const char* message;
  };
  // The volumes are 0 to 8, so 0009 is the first number beyond them. Renaming volume 4's key to 3
  // names volume 3 twice, once with and once without leading zeros. The twenty nines exceed what
  // 64 bits can hold, so the number has to be refused and not wrapped round to some volume.
  const Case cases[] = {
      {"a stray gradient key",
       {{"DWMRI_gradient_0003:=", "XDWMRI_gradient_0003:=0 1 0\nDWMRI_gradient_0003:="}},
       "Bad DWI: XDWMRI_gradient_0003 is no gradient key"},
      {"a gradient key without a number",
       {{"DWMRI_gradient_0003:=", "DWMRI_gradient_:=0 1 0\nDWMRI_gradient_0003:="}},
       "Bad DWI: DWMRI_gradient_ is no gradient key"},
      {"a stray b-value key",
       {{"DWMRI_b-value:=", "XDWMRI_b-value:=3000\nDWMRI_b-value:="}},
       "Bad DWI: XDWMRI_b-value is not the b-value key DWMRI_b-value"},
      {"two keys of one volume",
       {{"DWMRI_gradient_0004:=", "DWMRI_gradient_3:="}},
       "Bad DWI: DWMRI_gradient_3 names volume 3, as DWMRI_gradient_0003 does"},
      {"a key beyond the volumes",
       {{"DWMRI_gradient_0000:=", "DWMRI_gradient_0009:="}},
       "Bad DWI: DWMRI_gradient_0009 names no volume: the DWI has 9 volumes, 0 to 8"},
      {"a number beyond any",
       {{"DWMRI_gradient_0000:=", "DWMRI_gradient_99999999999999999999:="}},
       "Bad DWI: DWMRI_gradient_99999999999999999999 names no volume"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = writeFixture(dir, "dwi.nhdr", makeDwi(smallDwi(1, 8)));
    editHeader(file, c.edits);
    Driver d(file);
    ASSERT_TRUE(d.driver.GetDwiLoadStatus());
    EXPECT_EQ(d.run(), 255);
    EXPECT_THAT(d.out, HasSubstr(c.message));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path("dwi_QCed.nrrd"))));
  }
}

// The default protocol saved and read back is the one that was built: the DWI
// it describes passes its information checks against the file.
TEST(Driver, TheSavedDefaultProtocolPassesItsOwnDwi)
{
  ScratchDir dir;
  DwiParameters p = smallDwi(1, 8);
  // These numbers need more than the six significant digits that streams print by default: saved
  // that way, 1.23456789 would come back as 1.23457.
  p.origin = {1.23456789, -20.000000001, 3.3};
  p.spacing = {1.9999999, 2.0000001, 2.5};
  // A turn of 0.1 radian about z fills the direction and the frame with cosines and sines that
  // have no short decimal form.
  const double c = std::cos(0.1), s = std::sin(0.1);
  p.direction(0, 0) = c, p.direction(0, 1) = -s, p.direction(1, 0) = s, p.direction(1, 1) = c;
  p.measurementFrame = p.direction;
  p.bValue = 1000.0000001;
  std::vector<std::string> dwis = {writeFixture(dir, "dwi.nhdr", makeDwi(p))};
  // The scanner DWI is used only where its file exists; elsewhere the test passes on the synthetic
  // one alone.
  if (QFile::exists(QString::fromStdString(scannerDwiPath())))
    dwis.push_back(scannerDwiPath());
  for (const std::string& dwi : dwis)
  {
    SCOPED_TRACE(dwi);
    Driver d(dwi);
    ASSERT_TRUE(d.driver.GetDwiLoadStatus());
    Protocol built;
    // ASSERT inside the lambda leaves the lambda only, so the test goes on after a failure here,
    // already marked as failed.
    capturedStdout([&] { ASSERT_TRUE(d.driver.MakeDefaultProtocol(&built)); });
    ASSERT_TRUE(built.Save(dir.path("default.xml")));
    XmlStreamReader reader;
    // Reads into the protocol whose address the driver already has, so no further SetProtocol() is
    // needed. These settings replace the cleared ones, which is why the other steps have to be
    // switched off again below.
    reader.setProtocol(&d.protocol);
    capturedStdout(
        [&] { ASSERT_TRUE(reader.readFile(QString::fromStdString(dir.path("default.xml")), 1)); });
    // The two information checks alone, their outputs in the scratch folder.
    d.protocol.GetQCOutputDirectory() = dir.path("");
    d.protocol.SetQCedDWIFileNameSuffix("");
    d.protocol.GetSliceCheckProtocol().bCheck = false;
    d.protocol.GetInterlaceCheckProtocol().bCheck = false;
    d.protocol.GetGradientCheckProtocol().bCheck = false;
    d.protocol.GetBaselineAverageProtocol().bAverage = false;
    d.protocol.GetEddyMotionCorrectionProtocol().bCorrect = false;
    d.protocol.GetDTIProtocol().bCompute = false;
    EXPECT_EQ(d.run(), 0) << d.out;
    const ImageInformationCheckResult& image = d.result.GetImageInformationCheckResult();
    EXPECT_TRUE(image.size && image.origin && image.spacing && image.space);
    const DiffusionInformationCheckResult& diffusion =
        d.result.GetDiffusionInformationCheckResult();
    EXPECT_TRUE(diffusion.b && diffusion.gradient && diffusion.measurementFrame);
    EXPECT_THAT(d.out, Not(HasSubstr("FAILED")));
  }
}

TEST(Driver, NoProtocolRefusesTheRun)
{
  CIntensityMotionCheck driver;
  QCResult result;
  result.Clear();
  driver.SetQCResult(&result);
  unsigned char byte = 0;
  // Compares the whole output: the run stops at the missing protocol and prints nothing else.
  EXPECT_EQ(capturedStdout([&] { byte = driver.RunPipelineByProtocol(); }), "Protocol NOT set.\n");
  EXPECT_EQ(byte, 255);
  EXPECT_EQ(result.Get_result(), 255);
}

// Volumes 2 and 5 lose a slice: the slice-wise check drops them.
DwiImage::Pointer dwiWithTwoDropouts()
{
  DwiParameters p;
  p.size = {32, 32, 12};
  p.gradients = makeGradientTable({3, 30, 1, BaselinePlacement::First});
  auto dwi = makeDwi(p);
  // Volumes 0 to 2 are the baselines, so volume 4 is the second direction and volume 7 the fifth.
  // The last argument is the slice.
  plantSliceDropout(dwi, 4, 6);
  plantSliceDropout(dwi, 7, 5);
  return dwi;
}

TEST(Driver, DroppedVolumesLeaveTheMappingAndShiftTheQCIndices)
{
  ScratchDir dir;
  auto dwi = dwiWithTwoDropouts();
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  d.protocol.GetSliceCheckProtocol().bCheck = true;
  d.protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
  d.protocol.GetSliceCheckProtocol().excludedDWINrrdFileNameSuffix = "_slice_excluded.nrrd";
  d.run();

  const auto mapping = d.driver.get_Original_ForcedConformance_Mapping();
  // 3 baselines and 30 directions less the two dropped volumes.
  ASSERT_EQ(mapping.size(), 31u);
  // The position in the mapping counts the kept volumes, and the index says where each came from.
  // With 4 gone, position 4 holds volume 5; with 7 gone as well, position 6 holds volume 8.
  EXPECT_EQ(mapping[4].index_ForcedConformance, 5);
  EXPECT_EQ(mapping[6].index_ForcedConformance, 8);
  const auto& entries = d.result.GetIntensityMotionCheckResult();
  EXPECT_EQ(entries[4].processing, QC_EXCLUDE_SLICECHECK);
  EXPECT_EQ(entries[7].processing, QC_EXCLUDE_SLICECHECK);
  // A dropped volume has no number among the kept ones. Volume 8 has two dropped volumes before it
  // and so becomes 6.
  EXPECT_EQ(entries[4].QCIndex, -1);
  EXPECT_EQ(entries[8].QCIndex, 6);
  EXPECT_EQ(d.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), 31u);
  EXPECT_EQ(readDwi(dir.path("dwi_slice_excluded.nrrd"))->GetVectorLength(), 2u);

  // The slice records name the original gradients.
  std::set<int> badVolumes;
  // A set, because one volume may have several slice records.
  for (const auto& record : d.result.GetSliceWiseCheckResult())
    badVolumes.insert(record.GradientNum);
  EXPECT_EQ(badVolumes, (std::set<int>{4, 7}));
}

TEST(Driver, AReportFileIsNeverTruncatedTwiceInOneRun)
{
  ScratchDir dir;
  auto dwi = dwiWithTwoDropouts();
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  SliceCheckProtocol& slice = d.protocol.GetSliceCheckProtocol();
  slice.bCheck = true;
  slice.bQuitOnCheckFailure = false;
  slice.reportFileNameSuffix = "_QCReport.txt"; // the run header's file
  slice.reportFileMode = REPORT_FILE_NEW;
  d.run();
  const std::string report = readTextFile(dir.path("dwi_QCReport.txt"));
  // The file must still begin with the run header although the slice section asked for a new file.
  // The last expectation below shows that the gradient list went into the same file too.
  EXPECT_THAT(report, ::testing::StartsWith("================================= \n"));
  EXPECT_THAT(report, HasSubstr("Slice-wise checking"));
  EXPECT_THAT(report, HasSubstr("Diffusion Gradient information:"));
}

TEST(Driver, AQuitFlagStopsTheRunWithTheCheckBit)
{
  ScratchDir dir;
  auto dwi = dwiWithTwoDropouts();
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  d.protocol.GetSliceCheckProtocol().bCheck = true;
  d.protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = true;
  // Two of 30 directions lost is more than a tolerance of 0.05 allows.
  d.protocol.SetBadGradientPercentageTolerance(0.05);
  // 2 of 30 is about 0.067. The byte equals the slice bit alone, so no later step has added one.
  EXPECT_EQ(d.run(), RESULT_SLICE_CHECK_FAILED);
  EXPECT_THAT(d.out, HasSubstr("SliceWise Check failed, pipeline terminated. "));
  // The run ended before the statistics of what is left were made, and before the final DWI was
  // written.
  EXPECT_FALSE(d.driver.HasLeftStatistics());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path("dwi_QCed.nrrd"))));
}

TEST(Driver, AFailingCheckerLeavesTheDwiAsItWas)
{
  ScratchDir dir;
  auto dwi = makeDwi(smallDwi(2, 8));
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  d.protocol.GetSliceCheckProtocol().bCheck = true;
  // Gives the driver an image and a mapping of ten volumes, which the refused check must leave
  // alone.
  d.run();
  // A DWI the checker refuses: one gradient key fewer than volumes.
  auto broken = makeDwi(smallDwi(2, 8));
  // The image keeps its ten volumes but has only nine directions, and the checker reports the
  // difference.
  broken->GetMetaDataDictionary().Erase("DWMRI_gradient_0009");
  bool passed = true;
  const std::string out =
      capturedStdout([&] { passed = d.driver.SliceWiseCheck(broken.GetPointer()); });
  EXPECT_FALSE(passed);
  EXPECT_THAT(out, HasSubstr("gradient directions for 10 volumes"));
  EXPECT_EQ(d.driver.Getm_DwiForcedConformanceImage()->GetVectorLength(), 10u);
  EXPECT_EQ(d.driver.get_Original_ForcedConformance_Mapping().size(), 10u);
}

TEST(Driver, FinalValidationBits)
{
  ScratchDir dir;
  struct Case
  {
    const char* name;
    unsigned baselines, directions;
    // With the steps off, what remains in the byte comes from the final validation.
    unsigned char bits;
  };
  const Case cases[] = {
      {"enough directions", 1, 8, 0x00},
      {"fewer than 6 directions", 1, 5, 0x20},
      {"one shell without baseline", 0, 8, 0x40},
  };
  for (const Case& c : cases)
  {
    auto dwi = makeDwi(smallDwi(c.baselines, c.directions));
    Driver d(writeFixture(dir, std::string(c.name) + ".nrrd", dwi));
    EXPECT_EQ(d.run(), c.bits) << c.name;
  }
}

TEST(Driver, TwoRunsGiveTheSameNumbers)
{
  ScratchDir dir;
  auto dwi = dwiWithTwoDropouts();
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  d.protocol.GetSliceCheckProtocol().bCheck = true;
  d.protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
  const unsigned char first = d.run();
  const int left = d.driver.getGradientLeftNumber();
  // Clearing takes the entries away and loading puts them back. Anything the first run left in the
  // driver must not change the second one's byte or counts.
  d.result.Clear();
  capturedStdout([&] { d.driver.GetImagesInformation(); });
  EXPECT_EQ(d.run(), first);
  EXPECT_EQ(d.driver.getGradientLeftNumber(), left);
  EXPECT_EQ(d.driver.get_Original_ForcedConformance_Mapping().size(), 31u);
}

TEST(Driver, DefaultProtocolDescribesTheDwi)
{
  ScratchDir dir;
  DwiParameters p = smallDwi(2, 8);
  p.spacing = {2.0, 2.0, 2.5};
  auto dwi = makeDwi(p);
  // Without this key the default protocol has to fall back to the identity frame, as checked
  // below.
  dwi->GetMetaDataDictionary().Erase("NRRD_measurement frame");
  Driver d(writeFixture(dir, "dwi.nrrd", dwi));
  Protocol made;
  ASSERT_TRUE(d.driver.MakeDefaultProtocol(&made));
  EXPECT_EQ(made.GetImageProtocol().space, 3);
  EXPECT_EQ(made.GetImageProtocol().size[2], 8u);
  EXPECT_DOUBLE_EQ(made.GetImageProtocol().spacing[2], 2.5);
  // The spacings add up to 2 + 2 + 2.5 = 6.5, and a third of that, about 2.17, is their mean. The
  // factor is written out with its 13 digits because an exact third would differ by more than
  // EXPECT_DOUBLE_EQ allows.
  EXPECT_DOUBLE_EQ(made.GetInterlaceCheckProtocol().translationThreshold, 6.5 * 0.3333333333333);
  EXPECT_DOUBLE_EQ(made.GetGradientCheckProtocol().translationThreshold, 6.5 * 0.3333333333333);
  EXPECT_EQ(made.GetDiffusionProtocol().measurementFrame, identityMatrix3d());
  // The table includes the two baselines, one entry per volume.
  EXPECT_EQ(made.GetDiffusionProtocol().gradients.size(), 10u);
  EXPECT_EQ(made.GetDiffusionProtocol().bValue, 1000);
  EXPECT_EQ(made.GetReportType(), 0);
  EXPECT_EQ(made.GetSliceCheckProtocol().reportFileNameSuffix, "_QCReport.txt");
  EXPECT_EQ(made.GetDTIProtocol().tensorSuffix, "_DTI.nrrd");
  EXPECT_TRUE(made.GetEddyMotionCorrectionProtocol().bCorrect);

  CIntensityMotionCheck empty;
  // A null protocol is answered with false and a message; nothing is written through the pointer.
  EXPECT_EQ(capturedStdout([&] { EXPECT_FALSE(empty.MakeDefaultProtocol(nullptr)); }),
            "protocol error.\n");
}

TEST(Driver, TheInputDwiIsNeverOverwritten)
{
  ScratchDir dir;
  auto dwi = makeDwi(smallDwi(1, 6));
  const std::string file = writeFixture(dir, "dwi.nrrd", dwi);
  // Keeps the whole file, header and image data, so the comparison at the end would notice any
  // changed byte.
  const std::string before = readTextFile(file);
  Driver d(file);
  d.protocol.SetQCedDWIFileNameSuffix(".nrrd"); // names the input itself
  std::string err;
  // The refusal goes to stderr, whereas run() itself captures only stdout; hence the second
  // capture around it.
  err = capturedStderr([&] { d.run(); });
  EXPECT_THAT(err, HasSubstr("it is an input of this run"));
  // The refused write is also recorded in the driver, so a caller can learn of it without reading
  // the messages.
  EXPECT_TRUE(d.driver.HadWriteFailure());
  EXPECT_EQ(readTextFile(file), before);
}
} // namespace
