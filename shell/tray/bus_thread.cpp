/*
 * start creates a fresh context and loop and runs `body` on a new thread with that context pushed
 * as thread default, so the sources and bus objects created inside `body` attach to it. stop
 * queues a quit on the same context, joins, and frees both.
 */
#include "shell/tray/bus_thread.h"

namespace qm::shell {

namespace {
gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  // Removing the source means the quit runs only once.
  return G_SOURCE_REMOVE;
}
}  // namespace

void BusThread::start(std::function<void(GMainLoop* loop)> body) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, body = std::move(body)] {
    g_main_context_push_thread_default(context_);
    body(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

void BusThread::stop() {
  if (!thread_.joinable()) return;
  // Queued, so a loop that has not started yet still ends at once.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, quitLoop, loop_, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  // Join before the unrefs, because `body` still holds the loop until it returns.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
}

}  // namespace qm::shell
