/*
 * Hands work to the GLib default main context as idle sources, with one mutex-guarded flag,
 * closed, that drops queued work and releases waiters once close() has run.
 */
#include "shell/ui_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace qm::shell::ui {
namespace {

std::mutex mu;
std::condition_variable changed;
bool closed = false;

struct Work {
  std::function<void()> run;
};

gboolean dispatch(gpointer data) {
  {
    std::lock_guard lock(mu);
    if (closed) return G_SOURCE_REMOVE;  // the window and the page may be gone
  }
  // Runs outside the lock, since the work may itself call post or runAndWait, and those lock mu.
  static_cast<Work*>(data)->run();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

bool post(std::function<void()> work) {
  std::lock_guard lock(mu);
  if (closed) return false;
  // Always a queued source: g_main_context_invoke would run the work right
  // here when no thread holds the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns the Work; destroy frees it whether it ran or was dropped.
  g_source_set_callback(source, dispatch, new Work{std::move(work)}, destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return true;
}

bool runAndWait(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return true;
  }
  // Shared so the flag outlives this frame if the waiter returns on close before the work runs.
  auto done = std::make_shared<bool>(false);
  bool queued = post([work = std::move(work), done] {
    work();
    std::lock_guard lock(mu);
    *done = true;
    changed.notify_all();
  });
  if (!queued) return false;
  std::unique_lock lock(mu);
  // Wakes on completion or on close; a close before the work ran yields false.
  changed.wait(lock, [&] { return *done || closed; });
  return *done;
}

void close() {
  std::lock_guard lock(mu);
  closed = true;
  changed.notify_all();
}

}  // namespace qm::shell::ui
