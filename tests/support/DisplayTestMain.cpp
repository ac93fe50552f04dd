#include <QApplication>
#include <QSurfaceFormat>
#include <QVTKOpenGLNativeWidget.h>
#include <gtest/gtest.h>

#include <cstdlib>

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
  return RUN_ALL_TESTS();
}
