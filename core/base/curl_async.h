// Outbound HTTP(S) through libcurl's multi interface, driven by Asio: many
// exchanges at once on one io_context, each answer streamed piece by piece
// into a coroutine with backpressure.
//
//   auto pool = makeCurlMulti(io.get_executor(), {.maxConnectionsPerHost = 500});
//   HttpExchange ex(pool, {.method = "POST", .url = url, .body = json});
//   auto head = co_await ex.start();              // the final answer's head
//   while (auto piece = co_await ex.read()) {     // "" once the body is over
//     if (piece->empty()) break;
//     ...
//   }
//
// A CurlMulti is one connection pool with its settings. Exchanges hold on to
// the pool they were made with, so a new pool (new settings) can replace an
// old one while the old one's exchanges run to their end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace qm {

namespace asio = boost::asio;

// Header lines in order, names spelled as sent or received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Settings of one connection pool.
struct CurlMultiConfig {
  long maxIdleConnections = 0;     // connections kept for reuse in all; 0 = curl's own
  long maxConnectionsPerHost = 0;  // further requests to that host wait; 0 = no limit
  long maxConnections = 0;         // open at once in all, further requests wait; 0 = no limit
};

class CurlMulti;

// A pool whose sockets and timers run on `executor` (curl itself is driven on
// a strand of it). Destroy pools and exchanges before the io_context.
std::shared_ptr<CurlMulti> makeCurlMulti(asio::any_io_executor executor,
                                         const CurlMultiConfig& config = {});

struct HttpRequestOptions {
  std::chrono::milliseconds timeout{0};         // the whole exchange, body included; 0 = none
  std::chrono::milliseconds connectTimeout{0};  // 0 = curl's own (300 s)
  bool followRedirects = false;
  long maxRedirects = 10;
  // Ask for gzip when the request names neither Accept-Encoding nor Range and
  // is not HEAD. A compressed answer then arrives decoded, and its head comes
  // without Content-Encoding and Content-Length.
  bool requestGzip = false;
  std::chrono::seconds keepAliveInterval{0};  // TCP keep-alive probes; 0 = none
  std::chrono::seconds maxConnectionIdle{
      0};                   // pooled connections idle longer are not reused; 0 = curl's
  bool http11Only = false;  // otherwise HTTP/2 where TLS offers it
  // Proxies come from the environment (http_proxy, https_proxy, no_proxy) as
  // curl reads them; this keeps localhost and loopback addresses direct.
  bool directToLoopback = false;
  size_t pieceSize = 32768;  // the largest piece read() hands out
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent as given, after Host. Content-Length and Transfer-Encoding are ours
  // to set and are left out; no User-Agent or Accept is added.
  HeaderList headers{};
  // Sent with a Content-Length when not empty, and always for POST, PUT and
  // PATCH (GET with a body goes out as GET with that body).
  std::string body{};
  HttpRequestOptions options{};
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  HeaderList headers;  // the final answer's only, after redirects and 1xx
  std::string url;     // the request's URL, or where its redirects led

  // The first value of a header, matched without regard to case; "" if absent.
  std::string header(std::string_view name) const;
};

class CurlTransfer;

// One request and its answer. start() and read() are awaited one at a time;
// cancel() may be called from any thread. Failures are worded as
// `Post "http://127.0.0.1:1/x": <cause>`.
class HttpExchange {
 public:
  HttpExchange(std::shared_ptr<CurlMulti> multi, HttpRequest request);
  HttpExchange(HttpExchange&&) noexcept = default;
  HttpExchange& operator=(HttpExchange&& other) noexcept;
  ~HttpExchange();  // cancels an exchange still running

  // Sends the request; completes once the head of the final answer arrived,
  // or with the error that ended the exchange before that.
  asio::awaitable<Result<ResponseHead>> start();

  // The next piece of the body, "" at its end, or the error that cut it short
  // (after the pieces that came before it). The transfer pauses while a piece
  // waits to be read.
  asio::awaitable<Result<std::string>> read();

  // Aborts the transfer: awaits under way and any later ones fail. An await
  // cancelled through Asio (terminal cancellation) cancels the exchange too.
  void cancel();

 private:
  std::shared_ptr<CurlTransfer> transfer_;
};

}  // namespace qm
