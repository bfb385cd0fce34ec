// A single-target reverse proxy with a connection pool of its own.
//
// For each request: the outgoing URL takes scheme and host of the target; its
// path is the target's path and the request's path joined by exactly one "/";
// its query is the target's and the request's joined by "&". The Host header
// is passed on unchanged, the client's address is appended to
// X-Forwarded-For, hop-by-hop headers are dropped both ways. Both bodies are
// streamed: each piece read from one side is written to the other at once.
// When the backend cannot be reached or fails, "http: proxy error: %v" is
// logged and the client gets 502 with an empty body.
//
// Pool: connections to the backend are kept for reuse, at most 2 idle per
// host and 100 in all, each closed after 90 s idle; connecting may take 30 s.
// HTTP/1.1; no outgoing proxy from the environment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/url/url.hpp>

#include "core/proxies/http_server.h"

namespace qm::proxies {

struct PoolLimits {
  size_t maxIdlePerHost = 2;
  size_t maxIdleTotal = 100;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
};

class ReverseProxy {
 public:
  ReverseProxy(asio::io_context& io, boost::urls::url target, PoolLimits limits = {});
  ~ReverseProxy();

  // Forwards one request and writes the answer. Request body bytes are added
  // to *bodyBytes as they pass (when given). Returns keep-alive.
  asio::awaitable<bool> serve(ServerRequest& req, std::atomic<int64_t>* bodyBytes);

  // Closes every idle pooled connection.
  void closeIdle();

  // Number of idle pooled connections (for tests).
  size_t idleCount() const;

  // The outgoing target (path and query) for a request target, as joined above.
  static std::string joinTarget(const boost::urls::url& base, std::string_view requestTarget);

 private:
  struct Pool;
  asio::io_context& io_;
  boost::urls::url target_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace qm::proxies
