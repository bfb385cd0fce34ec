/*
 * Converts OpenAI-style chat requests into Gemini generate-content requests and turns Gemini
 * answers back into OpenAI chat completions. The model name and the stream flag in Meta choose the
 * endpoint URL, and the key goes in an x-goog-api-key header. DoResponse splits on meta.IsStream.
 * Whole answers are read leniently and reported with their usageMetadata. Streamed events are
 * checked strictly in geminiChunk, which replaces a shared Usage whenever an event carries usage.
 * On either path only the first part of the first candidate reaches the client.
 */
#include "core/relay/gemini_adaptor.h"

#include "core/base/text.h"
#include "core/relay/chat_request.h"
#include "core/relay/decode.h"

namespace qm::relay {

namespace {

// Every converted request sends each of these categories with threshold BLOCK_NONE.
const char* const kSafetyCategories[] = {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH",
                                         "HARM_CATEGORY_SEXUALLY_EXPLICIT",
                                         "HARM_CATEGORY_DANGEROUS_CONTENT"};

// The "text" of the first part of the first candidate, or "".
std::string firstText(const json::Value& answer) {
  const auto* candidates = decode::array(answer, "candidates");
  // Any break along candidates[0].content.parts[0], such as an empty array or a non-object entry,
  // gives "" instead of an error.
  if (!candidates || candidates->empty() || !(*candidates)[0].is_object()) return "";
  const auto* content = decode::object((*candidates)[0], "content");
  if (!content) return "";
  const auto* parts = decode::array(*content, "parts");
  if (!parts || parts->empty() || !(*parts)[0].is_object()) return "";
  return decode::text((*parts)[0], "text");
}

// Counts are copied as given, not recomputed: the total is Gemini's own totalTokenCount, and a
// mistyped member reads as 0.
Usage usageOfMetadata(const json::Value& metadata) {
  return {decode::integer(metadata, "promptTokenCount"),
          decode::integer(metadata, "candidatesTokenCount"),
          decode::integer(metadata, "totalTokenCount"),
          {decode::integer(metadata, "cachedContentTokenCount")}};
}

// Strict decoding of one stream event, as a typed decoder does.
bool validPart(const json::Value& p) {
  return p.is_null() || (p.is_object() && decode::isText(p, "text"));
}
// A candidate without content or parts is valid. It is rejected only when content or parts has the
// wrong shape, or a part is neither null nor an object with string-or-null text.
bool validCandidate(const json::Value& c) {
  if (c.is_null()) return true;
  if (!c.is_object()) return false;
  const auto* content = json::member(c, "content");
  if (!content || content->is_null()) return true;
  if (!content->is_object()) return false;
  const auto* parts = json::member(*content, "parts");
  if (!parts || parts->is_null()) return true;
  if (!parts->is_array()) return false;
  for (const auto& p : *parts)
    if (!validPart(p)) return false;
  return true;
}
bool validEvent(const json::Value& e) {
  if (e.is_null()) return true;
  if (!e.is_object()) return false;
  if (const auto* candidates = json::member(e, "candidates");
      candidates && !candidates->is_null()) {
    if (!candidates->is_array()) return false;
    for (const auto& c : *candidates)
      if (!validCandidate(c)) return false;
  }
  // Each count must be absent, null or a 64-bit integer, so a value of 12.5 rejects the whole
  // event.
  if (const auto* u = json::member(e, "usageMetadata"); u && !u->is_null()) {
    if (!u->is_object()) return false;
    for (auto key :
         {"promptTokenCount", "candidatesTokenCount", "totalTokenCount", "cachedContentTokenCount"})
      if (!decode::isInteger(*u, key)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> GeminiAdaptor::GetRequestURL(const Meta& meta) const {
  return format("%s/v1beta/models/%s:%s", meta.BaseURL, meta.OriginModelName,
                meta.IsStream ? "streamGenerateContent?alt=sse" : "generateContent");
}

Status GeminiAdaptor::SetupRequestHeader(RelayContext&, HttpRequest& request,
                                         const Meta& meta) const {
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("x-goog-api-key", meta.APIKey);
  return std::nullopt;
}

std::string geminiRequestBody(const std::string& clientBody) {
  auto client = decodeChatRequest(clientBody);
  json::Value contents = json::Value::array();
  for (const auto& m : client.Messages) {
    json::Value part = json::Value::object();
    // Empty content sends a part with no text member, that is an empty object.
    if (!m.Content.empty()) part["text"] = m.Content;
    // assistant and model become "model", and every other role, system included, becomes "user",
    // so system text reaches Gemini as a user turn.
    contents.push_back({{"role", m.Role == "assistant" || m.Role == "model" ? "model" : "user"},
                        {"parts", json::Value::array({std::move(part)})}});
  }
  json::Value config = json::Value::object();
  // A zero value is left out, so a temperature or max_tokens of 0 is never sent.
  if (client.Temperature != 0) config["temperature"] = client.Temperature;
  if (client.MaxTokens != 0) config["maxOutputTokens"] = client.MaxTokens;
  json::Value safety = json::Value::array();
  for (const char* category : kSafetyCategories)
    safety.push_back({{"category", category}, {"threshold", "BLOCK_NONE"}});
  return json::encode({{"contents", std::move(contents)},
                       {"generationConfig", std::move(config)},
                       {"safetySettings", std::move(safety)}});
}

asio::awaitable<Result<ProviderResponse>> GeminiAdaptor::DoRequest(RelayContext& c,
                                                                   const Meta& meta,
                                                                   const std::string& body) const {
  auto url = GetRequestURL(meta);
  std::string converted = geminiRequestBody(body);
  co_return co_await postToProvider(*this, c, meta, *url, converted);
}

asio::awaitable<ResponseOutcome> GeminiAdaptor::DoResponse(RelayContext& c,
                                                           ProviderResponse& response,
                                                           const Meta& meta) const {
  if (meta.IsStream) co_return co_await handleGeminiStream(c, response);
  co_return co_await handleGeminiNormal(c, response);
}

asio::awaitable<ResponseOutcome> GeminiAdaptor::handleGeminiNormal(
    RelayContext& c, ProviderResponse& response) const {
  json::Value answer = co_await readAnswerObject(response);

  // A body "error" is reported with the provider's status and the fixed type gemini_error, and
  // nothing is written to the client.
  if (const auto* error = decode::object(answer, "error"))
    co_return ResponseOutcome::failed(response.StatusCode, decode::text(*error, "message"),
                                      "gemini_error");

  Usage usage;
  if (const auto* metadata = decode::object(answer, "usageMetadata"))
    usage = usageOfMetadata(*metadata);
  json::Value usageOut = {{"completion_tokens", usage.CompletionTokens},
                          {"prompt_tokens", usage.PromptTokens}};
  // The cached-tokens detail appears only when it is positive, unlike in the Anthropic answer,
  // where it is always present.
  if (usage.PromptTokensDetails.CachedTokens > 0)
    usageOut["prompt_tokens_details"] = {{"cached_tokens", usage.PromptTokensDetails.CachedTokens}};
  usageOut["total_tokens"] = usage.TotalTokens;
  json::Value out = {
      {"choices", json::Value::array(
                      {{{"finish_reason", "stop"},
                        {"index", 0},
                        {"message", {{"content", firstText(answer)}, {"role", "assistant"}}}}})},
      {"object", "chat.completion"},
      {"usage", std::move(usageOut)}};
  c.W.header().set(http::field::content_type, "application/json");
  c.W.writeHeader(200);
  std::string encoded = json::encode(out) + "\n";
  co_await c.W.write(encoded);
  co_return ResponseOutcome::answered(usage);
}

std::string geminiChunk(std::string_view data, Usage& usage) {
  std::string text;
  auto event = json::parse(data);
  // An event that fails to parse or decode still gives a chunk, with empty content, and leaves
  // usage unchanged.
  if (event && validEvent(*event) && event->is_object()) {
    text = firstText(*event);
    if (const auto* metadata = decode::object(*event, "usageMetadata"))
      usage = usageOfMetadata(*metadata);
  }
  // content is always present, so text "Hi" gives
  // {"choices":[{"delta":{"content":"Hi"},"index":0}],"object":"chat.completion.chunk"}, and an
  // empty text gives "content":"".
  std::string chunk = R"({"choices":[{"delta":{"content":)";
  json::appendString(chunk, text);
  chunk += R"(},"index":0}],"object":"chat.completion.chunk"})";
  return chunk;
}

asio::awaitable<ResponseOutcome> GeminiAdaptor::handleGeminiStream(
    RelayContext& c, ProviderResponse& response) const {
  Usage usage;
  // usage is captured by reference, so the last event that carries usageMetadata decides what is
  // reported after the stream.
  ChunkConverter convert = [&usage](std::string_view data) -> std::optional<std::string> {
    return geminiChunk(data, usage);
  };
  co_await convertEventStream(c.W, response, convert);
  co_return ResponseOutcome::answered(usage);
}

}  // namespace qm::relay
