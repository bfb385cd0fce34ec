/*
 * Keeps one multiplexed session open to the gateway for the locally registered models, and
 * reconnects with growing delays when it drops. mu guards the address, key, model map and current
 * session; an immutable snapshot of the models, republished on each change, lets request handlers
 * read them without the lock. Connect dials and sends the handshake while holding mu, then spawns
 * acceptStreams, which spawns handleStream for each incoming stream; liveTasks_ counts those
 * coroutines so the destructor can wait for them. The reconnect loop and session-failure handling
 * run on background_, off the event loop.
 */
#include "core/tunnel/gateway_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/blocking.h"
#include "core/base/log.h"
#include "core/tunnel/dial.h"

namespace qm::tunnel {

namespace asio = boost::asio;

json::Value toJson(const GatewayStatus& s) {
  return {{"connected", s.Connected},
          {"address", s.Address},
          {"reconnecting", s.Reconnecting},
          {"modelCount", s.ModelCount}};
}

// Starts at two seconds and doubles per attempt, capped at 60 s: attempt 0 gives 2 s, attempt 1
// gives 4 s, and attempt 5 reaches 64 s, clipped to 60 s.
std::chrono::milliseconds GatewayClient::defaultReconnectDelay(int attempt) {
  using namespace std::chrono_literals;
  auto delay = 2000ms;
  for (int i = 0; i < attempt && delay < 60s; ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, 60s);
}

GatewayClient::GatewayClient(asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      http_(makeCurlMulti(io.get_executor(), {.maxIdleConnections = 100})),
      modelsSnapshot_(std::make_shared<const Models>()) {}

// Sets stopping_ and closes the session under mu, so reconnect and sessionFailed bail out, wakes
// any reconnect loop sleeping on wake_, then waits for the spawned coroutines and for background_.
GatewayClient::~GatewayClient() {
  {
    std::lock_guard lock(mu);
    stopping_ = true;
    if (session) session->close();
    session.reset();
  }
  wake_.notify_all();
  {
    std::unique_lock lock(tasksMu_);
    // The wait is bounded: after five seconds destruction goes on even if coroutines are still
    // live.
    tasksDone_.wait_for(lock, std::chrono::seconds(5), [this] { return liveTasks_ == 0; });
  }
  background_.wait();
}

void GatewayClient::taskStarted() {
  std::lock_guard lock(tasksMu_);
  ++liveTasks_;
}

void GatewayClient::taskEnded() {
  std::lock_guard lock(tasksMu_);
  --liveTasks_;
  tasksDone_.notify_all();
}

// A new address or key forces a new connection only while models are registered; with none, the
// next RegisterModel connects using the new values.
void GatewayClient::SetConfig(const std::string& newAddr, const std::string& newKey) {
  bool haveModels;
  {
    std::lock_guard lock(mu);
    addr = newAddr;
    apiKey = newKey;
    haveModels = !models.empty();
  }
  if (haveModels) {
    Disconnect();
    reconnect();
  }
}

void GatewayClient::SetTokenProvider(TokenProvider provider) {
  std::lock_guard lock(mu);
  tokenProvider = std::move(provider);
}

// Connect calls this with mu held; with no provider set the key is empty.
std::string GatewayClient::getLoginToken() { return tokenProvider ? tokenProvider() : ""; }

// Holds mu for the whole dial and handshake, up to connectTimeout, so every other locked call
// waits that long.
Status GatewayClient::Connect() {
  std::lock_guard lock(mu);
  // The old connection goes; its session ends with it and its accept loop
  // sees that it is no longer the recorded one.
  if (session) session->close();

  std::string address = addr;
  auto socket = blockingCall(io_.get_executor(), [&] { return dial(address, options_.connectTimeout); });
  if (!socket) return Error::format("gateway dial: %w", socket.error());

  Handshake handshake;
  // An explicit API key takes precedence; only without one is the login token fetched.
  handshake.APIKey = apiKey.empty() ? getLoginToken() : apiKey;
  handshake.BaseURL = baseURL;
  for (const auto& [name, _] : models) handshake.Models.push_back(name);
  handshake.ModelURLs = models;
  auto sent = blockingCall(io_.get_executor(), [&] { return WriteHandshake(*socket, handshake); });
  if (sent) {
    boost::system::error_code ignored;
    socket->close(ignored);
    return Error::format("send handshake: %w", *sent);
  }

  // The socket now belongs to the session; reconnecting is cleared so a later failure can start a
  // new loop.
  session = yamux::Session::client(std::move(*socket), options_.session);
  reconnecting = false;
  QLOG("[GATEWAY] connected to %s, registered %d models", addr, handshake.Models.size());
  // Counted before spawning so the destructor's wait includes the accept loop, which releases the
  // count when it ends.
  taskStarted();
  asio::co_spawn(io_, acceptStreams(session), asio::detached);
  return std::nullopt;
}

// The caller must hold mu.
void GatewayClient::disconnectLocked() {
  if (session) session->close();
  session.reset();
  QLOG("[GATEWAY] disconnected");
}

void GatewayClient::Disconnect() {
  std::lock_guard lock(mu);
  disconnectLocked();
}

GatewayStatus GatewayClient::GetGatewayStatus() {
  std::lock_guard lock(mu);
  // Connected only means a session is recorded, not that it is still open.
  return {.Connected = session != nullptr,
          .Address = addr,
          .Reconnecting = reconnecting,
          .ModelCount = int(models.size())};
}

void GatewayClient::reconnect() {
  std::lock_guard lock(mu);
  // One loop at a time: a second trigger joins the running one, so that
  // overlapping loops never replace each other's fresh sessions.
  if (reconnecting || stopping_) return;
  // reconnecting stays true until the loop ends, through one of its returns or through a
  // successful Connect.
  reconnecting = true;
  background_.run([this] { reconnectLoop(); });
}

// attempt grows only after a failed Connect. The wait on wake_ releases mu while sleeping and ends
// early only once stopping_ is set.
void GatewayClient::reconnectLoop() {
  for (int attempt = 0;; ++attempt) {
    auto delay = options_.reconnectDelay(attempt);
    {
      std::unique_lock lock(mu);
      if (models.empty() || stopping_) {
        reconnecting = false;
        if (!stopping_) QLOG("[GATEWAY] no models registered, stop reconnecting");
        return;
      }
      QLOG("[GATEWAY] reconnecting in %v...", delay);
      if (wake_.wait_for(lock, delay, [this] { return stopping_.load(); })) {
        reconnecting = false;
        return;
      }
      // Someone else connected meanwhile (a direct Connect): keep theirs.
      if (session && !session->isClosed()) {
        reconnecting = false;
        return;
      }
    }
    auto err = Connect();
    // Success ends the loop; Connect has already cleared reconnecting.
    if (!err) return;
    QLOG("[GATEWAY] reconnect failed: %v", *err);
  }
}

asio::awaitable<void> GatewayClient::acceptStreams(std::shared_ptr<yamux::Session> s) {
  for (;;) {
    auto [ec, stream] = co_await s->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The session's own close reason is preferred over the generic error text.
      std::string reason = s->closeReason().empty() ? ec.message() : s->closeReason();
      // Whatever follows may wait for `mu`, which a dial holds for seconds:
      // not on the event loop.
      if (!stopping_) background_.run([this, s, reason] { sessionFailed(s, reason); });
      // Pairs with the taskStarted call in Connect.
      taskEnded();
      co_return;
    }
    // Counted here and released by handleStream on its way out.
    taskStarted();
    asio::co_spawn(io_, handleStream(std::move(stream)), asio::detached);
  }
}

void GatewayClient::sessionFailed(const std::shared_ptr<yamux::Session>& s, const std::string& reason) {
  {
    std::lock_guard lock(mu);
    // A session that Disconnect or a newer Connect already replaced ends
    // quietly: the recorded one is none of its business.
    if (s != session || stopping_) return;
    QLOG("[GATEWAY] accept stream error: %v", reason);
    // The session is dropped before reconnecting, so the status reads disconnected meanwhile.
    disconnectLocked();
  }
  reconnect();
}

void GatewayClient::publishModelsLocked() {
  // Each change publishes a fresh immutable copy, so readers holding an older snapshot keep a
  // consistent map.
  modelsSnapshot_.store(std::make_shared<const Models>(models));
}

void GatewayClient::RegisterModel(const std::string& modelName, const std::string& url) {
  bool connected;
  {
    std::lock_guard lock(mu);
    // Registering a known name replaces its URL.
    models[modelName] = url;
    publishModelsLocked();
    connected = session != nullptr;
  }
  // With a session recorded, the gateway learns of the model through a control frame; otherwise
  // the reconnect loop's handshake carries it.
  if (connected) sendModelControl(modelName, url, FrameTypeRegisterModel);
  else reconnect();
}

void GatewayClient::UnregisterModel(const std::string& modelName) {
  bool connected, last;
  {
    std::lock_guard lock(mu);
    models.erase(modelName);
    publishModelsLocked();
    connected = session != nullptr;
    last = models.empty();
  }
  if (connected) sendModelControl(modelName, "", FrameTypeUnregisterModel);
  // Removing the last model drops the connection; a running reconnect loop then stops when it sees
  // no models.
  if (last) Disconnect();
}

// Sends one control frame on a stream opened just for it, then closes that stream; the session
// pointer is copied under mu, so the send runs without the lock. Failures are only logged.
void GatewayClient::sendModelControl(const std::string& modelName, const std::string& url,
                                     FrameType type) {
  std::shared_ptr<yamux::Session> s;
  {
    std::lock_guard lock(mu);
    s = session;
  }
  if (!s) return;
  ModelControlFrame frame{modelName, url};
  blockingCall(io_.get_executor(), [&]() -> asio::awaitable<int> {
    auto [ec, stream] = co_await s->async_open(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      QLOG("[GATEWAY] open stream error: %v", ec.message());
      co_return 0;
    }
    if (auto err = co_await WriteJSONFrame(stream, type, frame))
      QLOG("[GATEWAY] send model control error: %v", *err);
    stream.close();
    co_return 0;
  });
}

}  // namespace qm::tunnel
