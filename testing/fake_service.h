// The service's stand-in for tests: an HTTPS server on 127.0.0.1 with a
// certificate from a test CA made for it. It serves
//   POST /gql   the GraphQL API: checkSession, refreshToken, edge_models
//   GET /login  the web login page: redirects (302) to the redirect_uri it
//               was given, with the login result and the unchanged state
// Its default answers follow a small set of accounts (valid access tokens,
// refresh grants, a catalogue); a script can answer any call instead (other
// statuses, slow or malformed answers). It records every call.
// Point SSL_CERT_FILE at caFile() for the client to trust it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/graphql_reader.h"

namespace qm::testing {

// One request to /gql.
struct GqlCall {
  std::string body;
  std::string contentType;
  std::string authorization;
  std::optional<GraphqlOperation> operation;  // nothing when the body did not read
  std::string field() const { return operation ? operation->field : ""; }
  std::string arg(const std::string& name) const {
    if (!operation || !operation->args.contains(name)) return "";
    return operation->args.at(name);
  }
};

struct FakeReply {
  int status = 200;
  std::string body{};
  std::string location{};                  // sent as "Location" when set
  std::chrono::milliseconds delay{0};      // before the answer's head
  std::chrono::milliseconds bodyDelay{0};  // after the head and half the body
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string loginPage() const { return baseURL() + "/login"; }
  uint16_t port() const { return port_; }
  std::string caFile() const { return caFile_.string(); }

  // The accounts behind the default answers.
  void acceptToken(const std::string& accessToken);
  struct Grant {
    std::string token;
    std::string refreshToken;             // empty: the answer carries none
    std::optional<std::string> userName;  // "userInfo": {"name": ...}, or null
  };
  // The refresh token is traded for the grant (and stays usable).
  void grantRefresh(const std::string& refreshToken, Grant grant);
  // The "edge_models" list, as JSON text.
  void setModels(std::string jsonList);
  // Query members the login page sends back after "?" (values form-encoded
  // here); "state" is appended.
  void setLoginResult(std::vector<std::pair<std::string, std::string>> members);

  // Answers a call itself, or returns nothing to leave it to the default.
  using Script = std::function<std::optional<FakeReply>(const GqlCall&)>;
  void setScript(Script script);

  std::vector<GqlCall> calls() const;
  size_t count(const std::string& field) const;
  std::vector<std::string> loginRequests() const;  // request targets of GET /login

 private:
  struct HttpRequest;
  void acceptLoop();
  void serve(int fd);
  FakeReply route(const HttpRequest& request);
  FakeReply answerGraphql(const GqlCall& call);
  FakeReply loginRedirect(const std::string& target);
  bool waitStopping(std::chrono::milliseconds d);

  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  void* ssl_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<int> openFds_;
  std::vector<std::thread> workers_;
  std::set<std::string> validTokens_;
  std::map<std::string, Grant> grants_;
  std::string models_ = "[]";
  std::vector<std::pair<std::string, std::string>> loginResult_;
  Script script_;
  std::vector<GqlCall> calls_;
  std::vector<std::string> loginRequests_;
};

}  // namespace qm::testing
