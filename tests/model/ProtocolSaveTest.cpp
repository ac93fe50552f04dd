/*
 * Tests that a Protocol written with Save gives the expected XML text and reads back through
 * XmlStreamReader with the same values. The usual path is to build a Protocol in memory, save it
 * into a fresh ScratchDir, read it into a second Protocol with readProtocol, then compare fields,
 * file text or both. Saving the read copy again and comparing the two files also covers entries
 * that no field comparison names. Other cases pin the file name, the failure path, escaping and
 * number format. The tests share only helpers, except that the locale test changes process-wide
 * state and has to put it back.
 */
#include "ModelTestSupport.h"
#include "Protocol.h"
#include "XmlStreamReader.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <locale>
#include <sys/stat.h>

using ::testing::HasSubstr;

namespace
{
// Builds the sample whose numbers strain the number format: 0.7071068 and 0.1234567 have seven
// significant digits, so a six-digit format would turn them into 0.707107 and 0.123457. The zero
// first gradient and the tiny 1e-05 in the origin are edge values of their own.
Protocol protocolWithGradients()
{
  Protocol p;
  DiffusionProtocol& diffusion = p.GetDiffusionProtocol();
  diffusion.bValue = 1000;
  diffusion.gradients = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 0.7071068, -0.7071068)};
  p.GetImageProtocol().origin = Vector3d(-1.5, 0.1234567, 1e-05);
  return p;
}

// The values a default protocol holds in the sections after the image
// section, which the file of a default protocol shows.
Protocol withDefaultRunValues(Protocol p)
{
  // One report suffix serves the seven sections filled in below. The function works on its own
  // copy of p, so the caller's protocol stays as it was and the result has to be taken from the
  // return value.
  const std::string report = "_QCReport.txt";
  DiffusionProtocol& diffusion = p.GetDiffusionProtocol();
  diffusion.bUseDiffusionProtocol = true;
  diffusion.diffusionReplacedDWIFileNameSuffix = "_DiffusionReplaced.nhdr";
  diffusion.reportFileNameSuffix = report;
  SliceCheckProtocol& slice = p.GetSliceCheckProtocol();
  slice.correlationDeviationThresholdbaseline = 3.0;
  slice.reportFileNameSuffix = report;
  slice.excludedDWINrrdFileNameSuffix = "_slice_exclude.nhdr";
  InterlaceCheckProtocol& interlace = p.GetInterlaceCheckProtocol();
  interlace.correlationThresholdBaseline = 0.8734;
  interlace.correlationThresholdGradient = 0.8971;
  interlace.translationThreshold = 2.5;
  interlace.reportFileNameSuffix = report;
  interlace.excludedDWINrrdFileNameSuffix = "_interlace_exclude.nhdr";
  p.GetBaselineAverageProtocol().reportFileNameSuffix = report;
  EddyMotionCorrectionProtocol& eddy = p.GetEddyMotionCorrectionProtocol();
  // The eddy values are float literals, unlike the double thresholds of the other sections.
  eddy.translationScale = 0.001f;
  eddy.stepLength = 0.1f;
  eddy.relaxFactor = 0.5f;
  eddy.reportFileNameSuffix = report;
  GradientCheckProtocol& gradient = p.GetGradientCheckProtocol();
  gradient.translationThreshold = 2.5;
  gradient.reportFileNameSuffix = report;
  gradient.excludedDWINrrdFileNameSuffix = "_gradient_exclude.nhdr";
  DTIProtocol& dti = p.GetDTIProtocol();
  dti.narvofitCommand = "/tools/bin_linux64/narvofit";
  dti.narvomapCommand = "/tools/bin_linux64/narvomap";
  dti.tensorSuffix = "_DTI.nhdr";
  dti.baselineSuffix = "_Baseline.nhdr";
  dti.idwiSuffix = "_IDWI.nhdr";
  dti.faSuffix = "_FA.nhdr";
  dti.mdSuffix = "_MD.nhdr";
  dti.coloredfaSuffix = "_colorFA.nhdr";
  dti.frobeniusnormSuffix = "_frobeniusnorm.nhdr";
  dti.reportFileNameSuffix = report;
  return p;
}

bool readProtocol(const std::string& file, Protocol& protocol)
{
  // The reader gets a pointer and fills the caller's object in place, so what protocol held before
  // the call can still show afterwards in members the reading does not touch. The result tells
  // only whether the reading succeeded; callers assert it before they look at values.
  XmlStreamReader reader;
  reader.setProtocol(&protocol);
  return reader.readFile(QString::fromStdString(file), 1);
}

TEST(ProtocolSave, WritesTheFileLayoutLineByLine)
{
  ScratchDir dir;
  // The run values are set explicitly on top of the gradients, so that the saved sections hold the
  // known content the reference file was made for.
  Protocol p = withDefaultRunValues(protocolWithGradients());
  ASSERT_TRUE(p.Save(dir.path("protocol.xml")));
  // Compares the complete text, so a change in indentation, entry order or number format fails
  // here even if the file would still read back correctly. An intended change of the layout needs
  // saved_protocol.xml changed along with it.
  EXPECT_EQ(readTextFile(dir.path("protocol.xml")),
            readTextFile(ZENTREL_MODEL_TEST_DATA "/saved_protocol.xml"));
}

TEST(ProtocolSave, SavingWhatWasReadGivesTheSameFile)
{
  ScratchDir dir;
  // Covers a protocol without gradients and one with three. Both passes use the same two file
  // names, so the second pass also saves over existing files.
  for (Protocol original : {Protocol(), protocolWithGradients()})
  {
    ASSERT_TRUE(original.Save(dir.path("first.xml")));
    Protocol read;
    ASSERT_TRUE(readProtocol(dir.path("first.xml"), read));
    ASSERT_TRUE(read.Save(dir.path("second.xml")));
    // Equal text after save, read and save means the reading lost nothing that the writer puts
    // into the file. A value dropped by the writer itself would not show here; the field
    // comparisons in the tests below are there for that.
    EXPECT_EQ(readTextFile(dir.path("first.xml")), readTextFile(dir.path("second.xml")));
  }
}

TEST(ProtocolSave, ReadBackGivesTheSavedValues)
{
  ScratchDir dir;
  Protocol original = protocolWithGradients();
  // The folder is set only to show that it does not travel with the file: the read protocol must
  // hold an empty one although the saved one did not.
  original.GetQCOutputDirectory() = "/somewhere";
  original.GetImageProtocol().space = 5;
  original.GetImageProtocol().bQuitOnCheckSizeFailure = true;
  original.GetDenoisingLMMSEProtocol().NumIter = 4;
  // Reals with more digits than six, as a DWI's header gives them.
  original.GetImageProtocol().spacing = Vector3d(0.9375, 0.93750000001, 2.2);
  // These values fail if the text is cut to six significant digits: 0.017452406437283512 would
  // come back as 0.0174524, and the b-value 1000.0000001 as plain 1000. The spacing pair 0.9375
  // and 0.93750000001 would even become the same number.
  original.GetImageProtocol().spacedirection(0, 1) = 0.017452406437283512;
  original.GetDiffusionProtocol().measurementFrame(2, 0) = -0.99984769515639127;
  original.GetDiffusionProtocol().bValue = 1000.0000001;
  ASSERT_TRUE(original.Save(dir.path("p.xml")));

  Protocol read;
  // Differs from the 4 in the saved protocol, so that the check at the end can tell the two apart.
  // Reading back 4 would mean the file carries the value; 2 means that neither the file nor the
  // reader's reset touched it.
  read.GetDenoisingLMMSEProtocol().NumIter = 2;
  ASSERT_TRUE(readProtocol(dir.path("p.xml"), read));
  // The output folder belongs to the run, not to the protocol file.
  EXPECT_EQ(read.GetQCOutputDirectory(), "");
  EXPECT_EQ(read.GetImageProtocol().space, 5);
  EXPECT_TRUE(read.GetImageProtocol().bQuitOnCheckSizeFailure);
  // Every real reads back as the value saved, so that a run from the file
  // compares with the values the protocol held.
  EXPECT_EQ(read.GetImageProtocol().origin, original.GetImageProtocol().origin);
  // Exact equality is intended, without a tolerance. A nearly equal value would mean that the
  // written text does not identify the stored number.
  EXPECT_EQ(read.GetImageProtocol().spacing, original.GetImageProtocol().spacing);
  EXPECT_EQ(read.GetImageProtocol().spacedirection, original.GetImageProtocol().spacedirection);
  EXPECT_EQ(read.GetDiffusionProtocol().measurementFrame,
            original.GetDiffusionProtocol().measurementFrame);
  EXPECT_EQ(read.GetDiffusionProtocol().gradients, original.GetDiffusionProtocol().gradients);
  EXPECT_EQ(read.GetDiffusionProtocol().bValue, 1000.0000001);
  // Not saved: what the reader's clear() left.
  EXPECT_EQ(read.GetDenoisingLMMSEProtocol().NumIter, 2);
}

// Every section after the image section holds what its members hold, so a
// run from the saved file is the run the protocol describes.
TEST(ProtocolSave, EverySectionSavesItsMembersAndReadsBackEqual)
{
  // One row of the table: change moves a section away from the values set by withDefaultRunValues,
  // and expectEqual compares that section in the saved and the read protocol. A new member of a
  // section needs a line in both functions, otherwise it goes unchecked by field.
  struct Case
  {
    const char* section;
    std::function<void(Protocol&)> change;
    std::function<void(Protocol&, Protocol&)> expectEqual;
  };
  // clang-format off
  const Case cases[] = {
      {"diffusion", [](Protocol& p) {
         auto& d = p.GetDiffusionProtocol();
         // The suffix goes from a real text to an empty one, because an empty text has to read
         // back as empty and not as some preset suffix.
         d.bUseDiffusionProtocol = false; d.diffusionReplacedDWIFileNameSuffix = "";
         d.reportFileNameSuffix = "_diffusion.txt"; d.reportFileMode = REPORT_FILE_NEW;
         d.bQuitOnCheckFailure = false; },
       [](Protocol& a, Protocol& b) {
         const auto& x = a.GetDiffusionProtocol(); const auto& y = b.GetDiffusionProtocol();
         // The comparisons use EXPECT and not ASSERT, so one run lists each differing member of
         // the section instead of stopping at the first.
         EXPECT_EQ(x.bUseDiffusionProtocol, y.bUseDiffusionProtocol);
         EXPECT_EQ(x.diffusionReplacedDWIFileNameSuffix, y.diffusionReplacedDWIFileNameSuffix);
         EXPECT_EQ(x.reportFileNameSuffix, y.reportFileNameSuffix);
         EXPECT_EQ(x.reportFileMode, y.reportFileMode);
         EXPECT_EQ(x.bQuitOnCheckFailure, y.bQuitOnCheckFailure); }},
      {"slice", [](Protocol& p) {
         auto& s = p.GetSliceCheckProtocol();
         s.bCheck = false; s.bSubregionalCheck = true; s.subregionalCheckRelaxationFactor = 1.25;
         // The two skip percentages differ on purpose, as do the two thresholds below. If the
         // writer or the reader swapped the head and tail entries, 0.05 and 0.15 would change
         // places and the comparison would fail.
         s.checkTimes = 3; s.headSkipSlicePercentage = 0.05; s.tailSkipSlicePercentage = 0.15;
         // This number needs 17 significant digits to come back as the same double; with six it
         // would read as 3.33333.
         s.correlationDeviationThresholdbaseline = 3.3333333333333335;
         s.correlationDeviationThresholdgradient = 4.0; s.outputDWIFileNameSuffix = "_slice.nrrd";
         s.reportFileNameSuffix = "_s.txt"; s.reportFileMode = REPORT_FILE_NEW;
         s.excludedDWINrrdFileNameSuffix = ""; s.bQuitOnCheckFailure = false; },
       [](Protocol& a, Protocol& b) {
         const auto& x = a.GetSliceCheckProtocol(); const auto& y = b.GetSliceCheckProtocol();
         EXPECT_EQ(x.bCheck, y.bCheck); EXPECT_EQ(x.bSubregionalCheck, y.bSubregionalCheck);
         EXPECT_EQ(x.subregionalCheckRelaxationFactor, y.subregionalCheckRelaxationFactor);
         EXPECT_EQ(x.checkTimes, y.checkTimes);
         EXPECT_EQ(x.headSkipSlicePercentage, y.headSkipSlicePercentage);
         EXPECT_EQ(x.tailSkipSlicePercentage, y.tailSkipSlicePercentage);
         EXPECT_EQ(x.correlationDeviationThresholdbaseline, y.correlationDeviationThresholdbaseline);
         EXPECT_EQ(x.correlationDeviationThresholdgradient, y.correlationDeviationThresholdgradient);
         EXPECT_EQ(x.outputDWIFileNameSuffix, y.outputDWIFileNameSuffix);
         EXPECT_EQ(x.reportFileNameSuffix, y.reportFileNameSuffix);
         EXPECT_EQ(x.reportFileMode, y.reportFileMode);
         EXPECT_EQ(x.excludedDWINrrdFileNameSuffix, y.excludedDWINrrdFileNameSuffix);
         EXPECT_EQ(x.bQuitOnCheckFailure, y.bQuitOnCheckFailure); }},
      {"interlace", [](Protocol& p) {
         auto& i = p.GetInterlaceCheckProtocol();
         i.bCheck = false; i.correlationThresholdBaseline = 0.85; i.correlationThresholdGradient = 0.85;
         i.correlationDeviationBaseline = 2.75; i.correlationDeviationGradient = 3.25;
         // A translation threshold with 14 significant digits, against the preset 2.5, shows that
         // this section keeps full precision too.
         i.translationThreshold = 1.9965123456789; i.rotationThreshold = 0.75;
         i.outputDWIFileNameSuffix = "_i.nrrd"; i.reportFileNameSuffix = "_i.txt";
         i.reportFileMode = REPORT_FILE_NEW; i.excludedDWINrrdFileNameSuffix = "";
         i.bQuitOnCheckFailure = false; },
       [](Protocol& a, Protocol& b) {
         const auto& x = a.GetInterlaceCheckProtocol(); const auto& y = b.GetInterlaceCheckProtocol();
         EXPECT_EQ(x.bCheck, y.bCheck);
         EXPECT_EQ(x.correlationThresholdBaseline, y.correlationThresholdBaseline);
         EXPECT_EQ(x.correlationThresholdGradient, y.correlationThresholdGradient);
         EXPECT_EQ(x.correlationDeviationBaseline, y.correlationDeviationBaseline);
         EXPECT_EQ(x.correlationDeviationGradient, y.correlationDeviationGradient);
         EXPECT_EQ(x.translationThreshold, y.translationThreshold);
         EXPECT_EQ(x.rotationThreshold, y.rotationThreshold);
         EXPECT_EQ(x.outputDWIFileNameSuffix, y.outputDWIFileNameSuffix);
         EXPECT_EQ(x.reportFileNameSuffix, y.reportFileNameSuffix);
         EXPECT_EQ(x.reportFileMode, y.reportFileMode);
         EXPECT_EQ(x.excludedDWINrrdFileNameSuffix, y.excludedDWINrrdFileNameSuffix);
         EXPECT_EQ(x.bQuitOnCheckFailure, y.bQuitOnCheckFailure); }},
      {"baseline", [](Protocol& p) {
         auto& s = p.GetBaselineAverageProtocol();
         // The flag is switched off while the method and the threshold still get values of their
         // own, which must be saved whether or not averaging is wanted.
         s.bAverage = false; s.averageMethod = 3; s.stopThreshold = 0.015;
         s.outputDWIFileNameSuffix = "_avg.nrrd"; s.reportFileNameSuffix = "_b.txt";
         s.reportFileMode = REPORT_FILE_NEW; },
       [](Protocol& a, Protocol& b) {
         const auto& x = a.GetBaselineAverageProtocol(); const auto& y = b.GetBaselineAverageProtocol();
         EXPECT_EQ(x.bAverage, y.bAverage); EXPECT_EQ(x.averageMethod, y.averageMethod);
         EXPECT_EQ(x.stopThreshold, y.stopThreshold);
         EXPECT_EQ(x.outputDWIFileNameSuffix, y.outputDWIFileNameSuffix);
         EXPECT_EQ(x.reportFileNameSuffix, y.reportFileNameSuffix);
         EXPECT_EQ(x.reportFileMode, y.reportFileMode); }},
      {"eddy-motion", [](Protocol& p) {
         auto& e = p.GetEddyMotionCorrectionProtocol();
         e.bCorrect = false; e.numberOfBins = 32; e.numberOfSamples = 50000;
         // Each of the three factors moves away from its preset, for example the step length from
         // 0.1 to 0.2, so an entry that is ignored cannot pass by matching the preset.
         e.translationScale = 0.002f; e.stepLength = 0.2f; e.relaxFactor = 0.6f;
         e.maxNumberOfIterations = 200; e.outputDWIFileNameSuffix = "_eddy.nrrd";
         e.reportFileNameSuffix = "_e.txt"; e.reportFileMode = REPORT_FILE_NEW; },
       [](Protocol& a, Protocol& b) {
         const auto& x = a.GetEddyMotionCorrectionProtocol();
         const auto& y = b.GetEddyMotionCorrectionProtocol();
         EXPECT_EQ(x.bCorrect, y.bCorrect); EXPECT_EQ(x.numberOfBins, y.numberOfBins);
         EXPECT_EQ(x.numberOfSamples, y.numberOfSamples);
         EXPECT_EQ(x.translationScale, y.translationScale); EXPECT_EQ(x.stepLength, y.stepLength);
         EXPECT_EQ(x.relaxFactor, y.relaxFactor);
         EXPECT_EQ(x.maxNumberOfIterations, y.maxNumberOfIterations);
         EXPECT_EQ(x.outputDWIFileNameSuffix, y.outputDWIFileNameSuffix);
         EXPECT_EQ(x.reportFileNameSuffix, y.reportFileNameSuffix);
         EXPECT_EQ(x.reportFileMode, y.reportFileMode); }},
      {"gradient", [](Protocol& p) {
         auto& g = p.GetGradientCheckProtocol();
         // The flag, both thresholds and the texts change together, so the section is checked with
         // the check itself switched off: its settings must survive even then.
         g.bCheck = false; g.translationThreshold = 1.75; g.rotationThreshold = 0.25;
         g.outputDWIFileNameSuffix = "_g.nrrd"; g.reportFileNameSuffix = "_g.txt";
         g.reportFileMode = REPORT_FILE_NEW; g.excludedDWINrrdFileNameSuffix = "";
         g.bQuitOnCheckFailure = false; },
       [](Protocol& a, Protocol& b) {
         const auto& x = a.GetGradientCheckProtocol(); const auto& y = b.GetGradientCheckProtocol();
         EXPECT_EQ(x.bCheck, y.bCheck);
         EXPECT_EQ(x.translationThreshold, y.translationThreshold);
         EXPECT_EQ(x.rotationThreshold, y.rotationThreshold);
         EXPECT_EQ(x.outputDWIFileNameSuffix, y.outputDWIFileNameSuffix);
         EXPECT_EQ(x.reportFileNameSuffix, y.reportFileNameSuffix);
         EXPECT_EQ(x.reportFileMode, y.reportFileMode);
         EXPECT_EQ(x.excludedDWINrrdFileNameSuffix, y.excludedDWINrrdFileNameSuffix);
         EXPECT_EQ(x.bQuitOnCheckFailure, y.bQuitOnCheckFailure); }},
      {"tensor", [](Protocol& p) {
         auto& t = p.GetDTIProtocol();
         t.bCompute = false; t.narvofitCommand = "/opt/fit"; t.narvomapCommand = "/opt/map";
         t.method = 3; t.baselineThreshold = 80; t.mask = "mask.nrrd"; t.tensorSuffix = "_t.nrrd";
         // An output that is switched off still keeps its suffix: bbaseline is false, yet
         // "_b0.nrrd" has to come back. Writing suffixes only for enabled outputs would fail here.
         t.bbaseline = false; t.baselineSuffix = "_b0.nrrd"; t.bidwi = false; t.idwiSuffix = "";
         t.bfa = true; t.faSuffix = "_fa2.nrrd"; t.bmd = false; t.mdSuffix = "_md2.nrrd";
         t.bcoloredfa = false; t.coloredfaSuffix = "_c.nrrd"; t.bfrobeniusnorm = false;
         t.frobeniusnormSuffix = "_fn.nrrd"; t.reportFileNameSuffix = "_t.txt";
         t.reportFileMode = REPORT_FILE_NEW; },
       [](Protocol& a, Protocol& b) {
         const auto& x = a.GetDTIProtocol(); const auto& y = b.GetDTIProtocol();
         EXPECT_EQ(x.bCompute, y.bCompute); EXPECT_EQ(x.narvofitCommand, y.narvofitCommand);
         EXPECT_EQ(x.narvomapCommand, y.narvomapCommand); EXPECT_EQ(x.method, y.method);
         EXPECT_EQ(x.baselineThreshold, y.baselineThreshold); EXPECT_EQ(x.mask, y.mask);
         EXPECT_EQ(x.tensorSuffix, y.tensorSuffix);
         EXPECT_EQ(x.bbaseline, y.bbaseline); EXPECT_EQ(x.baselineSuffix, y.baselineSuffix);
         EXPECT_EQ(x.bidwi, y.bidwi); EXPECT_EQ(x.idwiSuffix, y.idwiSuffix);
         EXPECT_EQ(x.bfa, y.bfa); EXPECT_EQ(x.faSuffix, y.faSuffix);
         EXPECT_EQ(x.bmd, y.bmd); EXPECT_EQ(x.mdSuffix, y.mdSuffix);
         EXPECT_EQ(x.bcoloredfa, y.bcoloredfa); EXPECT_EQ(x.coloredfaSuffix, y.coloredfaSuffix);
         EXPECT_EQ(x.bfrobeniusnorm, y.bfrobeniusnorm);
         EXPECT_EQ(x.frobeniusnormSuffix, y.frobeniusnormSuffix);
         EXPECT_EQ(x.reportFileNameSuffix, y.reportFileNameSuffix);
         EXPECT_EQ(x.reportFileMode, y.reportFileMode); }},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    // Adds the section name to the failure messages of this pass, since the save and read
    // assertions are the same lines for each row. A failing ASSERT leaves the whole test, so the
    // rows after it do not run.
    SCOPED_TRACE(c.section);
    ScratchDir dir;
    // Each row starts from a fresh protocol, so the change of one section cannot hide or cause a
    // difference in another.
    Protocol original = withDefaultRunValues(protocolWithGradients());
    c.change(original);
    ASSERT_TRUE(original.Save(dir.path("p.xml")));
    Protocol read;
    ASSERT_TRUE(readProtocol(dir.path("p.xml"), read));
    c.expectEqual(original, read);
    ASSERT_TRUE(read.Save(dir.path("again.xml")));
    // The field comparison looks only at the changed section. Comparing the two files covers the
    // other sections too, such as the image values and the gradients.
    EXPECT_EQ(readTextFile(dir.path("p.xml")), readTextFile(dir.path("again.xml")));
  }
}

TEST(ProtocolSave, SpaceOutsideTheWordsIsWrittenWithoutValueAndReadsBackAsOther)
{
  ScratchDir dir;
  Protocol p;
  // The writer has no word for 8, so the entry stays in the file but holds no value element. The
  // reader has to take such an empty entry as 8 again, not as an error.
  p.GetImageProtocol().space = 8;
  ASSERT_TRUE(p.Save(dir.path("p.xml")));
  EXPECT_THAT(readTextFile(dir.path("p.xml")),
              HasSubstr("        <entry parameter=\"IMAGE_space\"></entry>\n"));
  Protocol read;
  ASSERT_TRUE(readProtocol(dir.path("p.xml"), read));
  EXPECT_EQ(read.GetImageProtocol().space, 8);
}

TEST(ProtocolSave, GradientKeysCountFromZeroWithAtLeastFourDigits)
{
  ScratchDir dir;
  Protocol p;
  // With 10001 gradients the indices run from 0 to 10000. That covers the padding of 0 to 0000,
  // the last four-digit key 9999 and the first key that needs a fifth digit. The closing quote in
  // each expected text keeps a shorter key from matching the start of a longer one.
  p.GetDiffusionProtocol().gradients.assign(10001, Vector3d(1, 0, 0));
  ASSERT_TRUE(p.Save(dir.path("p.xml")));
  const std::string text = readTextFile(dir.path("p.xml"));
  EXPECT_THAT(text, HasSubstr("\"DIFFUSION_DWMRI_gradient_0000\""));
  EXPECT_THAT(text, HasSubstr("\"DIFFUSION_DWMRI_gradient_9999\""));
  EXPECT_THAT(text, HasSubstr("\"DIFFUSION_DWMRI_gradient_10000\""));
}

TEST(ProtocolSave, EmptyGradientTableGoesStraightToTheFixedDiffusionEntries)
{
  ScratchDir dir;
  Protocol p;
  ASSERT_TRUE(p.Save(dir.path("p.xml")));
  EXPECT_THAT(readTextFile(dir.path("p.xml")),
              HasSubstr("        <entry parameter=\"DIFFUSION_DWMRI_bValue\">\n"
                        "            <value>0</value>\n"
                        "        </entry>\n"
                        "        <entry parameter=\"DIFFUSION_bUseDiffusionProtocol\">\n"));
}

TEST(ProtocolSave, AddsTheXmlExtensionWhereTheFileNameLacksIt)
{
  // Pairs of the name given and the name expected on disk. Only a lower-case .xml at the end
  // counts as the extension, so protocol.XML gets another one. The last pair has its dot in the
  // folder name, which must not be taken for an extension of the file.
  const std::pair<const char*, const char*> cases[] = {
      {"protocol", "protocol.xml"},
      {"protocol.xml", "protocol.xml"},
      {"protocol.XML", "protocol.XML.xml"},
      {"protocol.txt", "protocol.txt.xml"},
      {"old.runs/protocol", "old.runs/protocol.xml"},
  };
  for (const auto& [given, written] : cases)
  {
    // A new folder for each pair is needed, because the first two pairs expect the same
    // protocol.xml: a file left from the first would make the second pass without being written.
    ScratchDir dir;
    // Save fails when the folder is missing, as the next test shows, so the folder has to exist
    // before the last pair is tried.
    QDir().mkpath(QString::fromStdString(dir.path("old.runs")));
    Protocol p;
    ASSERT_TRUE(p.Save(dir.path(given))) << given;
    EXPECT_TRUE(QFile::exists(QString::fromStdString(dir.path(written)))) << given;
  }
}

TEST(ProtocolSave, FailureIsReportedAndLeavesTheExistingFileAlone)
{
  ScratchDir dir;
  Protocol p;
  const std::string missingFolder = dir.path("no/such/folder/p.xml");
  // Starts as true so that the false expected below can only come from Save. The call runs inside
  // the lambda, where its error output is caught, and hands its result out through this variable.
  bool saved = true;
  const std::string error = capturedStderr([&] { saved = p.Save(missingFolder); });
  EXPECT_FALSE(saved);
  EXPECT_THAT(error, ::testing::StartsWith("Error: Cannot write file " + missingFolder));

  if (geteuid() != 0) // root writes into read-only folders
  {
    const std::string existing = dir.path("locked/p.xml");
    QDir().mkpath(QString::fromStdString(dir.path("locked")));
    writeTextFile(existing, "earlier protocol");
    // Takes write permission from the folder, not from the file. Opening p.xml in place could
    // still succeed, while creating a new file beside it cannot, so the expected false also pins
    // down that Save does not simply overwrite the old file.
    chmod(dir.path("locked").c_str(), 0555);
    EXPECT_FALSE(p.Save(existing));
    // The permission has to come back before the scratch folder can be emptied, as files cannot be
    // deleted from a folder without it. The check above is an EXPECT, so this line runs even if
    // that check fails.
    chmod(dir.path("locked").c_str(), 0755);
    EXPECT_EQ(readTextFile(existing), "earlier protocol");
  }
}

TEST(ProtocolSave, TextsAreEscapedAndUtf8SurvivesTheRoundTrip)
{
  ScratchDir dir;
  Protocol p;
  // Holds the characters with a meaning in XML, which must appear in the file as entities and come
  // back as plain characters.
  p.SetQCedDWIFileNameSuffix("_QC&ed<1>\"x\".nrrd");
  p.GetImageProtocol().croppedDWIFileNameSuffix = "_gekürzt_ß.nhdr";
  ASSERT_TRUE(p.Save(dir.path("p.xml")));
  EXPECT_THAT(readTextFile(dir.path("p.xml")),
              HasSubstr("<value>_QC&amp;ed&lt;1&gt;&quot;x&quot;.nrrd</value>"));

  Protocol read;
  ASSERT_TRUE(readProtocol(dir.path("p.xml"), read));
  EXPECT_EQ(read.GetQCedDWIFileNameSuffix(), "_QC&ed<1>\"x\".nrrd");
  EXPECT_EQ(read.GetImageProtocol().croppedDWIFileNameSuffix, "_gekürzt_ß.nhdr");
  ASSERT_TRUE(read.Save(dir.path("again.xml")));
  // Escaping twice would show here: an ampersand read back as &amp; would be written as &amp;amp;
  // the second time.
  EXPECT_EQ(readTextFile(dir.path("p.xml")), readTextFile(dir.path("again.xml")));
}

// A decimal comma in the environment must not leak into the file or the reading.
struct CommaDecimal : std::numpunct<char>
{
  // Through this facet a stream that uses the global locale prints 1.5 as 1,5. Tests after this
  // one would see it too, unless the old locale is restored.
  char do_decimal_point() const override { return ','; }
};

TEST(ProtocolSave, NumbersUseTheCLocaleWhateverTheEnvironment)
{
  ScratchDir dir;
  // The new locale takes over the facet and deletes it, so the bare new does not leak. The
  // previous global locale is kept for restoring it later.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  // The C functions such as printf and strtod follow this setting, streams follow the C++ locale,
  // so both are changed to catch a leak by either way.
  std::setlocale(LC_ALL, "de_DE.UTF-8"); // may be missing; the C++ locale above still is not

  Protocol p;
  p.GetImageProtocol().spacing = Vector3d(1.5, 1.5, 2.5);
  // The results are only stored here. An ASSERT at this point would leave the test on failure and
  // skip the restoring below, so that later tests would run with the decimal comma.
  const bool saved = p.Save(dir.path("p.xml"));
  Protocol read;
  const bool readBack = readProtocol(dir.path("p.xml"), read);

  std::setlocale(LC_ALL, "C");
  std::locale::global(previous);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(readBack);
  // The file text is checked as well as the values, because a writer and a reader that both used
  // the comma would agree with each other and still produce a wrong file.
  EXPECT_THAT(readTextFile(dir.path("p.xml")), HasSubstr("<value>1.5</value>"));
  // The test never sets 0.2; it comes from a default protocol and shows that untouched entries use
  // the point too.
  EXPECT_THAT(readTextFile(dir.path("p.xml")), HasSubstr("<value>0.2</value>"));
  // A reader that expected a comma could stop at the point and take 1.5 as 1, which this
  // comparison would show.
  EXPECT_EQ(read.GetImageProtocol().spacing, Vector3d(1.5, 1.5, 2.5));
}
} // namespace
