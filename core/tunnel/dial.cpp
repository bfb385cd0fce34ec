/*
 * Opens a TCP connection for a "host:port" address as a coroutine, splitting at the last colon so
 * bracketed IPv6 hosts work, then resolving and connecting against one shared deadline. Each phase
 * races its operation against the same steady timer, so the timeout covers resolution and
 * connection together rather than each on its own. Failures come back as Result errors whose text
 * starts with "dial tcp", not as exceptions.
 */
#include "core/tunnel/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<tcp::socket>> dial(const std::string& address, std::chrono::milliseconds timeout) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto colon = address.rfind(':');
  // rfind takes the last colon, so "[::1]:8080" splits into "[::1]" and "8080"; an address with no
  // colon at all fails here, before any I/O.
  if (colon == std::string::npos) co_return Error::format("dial tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // Drops the brackets of an IPv6 literal, giving "::1" to the resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  tcp::resolver resolver(executor);
  // The || operator resumes with whichever operation finishes first and cancels the other; variant
  // index 1 means the timer won.
  auto resolved = co_await (resolver.async_resolve(host, port, tuple) || deadline.async_wait(tuple));
  if (resolved.index() == 1) co_return Error::format("dial tcp %s: i/o timeout", address);
  auto [resolveError, endpoints] = std::get<0>(resolved);
  if (resolveError) co_return Error::format("dial tcp: lookup %s: %s", host, resolveError.message());

  tcp::socket socket(executor);
  // The deadline is not reset, so connecting only gets whatever time resolving left over.
  auto connected = co_await (asio::async_connect(socket, endpoints, tuple) || deadline.async_wait(tuple));
  if (connected.index() == 1) co_return Error::format("dial tcp %s: i/o timeout", address);
  auto [connectError, endpoint] = std::get<0>(connected);
  if (connectError) co_return Error::format("dial tcp %s: connect: %s", address, connectError.message());
  // Small frames must not wait for the peer's delayed ACK.
  boost::system::error_code ignored;
  // A failure to set the option is ignored; the connection still works without it.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

}  // namespace qm::tunnel
