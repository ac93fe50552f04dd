#pragma once

#include "GMainWindow.h"
#include "GuiTestSupport.h"
#include "ImageView2DPanelWithControls.h"
#include "IntensityMotionCheckPanel.h"
#include "SharedData.h"
#include "ViewTestSupport.h"

#include <QSlider>
#include <QTest>

#include <vtkCommand.h>
#include <vtkImageViewer2.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>

#include <gtest/gtest.h>

#include <memory>

// The main window shown on the virtual display, with a dialog seam that
// answers in the user's place.
namespace zentrel::guitest
{
class WindowWithViews : public ::testing::Test
{
protected:
  void showWindow()
  {
    window->resize(1260, 980);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  // The open road, the file dialog answered with path.
  void open(const QString& path)
  {
    dialogs.fileAnswers.push_back(path);
    window->actionOpenDWINrrd->trigger();
  }

  ImageView2DPanelWithControls* view(int n) const { return window->ImageView(n); }
  IntensityMotionCheckPanel* panel() const { return window->QCPanel(); }

  QImage grab2D(int n) const { return grabView(view(n)->qvtkWidget); }
  QImage grabMpr() const { return grabView(window->qvtkWidget); }
  QImage grab3D() const { return grabView(window->qvtkWidget_3DView); }

  // A window/level drag with the left button in a 2-D view, as the user
  // makes it: the viewer's own interaction.
  void dragWindowLevel(int n, int dx, int dy) const
  {
    vtkRenderWindowInteractor* interactor =
        view(n)->GetImageViewer2()->GetRenderWindow()->GetInteractor();
    const int* size = interactor->GetRenderWindow()->GetSize();
    const int x = size[0] / 2;
    const int y = size[1] / 2;
    interactor->SetEventInformation(x, y, 0, 0);
    interactor->InvokeEvent(vtkCommand::LeftButtonPressEvent);
    interactor->SetEventInformation(x + dx, y + dy, 0, 0);
    interactor->InvokeEvent(vtkCommand::MouseMoveEvent);
    interactor->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
  }

  ScriptedDialogs dialogs;
  std::unique_ptr<GMainWindow> window = std::make_unique<GMainWindow>();
};

// The window with the real scanner DWI opened through the open road; the
// tests skip without the shared data folder.
class ScannerDwiWindow : public WindowWithViews
{
protected:
  static QString scannerDwi() { return QString::fromStdString(zentrel::testing::scannerDwiPath()); }

  void SetUp() override
  {
    ZENTREL_SKIP_WITHOUT_FILE(zentrel::testing::scannerDwiPath());
    showWindow();
    open(scannerDwi());
    ASSERT_TRUE(window->IsDwiLoaded());
  }
};
} // namespace zentrel::guitest
