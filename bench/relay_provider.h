// The relay benchmark's fake model provider: answers every POST with a
// server-sent event stream, in OpenAI's chat completion chunk format, or in
// Anthropic's Messages format when the path ends in "/messages".
//
// The stream's shape is read from the request body, wherever it stands (the
// user message's text survives every adaptor's conversion):
//   events=N   content events (default 100; 0 = until the client goes away)
//   gap_us=G   pause before each write (default 0: as fast as the socket takes them)
//   batch=B    events per write, B >= 1 (default 1: every event flushed on its own,
//              as a provider does)
// Every content event carries " tok ts=<steady clock, ns>" in its text: the
// moment its write began.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qm::bench {

class FakeProvider {
 public:
  explicit FakeProvider(unsigned threads);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Streams being written right now.
  int activeStreams() const { return active_.load(); }
  uint64_t connectionsAccepted() const { return accepted_.load(); }
  // CPU seconds its threads used so far.
  double cpuSeconds() const;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<int> active_{0};
  std::atomic<uint64_t> accepted_{0};
  std::vector<std::thread> threads_;
  std::vector<pid_t> threadIds_;
};

// The stream's shape as the provider reads it from a body.
struct StreamShape {
  long events = 100;
  long gapUs = 0;
  long batch = 1;
};
StreamShape streamShapeOf(std::string_view body);

// The text a client puts in its message to ask for that shape.
std::string streamShapeText(const StreamShape& shape);

}  // namespace qm::bench
