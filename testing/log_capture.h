// Collects the standard log channel's lines for one test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/log.h"

namespace qm::testing {

class LogCapture {
 public:
  // The sink may be called from any thread, so each line is stored under mu_, the same lock the
  // readers take.
  LogCapture() {
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Keep the message only, without date, time and source position.
      auto at = line.find(": ", 20);
      std::string message(at == std::string_view::npos ? line : line.substr(at + 2));
      if (!message.empty() && message.back() == '\n') message.pop_back();
      lines_.push_back(std::move(message));
    });
  }
  ~LogCapture() { log::setSink(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice counts once.
  size_t count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qm::testing
