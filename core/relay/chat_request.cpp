/*
 * Leniently decodes a client chat completion body into GeneralOpenAIRequest for the converting
 * adaptors. Each field that is missing or mistyped stays at its default, and a body that is not a
 * JSON object gives a wholly default request.
 */
#include "core/relay/chat_request.h"

#include "core/base/json.h"
#include "core/relay/decode.h"

namespace qm::relay {

GeneralOpenAIRequest decodeChatRequest(const std::string& body) {
  GeneralOpenAIRequest r;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return r;
  r.Model = decode::text(*doc, "model");
  r.Stream = decode::boolean(*doc, "stream");
  r.Temperature = decode::number(*doc, "temperature");
  r.MaxTokens = decode::integer(*doc, "max_tokens");
  if (const auto* messages = decode::array(*doc, "messages")) {
    for (const auto& m : *messages) {
      // An entry that is not an object still counts, as an empty message.
      if (!m.is_object()) {
        // This keeps the message count and order, so [1, {"role":"user"}] gives two messages, the
        // first with empty role and content.
        r.Messages.emplace_back();
        continue;
      }
      r.Messages.push_back({decode::text(m, "role"), decode::text(m, "content")});
    }
  }
  return r;
}

}  // namespace qm::relay
