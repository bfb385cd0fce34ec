#include "core/base/runtime.h"

#include <algorithm>

#include "core/base/shared_loop.h"

namespace qm {

Runtime::Runtime(unsigned threads) : work_(io_.get_executor()) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // The shared loop may still be returning from handing us a completion.
  waitForSharedLoop();
}

}  // namespace qm
