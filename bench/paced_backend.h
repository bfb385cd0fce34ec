// The tunnel benchmark's second model server, beside the fast Backend: one
// very large answer, and slow answers that hold their connection open.
//
//   /bulk?bytes=N            N bytes (default 1 MiB) with Content-Length,
//                            written as fast as the connection takes them
//   /drip?count=N&gap_ms=G   chunked: one byte every G ms (default 100),
//                            N times (default 30), then the end
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>

namespace qm::bench {

class PacedBackend {
 public:
  PacedBackend();
  ~PacedBackend();
  PacedBackend(const PacedBackend&) = delete;
  PacedBackend& operator=(const PacedBackend&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qm::bench
