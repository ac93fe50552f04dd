#include "DesktopApplication.h"

#include "GMainWindow.h"

#include <QApplication>
#include <QSurfaceFormat>
#include <QVTKOpenGLNativeWidget.h>

#include <memory>

#ifdef ZENTREL_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

int RunDesktop(int& argc, char** argv)
{
  // The VTK views need their OpenGL format before the application exists.
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication application(argc, argv);
  // The window goes before the application, its panels waiting for their threads.
  auto window = std::make_unique<GMainWindow>();
  window->show();
  const int result = application.exec();
  window.reset();
#ifdef ZENTREL_SANITIZED
  // The sanitizer build looks for leaks while the display, and with it the GL
  // driver, is still open: after it closes, the driver's memory is unreachable.
  __lsan_do_leak_check();
#endif
  return result;
}
