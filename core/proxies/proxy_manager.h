// Owns every model's local proxy: hands out ports (19100 upwards, never
// reused), starts and stops proxies, tells the gateway which models are ready,
// and runs the periodic health check that keeps the gateway's view in step
// with the backends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/proxies/model_proxy.h"
#include "core/proxies/model_registry.h"
#include "core/proxies/probe.h"

namespace qm::proxies {

inline constexpr int kFirstProxyPort = 19100;
inline constexpr std::chrono::seconds kHealthInterval{30};

class ProxyManager {
 public:
  // `gateway` may be null; `probe` defaults to CheckModelAvailable.
  ProxyManager(asio::io_context& io, ModelRegistry* gateway, Probe probe = CheckModelAvailable);
  ~ProxyManager();

  Result<std::shared_ptr<ModelProxy>> StartProxy(const std::string& modelName,
                                                 const std::string& backend,
                                                 const std::string& targetURL,
                                                 uint16_t providerType,
                                                 const std::string& apiKey);
  void StopProxy(const std::string& modelName);
  void StopAll();
  bool IsModelProxyRunning(const std::string& modelName);

  // One object per proxy (JSON null when there are none).
  json::Value GetProxyStatus();
  // Model name → samples, oldest first.
  std::map<std::string, std::vector<TrafficPoint>> GetProxyTraffic();

  // Starts the health task once: a pass every 30 s until the manager goes.
  void StartHealthCheck(std::chrono::milliseconds interval = kHealthInterval);
  // One health pass.
  void checkAndRecover();

 private:
  asio::io_context& io_;
  ModelRegistry* Gateway;
  Probe probe_;

  std::mutex mu;  // guards proxies and nextPort; before the gateway's lock
  std::map<std::string, std::shared_ptr<ModelProxy>> proxies;
  int nextPort = kFirstProxyPort;

  // The health task and its stop signal.
  std::mutex healthMu;
  std::condition_variable healthWake;
  bool healthStop = false;
  std::thread healthTask;
};

}  // namespace qm::proxies
