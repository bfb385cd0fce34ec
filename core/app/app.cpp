#include "core/app/app.h"

#include "core/base/log.h"

namespace qm::app {

json::Value toJson(const RelayStatus& s) { return {{"running", s.Running}, {"port", s.Port}}; }

App::App(Parts parts, Endpoints endpoints)
    : events_(parts.events),
      host_(parts.host),
      gateway_(parts.gateway),
      proxyManager_(parts.proxyManager),
      modelConfigs_(parts.modelConfigs),
      probe_(std::move(parts.probe)),
      endpoints_(std::move(endpoints)) {}

bool App::startup() {
  // 1. The stored login.
  loadAuth();
  // 2. Built-in gateway settings.
  loadAppConfig();
  // 3. Backend settings.
  loadModelConfigs();
  // 4. The gateway asks for the login token when it builds a handshake.
  gateway_.SetTokenProvider([this] {
    std::lock_guard lock(mu);
    return accessToken;
  });
  // 5. A stored session must still be valid, or be refreshed.
  std::string token;
  {
    std::lock_guard lock(mu);
    token = accessToken;
  }
  if (!token.empty() && !checkSession(token)) {
    if (!tryRefreshToken().empty()) {
      QLOG("[AUTH] token refreshed on startup");
    } else {
      QLOG("[AUTH] token expired and refresh failed, clearing state");
      Logout();
      proxyManager_.StopAll();
      gateway_.Disconnect();
      return false;
    }
  }
  // 6-8. Proxies, health check, sleep prevention.
  restoreProxies();
  proxyManager_.StartHealthCheck();
  SetPreventSleep(true);
  // 9.
  bool loggedIn;
  {
    std::lock_guard lock(mu);
    loggedIn = !accessToken.empty();
  }
  QLOG("[AUTH] startup complete: loggedIn=%v", loggedIn);
  // 10-11. Tray and URL activation, where the host has them.
  host_.startTray();
  host_.watchURLActivation();
  return true;
}

void App::loadAppConfig() {
  gateway_.SetConfig(endpoints_.gatewayAddress, "");
  QLOG("[CONFIG] initialized: gateway=%s api=%s", endpoints_.gatewayAddress, endpoints_.apiBaseURL);
}

RelayStatus App::GetRelayStatus() {
  std::lock_guard lock(mu);
  return {relay.running, relay.Port};
}

RelayStatus App::ToggleRelay() {
  std::lock_guard lock(mu);
  relay.running = !relay.running;
  return {relay.running, relay.Port};
}

RelayStatus App::SetRelayPort(int64_t port) {
  std::lock_guard lock(mu);
  relay.Port = port;
  return {relay.running, relay.Port};
}

void App::SetPreventSleep(bool enabled) {
  {
    std::lock_guard lock(mu);
    preventSleepEnabled = enabled;
  }
  preventSleep(enabled);
}

bool App::GetPreventSleep() {
  std::lock_guard lock(mu);
  return preventSleepEnabled;
}

void App::preventSleep(bool enabled) {
  // The system's sleep is not inhibited on this platform.
  if (enabled) QLOG("[POWER] sleep prevention requested (no-op on this platform)");
}

json::Value App::GetGatewayStatus() { return tunnel::toJson(gateway_.GetGatewayStatus()); }

void App::SetGatewayConfig(const std::string& addr, const std::string& apiKey) {
  gateway_.SetConfig(addr, apiKey);
  if (gateway_.GetGatewayStatus().ModelCount > 0) {
    gateway_.Disconnect();
    background_.run([this] { gateway_.Connect(); });
  }
}

}  // namespace qm::app
