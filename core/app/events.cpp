/*
 * Keeps the set of declared event names and the one attached sink under a single mutex, and
 * forwards each emitted event to that sink. declare ends the process on a duplicate name or a
 * shell prefix, and emit drops any name that was never declared.
 */
#include "core/app/events.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/log.h"

namespace qm::app {

Events::Events() {
  declare(kEventAuthLogin);
  declare(kEventAuthLogout);
  declare(kEventProxyChanged);
}

void Events::declare(std::string name) {
  std::lock_guard lock(mu);
  // The shell's own events live under these prefixes.
  bool reserved = name.starts_with("window:") || name.starts_with("app:") ||
                  name.starts_with("shell:");
  if (reserved || !names.insert(name).second) {
    std::fprintf(stderr, "fatal: event \"%s\" %s\n", name.c_str(),
                 reserved ? "is reserved by the shell" : "is declared twice");
    std::abort();
  }
}

bool Events::declared(std::string_view name) const {
  std::lock_guard lock(mu);
  return names.contains(name);
}

void Events::attach(Sink s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

void Events::emit(std::string_view name, const json::Value& payload) {
  Sink current;
  {
    std::lock_guard lock(mu);
    if (!names.contains(name)) {
      QLOG("undeclared event %s dropped", name);
      return;
    }
    // The sink is copied here and called after the lock is released, so a sink that emits again or
    // attaches a new sink cannot deadlock on mu.
    current = sink;
  }
  if (current) current(name, payload);
}

}  // namespace qm::app
