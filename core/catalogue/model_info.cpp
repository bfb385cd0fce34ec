/*
 * Decodes the service's catalogue answer and shapes it for the page. decodeCatalogue walks
 * data.edge_models, decodeRecord reads each element strictly into a ServiceRecord, and shape turns
 * that record into a ModelInfo whose ID is its 1-based position. toJson writes ModelInfo back out
 * in the page's key order. The first bad element stops decoding, and the whole answer is rejected.
 */
#include "core/catalogue/model_info.h"

#include "core/auth/json_body.h"
#include "core/catalogue/model_name.h"

namespace qm::catalogue {
namespace {

// One element of "edge_models", as the service sends it.
struct ServiceRecord {
  std::string name, modelId, uri;
  int64_t providerId = 0, providerType = 0, inputModalities = 0, contextLength = 0;
  int64_t inPrice = 0, cachedPrice = 0, outPrice = 0, createdAt = 0;
  bool isActive = false;
};

// Reads the strings, then the integers, then the flag. The first member of the wrong type returns
// its error, so later members are not read. An element with no members still decodes, as the
// "[{}]" test case shows.
Status decodeRecord(const json::Value& v, size_t index, ServiceRecord& r) {
  // The label names the element by its index, e.g. "edge_models[2]".
  if (auto e = auth::expectObject(v, qm::format("edge_models[%d]", index))) return e;
  for (auto [key, field] :
       {std::pair{"name", &r.name}, std::pair{"modelId", &r.modelId}, std::pair{"uri", &r.uri}})
    if (auto e = json::readString(v, key, *field)) return e;
  for (auto [key, field] :
       {std::pair{"providerId", &r.providerId}, std::pair{"providerType", &r.providerType},
        std::pair{"inputModalities", &r.inputModalities},
        std::pair{"contextLength", &r.contextLength}, std::pair{"inPrice", &r.inPrice},
        std::pair{"cachedPrice", &r.cachedPrice}, std::pair{"outPrice", &r.outPrice},
        std::pair{"createdAt", &r.createdAt}})
    if (auto e = json::readInt64(v, key, *field)) return e;
  return json::readBool(v, "isActive", r.isActive);
}

ModelInfo shape(const ServiceRecord& r, int64_t id) {
  ModelInfo m;
  m.ID = id;
  // Trimming comes before splitting, so "  openai:gpt-4o " still matches the "openai:" prefix and
  // yields "gpt-4o".
  m.Name = trimSpace(r.name);
  auto split = splitModelName(m.Name);
  m.DisplayName = std::move(split.displayName);
  m.ProviderName = std::move(split.providerName);
  m.ModelID = r.modelId;
  m.ProviderID = r.providerId;
  m.InputModalities = modalityNames(r.inputModalities);
  m.ContextLength = r.contextLength;
  // Prices arrive as integers and are widened to double for the page.
  m.InPrice = double(r.inPrice);
  m.CachedPrice = double(r.cachedPrice);
  m.OutPrice = double(r.outPrice);
  m.IsActive = r.isActive;
  m.CreatedAt = r.createdAt;
  m.ProviderType = r.providerType;
  m.URI = r.uri;
  return m;
}

}  // namespace

std::optional<std::vector<std::string>> modalityNames(int64_t bits) {
  static constexpr std::pair<int64_t, const char*> kBits[] = {
      {1, "Text"}, {2, "Image"}, {4, "File"}, {8, "Audio"}, {16, "Video"}};
  std::vector<std::string> names;
  // The table is scanned in ascending bit order, so 17 (16|1) gives "Text" then "Video".
  for (auto [bit, name] : kBits)
    if (bits & bit) names.emplace_back(name);
  if (names.empty()) return std::nullopt;
  return names;
}

json::Value toJson(const ModelInfo& m) {
  // An empty optional stays JSON null rather than becoming an empty array.
  json::Value modalities = nullptr;
  if (m.InputModalities) modalities = *m.InputModalities;
  return {{"id", m.ID},
          {"name", m.Name},
          {"displayName", m.DisplayName},
          {"providerName", m.ProviderName},
          {"modelID", m.ModelID},
          {"owner", m.Owner},
          {"providerID", m.ProviderID},
          {"inputModalities", std::move(modalities)},
          {"contextLength", m.ContextLength},
          {"inPrice", m.InPrice},
          {"cachedPrice", m.CachedPrice},
          {"outPrice", m.OutPrice},
          {"isActive", m.IsActive},
          {"createdAt", m.CreatedAt},
          {"providerType", m.ProviderType},
          {"uri", m.URI},
          {"apiKeys", nullptr}};
}

json::Value toJson(const std::vector<ModelInfo>& models) {
  json::Value list = json::Value::array();
  for (const auto& m : models) list.push_back(toJson(m));
  return list;
}

Result<std::vector<ModelInfo>> decodeCatalogue(std::string_view body) {
  auto root = auth::parseWhole(body);
  if (!root) return root.error();
  if (auto e = auth::expectObject(*root, "answer")) return *e;
  std::vector<ModelInfo> models;
  auto data = auth::objectMember(*root, "data");
  if (!data) return data.error();
  // A missing or null "data" gives an empty list, as the "{}" and "data":null test cases show. A
  // "data" that is not an object fails inside objectMember instead.
  if (!*data) return models;
  const json::Value* list = json::member(**data, "edge_models");
  if (!list || list->is_null()) return models;
  if (!list->is_array())
    return Error::format("member \"edge_models\": expected an array, got %s", list->type_name());
  for (size_t i = 0; i < list->size(); ++i) {
    ServiceRecord record;
    if (auto e = decodeRecord((*list)[i], i, record)) return *e;
    // IDs count from 1 in answer order, so they follow position and not any identifier the service
    // sends.
    models.push_back(shape(record, int64_t(i) + 1));
  }
  return models;
}

}  // namespace qm::catalogue
