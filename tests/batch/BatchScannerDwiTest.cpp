// The default protocol on a DWI as a scanner's converter writes it.

#include "BatchTestSupport.h"

#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "SharedData.h"

#include <QDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::batchtest;
using namespace zentrel::testing;

namespace
{
TEST(BatchScannerDwi, DefaultProtocolRunsThroughAndWritesAReadableDwi)
{
  const std::string dwi = scannerDwiPath();
  ZENTREL_SKIP_WITHOUT_FILE(dwi);
  ScratchDir scratch;
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(scratch.path("out"))));

  // The DWI's folder is read-only: every output must go to the output folder.
  const ZentrelRun r = runZentrel({"-w", dwi, "-p", "prot.xml", "-f", "out"}, scratch.path(""));
  ASSERT_FALSE(r.crashed) << r.err;
  EXPECT_NE(r.exitCode, 1) << r.err;
  EXPECT_NE(r.exitCode, 255) << r.out;
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("Error")));

  auto qced = readDwi(scratch.path("out/philips_dwi_QCed.nrrd"));
  EXPECT_GE(qced->GetVectorLength(), 1u);
  EXPECT_EQ(countGradientKeys(qced->GetMetaDataDictionary()), qced->GetVectorLength());

  const std::vector<GradientEntry> gradients =
      QCResultFile(scratch.path("out/philips_dwi_XMLQCResult.xml")).gradients();
  ASSERT_EQ(gradients.size(), 17u);
  EXPECT_EQ(gradients.back().name, "gradient_0016");
  int kept = 0;
  for (const GradientEntry& g : gradients)
    kept += g.qcIndex >= 0 ? 1 : 0;
  EXPECT_EQ(kept, static_cast<int>(qced->GetVectorLength()));

  // Every step ran: the baseline is marked, every gradient kept was corrected.
  EXPECT_THAT(r.out, ::testing::HasSubstr("Eddy-current and head motion correction using VARNOK"));
  EXPECT_EQ(gradients.front().processing, "BASELINE_AVERAGED");
  for (const GradientEntry& g : gradients)
  {
    if (g.qcIndex <= 0)
      continue;
    EXPECT_EQ(g.processing, "EDDY_MOTION_CORRECTED") << g.name;
  }
}

// The protocol file that a run saves describes that run: run again from it,
// the same DWI gives the same results.
TEST(BatchScannerDwi, ARunFromTheSavedDefaultProtocolIsTheSameRun)
{
  const std::string dwi = scannerDwiPath();
  ZENTREL_SKIP_WITHOUT_FILE(dwi);
  ScratchDir scratch;
  for (const char* folder : {"built", "saved"})
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(scratch.path(folder))));

  const ZentrelRun built =
      runZentrel({"-w", dwi, "-p", "prot.xml", "-f", "built"}, scratch.path(""));
  ASSERT_TRUE(fileExists(scratch.path("prot.xml"))) << built.err;
  const ZentrelRun saved =
      runZentrel({"-w", dwi, "-p", "prot.xml", "-f", "saved"}, scratch.path(""));
  ASSERT_FALSE(built.crashed || saved.crashed) << built.err << saved.err;
  EXPECT_EQ(saved.exitCode, built.exitCode);

  for (const char* output : {"philips_dwi_XMLQCResult.xml", "philips_dwi_QCed.nrrd"})
    EXPECT_EQ(readTextFile(scratch.path(std::string("saved/") + output)),
              readTextFile(scratch.path(std::string("built/") + output)))
        << output;
}
} // namespace
