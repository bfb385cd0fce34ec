// Model names as the service gives them: "openai:gpt-4o" is the model
// "gpt-4o" of the provider "OpenAI". The provider prefix table has 21 rows,
// each prefix ends with ":" and holds no other ":", so at most one matches.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qm::catalogue {

struct ProviderPrefix {
  std::string_view prefix;  // "openai:"
  std::string_view name;    // "OpenAI"
};

// The provider prefix table.
std::span<const ProviderPrefix> providerPrefixes();

struct SplitName {
  std::string displayName;   // the name without its provider prefix
  std::string providerName;  // empty when no prefix matched
};

// Compares `name` with every prefix, byte for byte and case-sensitively.
SplitName splitModelName(std::string_view name);

// `s` without leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view s);

}  // namespace qm::catalogue
