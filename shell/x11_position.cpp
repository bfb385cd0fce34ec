// Xlib's macros (None, Status, Bool, ...) stay inside this file.
#include "shell/x11_position.h"

#include <gdk/x11/gdkx.h>

namespace qm::shell {
namespace {

// Yields null for a window not yet realised or on a non-X11 backend, which makes both calls answer
// false.
GdkSurface* x11Surface(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  return surface != nullptr && GDK_IS_X11_SURFACE(surface) ? surface : nullptr;
}

}  // namespace

bool x11WindowPosition(GtkWindow* window, int& x, int& y) {
  GdkSurface* surface = x11Surface(window);
  if (surface == nullptr) return false;
  Display* display = GDK_SURFACE_XDISPLAY(surface);
  ::Window child;
  // Translates the window's own origin (0,0) into root-window coordinates; zero means the
  // translation failed.
  return XTranslateCoordinates(display, GDK_SURFACE_XID(surface), DefaultRootWindow(display), 0, 0,
                               &x, &y, &child) != 0;
}

bool x11MoveWindow(GtkWindow* window, int x, int y) {
  GdkSurface* surface = x11Surface(window);
  if (surface == nullptr) return false;
  Display* display = GDK_SURFACE_XDISPLAY(surface);
  XMoveWindow(display, GDK_SURFACE_XID(surface), x, y);
  // Flushes so the move request leaves now rather than at GDK's next flush; true means sent, not
  // applied.
  XFlush(display);
  return true;
}

}  // namespace qm::shell
