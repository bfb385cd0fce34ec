/*
 * Keeps the model-name-to-proxy map under mu, gives each new proxy the next port, and registers a
 * model with the gateway only when it is commercial or its probe succeeded. A thread started by
 * StartHealthCheck reprobes the running local-backend proxies and registers or unregisters models
 * whose availability changed. Probes run without holding mu, so a slow backend does not block
 * other calls. The destructor ends the health thread before stopping the proxies, and it makes no
 * gateway calls.
 */
#include "core/proxies/proxy_manager.h"

#include "core/base/log.h"

namespace qm::proxies {

ProxyManager::ProxyManager(asio::io_context& io, ModelRegistry* gateway, Probe probe)
    : io_(io), Gateway(gateway), probe_(std::move(probe)) {}

ProxyManager::~ProxyManager() {
  {
    std::lock_guard lock(healthMu);
    // Set under healthMu so the wait predicate cannot miss it between checking and sleeping.
    healthStop = true;
  }
  healthWake.notify_all();
  // Joining first means no health pass can run against proxies being stopped below.
  if (healthTask.joinable()) healthTask.join();
  std::lock_guard lock(mu);
  for (auto& [_, proxy] : proxies) proxy->Stop();
}

Result<std::shared_ptr<ModelProxy>> ProxyManager::StartProxy(const std::string& modelName,
                                                             const std::string& backend,
                                                             const std::string& targetURL,
                                                             uint16_t providerType,
                                                             const std::string& apiKey) {
  // The probe runs before the lock, so that parallel starts probe at once.
  bool available = providerType == 0 && !probe_(modelName, backend, targetURL);

  std::lock_guard lock(mu);
  if (auto it = proxies.find(modelName); it != proxies.end() && it->second->running())
    it->second->Stop();

  // The port is used up even when Start fails: a failure on 19100 makes the next start use 19101.
  int port = nextPort++;
  auto started = ModelProxy::Start(io_, port,
                                   {.modelName = modelName,
                                    .backend = backend,
                                    .targetURL = targetURL,
                                    .providerType = providerType,
                                    .apiKey = apiKey,
                                    .modelAvailable = available});
  // On failure the map keeps any earlier entry for this name, stopped if it had been running.
  if (!started) return started.error();
  auto proxy = *started;
  proxies[modelName] = proxy;
  QLOG("[PROXY] started %s (%s) on %s -> %s", modelName, backend, proxy->LocalURL, targetURL);

  // An unprobed local model stays unregistered until a health pass finds it, since checkAndRecover
  // compares against ModelAvailable, which starts false here.
  if (providerType != 0 || available) {
    if (Gateway) Gateway->RegisterModel(modelName, proxy->LocalURL);
  } else {
    QLOG("[PROXY] %s not available at %s, skipping gateway registration", modelName, targetURL);
  }
  return proxy;
}

void ProxyManager::StopProxy(const std::string& modelName) {
  std::shared_ptr<ModelProxy> proxy;
  {
    std::lock_guard lock(mu);
    auto it = proxies.find(modelName);
    // An unknown name is a no-op, with no gateway call.
    if (it == proxies.end()) return;
    proxy = std::move(it->second);
    proxies.erase(it);
  }
  // Stop and the gateway call run after mu is released.
  proxy->Stop();
  if (Gateway) Gateway->UnregisterModel(modelName);
}

void ProxyManager::StopAll() {
  std::map<std::string, std::shared_ptr<ModelProxy>> taken;
  {
    std::lock_guard lock(mu);
    // The swap empties the map in one step, so calls made while these proxies stop find none.
    taken.swap(proxies);
  }
  for (auto& [name, proxy] : taken) {
    proxy->Stop();
    if (Gateway) Gateway->UnregisterModel(name);
  }
}

bool ProxyManager::IsModelProxyRunning(const std::string& modelName) {
  std::lock_guard lock(mu);
  auto it = proxies.find(modelName);
  return it != proxies.end() && it->second->running();
}

json::Value ProxyManager::GetProxyStatus() {
  std::lock_guard lock(mu);
  // JSON null rather than an empty array when no proxy exists.
  if (proxies.empty()) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& [_, p] : proxies) {
    // Commercial proxies always report available.
    list.push_back({{"available", p->ModelAvailable.load() || p->ProviderType != 0},
                    {"backend", p->Backend},
                    {"localURL", p->LocalURL},
                    {"modelName", p->ModelName},
                    {"port", p->Port},
                    {"running", p->running()},
                    {"targetURL", p->TargetURL}});
  }
  return list;
}

std::map<std::string, std::vector<TrafficPoint>> ProxyManager::GetProxyTraffic() {
  std::lock_guard lock(mu);
  std::map<std::string, std::vector<TrafficPoint>> result;
  // Each proxy copies its samples under its own trafficMu while mu is held.
  for (const auto& [name, p] : proxies) result[name] = p->GetTraffic();
  return result;
}

void ProxyManager::StartHealthCheck(std::chrono::milliseconds interval) {
  std::lock_guard lock(healthMu);
  // A second call is a no-op, and so is any call after the destructor has set healthStop.
  if (healthTask.joinable() || healthStop) return;
  healthTask = std::thread([this, interval] {
    std::unique_lock wait(healthMu);
    // The predicate makes wait_for return true once healthStop is set, which ends the loop; a
    // timeout returns false and runs a pass, so the first pass comes one interval after the start.
    while (!healthWake.wait_for(wait, interval, [this] { return healthStop; })) {
      // Unlocked during the pass so the destructor can set healthStop; it then waits at join until
      // the pass ends.
      wait.unlock();
      checkAndRecover();
      wait.lock();
    }
  });
}

void ProxyManager::checkAndRecover() {
  struct checkItem {
    std::shared_ptr<ModelProxy> mp;
    bool available;
  };
  std::vector<checkItem> items;
  {
    std::lock_guard lock(mu);
    // Commercial and stopped proxies are not probed.
    for (const auto& [_, p] : proxies)
      if (p->running() && p->ProviderType == 0) items.push_back({p, p->ModelAvailable.load()});
  }

  for (const auto& item : items) {
    bool found = !probe_(item.mp->ModelName, item.mp->Backend, item.mp->TargetURL);
    // Only a change acts.
    if (found == item.available) continue;

    // Apply the change to whichever proxy serves the model now.
    std::lock_guard lock(mu);
    // Looked up again because the proxy may have been stopped or replaced during the probe; the
    // result then goes to whichever proxy serves the name now.
    auto it = proxies.find(item.mp->ModelName);
    if (it == proxies.end() || !it->second->running()) continue;
    auto& current = it->second;
    // The next pass compares its probe with this value.
    current->ModelAvailable = found;
    if (found) {
      QLOG("[PROXY] %s recovered, registering to gateway", current->ModelName);
      if (Gateway) Gateway->RegisterModel(current->ModelName, current->LocalURL);
    } else {
      QLOG("[PROXY] %s went offline, unregistering from gateway", current->ModelName);
      if (Gateway) Gateway->UnregisterModel(current->ModelName);
    }
  }
}

}  // namespace qm::proxies
