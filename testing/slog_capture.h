// Collects the structured log channel's lines for one test. The channel has
// one handler: make one capture per test, not one per case.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/slog.h"

namespace qm::testing {

class SlogCapture {
 public:
  struct Line {
    slog::Level level;
    std::string message;
  };

  SlogCapture() {
    slog::setHandler([this](slog::Level level, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(message)});
    });
  }
  ~SlogCapture() { slog::setHandler(nullptr); }

  // Forgets what was collected so far (one capture per test; do not nest).
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }
  bool contains(slog::Level level, std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.level == level && l.message.find(text) != std::string::npos;
    });
  }
  size_t count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const Line& l) { return l.message.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace qm::testing
