// JSON documents re-encoded without touching their numbers.
//
// Clients' request bodies are re-encoded in a few places (to ask for usage in
// streamed answers). A round trip through doubles would change numbers (an
// integer beyond 2^53, a decimal with many digits); here every number keeps
// the exact text the client wrote. Objects come out with their members in
// ascending byte order of the names (a repeated name keeps its last value),
// compact, with strings escaped as json::encode does.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace qm::json::raw {

struct Node;
using Object = std::map<std::string, Node>;
using Array = std::vector<Node>;
struct Number {
  std::string text;  // as written
};

struct Node {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> value{nullptr};

  bool isObject() const { return std::holds_alternative<Object>(value); }
  bool isTrue() const { return std::holds_alternative<bool>(value) && std::get<bool>(value); }
  Object& object() { return std::get<Object>(value); }
};

// Parses one JSON text (surrounding white space allowed). Invalid UTF-8 in
// strings is accepted and comes out as U+FFFD.
Result<Node> parse(std::string_view text);

std::string encode(const Node& node);

}  // namespace qm::json::raw
