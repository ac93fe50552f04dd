// The batch program runs on what the DICOM panel converted from the real series.

#include "DicomConversionFixture.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

using namespace zentrel::guitest;

namespace
{
TEST_F(DicomConversion, TheBatchProgramRunsOnTheConvertedDwi)
{
  const QString folder = scratch.filePath("converted scan");
  ASSERT_TRUE(QDir().mkpath(folder + "/out"));
  ASSERT_EQ(convert(folder + "/philips.nhdr"), "DicomToNrrd Transform ended");

  QProcess zentrel;
  zentrel.setWorkingDirectory(folder);
  zentrel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  zentrel.start(ZENTREL_EXECUTABLE,
                {"-w", "philips.nhdr", "-p", "protocol.xml", "-f", folder + "/out"});
  ASSERT_TRUE(zentrel.waitForFinished(600000));
  ASSERT_EQ(zentrel.exitStatus(), QProcess::NormalExit);
  // A result byte; 1 would be a DWI that did not load, 255 a run that did not start.
  EXPECT_NE(zentrel.exitCode(), 1);
  EXPECT_NE(zentrel.exitCode(), 255);
  EXPECT_TRUE(QFile::exists(folder + "/protocol.xml"));
  EXPECT_TRUE(QFile::exists(folder + "/out/philips_QCed.nrrd"));
  EXPECT_TRUE(QFile::exists(folder + "/out/philips_XMLQCResult.xml"));
}
} // namespace
