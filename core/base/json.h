// JSON as the program writes it: compact, object members in the order they
// were inserted (records in field order; maps are inserted, or sorted with
// sortKeys, in ascending byte order of their keys), "<", ">" and "&" inside
// strings written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, floating-point numbers in their shortest
// form ("25000", "0.5", "1e+21").
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace qm::json {

using Value = nlohmann::ordered_json;

std::string encode(const Value& value);

// Appends `s` as a quoted JSON string with the escapes above.
void appendString(std::string& out, std::string_view s);

// Appends a floating-point number in its shortest round-trip form.
void appendFloat(std::string& out, double v);

// Orders the members of one object by ascending byte order of their keys.
void sortKeys(Value& object);

// Parses one JSON text; trailing non-space text is an error.
Result<Value> parse(std::string_view text);

// Parses the first JSON value of the text and ignores what follows it, as a
// stream decoder reading one value does.
Result<Value> parseFirst(std::string_view text);

// The member `key` of an object: an exact match of the name, else one that
// differs only in ASCII letter case. Null when absent or not an object.
const Value* member(const Value& object, std::string_view key);

// Strict reads of one member, as a typed decoder does: an absent or null
// member leaves `out` unchanged, a member of another JSON type is an error.
Status readString(const Value& object, std::string_view key, std::string& out);
Status readBool(const Value& object, std::string_view key, bool& out);
Status readInt64(const Value& object, std::string_view key, int64_t& out);
Status readUint16(const Value& object, std::string_view key, uint16_t& out);

}  // namespace qm::json
