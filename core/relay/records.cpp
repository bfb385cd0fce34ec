/*
 * Decodes a usage object strictly into Usage. Null succeeds and leaves out untouched; a non-object
 * or mistyped count fails and also leaves it untouched.
 */
#include "core/relay/records.h"

#include "core/relay/decode.h"

namespace qm::relay {

bool decodeUsage(const json::Value& v, Usage& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto key : {"prompt_tokens", "completion_tokens", "total_tokens"})
    if (!decode::isInteger(v, key)) return false;
  Usage u;
  u.PromptTokens = decode::integer(v, "prompt_tokens");
  u.CompletionTokens = decode::integer(v, "completion_tokens");
  u.TotalTokens = decode::integer(v, "total_tokens");
  // Missing or null details leave CachedTokens at 0.
  if (const auto* d = json::member(v, "prompt_tokens_details"); d && !d->is_null()) {
    if (!d->is_object() || !decode::isInteger(*d, "cached_tokens")) return false;
    u.PromptTokensDetails.CachedTokens = decode::integer(*d, "cached_tokens");
  }
  out = u;
  return true;
}

}  // namespace qm::relay
