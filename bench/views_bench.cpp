// Times a DWI in the desktop's views: opening it through the open road (read,
// bridges, planes, 2-D views, glyphs, DWI tab), a gradient change in all three
// views (linked) and in one, and a slice step, on a scanner-sized phantom
// (128 x 128 x 60 voxels, 35 volumes) and on the real scanner DWI when the
// shared data folder is there. Needs an X server: run it under
// xvfb-run -a -s "-screen 0 1280x1024x24".
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "GMainWindow.h"
#include "ImageView2DPanelWithControls.h"
#include "QuietAnswers.h"

#include <QApplication>
#include <QSlider>
#include <QSurfaceFormat>
#include <QTest>
#include <QToolButton>
#include <QVTKOpenGLNativeWidget.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace
{
using Clock = std::chrono::steady_clock;

// Seconds per call of step, its console output dropped.
double secondsPer(int calls, const std::function<void(int)>& step)
{
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i)
    step(i);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout.rdbuf(console);
  return seconds / calls;
}

void row(const std::string& label, double seconds)
{
  std::cout << "  " << std::left << std::setw(40) << label << std::right << std::setw(9)
            << std::fixed << std::setprecision(1) << seconds * 1000.0 << " ms" << std::endl;
}

void measure(const std::string& label, const QString& file)
{
  GMainWindow window;
  window.resize(1260, 980);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window))
    std::cout << "(the window was not exposed: figures include its first paint)" << std::endl;
  QuietAnswers answers(file);
  std::cout << label << std::endl;
  row("open road (best of 3)",
      std::min({secondsPer(1, [&](int) { window.actionOpenDWINrrd->trigger(); }),
                secondsPer(1, [&](int) { window.actionOpenDWINrrd->trigger(); }),
                secondsPer(1, [&](int) { window.actionOpenDWINrrd->trigger(); })}));
  const int volumes = static_cast<int>(window.ShownDwi()->GetVectorLength());
  QSlider* gradient = window.ImageView(2)->GetHorizontalSlider_Gradient();
  row("gradient change, three views linked",
      secondsPer(volumes, [&](int i) { gradient->setValue((i + 1) % volumes); }));
  window.ImageView(1)->toolButton_content_Syn->click();
  row("gradient change, one view",
      secondsPer(volumes, [&](int i) { gradient->setValue(i % volumes); }));
  QSlider* slice = window.ImageView(1)->horizontalSlider_SliceIndex;
  const int slices = slice->maximum() + 1;
  row("slice step, axial view and its plane",
      secondsPer(slices, [&](int i) { slice->setValue((i + 1) % slices); }));
}
} // namespace

int main(int argc, char** argv)
{
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication app(argc, argv);

  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zentrel-bench-views-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  zentrel::testing::DwiParameters parameters;
  parameters.size = {128, 128, 60};
  parameters.gradients = zentrel::testing::makeGradientTable({5, 30, 1});
  const std::string phantom = (folder / "phantom.nhdr").string();
  zentrel::testing::writeDwi(zentrel::testing::makeDwi(parameters), phantom, true);
  measure("phantom 128 x 128 x 60, 35 volumes (gzip)", QString::fromStdString(phantom));

  const std::string scanner = ZENTREL_SHARED_DATA_DIR "/real/philips_dwi.nhdr";
  if (std::filesystem::exists(scanner))
    measure("scanner DWI 112 x 112 x 32, 17 volumes (gzip)", QString::fromStdString(scanner));
  else
    std::cout << "scanner DWI: skipped, " << scanner << " is not there" << std::endl;
  std::filesystem::remove_all(folder);
  return 0;
}
