// The App's operations on backend settings and local proxies.
#include "core/app/app.h"
#include "core/base/log.h"

namespace qm::app {

json::Value App::GetModelBackendConfig(const std::string& modelName) {
  // Stored settings win. Otherwise the defaults list every backend kind with an empty entry, so
  // the page sees one slot for each kind.
  if (auto stored = modelConfigs_.get(modelName)) return config::toJson(*stored);
  config::ModelBackendConfig defaults;
  for (auto kind : config::AllBackendTypes) defaults.Backends[std::string(kind)] = {};
  return config::toJson(defaults);
}

json::Value App::SetModelBackend(const std::string& modelName, const std::string& backend,
                                 const std::string& url, bool enabled, uint16_t providerType,
                                 const std::string& apiKey) {
  // Saved before any proxy work, so a setting that later fails the probe or the start still stays
  // stored.
  modelConfigs_.set(modelName, backend, {url, enabled, providerType, apiKey});
  saveModelConfigs();

  json::Value result = {{"localURL", ""}, {"running", false}};
  // A disabled or URL-less backend stops the model's proxy and reports it as not running, with no
  // error.
  if (!enabled || url.empty()) {
    proxyManager_.StopProxy(modelName);
    return result;
  }
  // Only provider type 0 is probed first; other types go straight to the start.
  if (providerType == 0) {
    if (auto err = probe_(modelName, backend, url)) {
      QLOG("[CONFIG] model %s not reachable at %s, proxy not started", modelName, url);
      return {{"error", err->message}, {"localURL", ""}, {"running", false}};
    }
  }
  auto proxy = proxyManager_.StartProxy(modelName, backend, url, providerType, apiKey);
  // A failed start leaves the saved setting in place and returns the manager's error text.
  if (!proxy) return {{"error", proxy.error().message}, {"localURL", ""}, {"running", false}};
  return {{"localURL", (*proxy)->LocalURL}, {"running", (*proxy)->running()}};
}

bool App::IsModelProxyRunning(const std::string& modelName) {
  return proxyManager_.IsModelProxyRunning(modelName);
}

void App::loadModelConfigs() { modelConfigs_.load(); }

void App::saveModelConfigs() { modelConfigs_.save(); }

void App::restoreProxies() {
  for (const auto& [model, settings] : modelConfigs_.snapshot()) {
    for (const auto& [kind, b] : settings.Backends) {
      // Skips a backend that is disabled or has an empty URL, as SetModelBackend does, but makes
      // no probe.
      if (!b.Enabled || b.URL.empty()) continue;
      QLOG("[RESTORE] restarting proxy: %s (%s) → %s", model, kind, b.URL);
      // The lambda captures model, kind and settings by value, so it holds its own copies when the
      // background task runs. The start's result is not checked.
      background_.run([this, model, kind, b] {
        proxyManager_.StartProxy(model, kind, b.URL, b.ProviderType, b.APIKey);
      });
    }
  }
}

void App::resetModelProxies() {
  proxyManager_.StopAll();
  gateway_.Disconnect();
}

void App::clearModelConfigs() {
  // Proxies stop before the settings go, so no proxy keeps running for a backend that no longer
  // exists.
  resetModelProxies();
  modelConfigs_.clear();
}

json::Value App::StartModelProxy(const std::string& modelName, const std::string& backend,
                                 const std::string& url, uint16_t providerType,
                                 const std::string& apiKey) {
  // Unlike SetModelBackend, this neither saves settings nor probes the backend.
  auto proxy = proxyManager_.StartProxy(modelName, backend, url, providerType, apiKey);
  if (!proxy) return {{"error", proxy.error().message}, {"running", false}};
  const auto& p = **proxy;
  return {{"backend", p.Backend},
          {"localURL", p.LocalURL},
          {"modelName", p.ModelName},
          {"port", p.Port},
          {"running", p.running()}};
}

void App::StopModelProxy(const std::string& modelName) { proxyManager_.StopProxy(modelName); }

json::Value App::CheckModelBackend(const std::string& modelName, const std::string& backend,
                                   const std::string& url) {
  // The probe returns an error only on failure; no error means the model was found.
  if (auto err = probe_(modelName, backend, url)) return {{"message", err->message}, {"ok", false}};
  return {{"message", "model " + modelName + " found"}, {"ok", true}};
}

json::Value App::GetProxyStatus() { return proxyManager_.GetProxyStatus(); }

json::Value App::GetProxyTraffic() {
  json::Value result = json::Value::object();
  // The result maps each model name to its list of traffic points.
  for (const auto& [model, points] : proxyManager_.GetProxyTraffic()) {
    json::Value list = json::Value::array();
    for (const auto& p : points)
      list.push_back({{"timestamp", p.Timestamp}, {"requests", p.Requests}, {"bytes", p.Bytes}});
    result[model] = std::move(list);
  }
  return result;
}

}  // namespace qm::app
