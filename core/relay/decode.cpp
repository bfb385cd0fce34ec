/*
 * Implements the lenient readers and strict checks on json::Value members, each built on a
 * json::member lookup. integer and isInteger share the integerValue test, so both agree on what
 * counts as a 64-bit integer.
 */
#include "core/relay/decode.h"

namespace qm::relay::decode {

bool integerValue(const json::Value& v, int64_t& out) {
  // Signed integers are taken as they are. Unsigned ones are taken only up to INT64_MAX, so
  // 9223372036854775808 is rejected, and a non-integer number such as 3.5 fails.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return false;
    out = int64_t(u);
    return true;
  }
  return false;
}

std::string text(const json::Value& o, std::string_view key) {
  const auto* v = json::member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t integer(const json::Value& o, std::string_view key) {
  int64_t out = 0;
  const auto* v = json::member(o, key);
  // A member that is missing, mistyped or too large reads as 0, the same value as a real 0.
  if (!v || !integerValue(*v, out)) return 0;
  return out;
}

double number(const json::Value& o, std::string_view key) {
  const auto* v = json::member(o, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

bool boolean(const json::Value& o, std::string_view key) {
  const auto* v = json::member(o, key);
  // Only a JSON true gives true; the string "true" reads as false.
  return v && v->is_boolean() && v->get<bool>();
}

const json::Value* object(const json::Value& o, std::string_view key) {
  const auto* v = json::member(o, key);
  return v && v->is_object() ? v : nullptr;
}

const json::Value* array(const json::Value& o, std::string_view key) {
  const auto* v = json::member(o, key);
  return v && v->is_array() ? v : nullptr;
}

bool isText(const json::Value& o, std::string_view key) {
  const auto* v = json::member(o, key);
  // For the strict checks, absence and null count as the right type.
  return !v || v->is_null() || v->is_string();
}

bool isInteger(const json::Value& o, std::string_view key) {
  const auto* v = json::member(o, key);
  int64_t ignored;
  return !v || v->is_null() || integerValue(*v, ignored);
}

}  // namespace qm::relay::decode
