/*
 * Runs the benchmark's HTTP backend on loopback: an accept coroutine spawns one coroutine per
 * connection, all on one io_context that the constructor's threads run. Each connection serves
 * requests one after another. It answers /v1/stream targets with a chunked event stream timed by
 * the query, and every other target with one prebuilt JSON answer. A write error or the end of
 * requests ends that connection's coroutine, and the socket closes with it. The destructor stops
 * the io_context and joins the threads.
 */
#include "bench/backend.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "bench/server_parts.h"

namespace qm::bench {
namespace {

// Awaiting with this token yields (error_code, result) instead of throwing, so every failed accept
// or write below is handled by checking ec in place.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string makeSmallAnswer() {
  std::string body =
      R"({"id":"chatcmpl-bench-0001","object":"chat.completion","created":1767225600,)"
      R"("model":"bench-model","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"The quick brown fox jumps over the lazy dog. Pack my box with five )"
      R"(dozen liquor jugs."},"finish_reason":"stop"}],"usage":{"prompt_tokens":24,)"
      R"("completion_tokens":18,"total_tokens":42}})";
  // Content-Length is computed from the body, so the JSON above can be edited without touching the
  // header.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The number after `key` in a query ("n=" in "/v1/stream?n=200"), or `fallback`.
long queryNumber(std::string_view target, std::string_view key, long fallback) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return fallback;
  std::string_view query = target.substr(q + 1);
  for (size_t pos = 0; pos < query.size();) {
    size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    // The '=' check keeps key "n" from matching a pair like "nx=5"; for
    // "/v1/stream?n=200&gap_us=500", key "gap_us" skips "n=200" and reads 500.
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      long v = fallback;
      std::from_chars(pair.data() + key.size() + 1, pair.data() + pair.size(), v);
      return v;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return fallback;
}

std::string chunk(std::string_view data) {
  char size[20];
  // The size line is hex: 37 bytes of data give "25\r\n", then the data and a closing CRLF.
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, size_t(n));
  out.append(data);
  out.append("\r\n");
  return out;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<bool> streamEvents(tcp::socket& socket, long count, long gapUs) {
  static const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
  if (ec) co_return false;
  asio::steady_timer timer(socket.get_executor());
  for (long i = 0; i < count; ++i) {
    timer.expires_after(std::chrono::microseconds(gapUs));
    co_await timer.async_wait(kTuple);
    char event[256];
    // t is stamped just before the write, on the steady clock that measureStream compares arrival
    // times against, so formatting and write time fall into the measured delay.
    int len = std::snprintf(event, sizeof event,
                            "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\","
                            "\"choices\":[{\"index\":0,\"delta\":{\"content\":\" token\"}}],"
                            "\"i\":%ld,\"t\":%lld}\n\n",
                            i, static_cast<long long>(nowNs()));
    std::string piece = chunk(std::string_view(event, size_t(len)));
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(piece), kTuple);
    if (ec) co_return false;
  }
  // The [DONE] event is followed by the zero-size chunk that ends the chunked body, so the
  // client's reader sees the message complete.
  std::string tail = chunk("data: [DONE]\n\n") + "0\r\n\r\n";
  std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(tail), kTuple);
  co_return !ec;
}

}  // namespace

const std::string& smallAnswer() {
  // Built once on first use; returning a reference keeps the buffer alive across the asynchronous
  // write in serve.
  static const std::string answer = makeSmallAnswer();
  return answer;
}

Backend::Backend(unsigned threads) : acceptor_(io_) {
  port_ = listenOnLoopback(acceptor_);
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { io_.run(); });
}

Backend::~Backend() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

asio::awaitable<void> Backend::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) {
      // Aborted means the acceptor was cancelled or closed, so the loop ends; any other accept
      // error is skipped and accepting goes on.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    accepted_.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Backend::serve(tcp::socket socket) {
  RequestReader requests(socket);
  for (;;) {
    bool got = co_await requests.next();
    if (!got) co_return;
    const std::string& target = requests.target();
    if (target.starts_with("/v1/stream")) {
      bool ok = co_await streamEvents(socket, queryNumber(target, "n", 100),
                                      queryNumber(target, "gap_us", 2000));
      if (!ok) co_return;
    } else {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(smallAnswer()), kTuple);
      if (ec) co_return;
    }
  }
}

}  // namespace qm::bench
