/*
 * Converts the tunnel's records to and from JSON and builds the binary frame for one typed
 * message. Most toJson overloads leave out empty members, while the handshake writes all of its
 * wire members. The decoders stop at the first member read that reports an error, so a record is
 * returned whole or not at all. encodeTypedFrame produces the five-byte header that ReadTypedFrame
 * parses, and readErrorText gives the read failures their text.
 */
#include "core/tunnel/frames.h"

#include <set>

#include <boost/asio/error.hpp>

#include "core/base/base64.h"

namespace qm::tunnel {

// A std::set drops duplicate and empty names across the three sources and returns them sorted:
// ModelID "a", Models {"b", "a"} and ModelURLs {"c"} give {"a", "b", "c"}.
std::vector<std::string> Handshake::RegisteredModels() const {
  std::set<std::string> names;
  if (!ModelID.empty()) names.insert(ModelID);
  for (const auto& m : Models)
    if (!m.empty()) names.insert(m);
  for (const auto& [m, _] : ModelURLs)
    if (!m.empty()) names.insert(m);
  return {names.begin(), names.end()};
}

std::string Handshake::ModelBaseURL(const std::string& model) const {
  auto it = ModelURLs.find(model);
  // A model with no entry, or with an empty URL, falls back to the shared BaseURL.
  if (it != ModelURLs.end() && !it->second.empty()) return it->second;
  return BaseURL;
}

namespace {
json::Value stringMap(const std::map<std::string, std::string>& m) {
  json::Value v = json::Value::object();
  for (const auto& [k, s] : m) v[k] = s;
  return v;
}

// An absent or null member succeeds and leaves out untouched; null values inside become empty
// strings. Any other non-string value fails the read, possibly after earlier keys were already
// written to out.
Status readStringMap(const json::Value& object, std::string_view key,
                     std::map<std::string, std::string>& out) {
  const json::Value* v = json::member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) return Error::format("member \"%s\": expected an object", key);
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return Error::format("member \"%s\": value of %s is not a string", key, it.key());
    }
  }
  return std::nullopt;
}
}  // namespace

json::Value toJson(const Handshake& h) {
  // ProviderID is never written.
  return {{"version", h.Version},  {"modelId", h.ModelID}, {"apiKey", h.APIKey},
          {"baseUrl", h.BaseURL},  {"models", h.Models},   {"modelUrls", stringMap(h.ModelURLs)}};
}

json::Value toJson(const RequestFrame& r) {
  json::Value v = json::Value::object();
  if (!r.ModelID.empty()) v["modelId"] = r.ModelID;
  v["path"] = r.Path;
  v["method"] = r.Method;
  if (!r.Headers.empty()) v["headers"] = stringMap(r.Headers);
  // The body travels as base64 text, since a JSON string cannot carry arbitrary bytes.
  if (!r.Body.empty()) v["body"] = base64::encode(r.Body);
  return v;
}

json::Value toJson(const HeaderFrame& h) {
  json::Value v = {{"status", h.Status}};
  if (!h.Headers.empty()) v["headers"] = stringMap(h.Headers);
  return v;
}

json::Value toJson(const ErrorFrame& e) {
  json::Value v = {{"message", e.Message}};
  if (!e.Code.empty()) v["code"] = e.Code;
  return v;
}

json::Value toJson(const ModelControlFrame& m) {
  json::Value v = {{"modelId", m.ModelID}};
  if (!m.BaseURL.empty()) v["baseUrl"] = m.BaseURL;
  return v;
}

Result<Handshake> decodeHandshake(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error{"handshake: expected an object"};
  Handshake h;
  int64_t version = 0;
  if (auto e = json::readInt64(*doc, "version", version)) return *e;
  h.Version = int(version);
  if (auto e = json::readString(*doc, "modelId", h.ModelID)) return *e;
  if (auto e = json::readString(*doc, "apiKey", h.APIKey)) return *e;
  if (auto e = json::readString(*doc, "baseUrl", h.BaseURL)) return *e;
  if (const json::Value* models = json::member(*doc, "models"); models && !models->is_null()) {
    if (!models->is_array()) return Error{"member \"models\": expected an array"};
    for (const auto& m : *models) {
      if (!m.is_string()) return Error{"member \"models\": expected strings"};
      h.Models.push_back(m.get<std::string>());
    }
  }
  if (auto e = readStringMap(*doc, "modelUrls", h.ModelURLs)) return *e;
  return h;
}

Result<RequestFrame> decodeRequestFrame(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  RequestFrame r;
  // A JSON null payload decodes to an empty request rather than an error.
  if (doc->is_null()) return r;
  if (!doc->is_object()) return Error{"request frame: expected an object"};
  if (auto e = json::readString(*doc, "modelId", r.ModelID)) return *e;
  if (auto e = json::readString(*doc, "path", r.Path)) return *e;
  if (auto e = json::readString(*doc, "method", r.Method)) return *e;
  if (auto e = readStringMap(*doc, "headers", r.Headers)) return *e;
  std::string body;
  if (auto e = json::readString(*doc, "body", body)) return *e;
  auto decoded = base64::decode(body);
  // A body that is not valid base64 fails the whole frame, with the member named in the message.
  if (!decoded) return Error::format("member \"body\": %s", decoded.error().message);
  r.Body = std::move(*decoded);
  return r;
}

Result<std::string> encodeTypedFrame(uint8_t type, std::string_view payload) {
  // The size is checked before the cast to uint32_t below, so the length field cannot wrap.
  if (payload.size() > MaxFrameSize)
    return Error::format("payload exceeds max frame size: %d > %d", payload.size(), MaxFrameSize);
  std::string frame;
  frame.resize(5 + payload.size());
  uint32_t n = uint32_t(payload.size());
  frame[0] = char(type);
  // Big-endian order: a 300-byte payload gives the bytes 00 00 01 2C after the type byte.
  frame[1] = char(n >> 24);
  frame[2] = char(n >> 16);
  frame[3] = char(n >> 8);
  frame[4] = char(n);
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  return frame;
}

std::string readErrorText(const boost::system::error_code& ec, size_t got) {
  // got counts the bytes of the frame read so far, so a stream that ends inside the payload
  // reports "unexpected EOF", never "EOF".
  if (ec == boost::asio::error::eof) return got == 0 ? "EOF" : "unexpected EOF";
  return ec.message();
}

}  // namespace qm::tunnel
