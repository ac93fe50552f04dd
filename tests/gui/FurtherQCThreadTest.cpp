// The further-QC worker hands its DWI, names and records to its driver and
// runs the further-QC pipeline in its own thread.
#include "CFurtherQCThread.h"

#include "DwiFixture.h"
#include "ModelTestSupport.h"
#include "Protocol.h"
#include "QCResult.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace zentrel::testing;

namespace
{
// Runs the worker once from start to end, then checks what it left behind: captured output, result
// code, QC records and two files named after the input.
TEST(FurtherQCThread, RunsThePipelineOnItsDwiAndSavesItUnderTheDwisName)
{
  ScratchDir dir;
  DwiParameters p;
  p.size = {16, 16, 6};
  p.gradients = makeGradientTable({1, 8, 1, BaselinePlacement::First});
  Protocol protocol;
  protocol.clear();
  protocol.SetQCedDWIFileNameSuffix("_QCed.nrrd");
  QCResult result;
  result.Clear();

  CFurtherQCThread thread;
  thread.SetProtocol(&protocol);
  thread.SetQCResult(&result);
  thread.SetDwiFileName(dir.path("scan.nrrd"));
  thread.SetXmlFileName(dir.path("protocol.xml"));
  thread.Setdwi(makeDwi(p));
  // A value other than 0 is set beforehand, so the 0 read after the run must have been written by
  // the run.
  thread.Set_result(255);
  const std::string out = capturedStdout(
      [&]
      {
        thread.start();
        // Waiting inside the capture keeps the worker's output in it and makes the results
        // complete before they are read.
        thread.wait();
      });

  EXPECT_NE(out.find("Further QC thread begins here \n"), std::string::npos) << out;
  EXPECT_EQ(thread.Get_result(), 0);
  // Nine entries match the 1 + 8 of the gradient table above.
  EXPECT_EQ(result.GetIntensityMotionCheckResult().size(), 9u);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(dir.path("scan_FurtherQC_QCed.nrrd"))));
  EXPECT_NE(readTextFile(dir.path("scan_QC_CheckReports_FurtherQC.txt"))
                .find("DWI File: " + dir.path("scan.nrrd") +
                      "\nxml File: " + dir.path("protocol.xml") + "\n"),
            std::string::npos);
}
} // namespace
