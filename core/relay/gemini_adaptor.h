// Gemini's generate-content API behind an OpenAI-style chat completion:
// requests are converted (with fixed safety settings), answers and event
// streams come back as "chat.completion" and "chat.completion.chunk".
#pragma once

#include "core/relay/adaptor.h"

namespace qm::relay {

class GeminiAdaptor : public Adaptor {
 public:
  asio::awaitable<Result<ProviderResponse>> DoRequest(RelayContext& c, const Meta& meta,
                                                      const std::string& body) const override;
  asio::awaitable<ResponseOutcome> DoResponse(RelayContext& c, ProviderResponse& response,
                                              const Meta& meta) const override;
  std::string GetProviderName() const override { return "gemini"; }
  Result<std::string> GetRequestURL(const Meta& meta) const override;
  Status SetupRequestHeader(RelayContext& c, HttpRequest& request, const Meta& meta) const override;

  asio::awaitable<ResponseOutcome> handleGeminiNormal(RelayContext& c,
                                                      ProviderResponse& response) const;
  asio::awaitable<ResponseOutcome> handleGeminiStream(RelayContext& c,
                                                      ProviderResponse& response) const;
};

// The generate-content request for a client's chat completion body.
std::string geminiRequestBody(const std::string& clientBody);

// The chunk one stream event's "data: " text becomes; its usage, when it
// carries usageMetadata, replaces `usage`.
std::string geminiChunk(std::string_view data, Usage& usage);

}  // namespace qm::relay
