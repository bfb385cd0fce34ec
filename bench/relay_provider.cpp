/*
 * A fake model provider that streams answers from Boost.Asio coroutines on several threads sharing
 * one io_context. acceptLoop spawns serve for each socket. serve reads requests one after another
 * and passes each to streamAnswer. streamAnswer writes the head, the Anthropic start events if
 * needed, then paced and stamped content events as chunks, then the tail and the final empty
 * chunk. The counters are atomic because coroutines update them from any pool thread. Thread ids
 * are recorded so the pool's CPU time can be summed.
 */
#include "bench/relay_provider.h"

#include <unistd.h>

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
#include <latch>

#include "bench/cpu_time.h"
#include "bench/server_parts.h"

namespace qm::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as tuple values instead of exceptions, so every await checks ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const char kHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

const char kAnthropicStart[] =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_bench\","
    "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"bench-model\",\"content\":[],"
    "\"usage\":{\"input_tokens\":24,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Parses digits right after the key, e.g. "events=40 gap_us" gives 40. It returns fallback when
// the key is missing or no digits follow.
long numberAfter(std::string_view body, std::string_view key, long fallback) {
  size_t at = body.find(key);
  if (at == std::string_view::npos) return fallback;
  long v = fallback;
  std::from_chars(body.data() + at + key.size(), body.data() + body.size(), v);
  return v;
}

// Appends one content event of the given format.
void appendEvent(std::string& out, bool anthropic, int64_t stamp) {
  char event[320];
  int n = anthropic
              ? std::snprintf(event, sizeof event,
                              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
                              "\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\" tok "
                              "ts=%lld\"}}\n\n",
                              static_cast<long long>(stamp))
              : std::snprintf(event, sizeof event,
                              "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion."
                              "chunk\",\"created\":1767225600,\"model\":\"bench-model\","
                              "\"choices\":[{\"index\":0,\"delta\":{\"content\":\" tok "
                              "ts=%lld\"},\"finish_reason\":null}]}\n\n",
                              static_cast<long long>(stamp));
  out.append(event, size_t(n));
}

// Written only when events > 0. With events = 0, the loop in streamAnswer ends only on a write
// error, and that returns before the tail.
std::string tail(bool anthropic, long events) {
  char text[512];
  int n = anthropic
              ? std::snprintf(text, sizeof text,
                              "event: content_block_stop\ndata: {\"type\":\"content_block_stop\","
                              "\"index\":0}\n\nevent: message_delta\ndata: {\"type\":\"message_"
                              "delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{"
                              "\"output_tokens\":%ld}}\n\nevent: message_stop\ndata: "
                              "{\"type\":\"message_stop\"}\n\n",
                              events)
              : std::snprintf(text, sizeof text,
                              "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion."
                              "chunk\",\"created\":1767225600,\"model\":\"bench-model\","
                              "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
                              "\"usage\":{\"prompt_tokens\":24,\"completion_tokens\":%ld,"
                              "\"total_tokens\":%ld}}\n\ndata: [DONE]\n\n",
                              events, events + 24);
  return std::string(text, size_t(n));
}

// Wraps `data` as one chunk of a chunked body, in place.
void frameChunk(std::string& data, size_t from) {
  char size[20];
  // The hex size counts only the payload from `from` on, not the size line itself. For example,
  // 300 bytes gives "12c\r\n".
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size() - from);
  data.insert(from, size, size_t(n));
  data.append("\r\n");
}

asio::awaitable<bool> streamAnswer(tcp::socket& socket, bool anthropic, StreamShape shape) {
  std::string out = kHead;
  if (anthropic) {
    size_t from = out.size();
    out += kAnthropicStart;
    // The start events are framed as one chunk and go out in the same write as the head.
    frameChunk(out, from);
  }
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
  asio::steady_timer timer(socket.get_executor());
  // A write error ends the loop. For an endless stream, that happens only when the client goes
  // away.
  for (long sent = 0; !ec && (shape.events == 0 || sent < shape.events);) {
    if (shape.gapUs > 0) {
      timer.expires_after(std::chrono::microseconds(shape.gapUs));
      co_await timer.async_wait(kTuple);
    }
    // The last write may be short: events=10 with batch=4 gives writes of 4, 4 and 2.
    long count = shape.events == 0 ? shape.batch : std::min(shape.batch, shape.events - sent);
    out.clear();
    // One stamp serves every event in the write. It is taken after the pause, so the measured
    // delay covers formatting, the write and the relay, but not the gap.
    int64_t stamp = nowNs();
    for (long i = 0; i < count; ++i) appendEvent(out, anthropic, stamp);
    frameChunk(out, 0);
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(out), kTuple);
    sent += count;
  }
  if (ec) co_return false;
  out = tail(anthropic, shape.events);
  frameChunk(out, 0);
  // The zero-length chunk ends the body, so the connection can carry the next request.
  out += "0\r\n\r\n";
  std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(out), kTuple);
  co_return !ec;
}

}  // namespace

StreamShape streamShapeOf(std::string_view body) {
  StreamShape s;
  // Negative values become 0. batch is at least 1, so each write carries an event.
  s.events = std::max(0L, numberAfter(body, "events=", s.events));
  s.gapUs = std::max(0L, numberAfter(body, "gap_us=", s.gapUs));
  s.batch = std::max(1L, numberAfter(body, "batch=", s.batch));
  return s;
}

std::string streamShapeText(const StreamShape& s) {
  return "events=" + std::to_string(s.events) + " gap_us=" + std::to_string(s.gapUs) +
         " batch=" + std::to_string(s.batch);
}

FakeProvider::FakeProvider(unsigned threads) : acceptor_(io_) {
  port_ = listenOnLoopback(acceptor_);
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  threads = std::max(1u, threads);
  threadIds_.resize(threads);
  // The latch holds the constructor until every thread has stored its id in its own slot, so
  // cpuSeconds never sees a missing one.
  std::latch named(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, i, &named] {
      threadIds_[i] = ::gettid();
      named.count_down();
      io_.run();
    });
  named.wait();
}

double FakeProvider::cpuSeconds() const {
  double total = 0;
  for (pid_t tid : threadIds_) total += threadCpuSeconds(tid);
  return total;
}

// Stopping io_ ends run() in every thread so that join returns.
FakeProvider::~FakeProvider() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

asio::awaitable<void> FakeProvider::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    // operation_aborted means the acceptor is shut. Any other accept error is skipped and
    // accepting goes on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    accepted_.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeProvider::serve(tcp::socket socket) {
  RequestReader requests(socket);
  for (;;) {
    bool got = co_await requests.next();
    if (!got) co_return;
    std::string_view path(requests.target());
    // The query string is dropped, so a path ending in "/messages?x" still gets the Anthropic
    // format.
    path = path.substr(0, path.find('?'));
    active_.fetch_add(1);
    bool ok =
        co_await streamAnswer(socket, path.ends_with("/messages"), streamShapeOf(requests.body()));
    active_.fetch_sub(1);
    // A failed write ends the connection. After a full answer, the loop waits for another request
    // on the same socket.
    if (!ok) co_return;
  }
}

}  // namespace qm::bench
