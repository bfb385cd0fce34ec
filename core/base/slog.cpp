/*
 * Forwards Info and Error messages under one mutex to a single installed handler; while none is
 * set, messages are dropped.
 */
#include "core/base/slog.h"

#include <mutex>

namespace qm::slog {
namespace {
std::mutex mu;
Handler handler;

void emit(Level level, std::string_view message) {
  std::lock_guard lock(mu);
  if (handler) handler(level, message);
}
}  // namespace

void setHandler(Handler h) {
  std::lock_guard lock(mu);
  handler = std::move(h);
}

void info(std::string_view message) { emit(Level::Info, message); }
void error(std::string_view message) { emit(Level::Error, message); }

}  // namespace qm::slog
