// The model server stand-in the hop benchmark talks to, fast enough not to be
// what we measure: Asio on a thread or two, keep-alive, two answers.
//
//   any path        a ~300-byte JSON answer with Content-Length
//   /v1/stream?n=N&gap_us=G
//                   N server-sent events, one every G microseconds, chunked;
//                   each event carries the steady-clock time it was sent at
//                   ("t", nanoseconds) and its number ("i"), then
//                   "data: [DONE]".
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qm::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The JSON answer every plain request gets.
const std::string& smallAnswer();

class Backend {
 public:
  explicit Backend(unsigned threads);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint64_t connectionsAccepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> accepted_{0};
  std::vector<std::thread> threads_;
};

}  // namespace qm::bench
