// The desktop's QC run and the batch program on the same DWI and protocol:
// the same QC'ed DWI, the same codes and QC indices, registration numbers
// within their sampling tolerance.

#include "QCRunWindowFixture.h"

#include "DwiArtefacts.h"
#include "DwiNrrdIo.h"
#include "ProtocolTestSupport.h"
#include "QCRunTestSupport.h"
#include "SharedData.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace zentrel::qcruntest;

namespace
{
// Runs one DWI with one protocol twice, first through the window's panel and then through the
// batch program, and compares the files that the two runs leave behind. The desktop's files lie
// beside its DWI and the batch run's in a folder of their own, so equal file names do not collide.
// Result files are flattened into rows keyed by their path: words must match exactly, measured
// numbers within a tolerance. Images are compared by size, gradients and mean voxel difference.
bool isMeasurement(const std::string& row)
{
  // Each prefix carries its slash and the search starts at the row's last slash, so a hit means
  // that the last name begins with the prefix. "/DWI Check/gradient_0005" is no hit for
  // "/Gradient", since case counts. Names with "WiseCheck" are left out because they hold verdicts
  // such as "Pass", on which std::stod would throw.
  for (const char* prefix : {"/Interlace", "/Gradient", "/Correlation"})
    if (row.find(prefix, row.rfind('/')) != std::string::npos &&
        row.find("WiseCheck", row.rfind('/')) == std::string::npos)
      return true;
  return false;
}

// "value|processing" with the one of the two that the row uses.
std::string shown(const std::string& texts)
{
  // resultRows puts a bar into each entry: "|EXCLUDE_SLICECHECK" has an empty value and gives the
  // part after the bar, "0.5|" gives "0.5". If both texts are filled, the value wins.
  const auto bar = texts.find('|');
  const std::string value = texts.substr(0, bar);
  return value.empty() ? texts.substr(bar + 1) : value;
}

// The DWI Check rows of the two files agree: words exactly, measurements
// within tolerance. Where the batch file has no word the panel writes "NA".
void expectSameGradientRows(const std::string& desktopFile, const std::string& batchFile,
                            double tolerance)
{
  const auto desktop = resultRows(desktopFile);
  const auto batch = resultRows(batchFile);
  int gradientRows = 0;
  // The batch rows lead the loop, so rows found only in the desktop file are not compared.
  for (const auto& [row, texts] : batch)
  {
    if (row.find("/DWI Check/") != 0 || shown(texts).empty())
      continue;
    // Adds 1 for a gradient's row or a row below it; without this count a file with no gradients
    // would pass unnoticed.
    gradientRows += row.find("/DWI Check/gradient_") == 0;
    SCOPED_TRACE(row);
    const auto found = desktop.find(row);
    // Leaves this helper before the end iterator is dereferenced; the calling test goes on.
    ASSERT_NE(found, desktop.end());
    if (isMeasurement(row))
      EXPECT_NEAR(std::stod(shown(found->second)), std::stod(shown(texts)), tolerance);
    else
      EXPECT_EQ(shown(found->second), shown(texts));
  }
  EXPECT_GT(gradientRows, 0);
}

void expectSameDwi(const std::string& desktopFile, const std::string& batchFile,
                   double voxelTolerance)
{
  auto desktop = zentrel::testing::readDwi(desktopFile);
  auto batch = zentrel::testing::readDwi(batchFile);
  // Both sizes must agree before the loops below index the two images with one shared count.
  ASSERT_EQ(desktop->GetVectorLength(), batch->GetVectorLength());
  ASSERT_EQ(desktop->GetLargestPossibleRegion(), batch->GetLargestPossibleRegion());
  const auto gradientsDesktop =
      zentrel::testing::gradientsFromHeader(desktop->GetMetaDataDictionary());
  const auto gradientsBatch = zentrel::testing::gradientsFromHeader(batch->GetMetaDataDictionary());
  ASSERT_EQ(gradientsDesktop.size(), gradientsBatch.size());
  for (std::size_t k = 0; k < gradientsBatch.size(); ++k)
    for (unsigned a = 0; a < 3; ++a)
      EXPECT_NEAR(gradientsDesktop[k][a], gradientsBatch[k][a], 1e-3) << "volume " << k;
  // The components of a pixel lie next to each other in the buffer, so 64 x 64 x 16 pixels with 17
  // volumes make 1,114,112 values.
  const std::size_t values =
      desktop->GetLargestPossibleRegion().GetNumberOfPixels() * desktop->GetVectorLength();
  const unsigned short* a = desktop->GetBufferPointer();
  const unsigned short* b = batch->GetBufferPointer();
  double sumOfDifferences = 0.0;
  for (std::size_t i = 0; i < values; ++i)
    sumOfDifferences += std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
  // A tolerance of 0.0 demands identical voxels. With 1.0 single voxels may differ by more, as
  // long as the mean stays within one grey level.
  EXPECT_LE(sumOfDifferences / static_cast<double>(values), voxelTolerance);
}

class DesktopAndBatch : public WindowRunningQC
{
protected:
  zentrel::batchtest::ZentrelRun runBatch(const std::string& dwi, const std::string& protocolFile)
  {
    // EXPECT rather than ASSERT, since a fatal assertion cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(QDir().mkpath(QString::fromStdString(path("batch"))));
    return zentrel::batchtest::runZentrel({"-w", dwi, "-p", protocolFile, "-f", path("batch")},
                                          path(""));
  }
};

TEST_F(DesktopAndBatch, ADwiWithOneArtefactPerCheck)
{
  // 64 voxels across for the registrations; the interlace shift sits in a
  // baseline, which only the interlace check can drop.
  zentrel::testing::DwiParameters p = zentrel::batchtest::phantom(2, 16);
  p.size = {64, 64, 16};
  auto dwi = zentrel::testing::makeDwi(p);
  // Volumes 1, 4 and 12 each carry one artefact, so each exclusion code below can be traced to its
  // own check.
  zentrel::testing::plantInterlaceShift(dwi, 1, 3);
  zentrel::testing::plantSliceDropout(dwi, 4, 8);
  zentrel::testing::plantRigidMotion(dwi, 12, {0, 0, 0}, {4.0, 0, 0});
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("desktop"))));
  zentrel::testing::writeDwi(dwi, path("desktop/dwi.nrrd"));
  zentrel::batchtest::ProtocolFile()
      .on("SLICE_bCheck")
      .on("INTERLACE_bCheck")
      .on("GRADIENT_bCheck")
      .set("QC_badGradientPercentageTolerance", "0.05")
      .write(path("protocol.xml"));

  openDwi(path("desktop/dwi.nrrd"));
  loadProtocol(path("protocol.xml"));
  runToEnd(600);
  const auto& records = panel()->GetQCResult().GetIntensityMotionCheckResult();
  ASSERT_EQ(records.size(), 18u);
  EXPECT_EQ(records[1].processing, QC_EXCLUDE_INTERLACECHECK);
  EXPECT_EQ(records[4].processing, QC_EXCLUDE_SLICECHECK);
  EXPECT_EQ(records[12].processing, QC_EXCLUDE_GRADIENTCHECK);

  const auto batch = runBatch(path("desktop/dwi.nrrd"), path("protocol.xml"));
  ASSERT_FALSE(batch.crashed);
  // The bits are compared as a whole, 4 + 16 + 128 = 148, so a missing bit fails as surely as an
  // extra one.
  EXPECT_EQ(batch.exitCode, 0x04 | 0x10 | 0x80) << batch.out;
  expectSameDwi(path("desktop/dwi_QCed.nrrd"), path("batch/dwi_QCed.nrrd"), 0.0);
  expectSameGradientRows(path("desktop/dwi_XMLQCResult.xml"), path("batch/dwi_XMLQCResult.xml"),
                         0.05);
}

TEST_F(DesktopAndBatch, TheScannerDwiWithThePanelsDefaultProtocol)
{
  const std::string real = zentrel::testing::scannerDwiPath();
  ZENTREL_SKIP_WITHOUT_FILE(real);
  // Links, so that the desktop's files land in the scratch folder and the
  // shared data stay as they are.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("desktop"))));
  const std::string folder = real.substr(0, real.rfind('/') + 1);
  // The .nhdr header keeps its voxels in a separate data file, so both must be linked side by
  // side.
  for (const char* name : {"philips_dwi.nhdr", "philips_dwi.raw.gz"})
    ASSERT_TRUE(QFile::link(QString::fromStdString(folder + name),
                            QString::fromStdString(path(std::string("desktop/") + name))));
  const std::string dwi = path("desktop/philips_dwi.nhdr");
  openDwi(dwi);

  capturedStdout([&] { panel()->pushButton_DefaultProtocol->click(); });
  // The tensor tools are not on this machine.
  zentrel::protocoltest::findRow(panel()->treeWidget, "DTI_bCompute")->setText(1, "No");
  // The answer must be queued before the click, because the file dialog is answered while the
  // click is being handled.
  dialogs.fileAnswers.push_back(QString::fromStdString(path("protocol.xml")));
  capturedStdout([&] { panel()->pushButton_Save->click(); });
  ASSERT_TRUE(QFile::exists(QString::fromStdString(path("protocol.xml"))));
  // Proves that the edit in the tree reached the protocol object that the run uses, not just the
  // row on screen.
  ASSERT_FALSE(panel()->GetProtocol().GetDTIProtocol().bCompute);

  const std::string out = runToEnd(1200);
  EXPECT_THAT(out, ::testing::HasSubstr("--------------------------------"));
  const auto batch = runBatch(dwi, path("protocol.xml"));
  ASSERT_FALSE(batch.crashed);
  // No fixed code is expected for scanner data; the desktop's result is the reference.
  EXPECT_EQ(batch.exitCode, panel()->GetQCResult().Get_result()) << batch.out;
  expectSameDwi(path("desktop/philips_dwi_QCed.nrrd"), path("batch/philips_dwi_QCed.nrrd"), 1.0);
  expectSameGradientRows(path("desktop/philips_dwi_XMLQCResult.xml"),
                         path("batch/philips_dwi_XMLQCResult.xml"), 0.05);
}
} // namespace
