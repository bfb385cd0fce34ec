// A host without a desktop that records what the core asked of it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/host.h"

namespace qm::testing {

class FakeHost : public app::Host {
 public:
  void openBrowser(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
  }
  void showWindow() override { ++windowShown; }
  void startTray() override { ++trayStarted; }
  void watchURLActivation() override { ++urlHandlerRegistered; }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

  std::atomic<int> windowShown{0};
  std::atomic<int> trayStarted{0};
  std::atomic<int> urlHandlerRegistered{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace qm::testing
