// Times the QC panel's visual-checking work after a run with every step off
// (the QC'ed DWI is the DWI): the visual-checking tree, the save of the
// visually checked DWI with two volumes excluded and with none, on a
// DWI-sized 128 x 128 x 60 phantom (2 baselines, 30 directions) and on the
// scanner DWI when the shared data are there. Prints milliseconds.
#include "BestOfThree.h"
#include "CIntensityMotionCheck.h"
#include "DwiFile.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "IntensityMotionCheckPanel.h"

#include <QApplication>
#include <QMainWindow>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
using namespace zentrel::testing;

// Builds a panel on its own copy of the DWI, fills it by calling the pipeline directly in this
// thread, then times three steps. The order matters: the later steps work on what the run and the
// hand-emitted signals left in the panel.
void measure(const std::string& name, const std::string& dwiFile)
{
  // Declared before the window, so the panel is destroyed before the folder and its files are
  // removed.
  QTemporaryDir folder;
  const std::string copy = folder.filePath("dwi.nrrd").toStdString();
  writeDwi(DwiFile::ReadDwiFile(dwiFile), copy);

  QMainWindow window;
  // The window is the panel's parent and deletes it, so nothing here does.
  auto* panel = new IntensityMotionCheckPanel(&window);
  panel->SetFileName(QString::fromStdString(copy));
  panel->SetName(QString::fromStdString(copy));
  Protocol& protocol = panel->GetProtocol();
  protocol.clear();
  // Set after the clear, so that the clear cannot undo it.
  protocol.SetQCedDWIFileNameSuffix("_QCed.nrrd");

  CThreadIntensityMotionCheck& worker = panel->myIntensityThread;
  CIntensityMotionCheck* driver = worker.GetIntensityMotionCheck();
  driver->SetDwiFileName(copy);
  driver->SetProtocol(&protocol);
  // Protocol and result are the panel's own objects, passed by address: what the pipeline records
  // is what the panel later shows and saves.
  driver->SetQCResult(&panel->GetQCResult());
  std::ostringstream sink;
  // The pipeline's console output goes to sink, and the old buffer must be back before the figures
  // are printed.
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  driver->GetImagesInformation();
  driver->RunPipelineByProtocol();
  std::cout.rdbuf(console);
  // The driver was called directly, so the worker's signals are emitted by hand before anything is
  // timed.
  emit worker.Set_QCedDWI();
  emit worker.Set_Original_ForcedConformance_Mapping();
  emit worker.Set_VCStatus();

  const double tree = milliseconds([&] { emit worker.QCedResultUpdate(); });
  const std::string target = folder.filePath("dwi_VC.nrrd").toStdString();
  // Timed before the two exclusions below are set, since they would otherwise count in this save
  // too. Both saves write to the same target.
  const double whole = milliseconds([&] { panel->GenerateOutput_VisualCheckingResult2(target); });
  panel->SetVisualCheckingStatus(1, VC_EXCLUDE);
  panel->SetVisualCheckingStatus(3, VC_EXCLUDE);
  const double reduced = milliseconds([&] { panel->GenerateOutput_VisualCheckingResult2(target); });

  const auto dwi = panel->GetDwiOutputImage();
  const auto size = dwi->GetLargestPossibleRegion().GetSize();
  std::cout << name << " (" << size[0] << " x " << size[1] << " x " << size[2] << ", "
            << dwi->GetVectorLength() << " volumes): visual-checking tree " << tree
            << " ms, save unchanged " << whole << " ms, save without two volumes " << reduced
            << " ms" << std::endl;
}
} // namespace

int main(int argc, char** argv)
{
  // Qt needs the application object before any widget is made, and measure makes a window.
  QApplication application(argc, argv);
  QTemporaryDir folder;
  DwiParameters parameters;
  parameters.size = {128, 128, 60};
  parameters.gradients = makeGradientTable({2, 30});
  const std::string phantomFile = folder.filePath("phantom.nrrd").toStdString();
  writeDwi(makeDwi(parameters), phantomFile);
  measure("phantom", phantomFile);

  const std::string scanner = ZENTREL_SHARED_DATA_DIR "/real/philips_dwi.nhdr";
  if (std::filesystem::exists(scanner))
    measure("scanner DWI", scanner);
  else
    std::cout << "scanner DWI: not measured, " << scanner << " is absent" << std::endl;
  return 0;
}
