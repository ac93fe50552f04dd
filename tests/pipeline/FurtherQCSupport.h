#pragma once

#include "CorrectionStepsSupport.h"

#include <cstdio>
#include <sstream>
#include <string>

// The further-QC pipeline driven as its worker drives it: protocol, QC result
// and file names set, the protocol said to be loaded, the DWI handed over in
// memory, then the run. Every step is off but those a test switches on.
namespace zentrel::testing
{
struct FurtherQCRun : DriverRun
{
  bool protocolLoaded = true;

  explicit FurtherQCRun(const std::string& dwiFileName)
  {
    protocol.clear();
    protocol.SetQCedDWIFileNameSuffix("_QCed.nrrd");
    protocol.SetReportType(0);
    protocol.GetBaselineAverageProtocol().averageMethod = 0;
    result.Clear();
    driver.SetDwiFileName(dwiFileName);
  }

  unsigned char run(DwiImage::Pointer dwi)
  {
    unsigned char byte = 0;
    out = capturedStdout(
        [&]
        {
          driver.SetProtocol(&protocol);
          driver.SetQCResult(&result);
          driver.SetXmlFileName("protocol.xml");
          driver.Setprotocol_load(protocolLoaded);
          driver.LoadDwiImage_FurtherQC(dwi);
          byte = driver.RunPipelineByProtocol_FurtherQC();
        });
    return byte;
  }
};

// The direction of a DWI's header key for the volume.
inline Direction headerDirection(const DwiImage* dwi, unsigned volume)
{
  char key[32];
  std::snprintf(key, sizeof key, "DWMRI_gradient_%04u", volume);
  std::string text;
  itk::ExposeMetaData<std::string>(dwi->GetMetaDataDictionary(), key, text);
  Direction d{};
  std::istringstream numbers(text);
  numbers >> d[0] >> d[1] >> d[2];
  return d;
}
} // namespace zentrel::testing
