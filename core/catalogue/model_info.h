// The service's model catalogue shaped for the page: one ModelInfo per entry
// of "data"."edge_models", in the service's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace qm::catalogue {

struct ModelInfo {
  int64_t ID = 0;            // position in the answer, from 1
  std::string Name;          // the service's name without surrounding white space
  std::string DisplayName;   // Name without its provider prefix
  std::string ProviderName;  // from the provider prefix table, or empty
  std::string ModelID;
  std::string Owner;  // always empty
  int64_t ProviderID = 0;
  std::optional<std::vector<std::string>> InputModalities;  // null when no known bit is set
  int64_t ContextLength = 0;
  double InPrice = 0;
  double CachedPrice = 0;
  double OutPrice = 0;
  bool IsActive = false;
  int64_t CreatedAt = 0;
  int64_t ProviderType = 0;
  std::string URI;
  // "apiKeys" is always null.
};

// Keys in field order: "id", "name", "displayName", "providerName",
// "modelID", "owner", "providerID", "inputModalities", "contextLength",
// "inPrice", "cachedPrice", "outPrice", "isActive", "createdAt",
// "providerType", "uri", "apiKeys".
json::Value toJson(const ModelInfo& model);
json::Value toJson(const std::vector<ModelInfo>& models);

// Names of the set bits, ascending: 1 "Text", 2 "Image", 4 "File", 8 "Audio",
// 16 "Video"; other bits are ignored. Null when none of them is set.
std::optional<std::vector<std::string>> modalityNames(int64_t bits);

// Decodes a whole answer. A member of another JSON type than the service's
// record says (a price with a fraction, a name that is a number) rejects the
// whole answer. No "data", or "edge_models" null, gives an empty list.
Result<std::vector<ModelInfo>> decodeCatalogue(std::string_view body);

}  // namespace qm::catalogue
