// The cancellation of one incoming request: cancelled when its client goes
// away, which abandons the provider call made for it.
#pragma once

#include <functional>
#include <mutex>

namespace qm::relay {

class Cancellation {
 public:
  // Idempotent; runs the hook (outside the lock) the first time.
  void cancel() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      hook = std::move(hook_);
    }
    if (hook) hook();
  }

  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // What cancel() does to the operation under way; run at once when the
  // request is already cancelled.
  void onCancel(std::function<void()> hook) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        hook_ = std::move(hook);
        return;
      }
    }
    hook();
  }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> hook_;
};

}  // namespace qm::relay
