// The official openai Node client against a local proxy whose backend is a
// commercial provider account, one of each provider type: whole and streamed
// chat completions parse in the client and the text arrives intact, and
// streamed chunks reach the client while the provider is still sending.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/runtime.h"
#include "core/proxies/model_proxy.h"
#include "testing/fake_provider.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/subprocess.h"

namespace qm::relay {
namespace {

using nlohmann::json;
using testing::FakeProvider;
using testing::ProviderKind;

const std::string kNode = QM_NODE;
const std::filesystem::path kClient = QM_OPENAI_CLIENT;

// Non-ASCII letters, a four-byte character and the characters JSON encoders
// like to escape, so that a re-encoding or a cut inside a character shows.
const std::string kReply = "Grüße aus dem Relay — <b>fett</b> & \"zitiert\" ✓ 🚀 Ende.";
constexpr size_t kDeltas = 4;

struct Case {
  const char* name;
  uint16_t providerType;
  ProviderKind kind;
  const char* basePath;  // after the fake's address, as a user would configure it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"openai", 1, ProviderKind::OpenAI, "/v1"},
    {"anthropic", 2, ProviderKind::Anthropic, ""},
    {"gemini", 3, ProviderKind::Gemini, ""},
    {"local", 7, ProviderKind::OpenAI, "/v1"},
};

// What the client printed: its chunks, then its closing line.
struct ClientOutput {
  std::vector<std::string> chunks;  // delta contents in order, empty ones included
  json last;                        // the "done" or "error" line; null if none came
  int exitCode = -1;
};

class OpenAIClientTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kNode))
      GTEST_SKIP() << "node is not installed (looked for " << kNode << ")";
    if (!std::filesystem::exists(kClient.parent_path() / "node_modules" / "openai"))
      GTEST_SKIP() << "the openai Node client is not installed: run npm ci --prefix "
                   << kClient.parent_path().string();
  }

  // Starts the proxy for the case's provider type, its target the fake.
  void startProxy(FakeProvider::Options options) {
    options.apiKey = "sk-relay-test";
    options.reply = kReply;
    options.deltas = kDeltas;
    provider_.emplace(GetParam().kind, options);
    for (int attempt = 0; attempt < 5 && !proxy_; ++attempt) {
      auto started =
          proxies::ModelProxy::Start(runtime_.io(), testing::unusedPort(),
                                     {.modelName = "relay-model",
                                      .backend = GetParam().name,
                                      .targetURL = provider_->url() + GetParam().basePath,
                                      .providerType = GetParam().providerType,
                                      .apiKey = "sk-relay-test",
                                      .modelAvailable = true});
      if (started) proxy_ = *started;
    }
    ASSERT_TRUE(proxy_) << "the proxy did not start";
  }

  void TearDown() override {
    if (proxy_) proxy_->Stop();
  }

  testing::Subprocess runClient(const char* mode) {
    return testing::Subprocess(
        {kNode, kClient.string(), proxy_->LocalURL + "/v1", "relay-model", mode, "Sag hallo"});
  }

  // Reads the client's lines up to its closing line and waits for its exit.
  static ClientOutput finish(testing::Subprocess& client, ClientOutput out = {}) {
    while (auto line = client.readLine()) {
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "the client printed something that is not JSON: " << *line;
        continue;
      }
      if (j["event"] == "chunk") {
        out.chunks.push_back(j["content"].get<std::string>());
      } else {
        out.last = j;
        break;
      }
    }
    out.exitCode = client.wait();
    return out;
  }

  static std::vector<std::string> nonEmpty(const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks)
      if (!c.empty()) out.push_back(c);
    return out;
  }

  testing::LogCapture logs_;
  Runtime runtime_{2};
  std::optional<FakeProvider> provider_;
  std::shared_ptr<proxies::ModelProxy> proxy_;
};

TEST_P(OpenAIClientTest, WholeAnswerParsesAndKeepsTheText) {
  startProxy({});
  auto client = runClient("whole");
  ClientOutput out = finish(client);

  ASSERT_EQ(out.last.value("event", ""), "done") << out.last.dump();
  EXPECT_EQ(out.last["text"], kReply);
  EXPECT_EQ(out.last["usage"]["prompt_tokens"], 12);
  EXPECT_EQ(out.last["usage"]["completion_tokens"], 17);
  EXPECT_EQ(out.last["usage"]["total_tokens"], 29);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(provider_->requests().size(), 1u);
}

TEST_P(OpenAIClientTest, StreamedAnswerParsesAndKeepsEveryDelta) {
  startProxy({});
  auto client = runClient("stream");
  ClientOutput out = finish(client);

  ASSERT_EQ(out.last.value("event", ""), "done") << out.last.dump();
  EXPECT_EQ(out.last["text"], kReply);
  // One client chunk per provider delta, cut where the provider cut.
  EXPECT_EQ(nonEmpty(out.chunks), testing::splitText(kReply, kDeltas));
  if (GetParam().kind == ProviderKind::OpenAI) {
    // The relay asks OpenAI-compatible providers for usage; their last chunk carries it.
    EXPECT_EQ(out.last["usage"]["total_tokens"], 29) << out.last.dump();
  }
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(provider_->streamsFinished(), 1u);
}

TEST_P(OpenAIClientTest, ChunksArriveWhileTheProviderIsStillSending) {
  startProxy({.gateAfter = 1});
  auto client = runClient("stream");
  const std::string first = testing::splitText(kReply, kDeltas).front();

  // The provider holds the rest of its stream until the first delta has
  // reached the client.
  ClientOutput out;
  bool seen = false;
  while (!seen) {
    auto line = client.readLine(std::chrono::seconds(5));
    ASSERT_TRUE(line) << "the first delta did not reach the client while the provider held "
                         "the rest of its stream";
    json j = json::parse(*line, nullptr, false);
    ASSERT_EQ(j.value("event", ""), "chunk") << *line;
    out.chunks.push_back(j["content"].get<std::string>());
    seen = out.chunks.back() == first;
  }
  EXPECT_EQ(provider_->streamsFinished(), 0u);
  provider_->openGate();

  out = finish(client, std::move(out));
  ASSERT_EQ(out.last.value("event", ""), "done") << out.last.dump();
  EXPECT_EQ(out.last["text"], kReply);
  EXPECT_EQ(out.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(ProviderTypes, OpenAIClientTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qm::relay
