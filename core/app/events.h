// Named events from the core to the page ("auth:login", ...). Each is
// declared once at process start; an event sent while no page is attached
// reaches no one and is not replayed.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace qm::app {

inline constexpr char kEventAuthLogin[] = "auth:login";
inline constexpr char kEventAuthLogout[] = "auth:logout";
inline constexpr char kEventProxyChanged[] = "proxy:changed";

class Events {
 public:
  using Sink = std::function<void(std::string_view name, const json::Value& payload)>;

  // Declares the three events of the core.
  Events();

  // Declaring a name twice, or a name the shell keeps for itself, is a
  // programming error and ends the process.
  void declare(std::string name);
  bool declared(std::string_view name) const;

  // The page's transport; an empty function detaches it.
  void attach(Sink sink);
  void emit(std::string_view name, const json::Value& payload);

 private:
  mutable std::mutex mu;
  std::set<std::string, std::less<>> names;
  Sink sink;
};

}  // namespace qm::app
