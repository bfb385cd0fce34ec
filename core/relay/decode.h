// Reading provider and client documents the way a typed decoder does: member
// names matched without regard to letter case, unknown members ignored.
//
// The lenient readers leave a member of the wrong type at its zero value and
// go on ("whatever was decoded is used"); the strict ones report it, for the
// places where a document that does not decode is skipped.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/json.h"

namespace qm::relay::decode {

// Lenient: the member's value, or zero/empty when absent, null or mistyped.
std::string text(const json::Value& object, std::string_view key);
int64_t integer(const json::Value& object, std::string_view key);
double number(const json::Value& object, std::string_view key);
bool boolean(const json::Value& object, std::string_view key);
// The member when it is an object (or array), else null.
const json::Value* object(const json::Value& object, std::string_view key);
const json::Value* array(const json::Value& object, std::string_view key);

// Strict checks: true when the member is absent, null, or of the type.
bool isText(const json::Value& object, std::string_view key);
bool isInteger(const json::Value& object, std::string_view key);
// An integer that fits in 64 bits (a number with a fraction or exponent is
// not one).
bool integerValue(const json::Value& value, int64_t& out);

}  // namespace qm::relay::decode
