// The shared outbound client for provider calls: one connection pool for all
// requests, with its settings, replaceable while requests are under way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/base/curl_async.h"
#include "core/base/error.h"
#include "core/relay/cancellation.h"

namespace qm::relay {

using namespace std::chrono_literals;

// The settings of the shared client, with the values installed at start.
struct PoolConfig {
  long MaxIdleConns = 2000;                     // idle connections kept over all hosts
  long MaxIdleConnsPerHost = 200;               // see ApplyPoolConfig
  long MaxConnsPerHost = 500;                   // further requests to the host wait
  std::chrono::milliseconds DialTimeout = 10s;  // TCP and TLS handshakes together
  std::chrono::milliseconds KeepAlive = 60s;    // TCP keep-alive probe period
  std::chrono::milliseconds IdleConnTimeout = 90s;
  std::chrono::milliseconds Timeout = 180s;  // connect, send and read the whole answer
};

// A provider's answer: its head, and its body read piece by piece.
class ProviderResponse {
 public:
  ProviderResponse(std::shared_ptr<HttpExchange> exchange, ResponseHead head)
      : StatusCode(head.status), Head(std::move(head)), exchange_(std::move(exchange)) {}
  ProviderResponse(ProviderResponse&&) = default;
  ProviderResponse& operator=(ProviderResponse&&) = default;
  ~ProviderResponse() { Close(); }

  int StatusCode;
  ResponseHead Head;

  // The next piece of the body, "" at its end, or the error that cut it short.
  asio::awaitable<Result<std::string>> Read();
  // The rest of the body. On an error, what came before it is in `out`.
  asio::awaitable<Status> ReadAll(std::string& out);
  // Abandons what is left of the body.
  void Close();

 private:
  std::shared_ptr<HttpExchange> exchange_;
};

// Stores the settings as current and publishes a new client built from them;
// requests under way keep the client they started with. The client: proxies
// from the environment (loopback always direct), HTTP/1.1 only, TLS verified
// against the system's roots.
//
// curl keeps no per-host count of idle connections: MaxIdleConnsPerHost is
// kept as a setting, and idle connections to one host are bounded by
// MaxIdleConns and MaxConnsPerHost.
void ApplyPoolConfig(const PoolConfig& config);
// The settings of the current client (the start values before the first
// ApplyPoolConfig).
PoolConfig CurrentPoolConfig();

// Sends a request with the current shared client (curl's defaults when none
// is installed yet). Cancelling abandons the call. Transport errors and
// timeouts come back unchanged.
asio::awaitable<Result<ProviderResponse>> DoHTTP(const HttpRequest& request,
                                                 Cancellation& cancellation);

}  // namespace qm::relay
