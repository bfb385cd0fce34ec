#include "shell/pointer_grip.h"

namespace qm::shell {

PointerGrip::PointerGrip(GtkWidget* view) {
  // Raw button events in the capture phase, always passed on: the page
  // still gets every one of them.
  GtkEventController* watcher = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(watcher, GTK_PHASE_CAPTURE);
  g_signal_connect(watcher, "event", G_CALLBACK(onEvent), this);
  gtk_widget_add_controller(view, watcher);
}

gboolean PointerGrip::onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
  auto* grip = static_cast<PointerGrip*>(self);
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS: {
      double x = 0, y = 0;
      gdk_event_get_position(event, &x, &y);
      grip->press_ = Press{gdk_event_get_device(event), gdk_button_event_get_button(event), x, y,
                           gdk_event_get_time(event)};
      break;
    }
    case GDK_BUTTON_RELEASE:
      grip->press_.reset();
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace qm::shell
