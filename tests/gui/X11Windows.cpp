/*
 * Finds and closes windows of other clients over a connection of its own to the X server. The
 * constructor opens the display, find looks through the root window's direct children for a title,
 * and requestClose sends the id found a message. Call connected first: the other two hand the
 * display to Xlib without testing it for null.
 */
#include "X11Windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zentrel::guitest
{
struct X11Windows::Connection
{
  Display* display = XOpenDisplay(nullptr);
  ~Connection()
  {
    if (display)
      XCloseDisplay(display);
  }
};

namespace
{
std::string windowName(Display* display, Window window)
{
  char* name = nullptr;
  std::string text;
  if (XFetchName(display, window, &name) && name)
    text = name;
  // Xlib allocated the name, so it is freed here once text holds a copy.
  if (name)
    XFree(name);
  return text;
}
} // namespace

X11Windows::X11Windows() : connection(std::make_unique<Connection>()) {}

X11Windows::~X11Windows() = default;

bool X11Windows::connected() const
{
  return connection->display != nullptr;
}

unsigned long X11Windows::find(const std::string& title) const
{
  Display* display = connection->display;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return 0;
  Window found = 0;
  // Stops at the first match in stacking order, bottom window first.
  for (unsigned i = 0; i < count && !found; ++i)
  {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable && windowName(display, children[i]) == title)
      found = children[i];
  }
  if (children)
    XFree(children);
  return found;
}

void X11Windows::requestClose(unsigned long window) const
{
  Display* display = connection->display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // XSendEvent only queues the message; the flush sends it now, as no later Xlib call need follow.
  XFlush(display);
}
} // namespace zentrel::guitest
