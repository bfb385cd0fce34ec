// A blocking HTTP/1.1 client on a bare socket for the server and proxy tests:
// it writes raw request bytes and parses answers with Beast's parser, piece by
// piece when a test wants to watch a stream arrive. Reads give up after a few
// seconds, so a fault fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qm::proxies::test {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

class TestClient {
 public:
  explicit TestClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TestClient() { ::close(fd_); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      raw.remove_prefix(size_t(n));
    }
    return true;
  }

  // Starts reading the next answer; `head` when it answers a HEAD request.
  void expect(bool head = false) {
    parser_.emplace();
    parser_->eager(true);
    parser_->body_limit(boost::none);
    if (head) parser_->skip(true);
    feed();
  }

  bool readHeader() {
    while (!parser_->is_header_done())
      if (!pump()) return false;
    return true;
  }

  // Reads until the body holds `text`; false if the answer ends without it.
  bool readBodyUntil(std::string_view text) {
    while (parser_->get().body().find(text) == std::string::npos)
      if (parser_->is_done() || !pump()) return false;
    return true;
  }

  // Reads to the end of the answer; false when the connection ends first.
  bool readAll() {
    while (!parser_->is_done())
      if (!pump()) return parser_->is_done();
    return true;
  }

  const Response& response() const { return parser_->get(); }

  // Sends a request and reads the whole answer.
  std::optional<Response> request(std::string_view raw, bool head = false) {
    if (!send(raw)) return std::nullopt;
    expect(head);
    if (!readAll()) return std::nullopt;
    return parser_->release();
  }

  // Whether the server closes the connection: a read ends with no more data.
  bool closedByPeer() {
    if (!pending_.empty()) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Whether a connection to the port is refused right now.
  static bool refuses(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                   errno == ECONNREFUSED;
    ::close(fd);
    return refused;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  // Receives once and parses what came; false at the end of the connection,
  // on a timeout or on an answer that does not parse.
  bool pump() {
    if (failed_) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      boost::beast::error_code ec;
      if (n == 0 && parser_->is_header_done()) parser_->put_eof(ec);
      return false;
    }
    pending_.append(buf, size_t(n));
    feed();
    return !failed_;
  }

  void feed() {
    while (!pending_.empty() && !parser_->is_done()) {
      boost::beast::error_code ec;
      size_t used = parser_->put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) {
        failed_ = true;
        break;
      }
      if (used == 0) break;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool failed_ = false;
  std::string pending_;
  std::optional<http::response_parser<http::string_body>> parser_;
};

}  // namespace qm::proxies::test
