#include "core/auth/json_body.h"

#include <sstream>
#include <string>

namespace qm::auth {
namespace {

// The parser's message without its error id and without the "last read"
// excerpt of the input.
Error describe(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  if (auto at = text.find("] "); text.starts_with("[json.exception") && at != std::string::npos)
    text.erase(0, at + 2);
  if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  return Error{"invalid JSON: " + text};
}

}  // namespace

Result<json::Value> parseWhole(std::string_view text) {
  try {
    return json::Value::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return describe(e);
  } catch (const nlohmann::json::exception&) {
    return Error{"invalid JSON"};
  }
}

Result<json::Value> parseFirstValue(std::string_view text) {
  try {
    json::Value v;
    std::istringstream in{std::string(text)};
    in >> v;
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return describe(e);
  } catch (const nlohmann::json::exception&) {
    return Error{"invalid JSON"};
  }
}

Status expectObject(const json::Value& value, std::string_view what) {
  if (value.is_null() || value.is_object()) return std::nullopt;
  return Error::format("%s: expected an object, got %s", what, value.type_name());
}

Result<const json::Value*> objectMember(const json::Value& parent, std::string_view key) {
  const json::Value* v = json::member(parent, key);
  if (!v || v->is_null()) return static_cast<const json::Value*>(nullptr);
  if (auto e = expectObject(*v, qm::format("member \"%s\"", key))) return *e;
  return v;
}

}  // namespace qm::auth
