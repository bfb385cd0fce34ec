// Whole and streamed answers of each provider as the local proxy's client
// receives them, and every way a provider call can fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/relay/tests/served_model.h"
#include "testing/log_capture.h"

namespace qm::relay::test {
namespace {

using testing::FakeProviderOptions;
using testing::FakeRawAnswer;

// Wraps a body as a fake provider answer sent in one non-chunked piece, so the whole-answer cases
// control the provider's exact bytes, status and content type. The status defaults to 200 and the
// content type to JSON.
FakeRawAnswer rawJSON(std::string body, int status = 200,
                      std::string contentType = "application/json") {
  // Designated initializers must follow the member order of FakeRawAnswer, so they compile only in
  // this order.
  return {.status = status,
          .headers = {{"Content-Type", contentType}},
          .pieces = {std::move(body)},
          .chunked = false};
}

// The text the chunks of a converted stream carry, and how many there were.
struct Streamed {
  std::string text;
  // Counts every parsed data line except the end marker, including chunks whose delta has no
  // content.
  size_t chunks = 0;
  // Records only that the end marker appeared somewhere, not that it came last.
  bool done = false;
};
// Parses each data payload of an event-stream body as JSON. It checks that each payload is a
// chat.completion.chunk and joins the delta contents of choice 0. A payload that is not JSON makes
// parse throw, which fails the test.
Streamed readStream(const std::string& body) {
  Streamed s;
  for (const auto& data : dataOf(body)) {
    // The end marker is not JSON, so it has to be caught before parse and is left out of the chunk
    // count.
    if (data == "[DONE]") {
      s.done = true;
      continue;
    }
    auto chunk = nlohmann::json::parse(data);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk") << data;
    auto delta = chunk["choices"][0]["delta"];
    if (delta.contains("content")) s.text += delta["content"].get<std::string>();
    ++s.chunks;
  }
  return s;
}

// Posts a non-streamed chat body for each case and compares the status and the body byte for byte.
// Success must be JSON; any other status must be plain text with nosniff.
TEST(WholeAnswers, ConvertedExactly) {
  struct Case {
    std::string name;
    ProviderKind kind;
    FakeRawAnswer provider;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"anthropic: text blocks joined, usage with cache reads", ProviderKind::Anthropic,
       rawJSON(
           R"({"id":"msg_1","type":"message","model":"claude-x","content":[{"type":"text","text":"Hel"},{"type":"tool_use","id":"t1"},{"type":"text","text":"lo <b>"}],"stop_reason":"max_tokens","usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":7,"cache_read_input_tokens":3}})"),
       200,
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello \u003cb\u003e","role":"assistant"}}],"id":"msg_1","model":"claude-x","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":3},"total_tokens":15}})"
       "\n"},
      {"anthropic: an HTML error page is an empty answer", ProviderKind::Anthropic,
       rawJSON("<html>Bad Gateway</html>", 502, "text/html"), 200,
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],"id":"","model":"","object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0}})"
       "\n"},
      {"anthropic: an error document is the provider's status and message", ProviderKind::Anthropic,
       rawJSON(
           R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too large"}})",
           400),
       400, "max_tokens: too large\n"},
      {"gemini: first part of the first candidate, cached count shown", ProviderKind::Gemini,
       rawJSON(
           R"({"candidates":[{"content":{"parts":[{"text":"one"},{"text":"two"}]},"finishReason":"MAX_TOKENS"},{"content":{"parts":[{"text":"other"}]}}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6,"totalTokenCount":11,"cachedContentTokenCount":12}})"),
       200,
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"one","role":"assistant"}}],"object":"chat.completion","usage":{"completion_tokens":6,"prompt_tokens":4,"prompt_tokens_details":{"cached_tokens":12},"total_tokens":11}})"
       "\n"},
      {"gemini: no usage, blocked prompt without candidates", ProviderKind::Gemini,
       rawJSON(R"({"promptFeedback":{"blockReason":"SAFETY"}})"), 200,
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],"object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"
       "\n"},
      {"gemini: an error document", ProviderKind::Gemini,
       rawJSON(
           R"({"error":{"code":400,"message":"API key not valid","status":"INVALID_ARGUMENT"}})",
           400),
       400, "API key not valid\n"},
      {"openai: relayed unchanged", ProviderKind::OpenAI,
       rawJSON(
           R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":1}})"),
       200, R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":1}})"},
      {"openai: a provider error reaches the client as text", ProviderKind::OpenAI,
       rawJSON(R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})", 401),
       401,
       R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})"
       "\n"},
      {"openai: any status but 200 is an upstream error", ProviderKind::OpenAI,
       rawJSON("created", 201, "text/plain"), 201, "created\n"},
  };
  // SCOPED_TRACE labels failures with the case name. An ASSERT failure still leaves the whole
  // test, so the remaining cases do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake sends .raw instead of building its own answer.
    ServedModel model(c.kind, {.raw = c.provider});
    auto response = model.post(chatBody(false));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), unsigned(c.status));
    EXPECT_EQ(response->body(), c.body);
    std::string type(response->base()[http::field::content_type]);
    // Only 200 counts as success here, so a 201 from OpenAI is also expected as a plain-text
    // error.
    if (c.status == 200) {
      EXPECT_EQ(type, "application/json");
    } else {
      EXPECT_EQ(type, "text/plain; charset=utf-8");
      EXPECT_EQ(response->base()["X-Content-Type-Options"], "nosniff");
    }
  }
}

// Anthropic and Gemini streams are converted to OpenAI chunks at each write size, with short
// pauses between writes. The relay has to reassemble events cut mid-line before converting them.
TEST(StreamedAnswers, EachProviderEventBecomesAChunkInOrder) {
  // The HTML characters, the ampersand and the multibyte letters make any re-escaping, or a cut
  // inside a UTF-8 character at an odd offset, change the joined text.
  const std::string reply = "Streaming <works> & arrives in order, ünïcödé included.";
  for (auto kind : {ProviderKind::Anthropic, ProviderKind::Gemini}) {
    for (size_t writeSize : {0, 7, 13}) {  // events split across reads at odd offsets
      SCOPED_TRACE("provider " + std::to_string(int(kind)) + ", write size " +
                   std::to_string(writeSize));
      ServedModel model(kind, {.reply = reply,
                               .deltas = 5,
                               .writeSize = writeSize,
                               .writePause = std::chrono::microseconds(50)});
      auto response = model.post(chatBody(true));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->result_int(), 200u);
      EXPECT_EQ(response->base()[http::field::content_type], "text/event-stream");
      EXPECT_EQ(response->base()[http::field::cache_control], "no-cache");
      auto s = readStream(response->body());
      // The joined deltas must reproduce the reply exactly, which proves that order and bytes
      // survive.
      EXPECT_EQ(s.text, reply);
      EXPECT_TRUE(s.done);
      // Anthropic: every event (start, block start, ping, 5 deltas, block
      // stop, message delta, stop); Gemini: every data line (5 and the last).
      EXPECT_EQ(s.chunks, kind == ProviderKind::Anthropic ? 11u : 6u);
    }
  }
}

// The provider ends lines with CRLF and writes 5-byte pieces. The relay must pass the OpenAI
// stream through line by line, with every line end rewritten to a bare LF.
TEST(StreamedAnswers, OpenAIIsRelayedLineByLineWithUnixLineEnds) {
  ServedModel model(ProviderKind::OpenAI,
                    {.reply = "abc def", .deltas = 3, .eol = "\r\n", .writeSize = 5});
  auto response = model.post(chatBody(true));
  ASSERT_TRUE(response);
  std::string expected =
      testing::openaiStreamText(testing::splitText("abc def", 3), testing::FakeUsage{}, "\n");
  EXPECT_EQ(response->body(), expected);
  EXPECT_EQ(response->base()[http::field::connection], "keep-alive");
  // The provider was asked for usage.
  auto sent = nlohmann::json::parse(model.provider.requests().at(0).body);
  EXPECT_EQ(sent["stream_options"]["include_usage"], true);
}

// Once the first delta has gone out, the 200 status is already sent. An error event then ends the
// text after the first of three pieces, yet the end marker still follows.
TEST(StreamedAnswers, AnAnthropicErrorEventAfterTheStartKeepsTheStartedAnswer) {
  ServedModel model(ProviderKind::Anthropic,
                    {.reply = "one two three", .deltas = 3, .anthropicErrorAfter = 1});
  auto response = model.post(chatBody(true));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  auto s = readStream(response->body());
  EXPECT_EQ(s.text, testing::splitText("one two three", 3)[0]);
  EXPECT_TRUE(s.done);
}

// For every provider, a line after the first delta is too long to read. None of it reaches the
// client, which the test checks by searching for a run of eight x.
TEST(StreamedAnswers, AnOverlongLineEndsTheStream) {
  for (auto kind : {ProviderKind::OpenAI, ProviderKind::Anthropic, ProviderKind::Gemini}) {
    ServedModel model(kind, {.reply = "first second", .deltas = 2, .overlongAfter = 1});
    auto response = model.post(chatBody(true));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_EQ(response->body().find("xxxxxxxx"), std::string::npos);
    // OpenAI streams are relayed line by line, so their stream just stops without an end marker.
    // The converted providers keep "first " and still close with [DONE].
    if (kind == ProviderKind::OpenAI) {
      EXPECT_EQ(response->body().find("[DONE]"), std::string::npos);
    } else {
      auto s = readStream(response->body());
      EXPECT_EQ(s.text, "first ");
      EXPECT_TRUE(s.done);
    }
  }
}

// In a streamed request, an error document from Anthropic or Gemini loses its 429 status and
// message: the client gets 200 and only the end marker.
TEST(StreamedAnswers, AnErrorDocumentInsteadOfEventsGivesOnlyDone) {
  for (auto kind : {ProviderKind::Anthropic, ProviderKind::Gemini}) {
    ServedModel model(kind, {.error = testing::FakeProviderError{429, "slow down", ""}});
    auto response = model.post(chatBody(true));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_EQ(response->body(), "data: [DONE]\n\n");
  }
}

// Nothing listens on port 1 of the loopback address, so the connection fails. The body begins with
// the POST target the relay built, meaning the configured base plus /chat/completions. The log
// carries the upstream error but no completion line.
TEST(ProviderFailures, AnUnreachableProviderIs502WithTheCause) {
  testing::LogCapture logs;
  ServedModel model(ProviderKind::OpenAI, {}, std::nullopt, "http://127.0.0.1:1/v1");
  auto response = model.post(chatBody(false));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 502u);
  EXPECT_TRUE(response->body().starts_with("Post \"http://127.0.0.1:1/v1/chat/completions\": "))
      << response->body();
  EXPECT_TRUE(logs.contains("[COMMERCIAL PROXY] upstream error: Post "));
  EXPECT_FALSE(logs.contains("[COMMERCIAL PROXY] ←"));
}

// The TLS fake's certificate is not trusted here, so the handshake fails before any HTTP request.
// That is why the fake records none and the 502 body names SSL.
TEST(ProviderFailures, ACertificateThatDoesNotVerifyIs502) {
  ServedModel model(ProviderKind::Anthropic, {.tls = true});
  ASSERT_TRUE(model.provider.url().starts_with("https://"));
  auto response = model.post(chatBody(false));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 502u);
  EXPECT_NE(response->body().find("SSL"), std::string::npos) << response->body();
  EXPECT_TRUE(model.provider.requests().empty());
}

}  // namespace
}  // namespace qm::relay::test
