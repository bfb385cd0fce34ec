#include "testing/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "testing/test_pki.h"

namespace qm::testing {

// Header names are stored lower-cased, so header() must be asked with a lower-case name; an absent
// header reads as empty.
struct FakeService::HttpRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

namespace {

using Json = nlohmann::ordered_json;

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads until `buf` holds at least `size` bytes; false when the peer is gone.
bool readAtLeast(SSL* ssl, std::string& buf, size_t size) {
  // Reads in chunks of up to 16 KiB, so buf may end up holding more than size; callers keep the
  // surplus, such as body bytes that came in with the head.
  char tmp[16384];
  while (buf.size() < size) {
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
  }
  return true;
}

// A peer that has closed makes this return false rather than raise SIGPIPE, which the constructor
// ignores.
bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), int(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Every byte outside the unreserved set is percent-encoded, so "a b&c" becomes "a%20b%26c".
std::string formEncode(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

// gqlError("not found") gives {"errors":[{"message":"not found"}]}.
std::string gqlError(const std::string& message) {
  return Json{{"errors", Json::array({Json{{"message", message}}})}}.dump();
}

}  // namespace

FakeService::FakeService() {
  // A client that gave up leaves a closed socket; writing to it must not end
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The pid keeps directories of separate processes apart, and the counter keeps apart several
  // services within one process.
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() /
         ("qm-fake-service-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  TestPki pki = makeTestPki();
  caFile_ = dir_ / "ca.pem";
  std::ofstream(caFile_) << pki.caCertPem;
  ssl_ = makeServerContext(pki);

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
  // reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("fake service: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set and open sockets are shut down under the lock, so workers blocked in SSL_read
// or waitStopping return. Shutting down the listening socket makes accept4 fail, and the acceptor
// is joined before workers_ is taken so that no worker is added after the swap.
FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // The context is freed only after every worker has joined, since their SSL objects use it.
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_));
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void FakeService::acceptToken(const std::string& accessToken) {
  std::lock_guard lock(mu_);
  validTokens_.insert(accessToken);
}

void FakeService::grantRefresh(const std::string& refreshToken, Grant grant) {
  std::lock_guard lock(mu_);
  grants_[refreshToken] = std::move(grant);
}

// The list is spliced unparsed into the edge_models answer, so it must be valid JSON.
void FakeService::setModels(std::string jsonList) {
  std::lock_guard lock(mu_);
  models_ = std::move(jsonList);
}

void FakeService::setLoginResult(std::vector<std::pair<std::string, std::string>> members) {
  std::lock_guard lock(mu_);
  loginResult_ = std::move(members);
}

// route copies the script under the lock and runs it without mu_ held, so a script may call back
// into this object.
void FakeService::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<GqlCall> FakeService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t FakeService::count(const std::string& field) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.field() == field;
  return n;
}

std::vector<std::string> FakeService::loginRequests() const {
  std::lock_guard lock(mu_);
  return loginRequests_;
}

// Returns true as soon as the destructor has set stopping_, or false once d has passed; serve uses
// it as a sleep that shutdown can cut short.
bool FakeService::waitStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return stopped_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeService::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      // A connection accepted while shutting down is closed at once.
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    // The fd is recorded so the destructor can shut it down, and the thread is kept so it can be
    // joined.
    openFds_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeService::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_));
  SSL_set_fd(ssl, fd);
  std::string buf;
  HttpRequest request;
  bool ok = SSL_accept(ssl) == 1;
  size_t headEnd = std::string::npos;
  // A head that reaches 64 KiB without a blank line drops the connection.
  while (ok && (headEnd = buf.find("\r\n\r\n")) == std::string::npos)
    ok = buf.size() < 65536 && readAtLeast(ssl, buf, buf.size() + 1);
  if (ok) {
    std::string head = buf.substr(0, headEnd);
    buf.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // For "POST /gql HTTP/1.1", sp1 is the first space and sp2 the last, so the target is "/gql".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // pos points at the CRLF before each header line; the last line has no following CRLF, so next
    // is npos and substr runs to the end.
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers[lower(line.substr(0, colon))] = value;
    }
    // Clients that wait for permission before sending the body get it here.
    if (lower(request.header("expect")) == "100-continue")
      ok = writeAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n");
    // A missing or unreadable Content-Length parses as 0, giving an empty body; a length above 16
    // MiB drops the connection.
    size_t length = std::strtoul(request.header("content-length").c_str(), nullptr, 10);
    ok = ok && length <= (size_t(16) << 20) && readAtLeast(ssl, buf, length);
    request.body = buf.substr(0, length);
  }
  if (ok) {
    FakeReply reply = route(request);
    // If the service begins stopping during the delay, nothing is written.
    if (reply.delay.count() > 0 && waitStopping(reply.delay)) ok = false;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    if (!reply.body.empty()) head += "Content-Type: application/json\r\n";
    head +=
        "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    // With a bodyDelay the body goes out in two halves, so the client sees it cut off: a 10-byte
    // body goes out as 5 bytes with the head and, after the delay, 5 more. If stopping begins
    // during the delay, the second half is never sent.
    size_t half = reply.bodyDelay.count() > 0 ? reply.body.size() / 2 : reply.body.size();
    ok = ok && writeAll(ssl, head + reply.body.substr(0, half));
    if (ok && half < reply.body.size() && !waitStopping(reply.bodyDelay))
      writeAll(ssl, std::string_view(reply.body).substr(half));
    if (ok) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // The fd leaves openFds_ under the lock before it is closed, so the destructor never shuts down
  // a reused fd number.
  std::lock_guard lock(mu_);
  openFds_.erase(fd);
  ::close(fd);
}

FakeReply FakeService::route(const HttpRequest& request) {
  if (request.method == "GET" && request.target.starts_with("/login"))
    return loginRedirect(request.target);
  if (request.method != "POST" || request.target != "/gql")
    return {.status = 404, .body = gqlError("not found")};

  GqlCall call{.body = request.body,
               .contentType = request.header("content-type"),
               .authorization = request.header("authorization"),
               .operation = std::nullopt};
  // The body must be an object whose single member is a "query" string; readGraphql may replace
  // this message with its own.
  std::string error = "the body is not a JSON object with a \"query\" string";
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_object() && body.size() == 1 && body.contains("query") && body["query"].is_string())
    call.operation = readGraphql(body["query"].get<std::string>(), &error);
  // Every call is recorded before the script runs, even when parsing failed or the script answers
  // it.
  Script script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    script = script_;
  }
  if (script)
    if (auto reply = script(call)) return *reply;
  if (!call.operation) return {.status = 400, .body = gqlError(error)};
  return answerGraphql(call);
}

FakeReply FakeService::answerGraphql(const GqlCall& call) {
  std::lock_guard lock(mu_);
  const std::string& field = call.operation->field;
  if (field == "checkSession") {
    // A rejected token answers {"data":{"checkSession":{"success":false,"error":"invalid
    // token"}}}.
    bool valid = validTokens_.contains(call.arg("token"));
    Json check = {{"success", valid}};
    if (!valid) check["error"] = "invalid token";
    return {.body = Json{{"data", {{"checkSession", check}}}}.dump()};
  }
  if (field == "refreshToken") {
    auto it = grants_.find(call.arg("refreshToken"));
    Json answer = {{"success", false},
                   {"token", ""},
                   {"refreshToken", ""},
                   {"address", ""},
                   {"error", "invalid refresh token"},
                   {"userInfo", nullptr}};
    // The grant is kept rather than used up, so the same refresh token works again; its access
    // token becomes valid for checkSession and edge_models.
    if (it != grants_.end()) {
      const Grant& g = it->second;
      validTokens_.insert(g.token);
      answer["success"] = true;
      answer["token"] = g.token;
      answer["refreshToken"] = g.refreshToken;
      answer["error"] = "";
      if (g.userName) answer["userInfo"] = {{"name", *g.userName}};
    }
    return {.body = Json{{"data", {{"refreshToken", answer}}}}.dump()};
  }
  if (field == "edge_models") {
    const std::string bearer = "Bearer ";
    // Only an Authorization of "Bearer " followed by an accepted token passes.
    if (!call.authorization.starts_with(bearer) ||
        !validTokens_.contains(call.authorization.substr(bearer.size())))
      return {.status = 401, .body = gqlError("unauthorized")};
    return {.body = R"({"data":{"edge_models":)" + models_ + "}}"};
  }
  return {.status = 400, .body = gqlError("unknown field " + field)};
}

FakeReply FakeService::loginRedirect(const std::string& target) {
  std::string redirect, state;
  if (auto url = boost::urls::parse_origin_form(target)) {
    for (auto param : url->params()) {
      // Only the first redirect_uri and the first state count, read from the decoded query; the
      // target is recorded even when it is refused.
      if (param.key == "redirect_uri" && redirect.empty()) redirect = param.value;
      if (param.key == "state" && state.empty()) state = param.value;
    }
  }
  std::lock_guard lock(mu_);
  loginRequests_.push_back(target);
  if (redirect.empty()) return {.status = 400, .body = gqlError("no redirect_uri")};
  // A "?" is always appended, so redirect_uri "/cb", state "xyz" and a login result of code=abc
  // give the Location "/cb?code=abc&state=xyz".
  std::string location = redirect + "?";
  for (const auto& [key, value] : loginResult_)
    location += formEncode(key) + "=" + formEncode(value) + "&";
  location += "state=" + formEncode(state);
  return {.status = 302, .location = location};
}

}  // namespace qm::testing
