// The DICOM panel converts the real scanner series through our converter
// program, found by name on the search path, into a DWI that the toolkit reads.

#include "Dicom2NrrdPanel.h"
#include "DicomSeries.h"
#include "GuiTestSupport.h"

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
// The converter that the build puts beside zentrel, first on the search path.
class ConverterOnPath
{
public:
  ConverterOnPath() : saved(qgetenv("PATH"))
  {
    qputenv("PATH", QByteArray(ZENTREL_BIN_DIR) + ":" + saved);
  }
  ~ConverterOnPath() { qputenv("PATH", saved); }

private:
  QByteArray saved;
};

class DicomConversion : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ZENTREL_SKIP_WITHOUT_FILE(str(dicomSeriesFolder()));
    ASSERT_TRUE(scratch.isValid());
    ASSERT_TRUE(decompressDicomSeries(scratch.filePath("dicom")));
    QObject::connect(&panel->ThreadDicomToNrrd, &CThreadDicomToNrrd::allDone, panel,
                     [this](const QString& text) { texts << text; });
  }

  // Converts with the panel's own command field; the last status text.
  QString convert(const QString& output)
  {
    texts.clear();
    panel->dicomDirectoryEdit->setText(scratch.filePath("dicom"));
    panel->nrrdFileName->setText(output);
    panel->pushButton_Convert->click();
    EXPECT_TRUE(waitUntil([this] { return texts.size() == 2; }, 120000));
    EXPECT_TRUE(panel->ThreadDicomToNrrd.wait(10000));
    return texts.isEmpty() ? QString() : texts.last();
  }

  ConverterOnPath converterOnPath;
  QTemporaryDir scratch;
  QMainWindow window;
  Dicom2NrrdPanel* panel = new Dicom2NrrdPanel(&window);
  QStringList texts;
};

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
