// Our converter program: it refuses what it cannot write as named, and exits
// non-zero when dcm2niix cannot run.

#include "GuiTestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::guitest;
using ::testing::HasSubstr;

namespace
{
// What one run left behind. The exit code stays -1 and err stays empty when the converter does not
// start, hangs or crashes, so such a run matches neither the expected code 1 nor a message.
struct ConverterRun
{
  int exitCode = -1;
  std::string err;
};

// Starts the converter by its full path, so a changed PATH affects only what the converter itself
// looks up.
ConverterRun
runConverter(const QStringList& arguments,
             const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
  QProcess converter;
  converter.setProcessEnvironment(environment);
  converter.start(QStringLiteral(ZENTREL_BIN_DIR "/DicomToNrrdConverter"), arguments);
  ConverterRun run;
  // The wait also returns false for a program that never started. An exit code has a meaning only
  // after a normal exit, so the status is checked first.
  if (!converter.waitForFinished(60000) || converter.exitStatus() != QProcess::NormalExit)
    return run;
  run.exitCode = converter.exitCode();
  run.err = converter.readAllStandardError().toStdString();
  return run;
}

struct RefusalCase
{
  QStringList arguments;
  const char* message;
};

TEST(DicomToNrrdConverter, RefusesOptionsItCannotWriteAsNamed)
{
  QTemporaryDir scratch;
  const QString dir = scratch.path();
  // Every case spoils one thing and keeps the rest valid; dir is a real folder, so a folder check
  // cannot hide the refusal meant.
  const RefusalCase cases[] = {
      {{"--outputVolume", "a.nhdr", "--outputDirectory", dir}, "--inputDicomDirectory is missing"},
      {{"--inputDicomDirectory", dir, "--outputDirectory", dir}, "--outputVolume is missing"},
      {{"--inputDicomDirectory", dir, "--outputVolume", "a.nhdr"}, "--outputDirectory is missing"},
      {{"--inputDicomDirectory", dir, "--outputVolume", "a.nrrd", "--outputDirectory", dir},
       "not a name ending in .nhdr"},
      {{"--inputDicomDirectory", dir, "--outputVolume", "sub/a.nhdr", "--outputDirectory", dir},
       "names a folder"},
      {{"--inputDicomDirectory", dir, "--outputVolume", "a%s.nhdr", "--outputDirectory", dir},
       "holds a '%'"},
      {{"--inputDicomDirectory", dir + "/none", "--outputVolume", "a.nhdr", "--outputDirectory",
        dir},
       "is not a folder"},
      {{"--inputDicomDirectory", dir, "--outputVolume", "a.nhdr", "--outputDirectory",
        dir + "/none"},
       "is not a folder"},
      {{"--inputDicomDirectory", dir, "--outputVolume", "a.nhdr", "--outputDirectory", dir,
        "--unknown", "x"},
       "Unknown option"},
  };
  for (const RefusalCase& c : cases)
  {
    const ConverterRun run = runConverter(c.arguments);
    // All refusals share exit code 1, so only the message shows that the right check fired.
    EXPECT_EQ(run.exitCode, 1) << c.message;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

TEST(DicomToNrrdConverter, WithoutDcm2niixItExitsNonZeroAndSaysSo)
{
  QTemporaryDir scratch;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // This replaces the whole search path with an empty folder. The options are valid, so the run
  // gets as far as starting dcm2niix.
  environment.insert("PATH", scratch.path());
  const ConverterRun run = runConverter({"--inputDicomDirectory", scratch.path(), "--outputVolume",
                                         "a.nhdr", "--outputDirectory", scratch.path()},
                                        environment);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("dcm2niix could not be started"));
}

// A folder without DICOM files: dcm2niix fails, says why, and no file is
// claimed.
TEST(DicomToNrrdConverter, AFolderWithoutDicomFilesIsAFailure)
{
  QTemporaryDir scratch;
  const ConverterRun run = runConverter({"--inputDicomDirectory", scratch.path(), "--outputVolume",
                                         "a.nhdr", "--outputDirectory", scratch.path()});
  // The converter exits with its own 1, while dcm2niix's code 2 appears only in the message.
  EXPECT_EQ(run.exitCode, 1);
  // With dcm2niix's own reason.
  EXPECT_THAT(run.err, HasSubstr("DicomToNrrdConverter: dcm2niix failed with exit code 2: Unable "
                                 "to find any DICOM images in " +
                                 str(scratch.path())));
  EXPECT_FALSE(QFile::exists(scratch.filePath("a.nhdr")));
}
} // namespace
