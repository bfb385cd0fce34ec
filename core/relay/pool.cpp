#include "core/relay/pool.h"

#include <mutex>

#include "core/base/shared_loop.h"

namespace qm::relay {

namespace {

// The shared client's connections live on the process's shared loop: clients
// can then be replaced at any time, and callers on any event loop share one pool.
struct SharedClient {
  PoolConfig config;
  std::shared_ptr<CurlMulti> multi;
  HttpRequestOptions options;
};

// The current client, published whole and read as one snapshot per request.
// (A plain mutex: libstdc++'s atomic shared_ptr spins on a bit that
// ThreadSanitizer cannot see.)
class CurrentClient {
 public:
  void store(std::shared_ptr<const SharedClient> c) {
    std::lock_guard lock(mu_);
    client_.swap(c);
  }
  std::shared_ptr<const SharedClient> load() const {
    std::lock_guard lock(mu_);
    return client_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const SharedClient> client_;
};
CurrentClient current;

// curl's defaults, for calls made before a client is installed.
std::shared_ptr<const SharedClient> defaultClient() {
  static auto client = [] {
    auto c = std::make_shared<SharedClient>();
    c->multi = makeCurlMulti(sharedLoop());
    c->options = {.connectTimeout = 30s,
                  .followRedirects = true,
                  .maxRedirects = 10,
                  .requestGzip = true,
                  .keepAliveInterval = 30s,
                  .maxConnectionIdle = 90s,
                  .directToLoopback = true};
    return std::shared_ptr<const SharedClient>(c);
  }();
  return client;
}

}  // namespace

void ApplyPoolConfig(const PoolConfig& config) {
  auto c = std::make_shared<SharedClient>();
  c->config = config;
  c->multi = makeCurlMulti(sharedLoop(), {.maxIdleConnections = config.MaxIdleConns,
                                          .maxConnectionsPerHost = config.MaxConnsPerHost});
  c->options = {
      .timeout = config.Timeout,
      .connectTimeout = config.DialTimeout,
      .followRedirects = true,
      .maxRedirects = 10,
      .requestGzip = true,
      .keepAliveInterval = std::chrono::duration_cast<std::chrono::seconds>(config.KeepAlive),
      .maxConnectionIdle = std::chrono::duration_cast<std::chrono::seconds>(config.IdleConnTimeout),
      .http11Only = true,
      .directToLoopback = true};
  current.store(std::move(c));
}

PoolConfig CurrentPoolConfig() {
  auto c = current.load();
  return c ? c->config : PoolConfig{};
}

asio::awaitable<Result<ProviderResponse>> DoHTTP(const HttpRequest& request,
                                                 Cancellation& cancellation) {
  auto client = current.load();
  if (!client) client = defaultClient();
  HttpRequest r = request;
  r.options = client->options;
  auto exchange = std::make_shared<HttpExchange>(client->multi, std::move(r));
  cancellation.onCancel([weak = std::weak_ptr<HttpExchange>(exchange)] {
    if (auto e = weak.lock()) e->cancel();
  });
  auto head = co_await exchange->start();
  if (!head) co_return head.error();
  co_return ProviderResponse(std::move(exchange), std::move(*head));
}

asio::awaitable<Result<std::string>> ProviderResponse::Read() {
  if (!exchange_) co_return std::string();
  co_return co_await exchange_->read();
}

asio::awaitable<Status> ProviderResponse::ReadAll(std::string& out) {
  for (;;) {
    auto piece = co_await Read();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return std::nullopt;
    out += *piece;
  }
}

void ProviderResponse::Close() {
  if (exchange_) exchange_->cancel();
  exchange_.reset();
}

}  // namespace qm::relay
