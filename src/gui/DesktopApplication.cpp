#include "DesktopApplication.h"

#include "GMainWindow.h"

#include <QApplication>
#include <QSurfaceFormat>
#include <QVTKOpenGLNativeWidget.h>

#include <memory>

int RunDesktop(int& argc, char** argv)
{
  // The VTK views need their OpenGL format before the application exists.
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication application(argc, argv);
  // The window goes before the application, its panels waiting for their threads.
  auto window = std::make_unique<GMainWindow>();
  window->show();
  return application.exec();
}
