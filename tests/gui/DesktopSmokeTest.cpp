// zentrel without arguments opens its main window on the display, and closing
// the window ends the program with exit code 0.

#include "X11Windows.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

using zentrel::guitest::X11Windows;

namespace
{
// Starts the built program as a child process, polls the display for the window with this title,
// asks it to close and checks how the process ends.
const char* const windowTitle = "Zentrel Tools(Qt4)";

TEST(DesktopSmoke, WithoutArgumentsTheWindowOpensAndClosingItEndsTheProgram)
{
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  X11Windows windows;
  ASSERT_TRUE(windows.connected());

  QProcess zentrel;
  zentrel.setProcessChannelMode(QProcess::ForwardedChannels);
  zentrel.start(ZENTREL_EXECUTABLE, QStringList());
  ASSERT_TRUE(zentrel.waitForStarted(10000));

  unsigned long window = 0;
  QDeadlineTimer deadline(60000);
  // Also stops when the program has ended, so a failed start is reported at once and not after a
  // minute.
  while (!window && !deadline.hasExpired() && zentrel.state() == QProcess::Running)
  {
    window = windows.find(windowTitle);
    if (!window)
      QTest::qSleep(100);
  }
  ASSERT_NE(window, 0u) << "no window titled " << windowTitle;

  windows.requestClose(window);
  ASSERT_TRUE(zentrel.waitForFinished(30000)) << "the program did not end";
  // Checked first, because the exit code means something only after a normal exit.
  EXPECT_EQ(zentrel.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(zentrel.exitCode(), 0);
}
} // namespace
