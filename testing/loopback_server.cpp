/*
 * Serves HTTP/1.1 on the loopback interface. The constructor binds a kernel-chosen port and starts
 * acceptLoop, which gives each accepted connection its own worker thread running serve. serve
 * reads requests one after another from that connection, records each in requests_ and passes it
 * to the route with a Reply that writes straight to the socket. mu_ guards the shared lists of
 * requests, workers and open sockets; the destructor shuts the open sockets so that blocked
 * workers return, then joins them.
 */
#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace qm::testing {
namespace {

// With port 0 the kernel picks a free port, which getsockname reads back into *bound.
int listenLoopback(uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    throw std::runtime_error("loopback listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// Reads from fd into buf until `pred` is satisfied; false on EOF or error.
bool readMore(int fd, std::string& buf) {
  char tmp[16384];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, size_t(n));
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses one request from the connection; nothing when the peer is done.
std::optional<Request> readRequest(int fd, std::string& buf) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(fd, buf)) return std::nullopt;
  Request req;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    auto name = lower(line.substr(0, colon));
    // A repeated header is joined into one value with ", ".
    if (req.headers.count(name)) req.headers[name] += ", " + value;
    else req.headers[name] = value;
  }
  // Each chunk is a hex size line, the data and a CRLF, and a size of 0 ends the body; for a size
  // line "1a" the loop waits for 26 + 2 bytes.
  if (lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      size_t le;
      while ((le = buf.find("\r\n")) == std::string::npos)
        if (!readMore(fd, buf)) return std::nullopt;
      size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
      buf.erase(0, le + 2);
      while (buf.size() < size + 2)
        if (!readMore(fd, buf)) return std::nullopt;
      req.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (!req.header("content-length").empty()) {
    size_t size = std::stoul(req.header("content-length"));
    while (buf.size() < size)
      if (!readMore(fd, buf)) return std::nullopt;
    req.body = buf.substr(0, size);
    buf.erase(0, size);
  }
  // A request with neither chunked encoding nor Content-Length keeps an empty body.
  return req;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Loops because send may write only part of the data; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. After the first failure every later write is skipped.
void Reply::raw(std::string_view data) {
  while (!data.empty() && !failed_) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      failed_ = true;
      return;
    }
    data.remove_prefix(size_t(n));
  }
}

void Reply::head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::optional<size_t> contentLength) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Without a length the body is chunked, except for 204 and 304, which get neither header.
  if (contentLength) {
    text += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  } else if (status != 204 && status != 304) {
    text += "Transfer-Encoding: chunked\r\n";
    chunked_ = true;
  }
  text += "\r\n";
  raw(text);
}

void Reply::chunk(std::string_view data) {
  // An empty piece is skipped because a zero-size chunk would end the body early.
  if (data.empty()) return;
  if (!chunked_) return raw(data);
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string text = size;
  text.append(data);
  text += "\r\n";
  raw(text);
}

void Reply::end() {
  // Clearing chunked_ makes a second end() send nothing.
  if (chunked_) raw("0\r\n\r\n");
  chunked_ = false;
}

void Reply::send(int status, std::string_view body, std::string_view contentType) {
  head(status, {{"Content-Type", std::string(contentType)}}, body.size());
  raw(body);
}

// shutdown rather than close: serve still owns the descriptor and closes it after it sees
// `dropped`.
void Reply::drop() {
  dropped = true;
  ::shutdown(fd_, SHUT_RDWR);
}

LoopbackServer::LoopbackServer(Route route) : route_(std::move(route)) {
  listenFd_ = listenLoopback(0, &port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  close();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutting the open sockets wakes workers blocked in recv. They are joined after the lock is
    // released because each worker takes mu_ on its way out.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void LoopbackServer::close() {
  // exchange makes close idempotent, so the destructor can call it after a test already has.
  if (closing_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
}

void LoopbackServer::acceptLoop() {
  while (!closing_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice closing_ even when no connection arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  std::string buf;
  while (auto req = readRequest(fd, buf)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    Reply reply(fd);
    route_(*req, reply);
    // The connection is kept for another request unless the write failed, the route dropped it or
    // the client asked for close.
    if (reply.failed() || reply.dropped || lower(req->header("connection")) == "close") break;
  }
  std::lock_guard lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

std::vector<Request> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The listener is closed before returning, so nothing listens on the port unless something else
// binds it later.
uint16_t unusedPort() {
  uint16_t port;
  int fd = listenLoopback(0, &port);
  ::close(fd);
  return port;
}

}  // namespace qm::testing
