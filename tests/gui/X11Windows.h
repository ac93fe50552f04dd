#pragma once

#include <memory>
#include <string>

// The top-level windows of the X display that the test runs on, as another
// client sees them. (Xlib's macros stay in X11Windows.cpp.)
namespace zentrel::guitest
{
class X11Windows
{
public:
  X11Windows();
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  bool connected() const;
  // The id of a shown top-level window of that title, or 0.
  unsigned long find(const std::string& title) const;
  // Asks the window to close, as a window manager's close button does.
  void requestClose(unsigned long window) const;

private:
  struct Connection;
  std::unique_ptr<Connection> connection;
};
} // namespace zentrel::guitest
