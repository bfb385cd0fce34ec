#include "core/tunnel/gateway_client.h"

#include "core/base/log.h"

namespace qm::tunnel {

json::Value toJson(const GatewayStatus& s) {
  return {{"connected", s.Connected},
          {"address", s.Address},
          {"reconnecting", s.Reconnecting},
          {"modelCount", s.ModelCount}};
}

GatewayClient::GatewayClient() = default;

void GatewayClient::SetConfig(const std::string& newAddr, const std::string& newKey) {
  std::lock_guard lock(mu);
  addr = newAddr;
  apiKey = newKey;
}

void GatewayClient::SetTokenProvider(TokenProvider provider) {
  std::lock_guard lock(mu);
  tokenProvider = std::move(provider);
}

std::string GatewayClient::getLoginToken() { return tokenProvider ? tokenProvider() : ""; }

void GatewayClient::Disconnect() {
  std::lock_guard lock(mu);
  QLOG("[GATEWAY] disconnected");
}

GatewayStatus GatewayClient::GetGatewayStatus() {
  std::lock_guard lock(mu);
  return {.Connected = false,
          .Address = addr,
          .Reconnecting = reconnecting,
          .ModelCount = int(models.size())};
}

void GatewayClient::RegisterModel(const std::string& modelName, const std::string& url) {
  std::lock_guard lock(mu);
  models[modelName] = url;
}

void GatewayClient::UnregisterModel(const std::string& modelName) {
  bool last;
  {
    std::lock_guard lock(mu);
    models.erase(modelName);
    last = models.empty();
  }
  if (last) Disconnect();
}

}  // namespace qm::tunnel
