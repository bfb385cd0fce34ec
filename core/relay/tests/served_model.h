// A model served from a fake provider account through a real local proxy:
// the fake provider, the proxy on a loopback port of its own, and a client.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/base/runtime.h"
#include "core/proxies/model_proxy.h"
#include "core/proxies/tests/test_client.h"
#include "testing/fake_provider.h"

namespace qm::relay::test {

namespace http = boost::beast::http;
using proxies::test::Response;
using proxies::test::TestClient;
using testing::ProviderKind;

// Ports of our own, below the ephemeral range where client sockets could
// take them; ctest runs these tests one at a time (RESOURCE_LOCK relay-ports).
inline int nextPort() {
  static std::atomic<int> next{19600};
  return next++;
}

inline uint16_t providerTypeOf(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Anthropic:
      return 2;
    case ProviderKind::Gemini:
      return 3;
    default:
      return 1;
  }
}

inline std::string chatRequest(std::string_view body,
                               std::string_view path = "/v1/chat/completions",
                               std::string_view method = "POST") {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string chatBody(bool stream, std::string_view content = "Say hello") {
  return std::string(R"({"model":"fake-model","messages":[{"role":"user","content":")") +
         std::string(content) + R"("}])" + (stream ? R"(,"stream":true})" : "}");
}

class ServedModel {
 public:
  // The OpenAI-compatible base carries its version segment, as users enter it.
  explicit ServedModel(ProviderKind kind, testing::FakeProviderOptions options = {},
                       std::optional<uint16_t> providerType = std::nullopt,
                       std::optional<std::string> target = std::nullopt)
      : provider(kind, std::move(options)) {
    proxies::ModelProxy::Settings s;
    s.modelName = "fake-model";
    s.backend = "commercial";
    s.targetURL = target ? *target : provider.url() + (kind == ProviderKind::OpenAI ? "/v1" : "");
    s.providerType = providerType ? *providerType : providerTypeOf(kind);
    s.apiKey = "sk-test";
    auto started = proxies::ModelProxy::Start(runtime.io(), nextPort(), s);
    if (!started) throw std::runtime_error(started.error().message);
    proxy = *started;
  }
  ~ServedModel() { proxy->Stop(); }

  uint16_t port() const { return uint16_t(proxy->Port); }
  std::optional<Response> post(std::string_view body,
                               std::string_view path = "/v1/chat/completions") {
    TestClient client(port());
    return client.request(chatRequest(body, path));
  }

  Runtime runtime{2};
  testing::FakeProvider provider;
  std::shared_ptr<proxies::ModelProxy> proxy;
};

// The "data: " payloads of an event stream, in order ("\n" or "\r\n" lines).
inline std::vector<std::string> dataOf(const std::string& stream) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t end = stream.find('\n', pos);
    if (end == std::string::npos) end = stream.size();
    std::string line = stream.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("data: ")) out.push_back(line.substr(6));
    pos = end + 1;
  }
  return out;
}

}  // namespace qm::relay::test
