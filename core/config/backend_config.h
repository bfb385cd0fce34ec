// Backend settings per model, and the form they take in "model_backends.json".
//
//   {"models":{"<model>":{"backends":{"<kind>":
//       {"url":"...","enabled":true,"providerType":0,"apiKey":""}}}}}
//
// Written on one line plus a newline, map keys in ascending byte order, all
// four backend fields always present.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace qm::config {

using BackendType = std::string;

// Every backend kind, in the order the page shows them.
inline constexpr std::array<std::string_view, 5> AllBackendTypes = {"ollama", "vllm", "lmstudio",
                                                                    "llamacpp", "commercial"};

struct BackendConfig {
  std::string URL;
  bool Enabled = false;
  uint16_t ProviderType = 0;  // 0 local server; 1 OpenAI-compatible, 2 Anthropic, 3 Gemini, ...
  std::string APIKey;
  bool operator==(const BackendConfig&) const = default;
};

struct ModelBackendConfig {
  std::map<BackendType, BackendConfig> Backends;
  bool operator==(const ModelBackendConfig&) const = default;
};

// Model name → its backends.
using ModelConfigs = std::map<std::string, ModelBackendConfig>;

json::Value toJson(const BackendConfig& backend);
json::Value toJson(const ModelBackendConfig& model);

// The file's text: one line and a newline.
std::string encodeFile(const ModelConfigs& models);

// Reads the file's first JSON value. Any value of the wrong type or out of
// range (such as a providerType outside 0..65535) rejects the whole file.
Result<ModelConfigs> decodeFile(std::string_view text);

}  // namespace qm::config
