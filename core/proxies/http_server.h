// A small HTTP/1.1 server on one loopback listener, in the manner of the
// Beast examples: one coroutine per connection, keep-alive, and a graceful
// shutdown that stops accepting, closes idle connections and lets requests in
// flight finish.
//
// The handler sees each request with its header read and its body still on
// the wire, so that bodies stream through without being held in memory.
// Requests whose path is not in clean form (repeated slashes, "." or ".."
// segments) never reach the handler: they are redirected to the cleaned path
// with status 301.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"

namespace qm::proxies {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One request on one connection. The parser holds the header; the body (if
// any) is read by the handler through the same parser, socket and buffer.
struct ServerRequest {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  http::request_parser<http::buffer_body>& parser;
  tcp::endpoint remote;

  const http::request<http::buffer_body>& header() const { return parser.get(); }
};

// Serves one request. Returns whether the connection may carry another one;
// the handler must have consumed the request body and written a complete
// response when it returns true.
using Handler = std::function<asio::awaitable<bool>(ServerRequest&)>;

// Writes a short plain-text reply: the message and a newline, content type
// text/plain in UTF-8, content sniffing forbidden. Returns keep-alive.
asio::awaitable<bool> replyText(ServerRequest& req, http::status status, std::string_view message);

// Reads the whole request body (answering "100 Continue" first when the
// client waits for it). Fails with the reason the body could not be read.
asio::awaitable<Result<std::string>> readWholeBody(ServerRequest& req);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Binds 127.0.0.1:port and listens. Fails with the system's text.
  static Result<std::shared_ptr<HttpServer>> listen(asio::io_context& io, uint16_t port,
                                                    Handler handler);
  ~HttpServer();

  // Starts serving. `onServeError` is called once if accepting fails for any
  // reason other than shutdown.
  void start(std::function<void(const Error&)> onServeError);

  // Graceful shutdown; safe to call from any thread, more than once.
  void shutdown();

  uint16_t port() const { return port_; }

 private:
  struct State;
  HttpServer(asio::io_context& io, tcp::acceptor acceptor, Handler handler);
  asio::awaitable<void> acceptLoop(std::function<void(const Error&)> onServeError);
  asio::awaitable<void> serveConnection(tcp::socket socket);

  asio::io_context& io_;
  std::shared_ptr<State> state_;
  Handler handler_;
  uint16_t port_;
};

// The clean form of a URL path: "." and ".." resolved, repeated slashes
// collapsed, a trailing slash kept, "/" for an empty path.
std::string cleanPath(std::string_view path);

}  // namespace qm::proxies
