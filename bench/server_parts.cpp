/*
 * Binds the benchmark servers' listening sockets to a system-chosen loopback port. RequestReader
 * reads one connection's requests in turn with a `MessageReader`. Bytes read past one request stay
 * in `pending_` and are fed to the next one, so pipelined requests are kept.
 */
#include "bench/server_parts.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

uint16_t listenOnLoopback(tcp::acceptor& acceptor) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  // The backlog of 4096 lets many benchmark connections wait to be accepted at once.
  acceptor.listen(4096);
  return acceptor.local_endpoint().port();
}

RequestReader::RequestReader(tcp::socket& socket) : socket_(socket) {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

// The first call skips the keep-alive check. Later calls end the connection if the previous
// request did not keep it alive, and otherwise reset the parser and body first.
asio::awaitable<bool> RequestReader::next() {
  if (!first_) {
    if (!reader_.keepAlive()) {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return false;
    }
    reader_.reset();
    body_.clear();
  }
  first_ = false;
  while (!reader_.done()) {
    if (pending_.empty()) {
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      pending_ = std::string_view(buf_.data(), n);
    }
    // `feed` returns how many bytes it consumed. Whatever is left in `pending_` belongs to the
    // next request and is not read again from the socket.
    pending_.remove_prefix(reader_.feed(pending_, [this](std::string_view p) { body_.append(p); }));
    if (reader_.failed()) co_return false;
  }
  co_return true;
}

}  // namespace qm::bench
