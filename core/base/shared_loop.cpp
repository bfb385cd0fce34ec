#include "core/base/shared_loop.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

namespace qm {

namespace {

struct Loop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

std::atomic<Loop*> started{nullptr};

Loop& loop() {
  static Loop* l = [] {
    auto* created = new Loop;  // never destroyed: it serves until the process ends
    created->thread.detach();
    started.store(created);
    return created;
  }();
  return *l;
}

}  // namespace

boost::asio::any_io_executor sharedLoop() { return loop().io.get_executor(); }

void waitForSharedLoop() {
  Loop* l = started.load();
  if (l == nullptr) return;
  // The loop has one thread: once this runs, every handler queued before it
  // has returned.
  std::promise<void> done;
  boost::asio::post(l->io, [&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace qm
