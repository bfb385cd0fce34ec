// Anthropic's Messages API behind an OpenAI-style chat completion: requests
// are converted to /v1/messages, answers and event streams back to
// "chat.completion" and "chat.completion.chunk".
#pragma once

#include "core/relay/openai_adaptor.h"

namespace qm::relay {

class AnthropicAdaptor : public OpenAIAdaptor {
 public:
  asio::awaitable<Result<ProviderResponse>> DoRequest(RelayContext& c, const Meta& meta,
                                                      const std::string& body) const override;
  asio::awaitable<ResponseOutcome> DoResponse(RelayContext& c, ProviderResponse& response,
                                              const Meta& meta) const override;
  std::string GetProviderName() const override { return "anthropic"; }
  Result<std::string> GetRequestURL(const Meta& meta) const override;
  void Init(Meta& meta) const override { (void)meta; }
  Status SetupRequestHeader(RelayContext& c, HttpRequest& request, const Meta& meta) const override;

  asio::awaitable<ResponseOutcome> handleAnthropicNormal(RelayContext& c,
                                                         ProviderResponse& response) const;
  asio::awaitable<ResponseOutcome> handleAnthropicStream(RelayContext& c,
                                                         ProviderResponse& response) const;
};

// The Messages API request for a client's chat completion body.
std::string anthropicRequestBody(const std::string& clientBody);

// The chunk one stream event's "data: " text becomes, updating the counts
// (input, output, cache-read); none when the text does not decode.
struct AnthropicStreamCounts {
  int64_t input = 0, output = 0, cacheRead = 0;
};
std::optional<std::string> anthropicChunk(std::string_view data, AnthropicStreamCounts& counts);

}  // namespace qm::relay
