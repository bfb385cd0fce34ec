#include "core/proxies/probe.h"

#include <cctype>
#include <chrono>
#include <string_view>
#include <vector>

#include "core/base/http_get.h"
#include "core/base/json.h"

namespace qm::proxies {
namespace {

constexpr std::chrono::milliseconds kRequestTimeout{5000};

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

Error wrongType(std::string_view where, const json::Value& v, std::string_view wanted) {
  std::string_view type = v.type_name();
  std::string_view article = v.is_null() ? "" : v.is_array() || v.is_object() ? "an " : "a ";
  return Error::format("%s is %s%s, not %s", where, article, type, wanted);
}

// Reads {"<listKey>":[{"<nameKey>":"..."}, ...]} the way a lenient struct
// decoder does: keys match without regard to ASCII case (the last one wins),
// unknown members are ignored, null leaves the empty value, and any other
// type in a known place is an error.
Result<std::vector<std::string>> listedNames(std::string_view body, std::string_view listKey,
                                             std::string_view nameKey) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  std::vector<std::string> names;
  if (doc->is_null()) return names;
  if (!doc->is_object()) return wrongType("the answer", *doc, "an object");
  for (const auto& member : doc->items()) {
    if (!sameKey(member.key(), listKey)) continue;
    const json::Value& list = member.value();
    names.clear();
    if (list.is_null()) continue;
    if (!list.is_array()) return wrongType(qm::format("\"%s\"", member.key()), list, "an array");
    for (size_t i = 0; i < list.size(); ++i) {
      const json::Value& entry = list[i];
      std::string name;
      if (entry.is_object()) {
        for (const auto& field : entry.items()) {
          if (!sameKey(field.key(), nameKey) || field.value().is_null()) continue;
          if (!field.value().is_string())
            return wrongType(qm::format("\"%s[%d].%s\"", member.key(), i, field.key()),
                             field.value(), "a string");
          name = field.value().get<std::string>();
        }
      } else if (!entry.is_null()) {
        return wrongType(qm::format("\"%s[%d]\"", member.key(), i), entry, "an object");
      }
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Either name containing the other counts, so "llama3" finds "llama3:8b" and
// "qwen2.5:7b-instruct" finds "qwen2.5". An empty listed name finds anything.
bool listsModel(const std::vector<std::string>& names, const std::string& model) {
  for (const auto& name : names)
    if (name.find(model) != std::string::npos || model.find(name) != std::string::npos) return true;
  return false;
}

std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<std::vector<std::string>> namesFrom(const HttpAnswer& answer, std::string_view listKey,
                                           std::string_view nameKey) {
  auto names = answer.bodyError ? Result<std::vector<std::string>>(*answer.bodyError)
                                : listedNames(answer.body, listKey, nameKey);
  if (!names) return Error::format("parse error: %w", names.error());
  return names;
}

Status checkOllama(const std::string& model, const std::string& url) {
  auto answer = httpGet(withoutTrailingSlashes(url) + "/api/tags", {.timeout = kRequestTimeout});
  if (!answer) return Error::format("cannot reach %s: %w", url, answer.error());
  if (answer->status != 200) return Error::format("%s returned HTTP %d", url, answer->status);
  auto names = namesFrom(*answer, "models", "name");
  if (!names) return names.error();
  if (listsModel(*names, model)) return std::nullopt;
  return Error::format("model %s not found in %s", model, url);
}

// Whether the list at `path` names the model; an error when it cannot be read.
Result<bool> checkOpenAICompatibleModels(const std::string& model, const std::string& url,
                                         std::string_view path) {
  auto answer =
      httpGet(withoutTrailingSlashes(url) + std::string(path), {.timeout = kRequestTimeout});
  if (!answer) return answer.error();
  if (answer->status != 200) return Error::format("HTTP %d", answer->status);
  auto names = namesFrom(*answer, "data", "id");
  if (!names) return names.error();
  return listsModel(*names, model);
}

// Servers differ on where the list lives: most under /v1, some at the root
// (or the configured url already ends in /v1).
Status checkOpenAICompatible(const std::string& model, const std::string& url) {
  auto first = checkOpenAICompatibleModels(model, url, "/v1/models");
  if (first) {
    if (*first) return std::nullopt;
    return Error::format("model %s not found in %s", model, url);
  }
  auto second = checkOpenAICompatibleModels(model, url, "/models");
  if (second && *second) return std::nullopt;
  return Error::format("cannot reach %s: %w", url, first.error());
}

}  // namespace

Status CheckModelAvailable(const std::string& modelName, const std::string& backend,
                           const std::string& url) {
  if (backend == "ollama") return checkOllama(modelName, url);
  return checkOpenAICompatible(modelName, url);
}

}  // namespace qm::proxies
