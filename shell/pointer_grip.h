// The pointer press the page's drag region or resize edge starts from. The
// page only asks for a move or a resize; the device, button, place and time
// the desktop needs come from the press GTK saw on the web view, while the
// button is still held.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace qm::shell {

class PointerGrip {
 public:
  struct Press {
    GdkDevice* device;
    guint button;
    double x, y;  // in the window's surface coordinates
    guint32 time;
  };

  explicit PointerGrip(GtkWidget* view);  // the view owns the controller
  std::optional<Press> held() const { return press_; }

 private:
  static gboolean onEvent(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
  std::optional<Press> press_;
};

}  // namespace qm::shell
