// Times the QC panel's result work and its run: filling the result tree from
// a result of 17, 100 and 300 gradients with its file written, loading that
// file back, and a slice-check run on the tests' 48 x 48 x 16 phantom (2
// baselines, 16 directions) through the worker against the driver alone.
// Prints milliseconds (best of three).
#include "BestOfThree.h"
#include "CIntensityMotionCheck.h"
#include "DialogSeam.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "IntensityMotionCheckPanel.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QMainWindow>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
using namespace zentrel::testing;

// Answers the file dialog with one name and every box with "Cancel".
class AnsweringSeam : public QtDialogSeam
{
public:
  // Set anew before each load, so that the panel opens the file written for the current gradient
  // count.
  QString file;
  QString getOpenFileName(QWidget*, const QString&, const QString&, const QString&,
                          QFileDialog::Options) override
  {
    return file;
  }
  int choose(QWidget*, const QString&, const QString&, const QStringList& buttons) override
  {
    // indexOf gives -1 when a box offers no button of that text.
    return buttons.indexOf("Cancel");
  }
};

// Gives each of the three lists one record per gradient, numbered from 0, so entry g describes
// gradient g in all of them.
void fillResult(QCResult& result, int gradients)
{
  // The timing repeats this fill on the panel's own result; without the clearing, the records of
  // earlier repeats and smaller sizes would add up.
  result.Clear();
  for (int g = 0; g < gradients; ++g)
  {
    GradientIntensityMotionCheckResult record;
    // Mixes excluded gradients among the included ones: of 17 gradients, numbers 3 and 10 are
    // excluded; of 100, fourteen are (3, 10, ... 94).
    record.processing = g % 7 == 3 ? QC_EXCLUDE_SLICECHECK : QC_INCLUDE;
    record.QCIndex = g;
    result.GetIntensityMotionCheckResult().push_back(record);
    InterlaceWiseCheckResult interlace;
    interlace.GradientNum = g;
    result.GetInterlaceWiseCheckResult().push_back(interlace);
    GradientWiseCheckResult gradient;
    gradient.GradientNum = g;
    result.GetGradientWiseCheckResult().push_back(gradient);
  }
}

void measureResultTree(const QString& folder)
{
  QMainWindow window;
  auto* panel = new IntensityMotionCheckPanel(&window);
  AnsweringSeam seam;
  // From here the panel's dialogs are answered by the seam, so the bench runs unattended. The
  // previous one is kept to be put back at the end.
  DialogSeam* replaced = DialogSeam::install(&seam);
  const QString dwi = folder + "/dwi.nrrd";
  panel->SetName(dwi);
  Protocol& protocol = panel->GetProtocol();
  protocol.GetSliceCheckProtocol().bCheck = true;
  protocol.GetInterlaceCheckProtocol().bCheck = true;
  protocol.GetGradientCheckProtocol().bCheck = true;
  for (int gradients : {17, 100, 300})
  {
    const double fill = milliseconds(
        [&]
        {
          fillResult(panel->GetQCResult(), gradients);
          // Called by name through Qt's meta-object system. The direct connection runs the slot
          // before invokeMethod returns, so its work falls inside the timing.
          QMetaObject::invokeMethod(panel, "ResultUpdate", Qt::DirectConnection);
        });
    // The load depends on the fill before it, which left the file for this count under this name.
    seam.file = panel->QCResultFileName();
    const double load = milliseconds([&] { panel->OpenXML_ResultFile(); });
    std::cout << std::setw(4) << gradients << " gradients: tree and file " << std::fixed
              << std::setprecision(1) << fill << " ms, loading the file " << load << " ms"
              << std::endl;
  }
  // The seam lives on this function's stack, so the global hook must let go of it before
  // returning.
  DialogSeam::install(replaced);
}

// Writes a phantom of 2 + 16 = 18 volumes and runs the same protocol on it twice: directly on this
// thread, then through the worker thread. The gap between the two figures is the cost of the
// thread and its event loop.
void measureRun(const QString& folder)
{
  DwiParameters p;
  p.gradients = makeGradientTable({2, 16, 1, BaselinePlacement::First});
  auto dwi = makeDwi(p);
  const std::string path = (folder + "/run.nrrd").toStdString();
  writeDwi(dwi, path);

  Protocol protocol;
  protocol.clear();
  protocol.GetSliceCheckProtocol().bCheck = true;
  const double alone = milliseconds(
      [&]
      {
        // Result and driver are built inside the timed body, so each repeat starts from fresh
        // ones.
        QCResult result;
        CIntensityMotionCheck driver;
        driver.SetDwiFileName(path);
        driver.SetProtocol(&protocol);
        driver.SetQCResult(&result);
        driver.GetImagesInformation();
        driver.RunPipelineByProtocol();
      });
  QCResult result;
  const double worker = milliseconds(
      [&]
      {
        CThreadIntensityMotionCheck thread;
        thread.SetDwiFileName(path);
        thread.SetProtocol(&protocol);
        thread.SetQCResult(&result);
        QEventLoop loop;
        // Connected before start(), so a short run cannot finish unheard. The loop lives on this
        // thread and the signal comes from the worker, so quit is queued and still arrives if the
        // run ends before exec().
        QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
        thread.start();
        loop.exec();
      });
  std::cout << "slice-check run, 48 x 48 x 16 x 18: driver alone " << alone << " ms, worker "
            << worker << " ms" << std::endl;
}
} // namespace

int main(int argc, char** argv)
{
  // Must precede the QApplication, which picks its platform plugin when built; offscreen needs no
  // display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QTemporaryDir scratch;
  measureResultTree(scratch.path());
  measureRun(scratch.path());
  return 0;
}
