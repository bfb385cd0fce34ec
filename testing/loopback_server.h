// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: the stand-in for local
// model servers (Ollama, vLLM, ...) and anything else a test needs to talk to.
// Each connection runs on a thread of its own; the route decides the answer
// and can stream it piece by piece, stall, or drop the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

struct Request {
  std::string method;
  std::string target;                          // path and query as received
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

class Reply {
 public:
  explicit Reply(int fd) : fd_(fd) {}
  // Sends the status line and headers. Without a length the body is chunked.
  void head(int status, const std::vector<std::pair<std::string, std::string>>& headers = {},
            std::optional<size_t> contentLength = std::nullopt);
  // Sends one piece of the body at once.
  void chunk(std::string_view data);
  // Ends the body (the last chunk when chunked).
  void end();
  // A whole answer in one go.
  void send(int status, std::string_view body, std::string_view contentType = "application/json");
  // Ends the connection without finishing the answer.
  void drop();
  bool failed() const { return failed_; }

 private:
  void raw(std::string_view data);
  int fd_;
  bool chunked_ = false;
  bool failed_ = false;

 public:
  bool dropped = false;
};

class LoopbackServer {
 public:
  using Route = std::function<void(const Request&, Reply&)>;
  explicit LoopbackServer(Route route);
  ~LoopbackServer();

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const;
  size_t connectionsAccepted() const { return accepted_.load(); }
  // Stops accepting and closes the listener (the port then refuses).
  void close();

 private:
  void acceptLoop();
  void serve(int fd);

  Route route_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t unusedPort();

}  // namespace qm::testing
