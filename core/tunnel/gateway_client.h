// The one connection to the network's gateway: its address and key, the
// models this client serves (name → local proxy URL) and the connection's
// state.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/base/json.h"
#include "core/proxies/model_registry.h"

namespace qm::tunnel {

inline constexpr char kDefaultGatewayAddress[] = "127.0.0.1:19000";

struct GatewayStatus {
  bool Connected = false;
  std::string Address;
  bool Reconnecting = false;
  int ModelCount = 0;
};

json::Value toJson(const GatewayStatus& status);

class GatewayClient : public proxies::ModelRegistry {
 public:
  using TokenProvider = std::function<std::string()>;

  GatewayClient();

  void SetConfig(const std::string& addr, const std::string& apiKey);
  void SetTokenProvider(TokenProvider provider);
  void Disconnect();
  GatewayStatus GetGatewayStatus();

  void RegisterModel(const std::string& modelName, const std::string& baseURL) override;
  void UnregisterModel(const std::string& modelName) override;

 private:
  std::string getLoginToken();

  std::mutex mu;  // after the proxy manager's lock, before the App's
  std::string addr = kDefaultGatewayAddress;
  std::string apiKey;
  std::string baseURL;
  std::map<std::string, std::string> models;
  bool reconnecting = false;
  TokenProvider tokenProvider;
};

}  // namespace qm::tunnel
