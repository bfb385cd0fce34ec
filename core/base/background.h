// Fire-and-forget tasks that still end before their owner does: each runs on
// a thread of its own, and the destructor waits for those still running.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qm {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { wait(); }

  void run(std::function<void()> task) {
    std::lock_guard lock(mu_);
    // Threads that are done are joined as new ones start.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto& slot = threads_.emplace_back();
    slot.thread = std::thread([&slot, task = std::move(task)] {
      task();
      slot.done = true;
    });
  }

  // Waits for every task started so far.
  void wait() {
    std::list<Slot> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& slot : threads) slot.thread.join();
  }

 private:
  struct Slot {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu_;
  std::list<Slot> threads_;
};

}  // namespace qm
