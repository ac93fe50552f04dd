#pragma once

#include "CIntensityMotionCheck.h"
#include "DwiArtefacts.h"
#include "DwiFile.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "GuiTestSupport.h"
#include "IntensityMotionCheckPanel.h"
#include "Protocol.h"

#include <QString>
#include <QTemporaryDir>

#include <itkMetaDataObject.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// A QC run for visual checking: a phantom with three baselines first and a
// slice dropout in one gradient, a protocol that averages the baselines and
// runs the slice-wise check, and the run handed to the panel as the worker
// hands it over.
namespace zentrel::guitest
{
namespace fixture = zentrel::testing;

// Volumes of the phantom: baselines 0 to 2, then directions; kDropped loses
// a slice. The QC'ed DWI has the merged baseline and every other direction.
constexpr unsigned kBaselines = 3;
constexpr unsigned kDirections = 20;
constexpr int kDropped = 10;
constexpr unsigned kQCedVolumes = 1 + kDirections - 1;

class VisualCheckScratch
{
public:
  VisualCheckScratch()
  {
    fixture::DwiParameters parameters;
    parameters.size = {24, 24, 8};
    parameters.gradients = fixture::makeGradientTable({kBaselines, kDirections});
    auto dwi = fixture::makeDwi(parameters);
    fixture::plantSliceDropout(dwi, kDropped, 4);
    fixture::writeDwi(dwi, dwiPath().toStdString());
    ProtocolForRun().Save(protocolPath().toStdString());
  }

  QString path(const QString& name) const { return scratch.filePath(name); }
  QString dwiPath() const { return path("dwi.nrrd"); }
  QString qcedPath() const { return path("dwi_QCed.nrrd"); }
  QString protocolPath() const { return path("protocol.xml"); }

  static Protocol ProtocolForRun()
  {
    Protocol protocol;
    protocol.clear();
    protocol.SetQCedDWIFileNameSuffix("_QCed.nrrd");
    protocol.SetReportFileNameSuffix("_QCReport.txt");
    protocol.SetBadGradientPercentageTolerance(0.5);
    protocol.GetSliceCheckProtocol().bCheck = true;
    protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
    protocol.GetBaselineAverageProtocol().bAverage = true;
    protocol.GetBaselineAverageProtocol().averageMethod = 0;
    return protocol;
  }

private:
  QTemporaryDir scratch;
};

// The panel loads the protocol through its open road and is handed the DWI
// as the main window hands it over.
inline void LoadProtocolAndDwi(IntensityMotionCheckPanel& panel, ScriptedDialogs& dialogs,
                               const QString& protocolFile, const QString& dwiFile)
{
  dialogs.fileAnswers.push_back(protocolFile);
  panel.OpenXML();
  panel.SetFileName(dwiFile);
  panel.SetName(dwiFile);
  panel.SetDWIImage(DwiFile::ReadDwiFile(dwiFile.toStdString()));
}

// Runs the worker's own driver on the panel's DWI and records, in this
// thread, then sends the worker's result signals in their order.
inline void RunAndHandOver(IntensityMotionCheckPanel& panel)
{
  CThreadIntensityMotionCheck& worker = panel.myIntensityThread;
  CIntensityMotionCheck* driver = worker.GetIntensityMotionCheck();
  panel.GetQCResult().Clear();
  driver->SetDwiFileName(panel.GetDwiFileName());
  driver->SetProtocol(&panel.GetProtocol());
  driver->SetQCResult(&panel.GetQCResult());
  std::ostringstream quiet;
  std::streambuf* console = std::cout.rdbuf(quiet.rdbuf());
  driver->GetImagesInformation();
  driver->RunPipelineByProtocol();
  std::cout.rdbuf(console);

  emit worker.Set_QCedDWI();
  emit worker.Set_Original_ForcedConformance_Mapping();
  emit worker.ResultUpdate();
  emit worker.LoadQCedDWI(QString::fromStdString(driver->GetOutputDWIFileName()));
  emit worker.QCedResultUpdate();
  emit worker.Set_VCStatus();
}

inline std::vector<std::vector<int>> Originals(
    const std::vector<IntensityMotionCheckPanel::m_Original_ForcedConformance_Mapping>& mapping)
{
  std::vector<std::vector<int>> list;
  for (const auto& entry : mapping)
    list.push_back(entry.index_original);
  return list;
}

// The original gradients of the QC'ed volumes: the merged baselines, then
// every direction but the dropped one.
inline std::vector<std::vector<int>> ExpectedOriginals()
{
  std::vector<std::vector<int>> list{{0, 1, 2}};
  for (int v = kBaselines; v < static_cast<int>(kBaselines + kDirections); ++v)
    if (v != kDropped)
      list.push_back({v});
  return list;
}

inline std::string HeaderText(const itk::MetaDataDictionary& header, const std::string& key)
{
  std::string text;
  itk::ExposeMetaData(header, key, text);
  return text;
}

inline int CountGradientKeys(const itk::MetaDataDictionary& header)
{
  int count = 0;
  for (const std::string& key : header.GetKeys())
    count += key.rfind("DWMRI_gradient_", 0) == 0 ? 1 : 0;
  return count;
}

// Component c of every voxel.
inline std::vector<unsigned short> VolumeValues(const fixture::DwiImage* dwi, unsigned c)
{
  std::vector<unsigned short> values;
  const unsigned n = dwi->GetVectorLength();
  const std::size_t voxels = dwi->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t v = 0; v < voxels; ++v)
    values.push_back(dwi->GetBufferPointer()[v * n + c]);
  return values;
}
} // namespace zentrel::guitest
