// The gateway client against the real yamux peer: the Go test gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "core/base/base64.h"
#include "core/base/runtime.h"
#include "core/tunnel/gateway_client.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/test_gateway.h"

namespace qm::tunnel {
namespace {

using namespace std::chrono_literals;
using Json = testing::TestGateway::Json;

// The 20 ms reconnect delay keeps the reconnect tests short, and it is the value that later shows
// up in the "reconnecting in 20ms" log line.
GatewayClient::Options fastOptions() {
  GatewayClient::Options o;
  o.reconnectDelay = [](int) { return std::chrono::milliseconds(20); };
  o.connectTimeout = 2s;
  return o;
}

// Members are destroyed in reverse order. The client therefore goes first, while the gateway, the
// runtime's event loop and the log capture still exist.
class GatewayClientTest : public ::testing::Test {
 protected:
  testing::LogCapture logs;
  Runtime runtime{2};
  testing::TestGateway gateway;
  GatewayClient client{runtime.io(), fastOptions()};

  std::string address() const { return "127.0.0.1:" + std::to_string(gateway.port()); }

  // SetConfig alone opens no connection; registering the first model does. The helper waits both
  // for the gateway to see the session and for the client to report it.
  void connectWith(const std::string& model, const std::string& url) {
    client.SetConfig(address(), "");
    client.RegisterModel(model, url);
    ASSERT_TRUE(gateway.waitEvent("session"));
    ASSERT_TRUE(testing::eventually([&] { return client.GetGatewayStatus().Connected; }));
  }

  // Sends one request and collects its frames until the end.
  std::vector<Json> request(const Json& payload) {
    std::string id = gateway.send({{"cmd", "request"}, {"payload", payload}});
    std::vector<Json> frames;
    for (;;) {
      auto e = gateway.waitFor(
          [&](const Json& j) { return j.value("id", Json()) == id && j["event"] != "listening"; }, 10s);
      if (!e || (*e)["event"] != "frame") break;
      frames.push_back(*e);
    }
    return frames;
  }
};

TEST_F(GatewayClientTest, HandshakeNamesTheModelsAndTheLoginToken) {
  client.SetTokenProvider([] { return "login-token"; });
  client.SetConfig(address(), "");
  EXPECT_FALSE(client.GetGatewayStatus().Connected);  // no model, no connection
  client.RegisterModel("m", "http://127.0.0.1:19100");
  auto hs = gateway.waitEvent("handshake");
  ASSERT_TRUE(hs);
  // With no API key configured, the login token goes out as apiKey. Models are sent through models
  // and modelUrls, while modelId and baseUrl stay empty.
  EXPECT_EQ((*hs)["json"].dump(),
            R"({"apiKey":"login-token","baseUrl":"","modelId":"","modelUrls":{"m":"http://127.0.0.1:19100"},"models":["m"],"version":1})");
  ASSERT_TRUE(testing::eventually([&] { return client.GetGatewayStatus().Connected; }));
  auto status = client.GetGatewayStatus();
  EXPECT_EQ(status.ModelCount, 1);
  EXPECT_FALSE(status.Reconnecting);
  EXPECT_TRUE(logs.contains("[GATEWAY] connected to " + address() + ", registered 1 models"));
  EXPECT_TRUE(logs.contains("[GATEWAY] reconnecting in 20ms..."));

  // An API key of our own wins over the login token.
  client.SetConfig(address(), "gateway-key");
  auto again = gateway.waitEvent("handshake");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["json"]["apiKey"], "gateway-key");
}

TEST_F(GatewayClientTest, ForwardsARequestAndKeepsItsNumbers) {
  // The backend reflects the body it received and its request target in response headers, so the
  // test can check what the client actually forwarded.
  testing::LoopbackServer backend([](const testing::Request& r, testing::Reply& reply) {
    reply.head(201, {{"Content-Type", "application/json"}, {"X-Seen-Body", r.body}, {"X-Path", r.target}},
               std::nullopt);
    reply.chunk("{\"ok\":");
    reply.chunk("true}");
    reply.end();
  });
  connectWith("m", backend.url() + "/");
  // The seed is too large for a double, and t has more digits than a double keeps. Both must reach
  // the backend with their text unchanged after the body is re-encoded with sorted keys and
  // stream_options added.
  std::string body = R"({"model":"m","stream":true,"seed":123456789012345678901234567890,"t":0.1000000000000000055})";
  auto frames = request({{"modelId", "m"},
                         {"path", "/v1/chat/completions?x=1"},
                         {"headers", {{"x-custom", "v"}, {"host", "evil"}}},
                         {"body", base64::encode(body)}});
  // The chunks may be merged or split, so the test expects at least three frames: a header frame,
  // one or more data frames, and an end frame.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], FrameTypeHeader);
  EXPECT_EQ(frames[0]["payload"]["status"], 201);
  EXPECT_EQ(frames[0]["payload"]["headers"]["X-Seen-Body"],
            R"({"model":"m","seed":123456789012345678901234567890,"stream":true,"stream_options":{"include_usage":true},"t":0.1000000000000000055})");
  EXPECT_EQ(frames[0]["payload"]["headers"]["X-Path"], "/v1/chat/completions?x=1");
  EXPECT_FALSE(frames[0]["payload"]["headers"].contains("Transfer-Encoding"));
  std::string answer;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["type"], FrameTypeData);
    answer += base64::decode(frames[i]["payload"].get<std::string>()).value();
  }
  EXPECT_EQ(answer, R"({"ok":true})");
  EXPECT_EQ(frames.back()["type"], FrameTypeEnd);
  auto seen = backend.requests().at(0);
  // No method was given, yet the backend saw POST. The gateway's "host: evil" was replaced by the
  // backend's own host and port.
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("x-custom"), "v");
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(backend.port()));
  // 11 is the length of {"ok":true}, the data sent after the header frame.
  EXPECT_TRUE(testing::eventually([&] { return logs.contains("[GATEWAY] done: POST /v1/chat/completions?x=1 (11 bytes)"); }));
}

TEST_F(GatewayClientTest, StreamsEventsAsTheyArrive) {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  // After each event, the backend blocks until the test releases it. The 5 s bound keeps a failing
  // run from hanging.
  testing::LoopbackServer backend([&](const testing::Request&, testing::Reply& reply) {
    reply.head(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < 3; ++i) {
      reply.chunk("data: " + std::to_string(i) + "\n\n");
      std::unique_lock lock(mu);
      cv.wait_for(lock, 5s, [&] { return released > i; });
    }
    reply.end();
  });
  connectWith("m", backend.url());
  std::string id = gateway.send({{"cmd", "request"}, {"payload", {{"modelId", "m"}, {"path", "/v1/chat/completions"}}}});
  // The test releases event i+1 only after event i has reached the gateway, so this passes only if
  // every chunk is forwarded as it arrives rather than at the end.
  for (int i = 0; i < 3; ++i) {
    // Event i reaches the gateway while the backend still holds event i+1.
    auto frame = gateway.waitFor([&](const Json& j) { return j["event"] == "frame" && j["type"] == 3; }, 5s);
    ASSERT_TRUE(frame) << "event " << i;
    EXPECT_EQ(base64::decode((*frame)["payload"].get<std::string>()).value(), "data: " + std::to_string(i) + "\n\n");
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
  EXPECT_TRUE(gateway.waitEvent("done", id));
}

TEST_F(GatewayClientTest, UnknownModelGetsOneErrorFrame) {
  // The registered URL is never contacted: a request for an unregistered model gets a single error
  // frame and no end frame.
  connectWith("m", "http://127.0.0.1:1");
  auto frames = request({{"modelId", "other"}, {"path", "/v1/chat/completions"}});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], FrameTypeError);
  EXPECT_EQ(frames[0]["payload"].dump(), R"({"message":"model other not found"})");
  EXPECT_TRUE(logs.contains("[GATEWAY] no local URL for model other"));
}

TEST_F(GatewayClientTest, RequestFailuresBecomeErrorFrames) {
  // A port with nothing listening makes the forward fail at connect time, and the failure becomes
  // one error frame.
  connectWith("m", "http://127.0.0.1:" + std::to_string(testing::unusedPort()));
  auto refused = request({{"modelId", "m"}, {"path", "/x"}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["type"], FrameTypeError);
  EXPECT_TRUE(logs.contains("[GATEWAY] request error: "));

  client.RegisterModel("p", "http://127.0.0.1:19100");
  // A path without a leading slash fails while the request is being built, so port 19100 is never
  // contacted.
  auto unparsable = request({{"modelId", "p"}, {"path", "v1/x"}});  // no leading slash
  ASSERT_EQ(unparsable.size(), 1u);
  EXPECT_EQ(unparsable[0]["type"], FrameTypeError);
  EXPECT_TRUE(logs.contains("[GATEWAY] create request error: "));
}

TEST_F(GatewayClientTest, RegistrationsAndWithdrawalsTravelOnStreamsOfTheirOwn) {
  connectWith("a", "http://127.0.0.1:19100");
  client.RegisterModel("b", "http://127.0.0.1:19101");
  auto reg = gateway.waitEvent("control");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["type"], FrameTypeRegisterModel);
  // Each registration and withdrawal is a control frame on its own stream. A withdrawal carries
  // only modelId.
  EXPECT_EQ((*reg)["payload"].dump(), R"({"baseUrl":"http://127.0.0.1:19101","modelId":"b"})");
  client.UnregisterModel("b");
  auto unreg = gateway.waitEvent("control");
  ASSERT_TRUE(unreg);
  EXPECT_EQ((*unreg)["type"], FrameTypeUnregisterModel);
  EXPECT_EQ((*unreg)["payload"].dump(), R"({"modelId":"b"})");
  // The last model going closes the connection, and it stays closed.
  client.UnregisterModel("a");
  EXPECT_TRUE(gateway.waitEvent("session-closed"));
  EXPECT_FALSE(client.GetGatewayStatus().Connected);
  EXPECT_TRUE(logs.contains("[GATEWAY] disconnected"));
}

TEST_F(GatewayClientTest, ReconnectsAfterTheGatewayDropsTheConnection) {
  connectWith("m", "http://127.0.0.1:19100");
  // In refusing mode the gateway closes the next connection after its handshake. The reconnect
  // that follows the close is turned away, and the loop keeps trying.
  gateway.send({{"cmd", "refuse"}, {"on", true}});
  gateway.send({{"cmd", "close"}});
  ASSERT_TRUE(gateway.waitEvent("refused"));  // our reconnect was turned away ...
  EXPECT_TRUE(testing::eventually([&] { return logs.contains("[GATEWAY] accept stream error: "); }));
  // run() waits for the gateway to confirm the command. Only after that can the next attempt, 20
  // ms later, get through.
  gateway.run({{"cmd", "refuse"}, {"on", false}});
  // ... and the next attempt gets through, naming the model again.
  auto hs = gateway.waitFor([](const Json& j) { return j["event"] == "session"; }, 5s);
  ASSERT_TRUE(hs);
  EXPECT_TRUE(testing::eventually([&] {
    auto s = client.GetGatewayStatus();
    return s.Connected && !s.Reconnecting;
  }));
}

TEST_F(GatewayClientTest, GarbageFromTheGatewayEndsTheSessionNotTheProcess) {
  connectWith("m", "http://127.0.0.1:19100");
  // Bytes that are not a valid yamux frame end the session with an error logged. The client then
  // reconnects without help.
  gateway.send({{"cmd", "raw"}, {"data", base64::encode(std::string(64, '\x7f'))}});
  EXPECT_TRUE(testing::eventually([&] { return logs.contains("[GATEWAY] accept stream error: "); }));
  // It comes back on its own.
  EXPECT_TRUE(gateway.waitFor([](const Json& j) { return j["event"] == "session"; }, 5s));
}

TEST_F(GatewayClientTest, DialFailuresAreRetriedWithGrowingDelays) {
  // The delay doubles from 2 s: attempt 4 gives 32 s, and attempt 5 would give 64 s but is capped
  // at 60 s, as is every later attempt.
  EXPECT_EQ(GatewayClient::defaultReconnectDelay(0), 2s);
  EXPECT_EQ(GatewayClient::defaultReconnectDelay(4), 32s);
  EXPECT_EQ(GatewayClient::defaultReconnectDelay(5), 60s);
  EXPECT_EQ(GatewayClient::defaultReconnectDelay(50), 60s);

  client.SetConfig("127.0.0.1:" + std::to_string(testing::unusedPort()), "");
  // With no model registered, Connect still dials and returns the dial error.
  auto err = client.Connect();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with("gateway dial: dial tcp 127.0.0.1:")) << err->message;

  // Registering a model starts the reconnect loop, which keeps failing against the unused port.
  // Removing the last model ends the loop and clears Reconnecting.
  client.RegisterModel("m", "http://127.0.0.1:19100");
  EXPECT_TRUE(testing::eventually([&] { return logs.count("[GATEWAY] reconnect failed: gateway dial: ") >= 2; }));
  EXPECT_TRUE(client.GetGatewayStatus().Reconnecting);
  client.UnregisterModel("m");
  EXPECT_TRUE(testing::eventually([&] { return logs.contains("[GATEWAY] no models registered, stop reconnecting"); }));
  EXPECT_TRUE(testing::eventually([&] { return !client.GetGatewayStatus().Reconnecting; }));
}

TEST_F(GatewayClientTest, DisconnectWithNothingOpenKeepsTheModels) {
  // Disconnect logs even when no session is open, and it leaves the configured address unchanged.
  client.Disconnect();
  EXPECT_TRUE(logs.contains("[GATEWAY] disconnected"));
  EXPECT_EQ(client.GetGatewayStatus().Address, kDefaultGatewayAddress);
}

TEST(InjectStreamOptions, RewritesOnlyStreamingJsonObjects) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"model":"m","stream":true})", R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":false,"b":1,"a":2})", R"({"a":2,"b":1,"stream":false})"},
      {R"({"stream":true,"stream_options":{"include_usage":false}})",
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":"true"})", R"({"stream":"true"})"},
      {R"({"stream":true,"n":9007199254740993,"x":1.000000000000000000001})",
       R"({"n":9007199254740993,"stream":true,"stream_options":{"include_usage":true},"x":1.000000000000000000001})"},
      {"not json", "not json"},
      {R"([1, 2])", R"([1, 2])"},
  };
  for (const auto& c : cases) EXPECT_EQ(injectStreamOptions(c.in), c.out) << c.in;
}

TEST(CanonicalHeaderKey, FollowsTheUsualForm) {
  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  // A name containing a space is returned unchanged rather than canonicalized.
  EXPECT_EQ(canonicalHeaderKey("bad header"), "bad header");
}

}  // namespace
}  // namespace qm::tunnel
