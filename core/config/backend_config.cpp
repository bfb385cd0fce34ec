/*
 * Converts per-model backend settings to and from the JSON of the backends file. Encoding writes
 * every field of every backend. Decoding walks the models and then their backend kinds, accepting
 * null at each level but rejecting any wrong type. It returns either the whole map or the first
 * error.
 */
#include "core/config/backend_config.h"

namespace qm::config {

json::Value toJson(const BackendConfig& b) {
  return {{"url", b.URL}, {"enabled", b.Enabled}, {"providerType", b.ProviderType}, {"apiKey", b.APIKey}};
}

json::Value toJson(const ModelBackendConfig& model) {
  json::Value backends = json::Value::object();
  for (const auto& [kind, backend] : model.Backends) backends[kind] = toJson(backend);
  return {{"backends", std::move(backends)}};
}

std::string encodeFile(const ModelConfigs& models) {
  json::Value byName = json::Value::object();
  for (const auto& [name, model] : models) byName[name] = toJson(model);
  return json::encode({{"models", std::move(byName)}}) + "\n";
}

namespace {

Status decodeBackend(const json::Value& v, BackendConfig& out) {
  // For a null backend, out keeps its default values, and the caller still stores it under its
  // kind.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return Error{"backend: expected an object"};
  if (auto e = json::readString(v, "url", out.URL)) return e;
  if (auto e = json::readBool(v, "enabled", out.Enabled)) return e;
  // readUint16 is what enforces the providerType range.
  if (auto e = json::readUint16(v, "providerType", out.ProviderType)) return e;
  return json::readString(v, "apiKey", out.APIKey);
}

Status decodeModel(const json::Value& v, ModelBackendConfig& out) {
  // A null model, or one without "backends", is still stored under its name with no backends.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return Error{"model: expected an object"};
  const json::Value* backends = json::member(v, "backends");
  if (!backends || backends->is_null()) return std::nullopt;
  if (!backends->is_object()) return Error{"member \"backends\": expected an object"};
  for (auto it = backends->begin(); it != backends->end(); ++it) {
    BackendConfig backend;
    if (auto e = decodeBackend(*it, backend)) return e;
    out.Backends[it.key()] = std::move(backend);
  }
  return std::nullopt;
}

}  // namespace

Result<ModelConfigs> decodeFile(std::string_view text) {
  auto root = json::parseFirst(text);
  if (!root) return root.error();
  ModelConfigs models;
  // A top-level null means there are no settings and gives an empty map.
  if (root->is_null()) return models;
  if (!root->is_object()) return Error{"expected an object"};
  const json::Value* byName = json::member(*root, "models");
  if (!byName || byName->is_null()) return models;
  if (!byName->is_object()) return Error{"member \"models\": expected an object"};
  for (auto it = byName->begin(); it != byName->end(); ++it) {
    ModelBackendConfig model;
    // One bad model discards the models decoded so far, and the caller gets only the error.
    if (auto e = decodeModel(*it, model)) return *e;
    models[it.key()] = std::move(model);
  }
  return models;
}

}  // namespace qm::config
