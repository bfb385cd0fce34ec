// Records what the proxy manager tells the gateway, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/proxies/model_registry.h"

namespace qm::testing {

class RecordingRegistry : public proxies::ModelRegistry {
 public:
  void RegisterModel(const std::string& model, const std::string& url) override {
    std::lock_guard lock(mu_);
    calls_.push_back("register " + model + " " + url);
  }
  void UnregisterModel(const std::string& model) override {
    std::lock_guard lock(mu_);
    calls_.push_back("unregister " + model);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace qm::testing
