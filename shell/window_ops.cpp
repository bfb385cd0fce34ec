/*
 * Maps an operation name from the page to a GTK or X11 call on the window and returns null, a
 * value, or an Error with a message for the page. Argument checks happen before any call, so a
 * malformed request only produces an Error. Moves and resizes need the press recorded by the
 * pointer grip, since the compositor starts them from a held button.
 */
#include "shell/window_ops.h"

#include <optional>
#include <utility>

#include "shell/x11_position.h"

namespace qm::shell {
namespace {

const json::Value none = nullptr;

// Two integers, as sizes and positions come.
std::optional<std::pair<int, int>> intPair(const json::Value& args, int min) {
  // Exactly two elements, each an integer inside int's range and at least min; for example [800,
  // 0] with min 1 fails, as does [1, 2, 3].
  if (!args.is_array() || args.size() != 2) return std::nullopt;
  for (const auto& v : args) {
    if (!v.is_number_integer()) return std::nullopt;
    // Checks both signednesses separately, so a huge unsigned value cannot wrap into range when
    // read as int64.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT32_MAX)) return std::nullopt;
    if (!v.is_number_unsigned() && v.get<int64_t>() > INT32_MAX) return std::nullopt;
    // With min INT32_MIN this also rejects values such as -3000000000 that int cannot hold.
    if (v.get<int64_t>() < min) return std::nullopt;
  }
  return std::pair{args[0].get<int>(), args[1].get<int>()};
}

std::optional<GdkSurfaceEdge> edgeNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, GdkSurfaceEdge> edges[] = {
      {"top", GDK_SURFACE_EDGE_NORTH},
      {"bottom", GDK_SURFACE_EDGE_SOUTH},
      {"left", GDK_SURFACE_EDGE_WEST},
      {"right", GDK_SURFACE_EDGE_EAST},
      {"top-left", GDK_SURFACE_EDGE_NORTH_WEST},
      {"top-right", GDK_SURFACE_EDGE_NORTH_EAST},
      {"bottom-left", GDK_SURFACE_EDGE_SOUTH_WEST},
      {"bottom-right", GDK_SURFACE_EDGE_SOUTH_EAST},
  };
  // Exact, case-sensitive match; "Top" or "bottom_right" give nullopt.
  for (const auto& [n, edge] : edges)
    if (n == name) return edge;
  return std::nullopt;
}

}  // namespace

Result<json::Value> WindowOps::run(std::string_view op, const json::Value& args) {
  GtkWidget* widget = GTK_WIDGET(window_);
  // The comma operator makes the GTK call and then returns null to the page.
  if (op == "minimise") return gtk_window_minimize(window_), none;
  if (op == "hide") return gtk_widget_set_visible(widget, FALSE), none;
  if (op == "quit") return g_application_quit(application_), none;
  if (op == "toggleFullscreen") {
    // Returns the state requested, not one confirmed by the window manager.
    bool full = !gtk_window_is_fullscreen(window_);
    if (full)
      gtk_window_fullscreen(window_);
    else
      gtk_window_unfullscreen(window_);
    return json::Value(full);
  }
  if (op == "isFullscreen") return json::Value(bool(gtk_window_is_fullscreen(window_)));
  if (op == "isFocused") return json::Value(bool(gtk_window_is_active(window_)));
  if (op == "getSize") {
    int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    // Before the window is laid out its width and height read 0, so the configured default size is
    // reported instead.
    if (width == 0 || height == 0) gtk_window_get_default_size(window_, &width, &height);
    return json::Value{{"width", width}, {"height", height}};
  }
  if (op == "setSize") {
    auto size = intPair(args, 1);
    if (!size) return Error{"setSize: expected a width and a height, whole numbers from 1"};
    gtk_window_set_default_size(window_, size->first, size->second);  // resizes a shown window
    return none;
  }
  if (op == "getPosition") {
    int x = 0, y = 0;
    // Fails on non-X11 backends, which the page receives as an error.
    if (!x11WindowPosition(window_, x, y))
      return Error{"getPosition: this desktop does not tell windows where they are"};
    return json::Value{{"x", x}, {"y", y}};
  }
  if (op == "setPosition") {
    // Any int is allowed for a position, so negative coordinates pass.
    auto at = intPair(args, INT32_MIN);
    if (!at) return Error{"setPosition: expected x and y, whole numbers"};
    if (!x11MoveWindow(window_, at->first, at->second))
      return Error{"setPosition: this desktop does not let windows place themselves"};
    return none;
  }
  if (op == "startMove") return startMove();
  if (op == "startResize") return startResize(args);
  return Error::format("unknown window operation %s", op);
}

Result<json::Value> WindowOps::startMove() {
  // The press being held supplies the device, button, coordinates and timestamp the move request
  // requires.
  auto press = grip_.held();
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!press || surface == nullptr) return Error{"startMove: no pointer button is held"};
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), press->device, int(press->button), press->x,
                          press->y, press->time);
  return none;
}

Result<json::Value> WindowOps::startResize(const json::Value& args) {
  std::optional<GdkSurfaceEdge> edge;
  if (args.is_array() && args.size() == 1 && args[0].is_string())
    edge = edgeNamed(args[0].get_ref<const std::string&>());
  // A missing, non-string or unknown edge name is rejected before the press is looked at.
  if (!edge) return Error{"startResize: expected an edge such as \"bottom-right\""};
  auto press = grip_.held();
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!press || surface == nullptr) return Error{"startResize: no pointer button is held"};
  gdk_toplevel_begin_resize(GDK_TOPLEVEL(surface), *edge, press->device, int(press->button),
                            press->x, press->y, press->time);
  return none;
}

}  // namespace qm::shell
