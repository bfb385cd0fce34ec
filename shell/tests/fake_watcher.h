// The desktop's tray host, as far as our tray icon sees it: a
// StatusNotifierWatcher on the test's session bus that records the items
// registering with it. Serves the bus from a thread of its own.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/tray/bus_thread.h"

namespace qm::shell::testing {

class FakeWatcher {
 public:
  FakeWatcher();  // returns once it owns its name
  ~FakeWatcher();

  // The service names items registered with, in order; waits for the first.
  std::vector<std::string> items() const;
  bool waitForItem(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void run(GMainLoop* loop);
  static void onMethodCall(GDBusConnection*, const char* sender, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool ready_ = false;
  std::vector<std::string> items_;
  BusThread thread_;
};

// The session bus, as the test's own client sees it.
GDBusConnection* sessionBus();

// A property of a bus object, or null (the caller unrefs).
GVariant* busProperty(const std::string& service, const char* path, const char* interface,
                      const char* name);

// The labels of a dbusmenu's top entries, "-" for a separator.
std::vector<std::string> menuLabels(const std::string& service, const char* path);

}  // namespace qm::shell::testing
