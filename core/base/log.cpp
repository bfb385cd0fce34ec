/*
 * Each log line gets a local-time prefix and is then passed, under one mutex, to the installed
 * sink or else to standard error.
 */
#include "core/base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace qm::log {
namespace {
std::mutex sinkMu;
Sink sink;
}  // namespace

std::string prefix(const char* file, int line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(stamp) + file + ":" + std::to_string(line) + ": ";
}

void write(const char* file, int line, std::string_view message) {
  std::string text = prefix(file, line);
  text += message;
  // Every line ends in exactly one added newline unless the message already ends in one.
  if (text.empty() || text.back() != '\n') text += '\n';
  // The lock keeps lines from different threads whole and stops setSink from swapping the sink in
  // the middle of a write.
  std::lock_guard lock(sinkMu);
  if (sink) {
    sink(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

void setSink(Sink s) {
  std::lock_guard lock(sinkMu);
  sink = std::move(s);
}

}  // namespace qm::log
