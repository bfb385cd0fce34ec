/*
 * Runs one model's local HTTP listener and picks its request handler at start: the commercial
 * handler when the provider type is nonzero, a reverse proxy to the target URL when that URL
 * parses, and otherwise a fixed error reply. The local handler adds to the request and byte
 * counters, and a timer coroutine moves those counts into the bounded sample list every interval.
 * Start is the only way to build a proxy, because the handlers, the server's error callback and
 * the sampler hold weak_ptrs to it, and startSampling needs it already owned by a shared_ptr.
 */
#include "core/proxies/model_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "core/base/log.h"
#include "core/proxies/proxy_text.h"
#include "core/proxies/reverse_proxy.h"

namespace qm::proxies {

// With kMaxTrafficPoints at 60, the samples cover 60 × 10 s = 600 s.
inline constexpr std::chrono::seconds kTrafficInterval{10};

// Any value other than 1 to 3, 0 included, falls to "local".
std::string providerName(uint16_t providerType) {
  switch (providerType) {
    case 1:
      return "openai";
    case 2:
      return "anthropic";
    case 3:
      return "gemini";
    default:
      return "local";
  }
}

// IPv6 addresses get brackets so the port's colon is unambiguous: ::1 on port 5000 gives
// "[::1]:5000".
std::string endpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

// With no '?', find returns npos and substr keeps the whole target: "/v1/models?x=1" gives
// "/v1/models", and "/health" stays "/health".
std::string pathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

ModelProxy::ModelProxy(asio::io_context& io, int port, Settings s)
    : ModelName(std::move(s.modelName)),
      LocalURL("http://127.0.0.1:" + std::to_string(port)),
      Backend(std::move(s.backend)),
      Port(port),
      TargetURL(std::move(s.targetURL)),
      ProviderType(s.providerType),
      APIKey(std::move(s.apiKey)),
      ModelAvailable(s.modelAvailable),
      io_(io) {}

ModelProxy::~ModelProxy() {
  if (server_) server_->shutdown();
  if (sampler_) sampler_->cancel();
}

Result<std::shared_ptr<ModelProxy>> ModelProxy::Start(asio::io_context& io, int port,
                                                      Settings settings) {
  if (port <= 0 || port > 65535)
    return Error::format(
        "failed to listen on port %d: listen tcp: address 127.0.0.1:%d: invalid port", port, port);
  // Plain new, since the constructor is private and make_shared cannot reach it.
  std::shared_ptr<ModelProxy> proxy(new ModelProxy(io, port, std::move(settings)));
  // Weak captures keep the server's handlers from holding the proxy alive; once it is gone, the
  // local handler returns false so the connection closes.
  std::weak_ptr<ModelProxy> weak = proxy;

  Handler handler;
  // A nonzero provider type always takes this path, whatever the target URL holds.
  if (proxy->ProviderType != 0) {
    handler = proxy->commercialHandler(providerName(proxy->ProviderType));
  } else if (auto target = boost::urls::parse_uri_reference(proxy->TargetURL); target) {
    // reverse_ is set only here, and localHandler, which dereferences it, is installed only in
    // this branch.
    proxy->reverse_ = std::make_shared<ReverseProxy>(io, boost::urls::url(*target));
    handler = [weak](ServerRequest& req) -> asio::awaitable<bool> {
      auto self = weak.lock();
      if (!self) co_return false;
      co_return co_await self->localHandler(req);
    };
  } else {
    // The port is still taken; every request gets a 500 response.
    handler = [](ServerRequest& req) -> asio::awaitable<bool> {
      co_return co_await replyText(req, http::status::internal_server_error, "invalid target URL");
    };
  }

  auto server = HttpServer::listen(io, uint16_t(port), std::move(handler));
  // On failure the proxy is released; no sampler has started.
  if (!server) return Error::format("failed to listen on port %d: %w", port, server.error());
  proxy->server_ = *server;
  proxy->running_ = true;
  proxy->server_->start([weak](const Error& e) {
    if (auto self = weak.lock()) QLOG("[PROXY %s] serve error: %v", self->ModelName, e);
  });
  // weak_from_this inside startSampling only works now that proxy owns the object.
  proxy->startSampling();
  return proxy;
}

asio::awaitable<bool> ModelProxy::localHandler(ServerRequest& req) {
  auto start = std::chrono::steady_clock::now();
  requestCount.fetch_add(1);
  std::string method(req.header().method_string());
  std::string path = pathOf(req.header().target());
  QLOG("[PROXY] → %s %s from %s", method, path, endpointText(req.remote));
  // The reverse proxy adds the relayed request-body bytes to byteCount; its return value says
  // whether the client connection may carry another request.
  bool keepAlive = co_await reverse_->serve(req, &byteCount);
  QLOG("[PROXY] ← %s %s (%v)", method, path, std::chrono::steady_clock::now() - start);
  co_return keepAlive;
}

void ModelProxy::startSampling() {
  // The coroutine holds its own shared_ptr to the timer, so cancel from Stop or the destructor
  // reaches a live timer and ends the wait with an error.
  sampler_ = std::make_shared<asio::steady_timer>(io_);
  asio::co_spawn(
      io_,
      [timer = sampler_, weak = weak_from_this()]() -> asio::awaitable<void> {
        for (;;) {
          timer->expires_after(kTrafficInterval);
          auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto self = weak.lock();
          // Also ends the loop once Stop has cleared running_, even if the wait finished first.
          if (!self || !self->running()) co_return;
          self->recordTraffic();
        }
      },
      asio::detached);
}

void ModelProxy::Stop() {
  // exchange makes Stop idempotent: only the first call gets true back and goes on.
  if (!running_.exchange(false)) return;
  if (sampler_) sampler_->cancel();
  server_->shutdown();
  if (reverse_) reverse_->closeIdle();
  QLOG("[PROXY] stopped %s", ModelName);
}

void ModelProxy::recordTraffic() {
  std::lock_guard lock(trafficMu);
  TrafficPoint point;
  point.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // exchange(0) reads and resets in one step, so a request counted between the two lines goes into
  // the next sample instead of being lost.
  point.Requests = requestCount.exchange(0);
  point.Bytes = byteCount.exchange(0);
  traffic.push_back(point);
  // Keeps the newest 60: at 61 points the oldest one is erased.
  if (traffic.size() > kMaxTrafficPoints)
    traffic.erase(traffic.begin(), traffic.end() - kMaxTrafficPoints);
}

std::vector<TrafficPoint> ModelProxy::GetTraffic() const {
  std::lock_guard lock(trafficMu);
  return traffic;
}

}  // namespace qm::proxies
