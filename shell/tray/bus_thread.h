// A thread of its own that serves a private GLib main context, for bus
// objects that must answer whatever the UI thread is doing: what `body` sets
// up there (objects, name watches, sources) is served while it runs the loop
// it is handed.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace qm::shell {

class BusThread {
 public:
  BusThread() = default;
  ~BusThread() { stop(); }
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  // Starts the thread, which runs `body` with the context as its thread
  // default; `body` runs the loop (g_main_loop_run) and cleans up after it.
  void start(std::function<void(GMainLoop* loop)> body);
  bool started() const { return thread_.joinable(); }
  // Ends the loop, also one not running yet, and waits for `body` to
  // return. Not from the thread itself.
  void stop();

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace qm::shell
