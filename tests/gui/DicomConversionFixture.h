#pragma once

#include "Dicom2NrrdPanel.h"
#include "DicomSeries.h"
#include "GuiTestSupport.h"

#include <QMainWindow>

#include <gtest/gtest.h>

// The DICOM panel with our converter and the real series decompressed.
namespace zentrel::guitest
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
} // namespace zentrel::guitest
