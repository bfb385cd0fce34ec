/*
 * A model server on one io thread. The accept loop starts a coroutine for each connection, and
 * that coroutine reads requests in turn. A target beginning with /drip gets a chunked answer of
 * one-byte chunks spaced by a timer. Every other target gets a Content-Length body written in
 * blocks of up to 1 MiB. Query numbers fall back to defaults when they are absent or unreadable.
 */
#include "bench/paced_backend.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>

#include "bench/server_parts.h"

namespace qm::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The number after "key=" in the target's query, or `fallback`.
uint64_t queryValue(std::string_view target, std::string_view key, uint64_t fallback) {
  // Walks the '?' and each '&'. For "/drip?count=5&gap_ms=20" and key gap_ms, the first part
  // "count=5&gap_ms=20" does not match, and the part after '&' gives 20.
  size_t q = target.find('?');
  while (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    // The key must be followed directly by '=', so "countx=" does not match "count".
    if (rest.starts_with(key) && rest.size() > key.size() && rest[key.size()] == '=') {
      uint64_t v = fallback;
      // When no digits follow '=', from_chars leaves v at the fallback.
      std::from_chars(rest.data() + key.size() + 1, rest.data() + rest.size(), v);
      return v;
    }
    q = target.find('&', q + 1);
  }
  return fallback;
}

asio::awaitable<bool> sendBulk(tcp::socket& socket, uint64_t bytes) {
  // One static 1 MiB block, built once and reused for every piece.
  static const std::string block(1 << 20, 'x');
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(bytes) + "\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
  while (!ec && bytes > 0) {
    // For 2.5 MiB the pieces are 1 MiB, 1 MiB and 0.5 MiB.
    size_t piece = size_t(std::min<uint64_t>(bytes, block.size()));
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(block.data(), piece), kTuple);
    bytes -= piece;
  }
  co_return !ec;
}

asio::awaitable<bool> sendDrip(tcp::socket& socket, uint64_t count, uint64_t gapMs) {
  static const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
  asio::steady_timer timer(socket.get_executor());
  for (uint64_t i = 0; i < count && !ec; ++i) {
    timer.expires_after(std::chrono::milliseconds(gapMs));
    co_await timer.async_wait(kTuple);
    // One chunk of size 1 carrying a single '.'.
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer("1\r\n.\r\n", 6), kTuple);
  }
  // The zero-size chunk ends the chunked body.
  if (!ec)
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kTuple);
  co_return !ec;
}

}  // namespace

// The acceptor listens before the io thread starts, so port_ is set when the constructor returns.
PacedBackend::PacedBackend() : acceptor_(io_) {
  port_ = listenOnLoopback(acceptor_);
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

PacedBackend::~PacedBackend() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> PacedBackend::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    // Aborted means the io context is stopping. Other accept errors just try again.
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

// Answers requests one after another on the same connection, until the client stops sending or a
// write fails.
asio::awaitable<void> PacedBackend::serve(tcp::socket socket) {
  RequestReader requests(socket);
  for (;;) {
    bool got = co_await requests.next();
    if (!got) co_return;
    const std::string& target = requests.target();
    bool ok = target.starts_with("/drip")
                  ? co_await sendDrip(socket, queryValue(target, "count", 30),
                                      queryValue(target, "gap_ms", 100))
                  : co_await sendBulk(socket, queryValue(target, "bytes", 1 << 20));
    if (!ok) co_return;
  }
}

}  // namespace qm::bench
