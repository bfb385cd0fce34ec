/*
 * Converts OpenAI-style chat requests into Anthropic Messages requests and turns the answers back
 * into OpenAI chat completions. DoRequest rewrites the client body with anthropicRequestBody and
 * posts it with the API-key headers. DoResponse picks the whole-answer path or the streaming path
 * from meta.IsStream. The streaming path keeps one AnthropicStreamCounts across events, which
 * anthropicChunk updates as each event passes, and reports it as usage once the stream ends. Whole
 * answers are decoded leniently; stream events are decoded strictly through validEvent.
 */
#include "core/relay/anthropic_adaptor.h"

#include "core/relay/chat_request.h"
#include "core/relay/decode.h"

namespace qm::relay {

namespace {

// Used when the client's max_tokens is absent or decodes as 0, because the converted request
// always carries max_tokens.
constexpr int64_t kDefaultMaxTokens = 4096;

// Empty text leaves out the "text" member, so an empty message gives {"type":"text"}.
json::Value textBlock(const std::string& text) {
  json::Value block = {{"type", "text"}};
  if (!text.empty()) block["text"] = text;
  return block;
}

// The four counts of a usage record, read leniently.
struct Counts {
  int64_t input = 0, output = 0, cacheCreation = 0, cacheRead = 0;
};
// A missing usage object gives four zeros, and a single mistyped member reads as 0 through
// decode::integer.
Counts countsOf(const json::Value* usage) {
  if (!usage) return {};
  return {decode::integer(*usage, "input_tokens"), decode::integer(*usage, "output_tokens"),
          decode::integer(*usage, "cache_creation_input_tokens"),
          decode::integer(*usage, "cache_read_input_tokens")};
}

// The total is input plus output, so 10 and 5 give 15. Cache-read tokens go only into the prompt
// details, and the cache-creation count is not used.
Usage usageFrom(int64_t input, int64_t output, int64_t cacheRead) {
  return {input, output, input + output, {cacheRead}};
}

// Strict decoding of one stream event: any member of the wrong type makes
// the whole event undecodable.
bool validUsage(const json::Value* u) {
  // A missing or null usage is valid; otherwise all four counts must be absent, null or 64-bit
  // integers.
  if (!u || u->is_null()) return true;
  if (!u->is_object()) return false;
  for (auto key :
       {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
    if (!decode::isInteger(*u, key)) return false;
  return true;
}

bool validEvent(const json::Value& e) {
  // A null event passes and gives an empty chunk. A non-object event, or a delta or message of the
  // wrong shape, rejects the whole event.
  if (e.is_null()) return true;
  if (!e.is_object() || !decode::isText(e, "type")) return false;
  if (const auto* d = json::member(e, "delta"); d && !d->is_null())
    if (!d->is_object() || !decode::isText(*d, "type") || !decode::isText(*d, "text")) return false;
  if (const auto* m = json::member(e, "message"); m && !m->is_null())
    if (!m->is_object() || !validUsage(json::member(*m, "usage"))) return false;
  return validUsage(json::member(e, "usage"));
}

}  // namespace

Result<std::string> AnthropicAdaptor::GetRequestURL(const Meta& meta) const {
  return meta.BaseURL + "/v1/messages";
}

Status AnthropicAdaptor::SetupRequestHeader(RelayContext&, HttpRequest& request,
                                            const Meta& meta) const {
  request.headers.emplace_back("x-api-key", meta.APIKey);
  request.headers.emplace_back("anthropic-version", "2023-06-01");
  request.headers.emplace_back("Content-Type", "application/json");
  return std::nullopt;
}

std::string anthropicRequestBody(const std::string& clientBody) {
  auto client = decodeChatRequest(clientBody);
  std::string system;
  json::Value messages = json::Value::array();
  for (const auto& m : client.Messages) {
    // The first system message with non-empty text becomes the system text, and empty system
    // messages before it are dropped. For example, system "A", user "hi", system "B" gives system
    // "A" plus the messages user and system "B".
    if (m.Role == "system" && system.empty()) {
      system = m.Content;
      continue;
    }
    // Further system messages keep their place among the others.
    messages.push_back({{"role", m.Role}, {"content", json::Value::array({textBlock(m.Content)})}});
  }
  json::Value request = {{"model", client.Model}, {"messages", std::move(messages)}};
  if (!system.empty()) request["system"] = system;
  // An absent or 0 max_tokens becomes 4096; 100 stays 100.
  request["max_tokens"] = client.MaxTokens == 0 ? kDefaultMaxTokens : client.MaxTokens;
  if (client.Stream) request["stream"] = true;
  return json::encode(request);
}

asio::awaitable<Result<ProviderResponse>> AnthropicAdaptor::DoRequest(
    RelayContext& c, const Meta& meta, const std::string& body) const {
  auto url = GetRequestURL(meta);
  std::string converted = anthropicRequestBody(body);
  co_return co_await postToProvider(*this, c, meta, *url, converted);
}

asio::awaitable<ResponseOutcome> AnthropicAdaptor::DoResponse(RelayContext& c,
                                                              ProviderResponse& response,
                                                              const Meta& meta) const {
  if (meta.IsStream) co_return co_await handleAnthropicStream(c, response);
  co_return co_await handleAnthropicNormal(c, response);
}

asio::awaitable<ResponseOutcome> AnthropicAdaptor::handleAnthropicNormal(
    RelayContext& c, ProviderResponse& response) const {
  json::Value answer = co_await readAnswerObject(response);

  // An "error" object wins over any content and is reported with the provider's status. Nothing is
  // written to the client, so the caller can answer with the failure.
  if (const auto* error = decode::object(answer, "error"))
    co_return ResponseOutcome::failed(response.StatusCode, decode::text(*error, "message"),
                                      decode::text(*error, "type"));

  std::string text;
  // Only "text" blocks count, joined in order, so blocks "Hel" and "lo" give "Hello".
  if (const auto* content = decode::array(answer, "content"))
    for (const auto& block : *content)
      if (block.is_object() && decode::text(block, "type") == "text")
        text += decode::text(block, "text");
  Counts n = countsOf(decode::object(answer, "usage"));
  Usage usage = usageFrom(n.input, n.output, n.cacheRead);

  json::Value out = {
      {"choices", json::Value::array({{{"finish_reason", "stop"},
                                       {"index", 0},
                                       {"message", {{"content", text}, {"role", "assistant"}}}}})},
      {"id", decode::text(answer, "id")},
      {"model", decode::text(answer, "model")},
      {"object", "chat.completion"},
      {"usage",
       {{"completion_tokens", usage.CompletionTokens},
        {"prompt_tokens", usage.PromptTokens},
        {"prompt_tokens_details", {{"cached_tokens", usage.PromptTokensDetails.CachedTokens}}},
        {"total_tokens", usage.TotalTokens}}}};
  // Content-Type is set only after the error check, so a failure leaves it unset as the caller
  // expects.
  c.W.header().set(http::field::content_type, "application/json");
  c.W.writeHeader(200);
  std::string encoded = json::encode(out) + "\n";
  co_await c.W.write(encoded);
  co_return ResponseOutcome::answered(usage);
}

std::optional<std::string> anthropicChunk(std::string_view data, AnthropicStreamCounts& counts) {
  auto event = json::parse(data);
  if (!event || !validEvent(*event)) return std::nullopt;
  std::string text;
  if (event->is_object()) {
    if (const auto* delta = decode::object(*event, "delta")) text = decode::text(*delta, "text");
    if (const auto* message = decode::object(*event, "message"))
      if (const auto* usage = decode::object(*message, "usage")) {
        // The message's usage sets input and cache-read, and a top-level usage sets output. Each
        // value overwrites the previous one rather than adding to it.
        counts.input = decode::integer(*usage, "input_tokens");
        counts.cacheRead = decode::integer(*usage, "cache_read_input_tokens");
      }
    if (const auto* usage = decode::object(*event, "usage"))
      counts.output = decode::integer(*usage, "output_tokens");
  }
  // Every event that decodes gives a chunk, even one without text; in that case the delta is an
  // empty object, {"choices":[{"delta":{},"index":0}],...}.
  std::string chunk = R"({"choices":[{"delta":{)";
  if (!text.empty()) {
    chunk += R"("content":)";
    json::appendString(chunk, text);
  }
  chunk += R"(},"index":0}],"object":"chat.completion.chunk"})";
  return chunk;
}

asio::awaitable<ResponseOutcome> AnthropicAdaptor::handleAnthropicStream(
    RelayContext& c, ProviderResponse& response) const {
  AnthropicStreamCounts counts;
  // counts is captured by reference, so the values updated during convertEventStream are the ones
  // read after it returns.
  ChunkConverter convert = [&counts](std::string_view data) {
    return anthropicChunk(data, counts);
  };
  co_await convertEventStream(c.W, response, convert);
  co_return ResponseOutcome::answered(usageFrom(counts.input, counts.output, counts.cacheRead));
}

}  // namespace qm::relay
