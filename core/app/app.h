// The central object: the session values, the relay record and every
// operation the page can call (see bindings.h for the table).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app/endpoints.h"
#include "core/app/events.h"
#include "core/app/host.h"
#include "core/auth/time_limits.h"
#include "core/auth/user_info.h"
#include "core/base/background.h"
#include "core/base/json.h"
#include "core/config/backend_store.h"
#include "core/proxies/probe.h"
#include "core/proxies/proxy_manager.h"
#include "core/tunnel/gateway_client.h"

namespace qm::app {

using auth::UserInfo;

// Relay settings: kept and reported, used by nothing else.
struct RelayServer {
  int64_t Port = 18080;
  bool running = true;
};
struct RelayStatus {
  bool Running;
  int64_t Port;
};
json::Value toJson(const RelayStatus& status);

class App {
 public:
  struct Parts {
    Events& events;
    Host& host;
    tunnel::GatewayClient& gateway;
    proxies::ProxyManager& proxyManager;
    config::BackendStore& modelConfigs;
    proxies::Probe probe = proxies::CheckModelAvailable;
  };
  App(Parts parts, Endpoints endpoints);

  // The startup sequence, on the calling thread. Returns false when it ended
  // early because the stored session had expired.
  bool startup();

  // Relay settings and platform.
  RelayStatus GetRelayStatus();
  RelayStatus ToggleRelay();
  RelayStatus SetRelayPort(int64_t port);
  std::string GetPlatform() { return "linux"; }

  // Sleep prevention.
  void SetPreventSleep(bool enabled);
  bool GetPreventSleep();

  // Backend settings.
  json::Value GetModelBackendConfig(const std::string& modelName);
  json::Value SetModelBackend(const std::string& modelName, const std::string& backend,
                              const std::string& url, bool enabled, uint16_t providerType,
                              const std::string& apiKey);
  bool IsModelProxyRunning(const std::string& modelName);
  void loadModelConfigs();
  void saveModelConfigs();
  void restoreProxies();
  void resetModelProxies();
  void clearModelConfigs();

  // Local proxies, probe, health and traffic.
  json::Value StartModelProxy(const std::string& modelName, const std::string& backend,
                              const std::string& url, uint16_t providerType,
                              const std::string& apiKey);
  void StopModelProxy(const std::string& modelName);
  json::Value CheckModelBackend(const std::string& modelName, const std::string& backend,
                                const std::string& url);
  json::Value GetProxyStatus();
  json::Value GetProxyTraffic();

  // Gateway.
  json::Value GetGatewayStatus();
  void SetGatewayConfig(const std::string& addr, const std::string& apiKey);

  // Account session.
  json::Value GetAuthStatus();
  json::Value GetUserInfo();
  void Logout();
  json::Value CheckAuth();
  json::Value StartLogin(const std::string& loginURL);
  std::string GetLoginURL();
  void TestAuthCallback(const std::string& callbackURL);
  void handleAuthCallback(const std::string& callbackURL);
  json::Value GetModels();

  const Endpoints& endpoints() const { return endpoints_; }
  // How long the service's requests may take (5 s, 10 s, 15 s unless set).
  void setServiceTimeLimits(const auth::ServiceTimeLimits& limits);

 private:
  void loadAppConfig();
  void preventSleep(bool enabled);
  void loadAuth();
  void saveAuth();
  void clearAuth();
  bool checkSession(const std::string& token);
  std::string tryRefreshToken();
  std::string graphqlEndpoint() const;
  auth::ServiceTimeLimits timeLimits();

  Events& events_;
  Host& host_;
  tunnel::GatewayClient& gateway_;
  proxies::ProxyManager& proxyManager_;
  config::BackendStore& modelConfigs_;
  proxies::Probe probe_;
  const Endpoints endpoints_;

  std::mutex mu;  // guards the fields below; never held across I/O or calls out
  RelayServer relay;
  std::string accessToken;
  std::string refreshToken;
  std::optional<UserInfo> user;
  bool preventSleepEnabled = false;
  std::string pendingLoginState;
  auth::ServiceTimeLimits serviceTimeLimits;

  BackgroundTasks background_;  // last: joined before the rest goes
};

}  // namespace qm::app
