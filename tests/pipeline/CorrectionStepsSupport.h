#pragma once

#include "CIntensityMotionCheck.h"

#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "QCResult.h"

#include <itkMetaDataObject.h>

#include <algorithm>
#include <string>
#include <vector>

// A pipeline run on a DWI file with every step off but those a test switches
// on, for the tests of baseline averaging and correction.
namespace zentrel::testing
{
// A driver with its records, and what a run left in them.
struct DriverRun
{
  Protocol protocol;
  QCResult result;
  CIntensityMotionCheck driver;
  std::string out;

  std::vector<int> codes() const
  {
    std::vector<int> list;
    for (const auto& entry : const_cast<QCResult&>(result).GetIntensityMotionCheckResult())
      list.push_back(entry.processing);
    return list;
  }

  std::vector<std::vector<int>> mapping() const
  {
    std::vector<std::vector<int>> list;
    for (const auto& entry : driver.get_Original_ForcedConformance_Mapping())
      list.push_back(entry.index_original);
    return list;
  }
};

struct CorrectionRun : DriverRun
{
  explicit CorrectionRun(const std::string& dwiFile)
  {
    protocol.clear();
    protocol.SetQCedDWIFileNameSuffix("_QCed.nrrd");
    protocol.SetReportFileNameSuffix("_QCReport.txt");
    protocol.SetReportType(0);
    protocol.GetBaselineAverageProtocol().reportFileNameSuffix = "_QCReport.txt";
    protocol.GetBaselineAverageProtocol().averageMethod = 0;
    result.Clear();
    driver.SetDwiFileName(dwiFile);
    driver.SetProtocol(&protocol);
    driver.SetQCResult(&result);
    out = capturedStdout([&] { driver.GetImagesInformation(); });
  }

  unsigned char run()
  {
    unsigned char byte = 0;
    out = capturedStdout([&] { byte = driver.RunPipelineByProtocol(); });
    return byte;
  }
};

// A table with the baselines at the given places, unit directions elsewhere.
inline GradientTable tableWithBaselinesAt(unsigned volumes, const std::vector<unsigned>& baselines)
{
  const GradientTable directions =
      spreadDirections(volumes - static_cast<unsigned>(baselines.size()));
  GradientTable table;
  unsigned next = 0;
  for (unsigned v = 0; v < volumes; ++v)
  {
    const bool baseline = std::find(baselines.begin(), baselines.end(), v) != baselines.end();
    table.push_back(baseline ? makeGradient(0, 0, 0) : directions[next++]);
  }
  return table;
}

inline std::string writeDwiFile(const ScratchDir& dir, const DwiImage* dwi)
{
  const std::string file = dir.path("dwi.nrrd");
  writeDwi(dwi, file);
  return file;
}
} // namespace zentrel::testing
