/*
 * Runs the pipeline on small synthetic DWI files with the diffusion information check on, against
 * a protocol built from the same numbers. A test starts from a DiffusionRun, whose two sides
 * agree, changes one of them and calls run(), which writes the DWI, loads it and runs the driver
 * with stdout captured. The outcome is then read from the returned byte, the QCResult, the
 * captured text, the header in memory and the files in the scratch folder. Changes to the protocol
 * or the DWI have to come before run(), and the helpers that read an outcome have something to
 * read only after it.
 */
#include "CIntensityMotionCheck.h"

#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "QCResult.h"

#include <itkMetaDataObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// The arc cosine of -1 is pi, so this factor turns degrees into the radians that std::cos and
// std::sin take.
const double kDegree = std::acos(-1.0) / 180.0;

// Expects three rows of three values, listed row by row; the indices are not checked here.
Matrix3 matrix(std::initializer_list<std::initializer_list<double>> rows)
{
  Matrix3 m;
  unsigned r = 0;
  for (const auto& row : rows)
  {
    unsigned c = 0;
    for (double value : row)
      m(r, c++) = value;
    ++r;
  }
  return m;
}

// A rotation that mixes the three axes.
Matrix3 tiltedFrame()
{
  const double z = 30 * kDegree, x = 20 * kDegree;
  const Matrix3 aboutZ =
      matrix({{std::cos(z), -std::sin(z), 0}, {std::sin(z), std::cos(z), 0}, {0, 0, 1}});
  const Matrix3 aboutX =
      matrix({{1, 0, 0}, {0, std::cos(x), -std::sin(x)}, {0, std::sin(x), std::cos(x)}});
  // Applied to a column vector from right to left: first the 20 degree turn about x, then the 30
  // degree turn about z.
  return aboutZ * aboutX;
}

// The fixture keeps the frame as a matrix with one column per header vector;
// the protocol keeps it as the driver reads the header, a row per vector.
Matrix3d asRead(const Matrix3& frame)
{
  Matrix3d rows;
  // Swapping the indices transposes: for the frame {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}} the first
  // row read is (0, 1, 0), which is the first column.
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c)
      rows(r, c) = frame(c, r);
  return rows;
}

// Each row times its own factor: the same frame once rows are made unit.
Matrix3d scaledRows(Matrix3d frame)
{
  // The factors differ from each other, so the result is no plain multiple of the frame: taking
  // out one common scale would not bring the frame back.
  const double factors[] = {2.0, 0.5, 3.0};
  for (unsigned r = 0; r < 3; ++r)
    frame.set_row(r, frame.get_row(r) * factors[r]);
  return frame;
}

// Copies the components as they are, without making the vector unit, so a baseline stays (0, 0,
// 0).
Vector3d vnl(const Gradient& g)
{
  return Vector3d(g[0], g[1], g[2]);
}

// A baseline and six directions with short header texts, on a tiny grid.
DwiParameters tinyDwi(const Matrix3& frame = tiltedFrame())
{
  // The b-value stays at the fixture's default, which the tests below read back from the header as
  // 1000.
  DwiParameters p;
  p.size = {8, 8, 4};
  // The oblique directions use 0.6 and 0.8, whose squares add up to 1. They are unit vectors with
  // short decimal texts such as "0.8 0 0.6", which later tests compare as text.
  p.gradients = {makeGradient(0, 0, 0),    makeGradient(1, 0, 0),     makeGradient(0, 1, 0),
                 makeGradient(0, 0, 1),    makeGradient(0.6, 0.8, 0), makeGradient(0, 0.6, 0.8),
                 makeGradient(0.8, 0, 0.6)};
  p.measurementFrame = frame;
  return p;
}

// Only the diffusion check on, with the DWI's own values.
Protocol diffusionOnly(const DwiParameters& dwi)
{
  Protocol p;
  // Has to come before the settings below, which it would otherwise wipe.
  p.clear();
  DiffusionProtocol& d = p.GetDiffusionProtocol();
  d.bCheck = true;
  d.bValue = dwi.bValue;
  // The table is copied in header coordinates and belongs with the frame set below. Changing one
  // of the two without the other makes the protocol describe other directions in space.
  for (const Gradient& g : dwi.gradients)
    d.gradients.push_back(vnl(g));
  d.measurementFrame = asRead(dwi.measurementFrame);
  d.bUseDiffusionProtocol = false;
  d.diffusionReplacedDWIFileNameSuffix.clear();
  // report() reads "dwi_diffusion.txt", so the two names have to change together. A test that
  // picks another suffix reads its file itself.
  d.reportFileNameSuffix = "_diffusion.txt";
  d.reportFileMode = REPORT_FILE_NEW;
  d.bQuitOnCheckFailure = false;
  return p;
}

// One run with all it needs. The driver is handed pointers to protocol and result; both are
// declared before it, so they are destroyed after it.
struct DiffusionRun
{
  DwiParameters dwi;
  Protocol protocol;
  ScratchDir dir;
  QCResult result;
  CIntensityMotionCheck driver;
  std::string out;

  // The protocol is built once, from the parameters. Changing dwi later therefore changes only the
  // file that run() writes, and changing section() changes only the protocol; either way the two
  // sides stop agreeing.
  explicit DiffusionRun(const DwiParameters& parameters = tinyDwi())
      : dwi(parameters), protocol(diffusionOnly(parameters))
  {
  }

  DiffusionProtocol& section() { return protocol.GetDiffusionProtocol(); }

  // Writes the fixture DWI (its header changed by edit), loads it and runs.
  unsigned char run(const std::function<void(itk::MetaDataDictionary&)>& edit = {})
  {
    auto image = makeDwi(dwi);
    // The edit is made between building and writing, so the driver meets it by reading the file.
    // It suits what DwiParameters is not used for here, such as a key that is absent.
    if (edit)
      edit(image->GetMetaDataDictionary());
    writeDwi(image, dir.path("dwi.nrrd"));
    // Cleared before loading, because loading fills the result with the entries that gradient()
    // reads.
    result.Clear();
    driver.SetDwiFileName(dir.path("dwi.nrrd"));
    driver.SetProtocol(&protocol);
    driver.SetQCResult(&result);
    unsigned char byte = 0;
    out = capturedStdout(
        [&]
        {
          // Loading and running are captured together, so out holds the messages of both. The run
          // works on the image that the first call loads.
          driver.GetImagesInformation();
          byte = driver.RunPipelineByProtocol();
        });
    return byte;
  }

  std::string report() const { return readTextFile(dir.path("dwi_diffusion.txt")); }
  // Looks at the driver's image in memory, not at a file. ExposeMetaData leaves text alone when
  // the key is absent or holds another type, so such a key gives an empty string.
  std::string headerText(const std::string& key) const
  {
    std::string text;
    itk::ExposeMetaData(driver.Getm_DwiForcedConformanceImage()->GetMetaDataDictionary(), key,
                        text);
    return text;
  }
  const GradientIntensityMotionCheckResult& gradient(unsigned i)
  {
    // at() throws for a volume without an entry, so a run that loaded nothing fails the test
    // instead of reading past the end.
    return result.GetIntensityMotionCheckResult().at(i);
  }
  bool exists(const std::string& name) const
  {
    return QFile::exists(QString::fromStdString(dir.path(name)));
  }
};

std::size_t occurrences(const std::string& text, const std::string& part)
{
  std::size_t count = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The limit itself fails: 4.9 off 1000 is 0.49 percent and passes, while 5 off is exactly half a
// percent and fails, above as below. A protocol b-value of 0 fails even against a header of 0.
TEST(DiffusionCheck, BValueWithinHalfAPercentOfTheProtocols)
{
  struct Case
  {
    double protocol;
    double header; // negative: the header has no b-value
    bool passes;
  };
  // clang-format off
  const Case cases[] = {
      {1000, 1000,   true},
      {1000, 1004.9, true},
      {1000, 995.1,  true},
      {1000, 1005,   false},
      {1000, 995,    false},
      {1000, -1,     false},
      {0,    0,      false}, // no protocol b-value: nothing to compare with
      {0,    1000,   false},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    DiffusionRun r;
    // Keeps -1 out of the written header; the edit below then erases the key altogether.
    r.dwi.bValue = std::max(c.header, 0.0);
    r.section().bValue = c.protocol;
    const unsigned char byte = r.run(
        [&](itk::MetaDataDictionary& header)
        {
          if (c.header < 0)
            header.Erase("DWMRI_b-value");
        });
    const std::string label = std::to_string(c.protocol) + " vs " + std::to_string(c.header);
    EXPECT_EQ(r.result.GetDiffusionInformationCheckResult().b, c.passes) << label;
    // The other steps are off and add no bits, so the byte can be compared as a whole.
    EXPECT_EQ(byte, c.passes ? 0 : RESULT_DIFFUSION_INFORMATION_FAILED) << label;
    EXPECT_THAT(r.out, HasSubstr(c.passes ? "DWMRI_bValue check: \t\tOK"
                                          : "Diffusion b-value Check:\t\tFAILED"))
        << label;
    // The gradient table still agrees, so its flag stays true when the b-value fails: the two are
    // judged separately.
    EXPECT_EQ(r.result.GetDiffusionInformationCheckResult().gradient, true) << label;
  }
}

TEST(DiffusionCheck, ProtocolBValueReplacesTheHeaders)
{
  // 1234.5 fails against 1000 in both passes. The flag decides only whether the header takes the
  // protocol's value and the extra DWI is written; the report line gives the DWI's own value even
  // when it has been replaced.
  for (bool useProtocol : {false, true})
  {
    DiffusionRun r;
    r.section().bValue = 1234.5;
    r.section().bUseDiffusionProtocol = useProtocol;
    r.section().diffusionReplacedDWIFileNameSuffix = "_replaced.nrrd";
    r.run();
    EXPECT_EQ(r.headerText("DWMRI_b-value"), useProtocol ? "1234.5" : "1000");
    EXPECT_EQ(r.exists("dwi_replaced.nrrd"), useProtocol);
    EXPECT_THAT(r.report(),
                HasSubstr("DWMRI_bValue\t\tmismatch with DWI = 1000\t\t\t\tprotocol = 1234.5\n"));
  }
  DiffusionRun r;
  r.section().bValue = 1234.5;
  r.section().bUseDiffusionProtocol = true;
  r.section().diffusionReplacedDWIFileNameSuffix = "_replaced.nrrd";
  r.run();
  // Reads the number back from disk, where headerText() above saw only the image in memory.
  EXPECT_EQ(bValueFromHeader(readDwi(r.dir.path("dwi_replaced.nrrd"))->GetMetaDataDictionary()),
            1234.5);

  // Nothing to update: no file.
  DiffusionRun passing;
  passing.section().bUseDiffusionProtocol = true;
  passing.section().diffusionReplacedDWIFileNameSuffix = "_replaced.nrrd";
  passing.run();
  EXPECT_FALSE(passing.exists("dwi_replaced.nrrd"));
}

// A direction has a meaning only together with its measurement frame, so equal numbers can
// mismatch and different numbers can match. The sign of a direction does not count, and half a
// degree is within the tolerance of one degree. A baseline against a gradient has no angle: the
// line prints 0.000000 and it is a mismatch all the same. With the header's numbers under an
// identity frame the six directions mismatch, and only the baseline still agrees.
TEST(DiffusionCheck, DirectionsAreComparedInAnatomicalSpace)
{
  using Change = std::function<void(DiffusionProtocol&)>;
  struct Case
  {
    const char* name;
    Change change;
    // How many of the seven volumes are to be reported, counted alike on stdout and in the report
    // file.
    std::size_t mismatches;
    const char* line; // the mismatch line, when it is worth spelling out
  };
  const double half = 0.5 * kDegree, five = 5 * kDegree;
  // Has to be the default frame of tinyDwi(), which the runs below use for their header.
  const Matrix3 frame = tiltedFrame();
  const Change inAnatomicalSpace = [&](DiffusionProtocol& d)
  {
    // Under an identity frame the protocol's numbers are anatomical directions already, so each is
    // the header's direction multiplied by the header's frame: (1, 0, 0) becomes about (0.866,
    // 0.5, 0).
    d.measurementFrame.set_identity();
    for (Vector3d& g : d.gradients)
      g = vnl(frame * makeGradient(g[0], g[1], g[2]));
  };
  // clang-format off
  const Case cases[] = {
      {"the header's own table", [](DiffusionProtocol&) {}, 0, nullptr},
      {"an exactly opposite direction",
       [](DiffusionProtocol& d) { d.gradients[4] = -d.gradients[4]; }, 0, nullptr},
      {"half a degree off",
       [&](DiffusionProtocol& d) { d.gradients[1] = Vector3d(std::cos(half), std::sin(half), 0); },
       0, nullptr},
      {"five degrees off",
       [&](DiffusionProtocol& d) { d.gradients[1] = Vector3d(std::cos(five), std::sin(five), 0); },
       1, "DWMRI_gradient_0001 mismatch! DWI: [  1.000000  0.000000  0.000000 ] protocol: "
          "[  0.996195  0.087156  0.000000 ]  Colinearity angle (degrees): 5.000000 > 1.000000\n"},
      {"a baseline for a gradient",
       [](DiffusionProtocol& d) { d.gradients[2] = Vector3d(0, 0, 0); },
       1, "DWMRI_gradient_0002 mismatch! DWI: [  0.000000  1.000000  0.000000 ] protocol: "
          "[  0.000000  0.000000  0.000000 ]  Colinearity angle (degrees): 0.000000 > 1.000000\n"},
      {"a gradient for a baseline",
       [](DiffusionProtocol& d) { d.gradients[0] = Vector3d(1, 0, 0); }, 1, nullptr},
      {"frame rows scaled",
       [](DiffusionProtocol& d) { d.measurementFrame = scaledRows(d.measurementFrame); }, 0, nullptr},
      {"the table in anatomical space", inAnatomicalSpace, 0, nullptr},
      {"the header's numbers in another frame",
       [](DiffusionProtocol& d) { d.measurementFrame.set_identity(); }, 6, nullptr},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    DiffusionRun r;
    // Edits the protocol only; the DWI is the same in all the cases.
    c.change(r.section());
    const unsigned char byte = r.run();
    const bool matched = c.mismatches == 0;
    EXPECT_EQ(r.result.GetDiffusionInformationCheckResult().gradient, matched) << c.name;
    EXPECT_EQ(byte, matched ? 0 : RESULT_DIFFUSION_INFORMATION_FAILED) << c.name;
    EXPECT_EQ(occurrences(r.out, " mismatch! DWI: "), c.mismatches) << c.name;
    EXPECT_EQ(occurrences(r.report(), " mismatch! DWI: "), c.mismatches) << c.name;
    EXPECT_THAT(r.out, HasSubstr(matched ? "Diffusion gradient Check: \tOK\n"
                                         : "Diffusion gradient Check: \tFAILED\n"))
        << c.name;
    if (c.line)
    {
      EXPECT_THAT(r.out, HasSubstr(c.line)) << c.name;
      EXPECT_THAT(r.report(), HasSubstr(c.line)) << c.name;
    }
    // Without the protocol's say-so nothing is replaced.
    EXPECT_EQ(r.headerText("DWMRI_gradient_0001"), "1 0 0") << c.name;
    EXPECT_EQ(r.gradient(1).ReplacedDir, (Direction{1, 0, 0})) << c.name;
  }
}

// The header turns x into y; the protocol gives anatomical directions.
struct QuarterTurnRun : DiffusionRun
{
  // The columns say where the header's axes go: x to anatomical y, y to anatomical -x, z to
  // itself. Gradient 2, written 0 1 0 in the header, is therefore (-1, 0, 0) in the protocol and
  // still the same direction.
  QuarterTurnRun() : DiffusionRun(tinyDwi(matrix({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}})))
  {
    DiffusionProtocol& d = section();
    d.measurementFrame.set_identity();
    // Makes the whole table match first, so that gradient 1, overwritten below, is the one
    // difference.
    for (std::size_t i = 0; i < d.gradients.size(); ++i)
      d.gradients[i] = vnl(dwi.measurementFrame * dwi.gradients[i]);
    // Gradient 1 is x, anatomical y: the protocol tilts it 5 degrees to z.
    d.gradients[1] = Vector3d(0, std::cos(5 * kDegree), std::sin(5 * kDegree));
  }
};

TEST(DiffusionCheck, MismatchedDirectionsTakeTheProtocols)
{
  QuarterTurnRun r;
  r.section().bUseDiffusionProtocol = true;
  r.protocol.SetQCedDWIFileNameSuffix("_QCed.nrrd");
  // Replacing the mismatched direction does not undo the failure: the byte still carries the bit.
  EXPECT_EQ(r.run(), RESULT_DIFFUSION_INFORMATION_FAILED);
  EXPECT_THAT(r.out,
              HasSubstr("DWMRI_gradient_0001 mismatch! DWI: [  1.000000  0.000000  0.000000 ] "
                        "protocol: [  0.000000  0.996195  0.087156 ]  Colinearity angle "
                        "(degrees): 5.000000 > 1.000000\n"));
  EXPECT_EQ(occurrences(r.out, " mismatch! DWI: "), 1u);
  EXPECT_THAT(r.out, HasSubstr("Diffusion gradient Check: \tFAILED\n"
                               "Mismatched information was replaced with that from protocol.\n"));
  EXPECT_THAT(r.out, HasSubstr("Diffusion information Check FAILED.\n"));

  const std::string qced = readTextFile(r.dir.path("dwi_QCed.nrrd"));
  EXPECT_THAT(qced, HasSubstr("DWMRI_gradient_0001:= 0.000000     0.996195     0.087156\n"));
  EXPECT_THAT(qced, HasSubstr("DWMRI_gradient_0002:=0 1 0\n")); // matched: left as it was
  // Built with the same expressions as in QuarterTurnRun, so exact comparison holds: the result
  // keeps the protocol's doubles, not the six decimals written to the header.
  const Direction protocolDirection{0, std::cos(5 * kDegree), std::sin(5 * kDegree)};
  EXPECT_EQ(r.gradient(1).ReplacedDir, protocolDirection);
  EXPECT_EQ(r.gradient(1).CorrectedDir, protocolDirection);
  // The direction as loaded stays on record beside the one that replaced it.
  EXPECT_EQ(r.gradient(1).OriginalDir, (Direction{1, 0, 0}));
  EXPECT_EQ(r.gradient(2).ReplacedDir, (Direction{0, 1, 0}));
}

// The line for a single direction goes with the report: once the report's suffix is cleared, it is
// missing from stdout too. The verdict and the replacement do not depend on it.
TEST(DiffusionCheck, WithoutAReportNoMismatchLineIsPrinted)
{
  QuarterTurnRun r;
  r.section().reportFileNameSuffix.clear();
  r.section().bUseDiffusionProtocol = true;
  r.run();
  EXPECT_THAT(r.out, Not(HasSubstr("DWMRI_gradient_0001 mismatch!")));
  EXPECT_THAT(r.out, HasSubstr("Diffusion gradient Check: \tFAILED\n"
                               "Mismatched information was replaced with that from protocol.\n"));
  EXPECT_EQ(r.gradient(1).ReplacedDir,
            (Direction{0, std::cos(5 * kDegree), std::sin(5 * kDegree)}));
}

// The report is compared as a whole, so a changed tab or blank line fails the test. The verbose
// section adds to the simple one just the line with both b-values.
TEST(DiffusionCheck, ReportSectionByReportType)
{
  struct Case
  {
    int type;
    const char* section;
  };
  // b-value 1005 against 1000 and one protocol gradient missing.
  // clang-format off
  const Case cases[] = {
      {REPORT_TYPE_SIMPLE,
       "\n================================\n Diffusion Information checking \n"
       "================================\n\n"
       "DWMRI_bValue Check: \t\tFAILED\n"
       "Diffusion vector # mismatch with protocol = 6 image = 7\n"
       "Diffusion gradient Check: \tFAILED\n"
       "Mismatched information was replaced with that from protocol.\n"
       "Diffusion information Check FAILED.\n"},
      {REPORT_TYPE_VERBOSE,
       "\n================================\n Diffusion Information checking \n"
       "================================\n\n"
       "DWMRI_bValue Check: \t\tFAILED\n"
       "DWMRI_bValue\t\tmismatch with DWI = 1005\t\t\t\tprotocol = 1000\n"
       "Diffusion vector # mismatch with protocol = 6 image = 7\n"
       "Diffusion gradient Check: \tFAILED\n"
       "Mismatched information was replaced with that from protocol.\n"
       "Diffusion information Check FAILED.\n"},
      {REPORT_TYPE_EASY_PARSE,
       "\n"
       "Diffusion_information_checkingDWMRI_bValue_check FAILED\n"
       "Diffusion_information_checking Diffusion_vector_check FAILED\n"
       "Diffusion_information_checking Diffusion_vector_check FAILED\n"
       "Mismatched information was replaced with that from protocol.\n"
       "Diffusion information Check FAILED.\n"},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    DiffusionRun r;
    r.dwi.bValue = 1005;
    r.protocol.SetReportType(c.type);
    r.section().bUseDiffusionProtocol = true;
    // Leaves six entries, the baseline included, against seven volumes. When the counts differ the
    // directions are not compared one by one, and the vector check fails as a whole.
    r.section().gradients.pop_back();
    r.run();
    EXPECT_EQ(r.report(), c.section) << "report type " << c.type;
    EXPECT_THAT(r.out, HasSubstr("Diffusion vector # mismatch with protocol = 6 image = 7\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Gradient from protocol (scanner space)")));
    // The count mismatch replaced no direction, only the b-value.
    EXPECT_EQ(r.headerText("DWMRI_gradient_0006"), "0.8 0 0.6");
    EXPECT_EQ(r.gradient(6).ReplacedDir, (Direction{0.8, 0, 0.6}));
    EXPECT_EQ(r.headerText("DWMRI_b-value"), "1000");
  }

  // A passing section has one line for the vectors, where the count mismatch above gave two, and
  // no closing verdict.
  DiffusionRun passing;
  passing.protocol.SetReportType(REPORT_TYPE_EASY_PARSE);
  passing.run();
  EXPECT_EQ(passing.report(), "\n"
                              "Diffusion_information_checkingDWMRI_bValue_check OK\n"
                              "Diffusion_information_checking Diffusion_vector_check OK\n");
}

TEST(DiffusionCheck, ASectionInTheRunReportKeepsTheRunHeader)
{
  DiffusionRun r;
  r.section().reportFileNameSuffix = "_QCReport.txt"; // the run header's file
  // The run header is already in this file when the section is written. Starting a new file at
  // that point would lose it, so the mode must not truncate a file that this run has begun.
  r.section().reportFileMode = REPORT_FILE_NEW;
  r.run();
  const std::string report = readTextFile(r.dir.path("dwi_QCReport.txt"));
  EXPECT_THAT(report, ::testing::StartsWith("================================= \n"
                                            "* DWI QC Report ( Zentrel 1.5 ) * \n"));
  EXPECT_THAT(report, HasSubstr(" Diffusion Information checking \n"));
  EXPECT_THAT(report, HasSubstr("Diffusion gradient Check: \tOK\n"));
}

TEST(DiffusionCheck, SwitchedOffItChangesNothing)
{
  // All that would make the check act is in place: a tilted gradient 1, a b-value of 2000 against
  // 1000 and the replace flag. Only bCheck holds it back.
  QuarterTurnRun r;
  r.section().bCheck = false;
  r.section().bValue = 2000;
  r.section().bUseDiffusionProtocol = true;
  r.section().diffusionReplacedDWIFileNameSuffix = "_replaced.nrrd";
  EXPECT_EQ(r.run(), 0);
  EXPECT_THAT(r.out, HasSubstr("Diffusion information check NOT set.\n"));
  EXPECT_THAT(r.report(), HasSubstr("\n\nDiffusion information check NOT set.\n"));
  // A check that is not run counts as passed in the result.
  EXPECT_TRUE(r.result.GetDiffusionInformationCheckResult().b);
  EXPECT_TRUE(r.result.GetDiffusionInformationCheckResult().gradient);
  EXPECT_EQ(r.gradient(1).ReplacedDir, (Direction{1, 0, 0}));
  EXPECT_EQ(r.headerText("DWMRI_gradient_0001"), "1 0 0");
  EXPECT_EQ(r.headerText("DWMRI_b-value"), "1000");
  EXPECT_FALSE(r.exists("dwi_replaced.nrrd"));
}

TEST(DiffusionCheck, TheQuitFlagEndsTheRun)
{
  for (bool quit : {false, true})
  {
    DiffusionRun r;
    r.section().bValue = 2000;
    r.section().bQuitOnCheckFailure = quit;
    r.protocol.SetQCedDWIFileNameSuffix("_QCed.nrrd");
    EXPECT_EQ(r.run(), RESULT_DIFFUSION_INFORMATION_FAILED) << quit;
    EXPECT_EQ(r.out.find("Diffusion Check failed, pipeline terminated. ") != std::string::npos,
              quit);
    // Without the quit flag the run goes on to the later steps and writes its DWI, but the failure
    // bit stays in the byte either way.
    EXPECT_EQ(r.out.find("SliceWiseCheck ... ") != std::string::npos, !quit);
    EXPECT_EQ(r.exists("dwi_QCed.nrrd"), !quit);
  }
}

// Without an inverse there is no common space to compare in, so the gradient part fails with an
// error while the b-value is still judged.
TEST(DiffusionCheck, ASingularFrameComparesNoDirection)
{
  struct Case
  {
    const char* name;
    // Neither image frame has a row of zeros: in one the third row is the sum of the first two, in
    // the other the first row is twice the second. Looking for empty rows alone would miss both.
    std::vector<std::vector<double>> imageFrame;
    Matrix3d protocolFrame;
    const char* error;
  };
  const Matrix3d identity = identityMatrix3d();
  Matrix3d zeroRow = identity;
  zeroRow.set_row(1, Vector3d(0, 0, 0));
  const std::vector<std::vector<double>> unit = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // clang-format off
  const Case cases[] = {
      {"protocol row of zeros", unit, zeroRow,
       "Error: Protocol measurement frame cannot be inverted\n"},
      {"image rows in one plane", {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, identity,
       "Error: Image measurement frame cannot be inverted\n"},
      {"image row twice", {{0, 2, 0}, {0, 1, 0}, {0, 0, 1}}, identity,
       "Error: Image measurement frame cannot be inverted\n"},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    // The fixture is built with an invertible frame; a singular image frame enters only through
    // the header edit below.
    DiffusionRun r(tinyDwi(identityMatrix()));
    r.section().measurementFrame = c.protocolFrame;
    r.section().bUseDiffusionProtocol = true;
    r.section().gradients[1] = Vector3d(0, 1, 0); // would mismatch if compared
    const unsigned char byte =
        r.run([&](itk::MetaDataDictionary& header)
              { itk::EncapsulateMetaData(header, "NRRD_measurement frame", c.imageFrame); });
    EXPECT_EQ(byte, RESULT_DIFFUSION_INFORMATION_FAILED) << c.name;
    EXPECT_FALSE(r.result.GetDiffusionInformationCheckResult().gradient) << c.name;
    EXPECT_TRUE(r.result.GetDiffusionInformationCheckResult().b) << c.name;
    EXPECT_THAT(r.out, HasSubstr(c.error)) << c.name;
    EXPECT_THAT(r.report(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(r.out, Not(HasSubstr("Gradient from protocol (scanner space)"))) << c.name;
    // Making a row of zeros unit would divide by zero, and the result would show up as nan in the
    // messages.
    EXPECT_THAT(r.out, Not(HasSubstr("nan"))) << c.name;
    EXPECT_THAT(r.out, HasSubstr("Diffusion gradient Check: \tFAILED\n")) << c.name;
    // Replacement is switched on, but a direction that was not compared is not replaced.
    EXPECT_EQ(r.gradient(1).ReplacedDir, (Direction{1, 0, 0})) << c.name;
    EXPECT_EQ(r.headerText("DWMRI_gradient_0001"), "1 0 0") << c.name;
  }
}
} // namespace
