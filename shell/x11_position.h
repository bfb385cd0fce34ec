// Window positions, where the desktop lets a program know and choose them
// (X11). Wayland keeps them to itself: both calls then answer false.
#pragma once

#include <gtk/gtk.h>

namespace qm::shell {

bool x11WindowPosition(GtkWindow* window, int& x, int& y);
bool x11MoveWindow(GtkWindow* window, int x, int y);

}  // namespace qm::shell
