// A provider adaptor: builds and sends the provider request for an
// OpenAI-style chat completion, and turns the provider's answer (whole or
// streamed) back into OpenAI style on the client's writer.
//
// Calling order for one request: Init, DoRequest, DoResponse. An adaptor sets
// the client's Content-Type only once it has begun writing a real answer, so
// a caller that gets a failure report with no Content-Type set knows that
// nothing was written. Adaptors hold no state; one instance serves all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/curl_async.h"
#include "core/base/error.h"
#include "core/relay/meta.h"
#include "core/relay/pool.h"
#include "core/relay/records.h"
#include "core/relay/relay_context.h"

namespace qm::relay {

struct ResponseOutcome {
  std::optional<Usage> usage;
  std::optional<ErrorWithStatusCode> error;

  static ResponseOutcome answered(std::optional<Usage> usage) { return {usage, std::nullopt}; }
  static ResponseOutcome failed(int status, std::string message, std::string type = "") {
    return {std::nullopt, ErrorWithStatusCode{status, {std::move(message), std::move(type), ""}}};
  }
};

class Adaptor {
 public:
  virtual ~Adaptor() = default;
  // Sends the provider request built from the client's body; an error means
  // no answer was obtained.
  virtual asio::awaitable<Result<ProviderResponse>> DoRequest(RelayContext& c, const Meta& meta,
                                                              const std::string& body) const = 0;
  // Writes the client's answer, or reports the failure to answer with.
  virtual asio::awaitable<ResponseOutcome> DoResponse(RelayContext& c, ProviderResponse& response,
                                                      const Meta& meta) const = 0;
  virtual std::string GetProviderName() const = 0;
  virtual Result<std::string> GetRequestURL(const Meta& meta) const = 0;
  virtual void Init(Meta& meta) const { (void)meta; }
  virtual Status SetupRequestHeader(RelayContext& c, HttpRequest& request,
                                    const Meta& meta) const = 0;
};

// "anthropic" and "gemini" get their own adaptors, every other name (empty,
// "openai", "local", ...) the OpenAI-compatible one.
const Adaptor& GetAdaptorForProviderType(std::string_view providerName);

// Sends a POST built by an adaptor, bound to the request's cancellation.
asio::awaitable<Result<ProviderResponse>> postToProvider(const Adaptor& adaptor, RelayContext& c,
                                                         const Meta& meta, const std::string& url,
                                                         const std::string& body);

// Writes and, when the writer can, flushes. False once the client is gone.
asio::awaitable<bool> writeNow(ResponseWriter& w, std::string_view data);
// Content-Type text/event-stream, no caching, status 200.
void setEventStreamHeaders(ResponseWriter& w);

// Turns a provider's event stream into chat.completion.chunk events: the
// text of each "data: " line goes through `convert`, a chunk it gives is sent
// and flushed at once, and "data: [DONE]" ends the answer.
using ChunkConverter = std::function<std::optional<std::string>(std::string_view data)>;
asio::awaitable<void> convertEventStream(ResponseWriter& w, ProviderResponse& response,
                                         const ChunkConverter& convert);

// A provider's whole answer as a JSON object; an empty one when the body
// cannot be read whole or is not a JSON object.
asio::awaitable<json::Value> readAnswerObject(ProviderResponse& response);

}  // namespace qm::relay
