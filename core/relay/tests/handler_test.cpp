// The local proxy's side of a commercial backend: what it counts, logs and
// tells the provider, and that a client going away ends the provider call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/relay/tests/served_model.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qm::relay::test {
namespace {

TEST(CommercialHandler, StreamsOnlyWhenTheBodyHasTheExactText) {
  struct Case {
    std::string body;
    bool stream;
  };
  const std::vector<Case> cases = {
      {R"({"messages":[],"stream":true})", true},
      {R"({"messages":[],"stream": true})", false},
      {R"({"messages":[],"Stream":true})", false},
      // Anywhere in the body: nothing else is examined.
      {R"({"messages":[],"metadata":{"stream":true},"stream":false})", true},
      {"", false},
  };
  // The Gemini adaptor shows the decision in the provider URL it calls.
  ServedModel model(ProviderKind::Gemini);
  for (const auto& c : cases) {
    ASSERT_TRUE(model.post(c.body)) << c.body;
    auto target = model.provider.requests().back().target;
    EXPECT_EQ(target.ends_with(":streamGenerateContent?alt=sse"), c.stream)
        << c.body << " → " << target;
  }
}

TEST(CommercialHandler, CountsRequestsAndRequestBodyBytesOnly) {
  testing::LogCapture logs;
  ServedModel model(ProviderKind::Anthropic, {.reply = std::string(5000, 'a')});
  std::string body = chatBody(false);
  ASSERT_TRUE(model.post(body));
  ASSERT_TRUE(model.post(""));
  EXPECT_EQ(model.proxy->requestCount.load(), 2);
  EXPECT_EQ(model.proxy->byteCount.load(), int64_t(body.size()));
  EXPECT_TRUE(logs.contains("[COMMERCIAL PROXY] → POST /v1/chat/completions from 127.0.0.1:"));
  EXPECT_TRUE(logs.contains("[COMMERCIAL PROXY] ← POST /v1/chat/completions ("));
}

TEST(CommercialHandler, EveryPathAndMethodReachesTheAdaptorAsAPost) {
  // Provider type 7 is served as "local", through the OpenAI-compatible adaptor.
  ServedModel model(
      ProviderKind::OpenAI,
      {.raw = testing::FakeRawAnswer{.status = 200,
                                     .headers = {{"Content-Type", "application/json"}},
                                     .pieces = {R"({"data":[]})"},
                                     .chunked = false}},
      7);
  TestClient client(model.port());
  auto response = client.request(chatRequest("", "/v1/models?limit=5", "GET"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  EXPECT_EQ(response->body(), R"({"data":[]})");
  auto seen = model.provider.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/models");  // the query is not passed on
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.body, "");
  // The connection carries another request afterwards.
  auto again = client.request(chatRequest("", "/v1/models"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200u);
}

TEST(CommercialHandler, ProviderHeadersCarryTheKey) {
  struct Case {
    ProviderKind kind;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {ProviderKind::Anthropic,
       {{"x-api-key", "sk-test"},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"}}},
      {ProviderKind::Gemini, {{"x-goog-api-key", "sk-test"}, {"content-type", "application/json"}}},
      {ProviderKind::OpenAI,
       {{"authorization", "Bearer sk-test"}, {"content-type", "application/json"}}},
  };
  for (const auto& c : cases) {
    ServedModel model(c.kind, {.apiKey = "sk-test"});
    auto response = model.post(chatBody(false));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u) << response->body();
    auto seen = model.provider.requests().at(0);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value) << name;
  }
}

TEST(CommercialHandler, AClientThatGoesAwayEndsTheProviderCall) {
  testing::LogCapture logs;
  ServedModel model(ProviderKind::Anthropic,
                    {.reply = "one two three four", .deltas = 4, .gateAfter = 1});
  {
    TestClient client(model.port());
    ASSERT_TRUE(client.send(chatRequest(chatBody(true))));
    client.expect();
    ASSERT_TRUE(client.readBodyUntil("one"));
    // The provider sent the first part and is now holding the rest back.
    ASSERT_TRUE(testing::eventually([&] { return model.provider.waitingAtGate() == 1; }));
  }  // the client hangs up mid-stream
  // The relay gives up on its own, without the provider sending anything more.
  EXPECT_TRUE(testing::eventually([&] { return logs.contains("[COMMERCIAL PROXY] ←"); }));
  model.provider.openGate();
  EXPECT_TRUE(testing::eventually([&] { return model.provider.streamsAbandoned() == 1; }));
  EXPECT_EQ(model.provider.streamsFinished(), 0u);
}

}  // namespace
}  // namespace qm::relay::test
