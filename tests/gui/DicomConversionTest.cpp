// The DICOM panel converts the real scanner series through our converter
// program, found by name on the search path, into a DWI that the toolkit reads.

#include "DicomConversionFixture.h"

#include <QDir>
#include <QMainWindow>

#include <itkImageFileReader.h>
#include <itkMetaDataObject.h>
#include <itkVectorImage.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace zentrel::guitest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
TEST_F(DicomConversion, TheSeriesBecomesA17VolumeDwiWithItsGradientKeys)
{
  // A blank and letters beyond ASCII in the folder: every conversion keeps them.
  const QString folder = scratch.filePath(QString::fromUtf8("out dir \xc3\xbc"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString output = folder + "/philips.nhdr";
  EXPECT_EQ(convert(output), "DicomToNrrd Transform ended");

  using DwiType = itk::VectorImage<short, 3>;
  auto reader = itk::ImageFileReader<DwiType>::New();
  reader->SetFileName(QFile::encodeName(output).toStdString());
  ASSERT_NO_THROW(reader->UpdateOutputInformation());
  DwiType* dwi = reader->GetOutput();
  EXPECT_EQ(dwi->GetNumberOfComponentsPerPixel(), 17u);
  const DwiType::SizeType size = dwi->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size[0], 112u);
  EXPECT_EQ(size[1], 112u);
  EXPECT_EQ(size[2], 32u);

  const itk::MetaDataDictionary& header = dwi->GetMetaDataDictionary();
  std::string value;
  ASSERT_TRUE(itk::ExposeMetaData<std::string>(header, "DWMRI_b-value", value));
  EXPECT_EQ(std::stod(value), 1000.0);
  for (int volume = 0; volume < 17; ++volume)
  {
    char key[32];
    std::snprintf(key, sizeof key, "DWMRI_gradient_%04d", volume);
    EXPECT_TRUE(itk::ExposeMetaData<std::string>(header, key, value)) << key;
  }
  EXPECT_FALSE(header.HasKey("DWMRI_gradient_0017"));
}

// The panel converting one folder with its own command: its two status
// texts, and what went to standard error.
struct PanelConversion
{
  PanelConversion()
  {
    QObject::connect(&panel->ThreadDicomToNrrd, &CThreadDicomToNrrd::allDone, panel,
                     [this](const QString& text) { texts << text; });
  }

  void run(const QString& dicomDir, const QString& output)
  {
    panel->dicomDirectoryEdit->setText(dicomDir);
    panel->nrrdFileName->setText(output);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    panel->pushButton_Convert->click();
    EXPECT_TRUE(waitUntil([this] { return texts.size() == 2; }, 60000));
    EXPECT_TRUE(panel->ThreadDicomToNrrd.wait(10000));
    ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    QCoreApplication::processEvents();
  }

  QMainWindow window;
  Dicom2NrrdPanel* panel = new Dicom2NrrdPanel(&window);
  QStringList texts;
  std::string err;
};

// The panel's own command, a bare name, runs the converter beside the running
// program (the build puts the test programs there too) before one of that
// name on the search path, and the panel shows the converter's reason.
TEST(DicomConverterBesideTheProgram, RunsBeforeOneOnThePathAndTheirReasonIsShown)
{
  QTemporaryDir scratch;
  const QString pathFolder = scratch.filePath("path");
  ASSERT_TRUE(QDir().mkpath(pathFolder));
  const QString standInRan = scratch.filePath("stand-in ran");
  writeScript(pathFolder + "/DicomToNrrdConverter", "touch '" + standInRan + "'\n: > \"$6/$4\"");
  const QByteArray savedPath = qgetenv("PATH");
  qputenv("PATH", QFile::encodeName(pathFolder) + ":" + savedPath);
  PanelConversion conversion;
  const QString missing = scratch.filePath("no such folder");
  conversion.run(missing, scratch.filePath("out.nhdr"));
  qputenv("PATH", savedPath);

  EXPECT_FALSE(QFile::exists(standInRan));
  ASSERT_EQ(conversion.texts.size(), 2);
  const QString last = conversion.texts[1];
  const QString beside = QCoreApplication::applicationDirPath() + "/DicomToNrrdConverter";
  EXPECT_THAT(str(last), HasSubstr(str(beside +
                                       " exited with code 1: DicomToNrrdConverter: the DICOM "
                                       "directory " +
                                       missing + " is not a folder")));
  EXPECT_EQ(conversion.panel->label_Outcome->text(), last);
  EXPECT_THAT(conversion.err, HasSubstr(str(last)));
}

// A folder without DICOM files: the panel shows dcm2niix's own reason, which
// the converter passes on.
TEST(DicomPanelConversion, AFolderWithoutDicomShowsTheReasonOfDcm2niix)
{
  ConverterOnPath converterOnPath;
  QTemporaryDir scratch;
  const QString empty = scratch.filePath("no dicom");
  ASSERT_TRUE(QDir().mkpath(empty));
  PanelConversion conversion;
  conversion.run(empty, scratch.filePath("out.nhdr"));
  ASSERT_EQ(conversion.texts.size(), 2);
  const QString last = conversion.texts[1];
  EXPECT_THAT(str(last), StartsWith("DicomToNrrd Transform failed: "));
  EXPECT_THAT(str(last), HasSubstr("Unable to find any DICOM images in " + str(empty)));
  EXPECT_EQ(conversion.panel->label_Outcome->text(), last);
}

TEST_F(DicomConversion, AnUnwritableOutputFolderIsAFailure)
{
  // Root writes anywhere but in the kernel's folders.
  QString folder = scratch.filePath("read only");
  if (geteuid() == 0)
    folder = "/proc";
  else
  {
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
  }
  ::testing::internal::CaptureStderr();
  const QString last = convert(folder + "/philips.nhdr");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(str(last), StartsWith("DicomToNrrd Transform failed: "));
  EXPECT_THAT(err, HasSubstr(str(last)));
  EXPECT_FALSE(QFile::exists(folder + "/philips.nhdr"));
}
} // namespace
