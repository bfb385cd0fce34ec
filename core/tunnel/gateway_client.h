// The one connection to the network's gateway: its address and key, the
// models this client serves (name → local proxy URL), the TCP connection with
// its yamux session, the reconnect loop, and the forwarding of the gateway's
// requests to the local proxies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/base/background.h"
#include "core/base/curl_async.h"
#include "core/base/json.h"
#include "core/proxies/model_registry.h"
#include "core/tunnel/frames.h"
#include "core/tunnel/yamux/config.h"
#include "core/tunnel/yamux/session.h"

namespace qm::tunnel {

inline constexpr char kDefaultGatewayAddress[] = "127.0.0.1:19000";

struct GatewayStatus {
  bool Connected = false;
  std::string Address;
  bool Reconnecting = false;
  int ModelCount = 0;
};

json::Value toJson(const GatewayStatus& status);

// The body with "stream_options":{"include_usage":true} when it is a JSON
// object whose "stream" is true, re-encoded (sorted, compact) in any case
// when it is a JSON object; anything else comes back as it was. Numbers keep
// the text the client wrote.
std::string injectStreamOptions(std::string_view body);

// Header names in canonical form: "content-type" → "Content-Type".
std::string canonicalHeaderKey(std::string_view name);

class GatewayClient : public proxies::ModelRegistry {
 public:
  using TokenProvider = std::function<std::string()>;

  struct Options {
    std::chrono::milliseconds connectTimeout{10'000};
    // The wait before each reconnect attempt: 2, 4, 8, 16, 32, 60, 60, ... s.
    std::function<std::chrono::milliseconds(int attempt)> reconnectDelay = defaultReconnectDelay;
    std::chrono::milliseconds forwardTimeout{120'000};
    yamux::Config session{};
  };
  static std::chrono::milliseconds defaultReconnectDelay(int attempt);

  explicit GatewayClient(boost::asio::io_context& io) : GatewayClient(io, Options{}) {}
  GatewayClient(boost::asio::io_context& io, Options options);
  ~GatewayClient() override;

  void SetConfig(const std::string& addr, const std::string& apiKey);
  void SetTokenProvider(TokenProvider provider);
  Status Connect();
  void Disconnect();
  GatewayStatus GetGatewayStatus();

  void RegisterModel(const std::string& modelName, const std::string& baseURL) override;
  void UnregisterModel(const std::string& modelName) override;

  // Starts a reconnect loop unless one is running already.
  void reconnect();

 private:
  using Models = std::map<std::string, std::string>;

  std::string getLoginToken();
  void disconnectLocked();
  void publishModelsLocked();
  void reconnectLoop();
  void sendModelControl(const std::string& modelName, const std::string& baseURL, FrameType type);

  boost::asio::awaitable<void> acceptStreams(std::shared_ptr<yamux::Session> session);
  void sessionFailed(const std::shared_ptr<yamux::Session>& session, const std::string& reason);
  boost::asio::awaitable<void> handleStream(yamux::Stream stream);
  boost::asio::awaitable<void> forwardRequest(yamux::Stream& stream, const RequestFrame& request);

  boost::asio::io_context& io_;
  const Options options_;
  std::shared_ptr<CurlMulti> http_;

  std::mutex mu;  // after the proxy manager's lock, before the App's
  std::shared_ptr<yamux::Session> session;  // with the TCP connection under it
  std::string addr = kDefaultGatewayAddress;
  std::string apiKey;
  std::string baseURL;
  Models models;
  bool reconnecting = false;
  TokenProvider tokenProvider;

  // What the forwarding tasks read, published on every change of `models`,
  // so that they never wait for `mu` (which a dial holds for seconds).
  std::atomic<std::shared_ptr<const Models>> modelsSnapshot_;

  std::condition_variable wake_;  // ends the reconnect loop's sleep at shutdown
  std::atomic<bool> stopping_{false};

  // Coroutines of ours still on the event loop (accept loops, stream
  // handlers): the destructor waits for them, since they use this object.
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int liveTasks_ = 0;
  void taskStarted();
  void taskEnded();
  BackgroundTasks background_;  // last: reconnect loops end before the rest goes
};

}  // namespace qm::tunnel
