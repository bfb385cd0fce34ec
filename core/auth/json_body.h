// Reading the service's JSON answers and the stored login as a typed decoder
// does: unknown members ignored, absent or null ones left empty, a member of
// another type an error. Error texts never quote the input, which may hold
// tokens.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace qm::auth {

// One JSON text; anything after the value is an error.
Result<json::Value> parseWhole(std::string_view text);

// The first JSON value of the text; what follows it is not read.
Result<json::Value> parseFirstValue(std::string_view text);

// The member `key` of `parent` when it is an object; null when it is absent
// or null; an error when it is of another type.
Result<const json::Value*> objectMember(const json::Value& parent, std::string_view key);

// `value` itself must be an object or null.
Status expectObject(const json::Value& value, std::string_view what);

}  // namespace qm::auth
