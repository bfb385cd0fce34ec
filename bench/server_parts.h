// What the benchmark's servers share: a listening socket on a free loopback
// port, and the requests of one connection read one after the other.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/http_message.h"

namespace qm::bench {

// Opens `acceptor` on 127.0.0.1 at a port the system picks; returns the port.
uint16_t listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor);

// Sets no-delay on the socket: the servers answer at once.
class RequestReader {
 public:
  explicit RequestReader(boost::asio::ip::tcp::socket& socket);

  // Reads the next request, head and body; false when the connection ended,
  // sent something unreadable, or the previous request did not keep it (its
  // sending side is then shut down).
  boost::asio::awaitable<bool> next();

  // Of the request last read.
  const std::string& target() const { return reader_.target(); }
  const std::string& body() const { return body_; }

 private:
  boost::asio::ip::tcp::socket& socket_;
  MessageReader reader_{MessageReader::Kind::Request};
  std::array<char, 16384> buf_;
  std::string_view pending_;  // read from the socket, not yet fed
  std::string body_;
  bool first_ = true;
};

}  // namespace qm::bench
