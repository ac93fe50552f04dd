#include <QApplication>
#include <QSurfaceFormat>
#include <QVTKOpenGLNativeWidget.h>
#include <gtest/gtest.h>

#include <cstdlib>

#ifdef ZENTREL_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

// main() for tests of the VTK views: a QApplication on the X server that
// xvfb-run provides, with the OpenGL format the views need.
int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no application (and no display).
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  // The offscreen platform gives the views no OpenGL context.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
#ifdef ZENTREL_SANITIZED
  // Leaks are looked for while the display, and with it the GL driver, is
  // still open: after it closes, the driver's memory is no longer reachable.
  __lsan_do_leak_check();
#endif
  return result;
}
