#include "ModelTestSupport.h"
#include "Protocol.h"
#include "XmlStreamReader.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <sys/stat.h>

using ::testing::HasSubstr;

namespace
{
Protocol protocolWithGradients()
{
  Protocol p;
  DiffusionProtocol& diffusion = p.GetDiffusionProtocol();
  diffusion.bValue = 1000;
  diffusion.gradients = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 0.7071068, -0.7071068)};
  p.GetImageProtocol().origin = Vector3d(-1.5, 0.1234567, 1e-05);
  return p;
}

bool readProtocol(const std::string& file, Protocol& protocol)
{
  XmlStreamReader reader;
  reader.setProtocol(&protocol);
  return reader.readFile(QString::fromStdString(file), 1);
}

TEST(ProtocolSave, WritesTheFileLayoutLineByLine)
{
  ScratchDir dir;
  Protocol p = protocolWithGradients();
  ASSERT_TRUE(p.Save(dir.path("protocol.xml")));
  EXPECT_EQ(readTextFile(dir.path("protocol.xml")),
            readTextFile(ZENTREL_MODEL_TEST_DATA "/saved_protocol.xml"));
}

TEST(ProtocolSave, SavingWhatWasReadGivesTheSameFile)
{
  ScratchDir dir;
  for (Protocol original : {Protocol(), protocolWithGradients()})
  {
    ASSERT_TRUE(original.Save(dir.path("first.xml")));
    Protocol read;
    ASSERT_TRUE(readProtocol(dir.path("first.xml"), read));
    ASSERT_TRUE(read.Save(dir.path("second.xml")));
    EXPECT_EQ(readTextFile(dir.path("first.xml")), readTextFile(dir.path("second.xml")));
  }
}

TEST(ProtocolSave, ReadBackGivesTheSavedValuesAndTheFixedSections)
{
  ScratchDir dir;
  Protocol original = protocolWithGradients();
  original.GetQCOutputDirectory() = "/somewhere";
  original.GetImageProtocol().space = 5;
  original.GetImageProtocol().bQuitOnCheckSizeFailure = true;
  original.GetSliceCheckProtocol().checkTimes = 7;
  original.GetDenoisingLMMSEProtocol().NumIter = 4;
  ASSERT_TRUE(original.Save(dir.path("p.xml")));

  Protocol read;
  read.GetDenoisingLMMSEProtocol().NumIter = 2;
  ASSERT_TRUE(readProtocol(dir.path("p.xml"), read));
  EXPECT_EQ(read.GetQCOutputDirectory(), "");
  EXPECT_EQ(read.GetImageProtocol().space, 5);
  EXPECT_TRUE(read.GetImageProtocol().bQuitOnCheckSizeFailure);
  EXPECT_NEAR(read.GetImageProtocol().origin[1], 0.1234567, 1e-6);
  ASSERT_EQ(read.GetDiffusionProtocol().gradients.size(), 3u);
  EXPECT_NEAR(read.GetDiffusionProtocol().gradients[2][1], 0.707107, 1e-9);
  EXPECT_EQ(read.GetDiffusionProtocol().bValue, 1000);
  // Fixed texts, whatever the protocol held.
  EXPECT_TRUE(read.GetDiffusionProtocol().bUseDiffusionProtocol);
  EXPECT_EQ(read.GetDiffusionProtocol().reportFileNameSuffix, "_QCReport.txt");
  EXPECT_EQ(read.GetSliceCheckProtocol().checkTimes, 0);
  EXPECT_EQ(read.GetSliceCheckProtocol().excludedDWINrrdFileNameSuffix, "_slice_exclude.nhdr");
  EXPECT_DOUBLE_EQ(read.GetInterlaceCheckProtocol().correlationThresholdBaseline, 0.8734);
  EXPECT_DOUBLE_EQ(read.GetGradientCheckProtocol().translationThreshold, 2.5);
  EXPECT_EQ(read.GetDTIProtocol().faSuffix, "_FA.nhdr");
  EXPECT_EQ(read.GetDTIProtocol().narvofitCommand, "/tools/bin_linux64/narvofit");
  // Not saved: what the reader's clear() left.
  EXPECT_EQ(read.GetDenoisingLMMSEProtocol().NumIter, 2);
}

TEST(ProtocolSave, SpaceOutsideTheWordsIsWrittenWithoutValueAndReadsBackAsOther)
{
  ScratchDir dir;
  Protocol p;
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
  const std::pair<const char*, const char*> cases[] = {
      {"protocol", "protocol.xml"},
      {"protocol.xml", "protocol.xml"},
      {"protocol.XML", "protocol.XML.xml"},
      {"protocol.txt", "protocol.txt.xml"},
      {"old.runs/protocol", "old.runs/protocol.xml"},
  };
  for (const auto& [given, written] : cases)
  {
    ScratchDir dir;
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
  bool saved = true;
  const std::string error = capturedStderr([&] { saved = p.Save(missingFolder); });
  EXPECT_FALSE(saved);
  EXPECT_THAT(error, ::testing::StartsWith("Error: Cannot write file " + missingFolder));

  if (geteuid() != 0) // root writes into read-only folders
  {
    const std::string existing = dir.path("locked/p.xml");
    QDir().mkpath(QString::fromStdString(dir.path("locked")));
    writeTextFile(existing, "earlier protocol");
    chmod(dir.path("locked").c_str(), 0555);
    EXPECT_FALSE(p.Save(existing));
    chmod(dir.path("locked").c_str(), 0755);
    EXPECT_EQ(readTextFile(existing), "earlier protocol");
  }
}

TEST(ProtocolSave, TextsAreEscapedAndUtf8SurvivesTheRoundTrip)
{
  ScratchDir dir;
  Protocol p;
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
  EXPECT_EQ(readTextFile(dir.path("p.xml")), readTextFile(dir.path("again.xml")));
}

// A decimal comma in the environment must not leak into the file or the reading.
struct CommaDecimal : std::numpunct<char>
{
  char do_decimal_point() const override { return ','; }
};

TEST(ProtocolSave, NumbersUseTheCLocaleWhateverTheEnvironment)
{
  ScratchDir dir;
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  std::setlocale(LC_ALL, "de_DE.UTF-8"); // may be missing; the C++ locale above still is not

  Protocol p;
  p.GetImageProtocol().spacing = Vector3d(1.5, 1.5, 2.5);
  const bool saved = p.Save(dir.path("p.xml"));
  Protocol read;
  const bool readBack = readProtocol(dir.path("p.xml"), read);

  std::setlocale(LC_ALL, "C");
  std::locale::global(previous);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(readBack);
  EXPECT_THAT(readTextFile(dir.path("p.xml")), HasSubstr("<value>1.5</value>"));
  EXPECT_THAT(readTextFile(dir.path("p.xml")), HasSubstr("<value>0.2</value>"));
  EXPECT_EQ(read.GetImageProtocol().spacing, Vector3d(1.5, 1.5, 2.5));
}
} // namespace
