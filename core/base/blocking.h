// Runs a coroutine on an executor and waits for its value on the calling
// thread. For the synchronous edges of the core (bound methods, background
// threads); never call it on a thread of the same io_context.
#pragma once

#include <exception>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace qm {

template <class Executor, class F>
auto blockingCall(const Executor& executor, F&& f) {
  using T = typename decltype(f())::value_type;
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      executor, [&]() -> boost::asio::awaitable<void> { promise.set_value(co_await f()); },
      [&](std::exception_ptr e) {
        if (e) promise.set_exception(e);
      });
  return future.get();
}

}  // namespace qm
