// What an adaptor reports back: the token usage of one answer, and the
// failure with which the client is to be answered.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/json.h"

namespace qm::relay {

struct PromptTokensDetails {
  int64_t CachedTokens = 0;  // "cached_tokens"
};

struct Usage {
  int64_t PromptTokens = 0;      // "prompt_tokens"
  int64_t CompletionTokens = 0;  // "completion_tokens"
  int64_t TotalTokens = 0;       // "total_tokens"
  struct PromptTokensDetails PromptTokensDetails;

  bool operator==(const Usage& o) const {
    return PromptTokens == o.PromptTokens && CompletionTokens == o.CompletionTokens &&
           TotalTokens == o.TotalTokens &&
           PromptTokensDetails.CachedTokens == o.PromptTokensDetails.CachedTokens;
  }
};

struct ErrorDetail {
  std::string Message;  // "message"
  std::string Type;     // "type"
  std::string Code;     // "code", left out when empty
};

struct ErrorWithStatusCode {
  int StatusCode = 0;
  ErrorDetail Error;
};

// Decodes a usage record strictly, as a typed decoder does: unknown members
// are ignored, a member of the wrong type fails the whole decoding.
bool decodeUsage(const json::Value& value, Usage& out);

}  // namespace qm::relay
