// Xlib's macros stay inside this file.
#include "shell/tests/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>
#include <string>

namespace qm::shell::testing {
namespace {

// long_length counts 32-bit units, so 1024 reads up to 4096 bytes; a window without a UTF8_STRING
// _NET_WM_NAME yields an empty title.
std::string title(Display* display, ::Window window) {
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, left;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &left, &data) == Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return name;
}

}  // namespace

// Opens its own display connection on each call and looks only at the root window's direct
// children. If any window with the title is viewable, the result is Shown in whatever order they
// come; a matching window that is not viewable gives Hidden only when none is shown.
WindowState windowState(const char* wanted) {
  Display* display = XOpenDisplay(nullptr);
  // With no reachable X server the answer is Missing, the same as when no window matches.
  if (display == nullptr) return WindowState::Missing;
  ::Window root, parent, *children = nullptr;
  unsigned int count = 0;
  WindowState state = WindowState::Missing;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      if (title(display, children[i]) != wanted) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
      if (attributes.map_state == IsViewable)
        state = WindowState::Shown;
      else if (state == WindowState::Missing)
        state = WindowState::Hidden;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return state;
}

}  // namespace qm::shell::testing
