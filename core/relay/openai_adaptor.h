// Providers that already speak OpenAI's chat completions: the request goes on
// almost unchanged (a streamed one asks for usage), the answer comes back
// verbatim while its usage is noted.
#pragma once

#include "core/relay/adaptor.h"

namespace qm::relay {

class OpenAIAdaptor : public Adaptor {
 public:
  asio::awaitable<Result<ProviderResponse>> DoRequest(RelayContext& c, const Meta& meta,
                                                      const std::string& body) const override;
  asio::awaitable<ResponseOutcome> DoResponse(RelayContext& c, ProviderResponse& response,
                                              const Meta& meta) const override;
  std::string GetProviderName() const override { return "openai"; }
  Result<std::string> GetRequestURL(const Meta& meta) const override;
  Status SetupRequestHeader(RelayContext& c, HttpRequest& request, const Meta& meta) const override;

  asio::awaitable<ResponseOutcome> handleStream(RelayContext& c, ProviderResponse& response) const;
  asio::awaitable<ResponseOutcome> handleNormal(RelayContext& c, ProviderResponse& response) const;
};

// A streamed request's body with "stream_options": {"include_usage": true}
// added, unless it is not a JSON object or already names stream_options
// (even as null). Numbers keep the exact text the client wrote.
std::string withUsageRequested(const std::string& body);

// The "usage" member of an answer or stream event, when the document decodes
// and the member is present and not null.
std::optional<Usage> usageOf(std::string_view document);
// Whether a stream line could carry a usage member at all.
bool mayNameUsage(std::string_view line);

}  // namespace qm::relay
