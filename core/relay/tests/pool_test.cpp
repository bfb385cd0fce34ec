// The shared provider client: lines read from provider answers, the pool
// replaced under load, its overall time limit, its trusted roots.
#include "core/relay/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/base/blocking.h"
#include "core/base/runtime.h"
#include "core/relay/line_reader.h"
#include "core/relay/tests/served_model.h"
#include "testing/env.h"
#include "testing/loopback_server.h"

namespace qm::relay {
namespace {

// Every line of an answer sent in the given pieces.
std::vector<std::string> linesOf(const std::vector<std::string>& pieces) {
  // Serves the pieces as separate chunks of an event-stream reply. It then reads them through
  // DoHTTP and LineReader on a one-thread runtime until next() yields nothing. A request failure
  // comes back as a single "error: …" line, so it shows up in comparisons.
  testing::LoopbackServer server([&](const testing::Request&, testing::Reply& reply) {
    reply.head(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& p : pieces) reply.chunk(p);
    reply.end();
  });
  Runtime runtime{1};
  // A cancellation that is never triggered, so only the server's reply ends the read.
  Cancellation never;
  return blockingCall(runtime.io().get_executor(),
                      [&]() -> asio::awaitable<std::vector<std::string>> {
                        std::vector<std::string> out;
                        HttpRequest request{.method = "POST", .url = server.url() + "/s"};
                        auto response = co_await DoHTTP(request, never);
                        if (!response)
                          co_return std::vector<std::string>{"error: " + response.error().message};
                        LineReader lines(*response);
                        while (auto line = co_await lines.next()) out.emplace_back(*line);
                        co_return out;
                      });
}

// LF and CRLF both end a line, and empty lines are kept. A CR and LF split across pieces still
// form one line end. A trailing CR at the end of the stream is dropped. In "one\r\r\n", only the
// CR right before the LF goes.
TEST(LineReader, SplitsOnLineEndsWhereverThePiecesBreak) {
  using V = std::vector<std::string>;
  EXPECT_EQ(linesOf({"a\nb\r\n", "\nc"}), (V{"a", "b", "", "c"}));
  EXPECT_EQ(linesOf({"da", "ta: x\r", "\ndata: y\r"}), (V{"data: x", "data: y"}));
  EXPECT_EQ(linesOf({"one\r\r\n"}), (V{"one\r"}));
  EXPECT_EQ(linesOf({}), V{});
}

// 65535 bytes plus LF, or 65534 plus CRLF, is exactly 65536, which is the largest line accepted. A
// line one byte longer stops the reader with no "error:" entry, so only "a" remains, even when
// that line is unterminated.
TEST(LineReader, ALineMayBe64KiBWithItsEnd) {
  std::string longest(65535, 'x');
  auto lines = linesOf({"a\n", longest + "\n", "b\n"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], longest);
  // One byte more ends the reading there, without an error.
  EXPECT_EQ(linesOf({"a\n", longest + "x\n", "b\n"}), std::vector<std::string>{"a"});
  EXPECT_EQ(linesOf({"a\r\n", std::string(65534, 'y') + "\r\n"}).size(), 2u);
  EXPECT_EQ(linesOf({"a\n", longest + "x"}).size(), 1u);  // unterminated at the end
}

// Twenty-four streamed requests run at once while the pool settings are replaced forty times, 1 ms
// apart, with growing limits. Every answer must still arrive whole.
TEST(SharedClient, ReplacedUnderLoadWhileRequestsKeepTheirs) {
  using test::ServedModel;
  ServedModel model(testing::ProviderKind::Anthropic,
                    {.reply = "a fairly long reply that arrives in many small pieces",
                     .deltas = 12,
                     .eventDelay = std::chrono::milliseconds(2)});
  const size_t kClients = 24;
  std::vector<std::future<std::string>> answers;
  for (size_t i = 0; i < kClients; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      auto r = model.post(test::chatBody(true));
      return r ? r->body() : std::string("no answer");
    }));
  for (long idle = 1; idle <= 40; ++idle) {
    ApplyPoolConfig(
        {.MaxIdleConns = idle, .MaxIdleConnsPerHost = idle, .MaxConnsPerHost = 4 + idle});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& a : answers) {
    std::string text;
    for (const auto& data : test::dataOf(a.get()))
      if (auto p = data.find(R"("content":")"); p != std::string::npos)
        text += data.substr(p + 11, data.find('"', p + 11) - p - 11);
    EXPECT_EQ(text, "a fairly long reply that arrives in many small pieces");
  }
  EXPECT_EQ(CurrentPoolConfig().MaxIdleConns, 40);
  // Applies a default-constructed config, so later tests do not run with these limits.
  ApplyPoolConfig({});
}

// The provider holds its stream after the first delta, and the pool's overall limit is 300 ms. The
// relay keeps the 200 status already sent, delivers the first event, and closes with [DONE].
TEST(SharedClient, TheOverallLimitCutsALongStream) {
  using test::ServedModel;
  ServedModel model(testing::ProviderKind::Gemini,
                    {.reply = "before after", .deltas = 2, .gateAfter = 1});
  ApplyPoolConfig({.Timeout = std::chrono::milliseconds(300)});
  auto response = model.post(test::chatBody(true));
  // The limits are reset before the gate opens, so the held fake stream can finish without
  // affecting later tests.
  ApplyPoolConfig({});
  model.provider.openGate();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  auto data = test::dataOf(response->body());
  ASSERT_EQ(data.size(), 2u);  // the first event, then the end
  EXPECT_NE(data[0].find("before"), std::string::npos);
  EXPECT_EQ(data[1], "[DONE]");
}

TEST(SharedClient, TrustsTheRootsNamedByTheEnvironment) {
  using test::ServedModel;
  ServedModel model(testing::ProviderKind::Anthropic, {.reply = "over tls", .tls = true});
  // The variable is set after the model and fake have started, so the roots must be taken from the
  // environment no earlier than the request. Without it, the same setup fails as in
  // ACertificateThatDoesNotVerifyIs502.
  testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", model.provider.caFile().c_str());
  auto response = model.post(test::chatBody(false));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u) << response->body();
  EXPECT_NE(response->body().find("over tls"), std::string::npos);
}

}  // namespace
}  // namespace qm::relay
