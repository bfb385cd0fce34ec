// The fake service's reading of a GraphQL document, for the small subset the
// client sends: one operation with one top-level field, string arguments and
// a selection set. Strict: a document with a raw control character, a bad
// escape or anything after the operation is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::testing {

struct GraphqlOperation {
  std::string type;                         // "query" or "mutation"
  std::string field;                        // "checkSession"
  std::map<std::string, std::string> args;  // argument name → decoded string value
  std::string selection;                    // "success token userInfo { name }"
};

// Nothing (with `error` set) when the document is not one such operation.
std::optional<GraphqlOperation> readGraphql(std::string_view document, std::string* error);

}  // namespace qm::testing
