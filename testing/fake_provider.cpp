/*
 * Imitates the chat endpoints of OpenAI, Anthropic and Gemini for tests: it builds their whole
 * answers, event streams and error documents, checks requests the way those endpoints do, and can
 * put a TLS relay in front of a LoopbackServer. Each request copies the options under the mutex,
 * so setOptions affects only later requests. answer picks a raw answer, a forced error or a chat
 * answer; sendPieces writes the chosen pieces with optional write sizes, delays and a gate that
 * the test opens, counting started, finished and abandoned streams. The destructor wakes every
 * pause and gate before tearing down TLS and the server.
 */
#include "testing/fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/test_pki.h"

namespace qm::testing {
namespace {

using Json = nlohmann::ordered_json;

// A gated stream goes on by itself after this long even if the gate never opens.
constexpr auto kGateLimit = std::chrono::seconds(10);
// A fixed creation time keeps every generated document byte-for-byte repeatable.
constexpr int64_t kCreated = 1700000000;

// Lines joined with `eol`, followed by the blank line that ends an event.
std::string event(std::initializer_list<std::string> lines, std::string_view eol) {
  // For example, event({"a", "b"}, "\n") gives "a\nb\n\n".
  std::string text;
  for (const auto& line : lines) text.append(line).append(eol);
  text.append(eol);
  return text;
}

std::string dataLine(const Json& j) { return "data: " + j.dump(); }

std::string joined(const std::vector<std::string>& events) {
  std::string text;
  for (const auto& e : events) text += e;
  return text;
}

// -- OpenAI

Json openaiUsage(FakeUsage u) {
  // The total is the sum of prompt and completion, e.g. 10 and 5 give 15.
  return {{"prompt_tokens", u.prompt},
          {"completion_tokens", u.completion},
          {"total_tokens", u.prompt + u.completion},
          {"prompt_tokens_details", {{"cached_tokens", u.cached}}}};
}

Json openaiChunk(std::string_view model, Json delta, Json finish, bool withUsage) {
  Json choices = Json::array();
  // A null delta leaves choices empty, as in the final usage-only chunk.
  if (!delta.is_null())
    choices.push_back({{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}});
  Json chunk = {{"id", "chatcmpl-fake01"},
                {"object", "chat.completion.chunk"},
                {"created", kCreated},
                {"model", model},
                {"choices", std::move(choices)}};
  // Streams that will end with a usage chunk carry "usage": null on every earlier chunk.
  if (withUsage) chunk["usage"] = nullptr;
  return chunk;
}

// -- Anthropic

Json anthropicStart(std::string_view model, FakeUsage u) {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_fake01"},
            {"type", "message"},
            {"role", "assistant"},
            {"content", Json::array()},
            {"model", model},
            {"stop_reason", nullptr},
            {"stop_sequence", nullptr},
            {"usage",
             {{"input_tokens", u.prompt},
              {"cache_creation_input_tokens", 0},
              {"cache_read_input_tokens", u.cached},
              {"output_tokens", 1}}}}}};
}

Json anthropicDelta(std::string_view text) {
  return {{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "text_delta"}, {"text", text}}}};
}

// -- Gemini

Json geminiCandidate(std::string_view text, bool last) {
  Json c = {{"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}}};
  // Only the final candidate carries finishReason "STOP".
  if (last) c["finishReason"] = "STOP";
  c["index"] = 0;
  return c;
}

Json geminiUsage(FakeUsage u, bool full) {
  // Intermediate answers report only the prompt count, with total equal to it; the last adds the
  // completion and, when above zero, the cached count. With prompt 10 and completion 5: totals 10,
  // then 15.
  Json m = {{"promptTokenCount", u.prompt}};
  if (full) m["candidatesTokenCount"] = u.completion;
  m["totalTokenCount"] = full ? u.prompt + u.completion : u.prompt;
  if (full && u.cached > 0) m["cachedContentTokenCount"] = u.cached;
  return m;
}

Json geminiAnswer(std::string_view text, bool last, FakeUsage u, std::string_view model) {
  return {{"candidates", Json::array({geminiCandidate(text, last)})},
          {"usageMetadata", geminiUsage(u, last)},
          {"modelVersion", model},
          {"responseId", "fake-response-01"}};
}

std::vector<Json> geminiEvents(const std::vector<std::string>& pieces, FakeUsage u,
                               std::string_view model) {
  std::vector<Json> events;
  for (const auto& p : pieces) events.push_back(geminiAnswer(p, false, u, model));
  // A closing answer with empty text carries the stop reason and the full usage.
  events.push_back(geminiAnswer("", true, u, model));
  return events;
}

// -- Errors

std::string openaiErrorType(int status) {
  // A 429 maps to "requests", any status from 500 up to "server_error", everything else to
  // "invalid_request_error".
  if (status == 429) return "requests";
  if (status >= 500) return "server_error";
  return "invalid_request_error";
}

std::string anthropicErrorType(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      // Statuses not listed fall back on their class: 5xx to "api_error", the rest to
      // "invalid_request_error".
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

std::string geminiStatus(int status) {
  switch (status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 500:
      return "INTERNAL";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      // Any status not listed, such as 502, gives "UNKNOWN".
      return "UNKNOWN";
  }
}

// Where the first text delta stands among a stream's events.
size_t firstDelta(ProviderKind kind) {
  // These offsets must match the order in which the stream builders below emit events, since
  // answerChat uses them to mark delta events.
  switch (kind) {
    case ProviderKind::OpenAI:
      return 1;  // after the role chunk
    case ProviderKind::Anthropic:
      return 3;  // after message_start, content_block_start, ping
    case ProviderKind::Gemini:
      return 0;
  }
  return 0;
}

std::string_view defaultEol(ProviderKind kind) {
  // Gemini streams use CRLF, the other two LF.
  return kind == ProviderKind::Gemini ? "\r\n" : "\n";
}

}  // namespace

// Cuts text into at most n pieces at even byte positions, moving each cut past UTF-8 continuation
// bytes (10xxxxxx) so no character is split. With n 0 treated as 1, "abcdef" and n 3 give "ab",
// "cd", "ef"; "héllo" (six bytes) and 3 cut first at 2, inside é, which moves to 3, giving "hé",
// "l", "lo". Text shorter than n gives fewer pieces, and empty text none.
std::vector<std::string> splitText(std::string_view text, size_t n) {
  std::vector<std::string> pieces;
  n = std::max<size_t>(n, 1);
  size_t from = 0;
  for (size_t i = 1; i <= n && from < text.size(); ++i) {
    // The from + 1 floor makes every cut advance, so short texts still produce one byte per piece.
    size_t to = i == n ? text.size() : std::max(from + 1, text.size() * i / n);
    while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
    // Skips an empty piece, which arises when the text is shorter than n.
    if (to > from) pieces.emplace_back(text.substr(from, to - from));
    from = to;
  }
  return pieces;
}

// Emits a role chunk, one chunk per piece, a stop chunk with an empty delta, an optional usage
// chunk with no choices, and the "[DONE]" terminator.
std::vector<std::string> openaiStreamEvents(const std::vector<std::string>& pieces,
                                            std::optional<FakeUsage> usage, std::string_view eol,
                                            std::string_view model) {
  bool withUsage = usage.has_value();
  std::vector<std::string> events;
  auto add = [&](const Json& j) { events.push_back(event({dataLine(j)}, eol)); };
  add(openaiChunk(model, {{"role", "assistant"}, {"content", ""}}, nullptr, withUsage));
  for (const auto& p : pieces) add(openaiChunk(model, {{"content", p}}, nullptr, withUsage));
  add(openaiChunk(model, Json::object(), "stop", withUsage));
  if (usage) {
    Json last = openaiChunk(model, nullptr, nullptr, true);
    last["usage"] = openaiUsage(*usage);
    add(last);
  }
  events.push_back(event({"data: [DONE]"}, eol));
  return events;
}

// Emits message_start, content_block_start and ping, then a delta per piece and the closing
// events; the delta offset of 3 in firstDelta depends on this order.
std::vector<std::string> anthropicStreamEvents(const std::vector<std::string>& pieces,
                                               FakeUsage usage, std::string_view eol,
                                               std::string_view model) {
  std::vector<std::string> events;
  auto add = [&](const char* name, const std::string& data) {
    events.push_back(event({std::string("event: ") + name, data}, eol));
  };
  add("message_start", dataLine(anthropicStart(model, usage)));
  add("content_block_start", dataLine({{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}}));
  // Written as raw text rather than through dataLine, so its spacing differs from the dumped JSON
  // of the other events.
  add("ping", R"(data: {"type": "ping"})");
  for (const auto& p : pieces) add("content_block_delta", dataLine(anthropicDelta(p)));
  add("content_block_stop", dataLine({{"type", "content_block_stop"}, {"index", 0}}));
  add("message_delta",
      dataLine({{"type", "message_delta"},
                {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", usage.completion}}}}));
  add("message_stop", dataLine({{"type", "message_stop"}}));
  return events;
}

std::vector<std::string> geminiStreamEvents(const std::vector<std::string>& pieces, FakeUsage usage,
                                            std::string_view eol, std::string_view model) {
  std::vector<std::string> events;
  // Gemini streams have no terminator event; the final answer carrying STOP ends them.
  for (const auto& j : geminiEvents(pieces, usage, model))
    events.push_back(event({dataLine(j)}, eol));
  return events;
}

std::string openaiStreamText(const std::vector<std::string>& pieces, std::optional<FakeUsage> usage,
                             std::string_view eol) {
  return joined(openaiStreamEvents(pieces, usage, eol));
}

std::string anthropicStreamText(const std::vector<std::string>& pieces, FakeUsage usage,
                                std::string_view eol) {
  return joined(anthropicStreamEvents(pieces, usage, eol));
}

std::string geminiStreamText(const std::vector<std::string>& pieces, FakeUsage usage,
                             std::string_view eol) {
  return joined(geminiStreamEvents(pieces, usage, eol));
}

// A single text delta in the provider's streaming form, used for the overlong insert; the Gemini
// one carries zero usage.
std::string deltaEvent(ProviderKind kind, std::string_view text, std::string_view eol) {
  switch (kind) {
    case ProviderKind::OpenAI:
      return event({dataLine(openaiChunk(kFakeModel, {{"content", text}}, nullptr, false))}, eol);
    case ProviderKind::Anthropic:
      return event({"event: content_block_delta", dataLine(anthropicDelta(text))}, eol);
    case ProviderKind::Gemini:
      return event({dataLine(geminiAnswer(text, false, FakeUsage{}, kFakeModel))}, eol);
  }
  return "";
}

std::string anthropicErrorEvent(std::string_view type, std::string_view message,
                                std::string_view eol) {
  Json j = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return event({"event: error", dataLine(j)}, eol);
}

// The non-streaming bodies reuse the same ids and usage layout as the stream events.
std::string openaiWholeText(std::string_view text, FakeUsage usage, std::string_view model) {
  Json j = {
      {"id", "chatcmpl-fake01"},
      {"object", "chat.completion"},
      {"created", kCreated},
      {"model", model},
      {"choices",
       Json::array({{{"index", 0},
                     {"message", {{"role", "assistant"}, {"content", text}, {"refusal", nullptr}}},
                     {"logprobs", nullptr},
                     {"finish_reason", "stop"}}})},
      {"usage", openaiUsage(usage)}};
  return j.dump();
}

std::string anthropicWholeText(std::string_view text, FakeUsage usage, std::string_view model) {
  Json j = {{"id", "msg_fake01"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", Json::array({{{"type", "text"}, {"text", text}}})},
            {"stop_reason", "end_turn"},
            {"stop_sequence", nullptr},
            {"usage",
             {{"input_tokens", usage.prompt},
              {"cache_creation_input_tokens", 0},
              {"cache_read_input_tokens", usage.cached},
              {"output_tokens", usage.completion}}}};
  return j.dump();
}

std::string geminiWholeText(std::string_view text, FakeUsage usage, std::string_view model) {
  return geminiAnswer(text, true, usage, model).dump();
}

// A non-empty type overrides the status mapping; OpenAI also gets a code only for 401 and 429.
std::string errorDocument(ProviderKind kind, int status, std::string_view message,
                          std::string_view type) {
  switch (kind) {
    case ProviderKind::OpenAI: {
      Json code = nullptr;
      if (status == 401) code = "invalid_api_key";
      if (status == 429) code = "rate_limit_exceeded";
      return Json{{"error",
                   {{"message", message},
                    {"type", type.empty() ? openaiErrorType(status) : std::string(type)},
                    {"param", nullptr},
                    {"code", code}}}}
          .dump();
    }
    case ProviderKind::Anthropic:
      return Json{{"type", "error"},
                  {"error",
                   {{"type", type.empty() ? anthropicErrorType(status) : std::string(type)},
                    {"message", message}}}}
          .dump();
    case ProviderKind::Gemini:
      return Json{{"error",
                   {{"code", status},
                    {"message", message},
                    {"status", type.empty() ? geminiStatus(status) : std::string(type)}}}}
          .dump();
  }
  // Reached only for a value outside the enum.
  return "";
}

// ---------------------------------------------------------------------------
// TLS in front of the plain server: each TLS connection is carried over to a
// plain connection of its own, byte for byte both ways.

namespace {

// Port 0 lets the kernel choose a free port when binding.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Loops until SSL_write has taken everything; any non-positive return ends the relay.
bool sslWriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), int(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

// Accepts TLS clients on its own loopback port, gives each a worker thread and relays decrypted
// bytes to the plain server, tracking every socket so the destructor can interrupt blocked I/O.
class FakeProvider::Tls {
 public:
  explicit Tls(uint16_t plainPort) : plainPort_(plainPort) {
    // A client that hangs up mid-write must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The counter keeps folders distinct when one process creates several relays.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-fake-provider-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // The CA certificate is written out so clients can be pointed at it through caFile().
    std::filesystem::create_directories(dir_);
    TestPki pki = makeTestPki();
    std::ofstream(caFile()) << pki.caCertPem;
    ctx_ = makeServerContext(pki);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("fake provider: cannot listen for TLS");
    // The kernel-chosen port is read back with getsockname.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Order matters: tracked sockets are shut down under the lock so blocked polls and reads return,
  // the listening socket is shut down so accept4 fails and the acceptor sees stopping_, and the
  // workers are joined only after the acceptor, once no new worker can be added.
  ~Tls() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    for (auto& w : workers_) w.join();
    SSL_CTX_free(ctx_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  uint16_t port() const { return port_; }
  std::string caFile() const { return (dir_ / "ca.pem").string(); }

 private:
  // Keeps fd until the connection ends; false when stopping.
  bool track(int fd) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    fds_.insert(fd);
    return true;
  }
  // Untracks and closes the socket under one lock.
  void forget(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
    ::close(fd);
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Accept failures while not stopping are retried.
      if (fd < 0) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        continue;
      }
      if (!track(fd)) {
        ::close(fd);
        return;
      }
      // workers_ is appended under the lock, since the destructor joins the same vector.
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake skips the relay; the socket is still freed and closed.
    if (SSL_accept(ssl) == 1) {
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(plainPort_);
      // The upstream socket is tracked before connecting, so a shutdown can interrupt the connect
      // or the relay.
      if (track(up) && ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        pump(ssl, fd, up);
      forget(up);
    }
    SSL_free(ssl);
    forget(fd);
  }

  static void pump(SSL* ssl, int fd, int up) {
    char buf[16384];
    for (;;) {
      // Bytes already decrypted inside OpenSSL do not show up on the socket, so they are read
      // first without polling.
      bool fromClient = SSL_pending(ssl) > 0, fromServer = false;
      if (!fromClient) {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        // Waits without a timeout; only data, a hang-up or a shutdown on either socket wakes it.
        if (::poll(p, 2, -1) < 0) return;
        fromClient = p[0].revents != 0;
        fromServer = p[1].revents != 0;
      }
      if (fromServer) {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        // A closed upstream or a failed TLS write ends the relay for both sides.
        if (n <= 0 || !sslWriteAll(ssl, std::string_view(buf, size_t(n)))) return;
      }
      if (fromClient) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // A zero or negative SSL_read, meaning close or error, ends the relay.
        if (n <= 0 || !sendAll(up, std::string_view(buf, size_t(n)))) return;
      }
    }
  }

  const uint16_t plainPort_;
  std::filesystem::path dir_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<int> fds_;
  std::vector<std::thread> workers_;
};

// ---------------------------------------------------------------------------
// The server

FakeProvider::FakeProvider(ProviderKind kind, Options options)
    : kind_(kind), options_(std::move(options)) {
  // Every request to the plain server is answered by answer(); the relay, when enabled, forwards
  // to that server's port.
  server_ = std::make_unique<LoopbackServer>(
      [this](const Request& req, Reply& reply) { answer(req, reply); });
  if (options_.tls) tls_ = std::make_unique<Tls>(server_->port());
}

// Waking pause() and waitGate() first lets in-flight streams return before the relay and server
// are destroyed, relay first.
FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  tls_.reset();
  server_.reset();
}

std::string FakeProvider::url() const {
  // The scheme follows whether the relay exists, and the port is the relay's when it does.
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

uint16_t FakeProvider::port() const { return tls_ ? tls_->port() : server_->port(); }

// Empty when the provider runs without TLS.
std::string FakeProvider::caFile() const { return tls_ ? tls_->caFile() : ""; }

void FakeProvider::setOptions(Options options) {
  std::lock_guard lock(mu_);
  // tls is fixed at construction, because the relay exists or not from then on.
  options.tls = options_.tls;
  options_ = std::move(options);
}

FakeProvider::Options FakeProvider::options() const {
  std::lock_guard lock(mu_);
  return options_;
}

void FakeProvider::openGate() {
  {
    std::lock_guard lock(mu_);
    gateOpen_ = true;
  }
  wake_.notify_all();
}

// Later gates wait again; a stream already past its gate is unaffected.
void FakeProvider::closeGate() {
  std::lock_guard lock(mu_);
  gateOpen_ = false;
}

// Sleeps up to d but returns early, with false, once the provider is stopping.
bool FakeProvider::pause(std::chrono::microseconds d) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

// waiting_ counts the streams currently held here; a timeout still returns true, so the stream
// carries on.
bool FakeProvider::waitGate() {
  ++waiting_;
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, kGateLimit, [&] { return gateOpen_ || stopping_; });
  --waiting_;
  return !stopping_;
}

void FakeProvider::answer(const Request& req, Reply& reply) {
  Options o = options();
  if (o.raw) {
    const FakeRawAnswer& raw = *o.raw;
    std::optional<size_t> length;
    // Content-Length is the sum of the piece sizes, e.g. "ab" and "cde" give 5; chunked answers
    // send none.
    if (!raw.chunked) {
      length = 0;
      for (const auto& p : raw.pieces) *length += p.size();
    }
    reply.head(raw.status, raw.headers, length);
    std::vector<Piece> pieces;
    // Every raw piece counts as a delta, so gateAfter counts raw pieces here.
    for (const auto& p : raw.pieces) pieces.push_back({p, true});
    return sendPieces(reply, pieces, o, raw.drop);
  }
  if (o.error)
    return reply.send(o.error->status,
                      errorDocument(kind_, o.error->status, o.error->message, o.error->type));
  // Requests go on to chat handling only when neither a raw answer nor an error is configured.
  answerChat(req, reply, o);
}

void FakeProvider::answerChat(const Request& req, Reply& reply, const Options& o) {
  std::string_view target = req.target;
  // For example, "/v1beta/models/m1:streamGenerateContent?alt=sse" splits into that path without
  // the query and the query "alt=sse".
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
  auto refuse = [&](int status, const std::string& message) {
    reply.send(status, errorDocument(kind_, status, message));
  };

  // The endpoint, and whether it streams (Gemini: by its method).
  std::string model;
  bool geminiStream = false;
  bool known = req.method == "POST";
  if (kind_ == ProviderKind::OpenAI) {
    known = known && path.ends_with("/chat/completions");
  } else if (kind_ == ProviderKind::Anthropic) {
    known = known && path.ends_with("/v1/messages");
  } else {
    // 15 is the length of "/v1beta/models/", so the model is the text between it and the last
    // colon: "m1" in ".../models/m1:generateContent".
    auto at = path.find("/v1beta/models/");
    auto colon = path.rfind(':');
    known =
        known && at != std::string_view::npos && colon != std::string_view::npos && colon > at + 15;
    if (known) {
      model = path.substr(at + 15, colon - at - 15);
      std::string_view method = path.substr(colon + 1);
      geminiStream = method == "streamGenerateContent";
      known = geminiStream || method == "generateContent";
    }
  }
  if (!known) return refuse(404, "Unknown request URL: " + req.method + " " + std::string(path));

  // An empty configured key turns the check off; Gemini answers a bad key with 400, the others
  // with 401.
  if (!o.apiKey.empty()) {
    bool ok = kind_ == ProviderKind::OpenAI ? req.header("authorization") == "Bearer " + o.apiKey
              : kind_ == ProviderKind::Anthropic ? req.header("x-api-key") == o.apiKey
                                                 : req.header("x-goog-api-key") == o.apiKey;
    if (!ok) {
      if (kind_ == ProviderKind::Gemini)
        return refuse(400, "API key not valid. Please pass a valid API key.");
      return refuse(
          401, kind_ == ProviderKind::OpenAI ? "Incorrect API key provided." : "invalid x-api-key");
    }
  }

  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return refuse(400, "The request body is not valid JSON.");
  // Later checks overwrite earlier ones, so when several fields are absent the last checked is
  // reported; the missing anthropic-version header is reported before any field.
  const char* missing = nullptr;
  if (kind_ == ProviderKind::Gemini) {
    if (!body.contains("contents")) missing = "contents";
  } else {
    if (!body.contains("messages") || !body["messages"].is_array()) missing = "messages";
    if (!body.contains("model") || !body["model"].is_string()) missing = "model";
  }
  if (kind_ == ProviderKind::Anthropic) {
    if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer())
      missing = "max_tokens";
    if (req.header("anthropic-version").empty())
      return refuse(400, "anthropic-version: header is required");
  }
  if (missing) return refuse(400, std::string(missing) + ": Field required");
  if (kind_ != ProviderKind::Gemini) model = body["model"].get<std::string>();

  // Gemini chooses streaming by the URL method; the others only by a boolean "stream" true in the
  // body.
  bool stream =
      kind_ == ProviderKind::Gemini
          ? geminiStream
          : body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
  if (!stream) {
    std::string text = kind_ == ProviderKind::OpenAI ? openaiWholeText(o.reply, o.usage, model)
                       : kind_ == ProviderKind::Anthropic
                           ? anthropicWholeText(o.reply, o.usage, model)
                           : geminiWholeText(o.reply, o.usage, model);
    return reply.send(200, text);
  }

  auto pieces = splitText(o.reply, o.deltas);
  // The array elements are separated by ",\r\n"; the size check skips the separator before the
  // first.
  if (kind_ == ProviderKind::Gemini && query.find("alt=sse") == std::string_view::npos) {
    // Without alt=sse Gemini streams one JSON array of answers.
    std::string text = "[";
    for (const auto& j : geminiEvents(pieces, o.usage, model))
      text += (text.size() > 1 ? ",\r\n" : "") + j.dump();
    return reply.send(200, text + "]");
  }

  // A configured eol overrides the provider's default.
  std::string eol = o.eol.empty() ? std::string(defaultEol(kind_)) : o.eol;
  std::vector<std::string> events;
  if (kind_ == ProviderKind::OpenAI) {
    // Usage is streamed only when the client asked for it through stream_options.include_usage.
    bool includeUsage = body.contains("stream_options") && body["stream_options"].is_object() &&
                        body["stream_options"].value("include_usage", false);
    events = openaiStreamEvents(pieces, includeUsage ? std::optional(o.usage) : std::nullopt, eol,
                                model);
  } else if (kind_ == ProviderKind::Anthropic) {
    events = anthropicStreamEvents(pieces, o.usage, eol, model);
  } else {
    events = geminiStreamEvents(pieces, o.usage, eol, model);
  }

  std::vector<Piece> out;
  size_t first = firstDelta(kind_);
  // Events from first up to first plus the piece count are deltas; with OpenAI and three pieces,
  // indices 1 to 3.
  for (size_t i = 0; i < events.size(); ++i)
    out.push_back({std::move(events[i]), i >= first && i < first + pieces.size()});
  if (kind_ == ProviderKind::Anthropic && o.anthropicErrorAfter) {
    // Keeps everything up to the Nth delta and replaces the rest with an error; with N 2,
    // message_start, content_block_start, ping and two deltas remain.
    out.resize(std::min(out.size(), first + *o.anthropicErrorAfter));
    out.push_back({anthropicErrorEvent("overloaded_error", "Overloaded", eol), false});
  }
  if (o.overlongAfter) {
    // The overlong delta goes after the Nth delta, or at the end if there are fewer, and counts as
    // a delta itself.
    size_t at = std::min(out.size(), first + *o.overlongAfter);
    out.insert(out.begin() + long(at),
               {deltaEvent(kind_, std::string(kOverlongBytes, 'x'), eol), true});
  }

  reply.head(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
  sendPieces(reply, out, o);
}

void FakeProvider::sendPieces(Reply& reply, const std::vector<Piece>& pieces, const Options& o,
                              bool drop) {
  // started_ is counted per call; a stream ends as finished, abandoned, or neither when it stops
  // because the provider is stopping.
  ++started_;
  std::string carry;
  // Writes `data`, cut into writes of o.writeSize when set; `flush` sends the
  // rest that does not fill a whole write.
  auto write = [&](std::string_view data, bool flush) {
    // With no write size each piece goes out as one chunk with no pause.
    if (o.writeSize == 0) {
      reply.chunk(data);
      return !reply.failed();
    }
    carry.append(data);
    // With writeSize 4, carrying "abcdefghij" without flush writes "abcd" and "efgh" and keeps
    // "ij"; a flush then writes "ij". Each write is followed by writePause.
    while (carry.size() >= o.writeSize || (flush && !carry.empty())) {
      size_t n = std::min(o.writeSize, carry.size());
      reply.chunk(std::string_view(carry).substr(0, n));
      carry.erase(0, n);
      if (reply.failed() || !pause(o.writePause)) return false;
    }
    return true;
  };
  auto finish = [&](bool ok) {
    // A failed reply counts as abandoned; a stop without failure, from shutdown, counts as
    // neither.
    if (reply.failed())
      ++abandoned_;
    else if (ok)
      ++finished_;
  };

  size_t deltas = 0;
  bool gated = false;
  // Fires once per stream, just before the piece after the gateAfter-th delta; it flushes first so
  // the client holds everything sent before the gate.
  auto gate = [&] {
    if (gated || !o.gateAfter || deltas != *o.gateAfter) return true;
    gated = true;
    return write("", true) && waitGate();
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Between pieces the buffer is flushed first, so each delay falls on an event boundary the
    // client has already received.
    if (i > 0 && o.eventDelay.count() > 0 && !(write("", true) && pause(o.eventDelay)))
      return finish(false);
    if (!gate() || !write(pieces[i].text, false)) return finish(false);
    deltas += pieces[i].delta;
  }
  // Checking again here covers a gateAfter equal to the total number of deltas.
  if (!gate() || !write("", true)) return finish(false);
  if (drop) {
    // drop() is used instead of end() when the raw answer requests it.
    reply.drop();
  } else {
    reply.end();
  }
  finish(true);
}

}  // namespace qm::testing
