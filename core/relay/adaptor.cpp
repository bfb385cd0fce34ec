/*
 * Shared pieces every provider adaptor uses: a name-to-adaptor lookup over three static, stateless
 * instances, a POST helper that lets the adaptor add its headers, and the answer helpers. Streamed
 * answers go through convertEventStream, which sets the event-stream headers, reads the provider
 * body line by line, hands each "data: " payload to the adaptor's converter, and flushes every
 * event it gets back at once. Whole answers are read with readAnswerObject.
 */
#include "core/relay/adaptor.h"

#include "core/relay/anthropic_adaptor.h"
#include "core/relay/gemini_adaptor.h"
#include "core/relay/line_reader.h"
#include "core/relay/openai_adaptor.h"

namespace qm::relay {

const Adaptor& GetAdaptorForProviderType(std::string_view providerName) {
  static const OpenAIAdaptor openai;
  static const AnthropicAdaptor anthropic;
  static const GeminiAdaptor gemini;
  if (providerName == "anthropic") return anthropic;
  if (providerName == "gemini") return gemini;
  // Any name other than the two matched ones, an empty one included, gets the OpenAI-compatible
  // adaptor.
  return openai;
}

asio::awaitable<Result<ProviderResponse>> postToProvider(const Adaptor& adaptor, RelayContext& c,
                                                         const Meta& meta, const std::string& url,
                                                         const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  // Headers are set before sending; an error here means the request is never sent, and that error
  // becomes the result.
  if (auto error = adaptor.SetupRequestHeader(c, request, meta)) co_return *error;
  co_return co_await DoHTTP(request, c.Context());
}

asio::awaitable<bool> writeNow(ResponseWriter& w, std::string_view data) {
  bool ok = co_await w.write(data);
  if (ok && w.canFlush()) ok = co_await w.flush();
  co_return ok;
}

void setEventStreamHeaders(ResponseWriter& w) {
  w.header().set(http::field::content_type, "text/event-stream");
  w.header().set(http::field::cache_control, "no-cache");
  w.writeHeader(200);
}

asio::awaitable<void> convertEventStream(ResponseWriter& w, ProviderResponse& response,
                                         const ChunkConverter& convert) {
  setEventStreamHeaders(w);
  LineReader lines(response);
  bool clientGone = false;
  while (auto line = co_await lines.next()) {
    if (!line->starts_with("data: ")) continue;
    auto chunk = convert(line->substr(6));
    if (!chunk) continue;
    std::string event = "data: " + *chunk + "\n\n";
    bool sent = co_await writeNow(w, event);
    if (!sent) {
      clientGone = true;
      break;
    }
  }
  // [DONE] is written only when the provider's lines ran out; after a failed write the client is
  // gone and nothing more is tried.
  if (!clientGone) co_await writeNow(w, "data: [DONE]\n\n");
}

asio::awaitable<json::Value> readAnswerObject(ProviderResponse& response) {
  std::string body;
  co_await response.ReadAll(body);  // a body cut short decodes as far as it is valid: not at all
  auto doc = json::parse(body);
  co_return doc && doc->is_object() ? std::move(*doc) : json::Value::object();
}

}  // namespace qm::relay
