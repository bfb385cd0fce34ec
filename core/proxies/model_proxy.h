// One model's local proxy: a small HTTP server on 127.0.0.1 that passes every
// request to the model's backend, and keeps ten minutes of traffic samples.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/proxies/http_server.h"

namespace qm::proxies {

class ReverseProxy;

// One 10-second sample of a proxy's traffic (amounts of that interval).
struct TrafficPoint {
  int64_t Timestamp = 0;  // seconds since 1970
  int64_t Requests = 0;
  int64_t Bytes = 0;
};

inline constexpr size_t kMaxTrafficPoints = 60;

// The provider name a commercial backend's number stands for.
std::string providerName(uint16_t providerType);

class ModelProxy : public std::enable_shared_from_this<ModelProxy> {
 public:
  struct Settings {
    std::string modelName;
    std::string backend;    // backend kind key
    std::string targetURL;  // as configured
    uint16_t providerType = 0;
    std::string apiKey;
    bool modelAvailable = false;  // outcome of the probe at start
  };

  // Starts serving on `port`, or fails with "failed to listen on port %d: %w".
  static Result<std::shared_ptr<ModelProxy>> Start(asio::io_context& io, int port,
                                                   Settings settings);
  ~ModelProxy();

  const std::string ModelName;
  const std::string LocalURL;
  const std::string Backend;
  const int Port;
  const std::string TargetURL;
  const uint16_t ProviderType;
  const std::string APIKey;

  std::atomic<bool> ModelAvailable{false};
  bool running() const { return running_.load(); }

  // Stops the proxy: no new connections; requests in flight finish.
  void Stop();

  // Takes one traffic sample (every 10 s while running).
  void recordTraffic();
  std::vector<TrafficPoint> GetTraffic() const;

  std::atomic<int64_t> requestCount{0};
  std::atomic<int64_t> byteCount{0};

 private:
  ModelProxy(asio::io_context& io, int port, Settings settings);
  asio::awaitable<bool> localHandler(ServerRequest& req);
  // Every request of a commercial backend goes through the provider relay.
  Handler commercialHandler(const std::string& providerName);
  asio::awaitable<bool> serveCommercial(ServerRequest& req, const std::string& providerName);
  void startSampling();

  asio::io_context& io_;
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<ReverseProxy> reverse_;  // none when the target URL does not parse
  std::shared_ptr<asio::steady_timer> sampler_;
  std::atomic<bool> running_{false};

  mutable std::mutex trafficMu;
  std::vector<TrafficPoint> traffic;
};

}  // namespace qm::proxies
