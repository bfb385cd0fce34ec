/*
 * Tests ReverseProxy by placing it behind an HttpServer on a port the kernel picks and driving it
 * with TestClient over raw sockets. Backends are either LoopbackServer, which answers whole
 * requests, or RawBackend, which sees every byte one connection delivers. The fixture wires the
 * proxy's serve into the server, together with a shared counter that serve adds request body bytes
 * to. Steps lets a backend hold back each piece until the test has seen the one before, so
 * streaming is checked one piece at a time rather than only through the final body.
 */
#include "core/proxies/reverse_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/runtime.h"
#include "core/proxies/http_server.h"
#include "core/proxies/tests/test_client.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"

namespace qm::proxies {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;
using qm::testing::LogCapture;
using qm::testing::LoopbackServer;
using qm::testing::Reply;
using qm::testing::Request;
using test::TestClient;

TEST(ReverseProxyJoinTarget, JoinsPathsWithOneSlashAndQueriesWithAmpersand) {
  struct Case {
    std::string_view base, request, joined;
  };
  const Case cases[] = {
      {"http://localhost:11434", "/api/chat", "/api/chat"},
      {"http://localhost:8000/v1/", "/chat/completions?x=1", "/v1/chat/completions?x=1"},
      {"http://localhost:8000/v1", "/chat/completions", "/v1/chat/completions"},
      {"http://localhost:8000/v1", "", "/v1/"},
      {"http://localhost:8000/v1/", "", "/v1/"},
      {"http://localhost:8000", "", "/"},
      {"http://localhost:8000/", "/", "/"},
      {"http://localhost:8000/v1?key=k", "/models", "/v1/models?key=k"},
      {"http://localhost:8000/v1?key=k", "/models?x=1&y=2", "/v1/models?key=k&x=1&y=2"},
      {"http://localhost:8000", "/a%20b?q=%2F", "/a%20b?q=%2F"},
      {"http://localhost:8000/base", "http://elsewhere/p?q=1", "/base/p?q=1"},
  };
  for (const auto& c : cases) {
    // Each base is parsed into a boost::urls::url before joinTarget is called.
    EXPECT_EQ(ReverseProxy::joinTarget(boost::urls::url(c.base), c.request), c.joined)
        << c.base << " + " << c.request;
  }
}

// Steps a backend waits for, marked by the test as it sees the answer arrive.
class Steps {
 public:
  // Keeps the highest step marked so far, so a late mark of a lower step never lowers it, then
  // wakes every waiter.
  void mark(int step) {
    std::lock_guard lock(mu_);
    reached_ = std::max(reached_, step);
    cv_.notify_all();
  }
  // Waits until `step` is marked; false if it never is.
  bool waitFor(int step) {
    std::unique_lock lock(mu_);
    // The predicate rules out spurious wakeups, and the five-second limit turns a stall into a
    // failed check instead of a hung test.
    return cv_.wait_for(lock, 5s, [&] { return reached_ >= step; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts at 0, so waitFor(0) returns true at once.
  int reached_ = 0;
};

// A backend for one connection on a bare socket, to watch a request arrive
// byte by byte. `answer` sees all bytes received so far and returns what to
// send back (nothing yet: keep reading); the connection closes after it.
class RawBackend {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // serving thread starts only after port_ is known.
  explicit RawBackend(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listenFd_, 4);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes a pending accept4 fail, so serve returns and join can
  // finish even when no client ever connected.
  ~RawBackend() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  // Waits up to five seconds for text to appear anywhere in the bytes received so far.
  bool waitReceived(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return received_.find(text) != std::string::npos; });
  }
  // Returns a copy taken under the lock, since serve may still be appending.
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Serves exactly one connection. The five-second receive timeout ends the loop if the peer
  // stalls, and a close by the peer ends it without any reply.
  void serve() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string reply;
      {
        std::lock_guard lock(mu_);
        received_.append(buf, size_t(n));
        cv_.notify_all();
        // answer_ runs while mu_ is held and sees every byte received so far, so it must not call
        // received() or waitReceived(), which lock mu_ again.
        reply = answer_(received_);
      }
      // The first non-empty reply is sent whole, and then the connection is closed.
      if (!reply.empty()) {
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        break;
      }
    }
    ::close(fd);
  }

  std::function<std::string(const std::string&)> answer_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // Mutable so the const received() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
};

std::string get(std::string_view target, uint16_t port, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + std::string(extra) + "\r\n";
}

class ReverseProxyTest : public ::testing::Test {
 protected:
  void startProxy(const std::string& backendUrl, PoolLimits limits = {}) {
    // The handler captures its own shared_ptr to the proxy and a pointer to bodyBytes_, which
    // serve adds each relayed request body byte to.
    proxy_ = std::make_shared<ReverseProxy>(runtime_.io(), boost::urls::url(backendUrl), limits);
    auto server = HttpServer::listen(runtime_.io(), 0,
                                     [proxy = proxy_, bytes = &bodyBytes_](ServerRequest& req) {
                                       return proxy->serve(req, bytes);
                                     });
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = *server;
    // Any error the server reports while serving fails the test.
    server_->start([](const Error& e) { ADD_FAILURE() << "serve error: " << e.message; });
  }
  // Only shuts down a server that startProxy actually set up.
  void TearDown() override {
    if (server_) server_->shutdown();
  }
  uint16_t port() const { return server_->port(); }

  // Members are destroyed in reverse order, so the server, proxy and runtime go before bodyBytes_
  // and the log capture that handlers may still use.
  LogCapture log_;
  std::atomic<int64_t> bodyBytes_{0};
  Runtime runtime_{2};
  std::shared_ptr<ReverseProxy> proxy_;
  std::shared_ptr<HttpServer> server_;
};

// The backend's Connection header names X-Back, which makes X-Back hop-by-hop, just as the
// client's Connection names X-Drop. Those headers and the standard hop-by-hop ones are dropped in
// both directions. The answer keeps its Content-Length rather than being turned into a chunked
// one.
TEST_F(ReverseProxyTest, RelaysTheWholeAnswerAndDropsHopByHopHeaders) {
  const std::string body = R"({"models":[]})";
  LoopbackServer backend([&](const Request&, Reply& reply) {
    reply.head(201,
               {{"Content-Type", "application/json"},
                {"X-Model", "m1"},
                {"Connection", "X-Back"},
                {"X-Back", "1"},
                {"Keep-Alive", "timeout=5"},
                {"Proxy-Authenticate", "Basic"}},
               body.size());
    reply.chunk(body);
  });
  // The base carries a path and a query, so the request for /models?x=1 must arrive as
  // /v1/models?key=k&x=1.
  startProxy(backend.url() + "/v1?key=k");

  TestClient client(port());
  auto res = client.request(get("/models?x=1", port(),
                                "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\n"
                                "Keep-Alive: 300\r\nProxy-Authorization: Basic abc\r\n"
                                "Proxy-Connection: keep-alive\r\nTe: trailers\r\n"
                                "Upgrade: websocket\r\nX-Forwarded-For: 10.0.0.1\r\n"
                                "X-Keep: yes\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 201);
  EXPECT_EQ(res->body(), body);
  EXPECT_EQ((*res)[http::field::content_type], "application/json");
  EXPECT_EQ((*res)[http::field::content_length], std::to_string(body.size()));
  EXPECT_EQ((*res)["X-Model"], "m1");
  for (auto name : {"X-Back", "Keep-Alive", "Proxy-Authenticate", "Transfer-Encoding"})
    EXPECT_EQ(res->find(name), res->end()) << name;

  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  const Request& got = seen[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/v1/models?key=k&x=1");
  // The Host the client sent is passed through unchanged rather than replaced by the backend's
  // address.
  EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(port()));
  // The proxy appends the client's address to an X-Forwarded-For that is already present.
  EXPECT_EQ(got.header("x-forwarded-for"), "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(got.header("x-keep"), "yes");
  // user-agent is on this list because the proxy must not add a header of its own.
  for (auto name : {"connection", "x-drop", "keep-alive", "proxy-authorization", "proxy-connection",
                    "te", "upgrade", "user-agent"})
    EXPECT_EQ(got.headers.count(name), 0u) << name;
}

// For both streaming content types each piece must reach the client before the backend sends the
// next. If the proxy buffered, the backend's waitFor would time out and set missed.
TEST_F(ReverseProxyTest, StreamsEventsPieceByPiece) {
  struct Case {
    std::string contentType;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"text/event-stream", {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"}},
      {"application/x-ndjson", {"{\"n\":1}\n", "{\"n\":2}\n", "{\"done\":true}\n"}},
  };
  for (const auto& c : cases) {
    Steps steps;
    std::atomic<bool> missed{false};
    LoopbackServer backend([&](const Request&, Reply& reply) {
      reply.head(200, {{"Content-Type", c.contentType}});
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        reply.chunk(c.pieces[i]);
        // The next piece goes only once the client has this one.
        if (!steps.waitFor(int(i) + 1)) missed = true;
      }
      reply.end();
    });
    startProxy(backend.url());
    TestClient client(port());
    ASSERT_TRUE(client.send("POST /api/chat HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"));
    client.expect();
    ASSERT_TRUE(client.readHeader());
    EXPECT_EQ(client.response()[http::field::content_type], c.contentType);
    // The backend sets no length, so the answer reaches the client chunked.
    EXPECT_EQ(client.response()[http::field::transfer_encoding], "chunked");
    std::string all;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_TRUE(client.readBodyUntil(c.pieces[i])) << c.contentType << " piece " << i;
      steps.mark(int(i) + 1);
      all += c.pieces[i];
    }
    ASSERT_TRUE(client.readAll());
    EXPECT_EQ(client.response().body(), all);
    EXPECT_FALSE(missed) << c.contentType;
    // Each case starts a new proxy and server, so the old server is shut down before server_ is
    // replaced.
    server_->shutdown();
  }
}

TEST_F(ReverseProxyTest, RelaysLargeBodiesBothWays) {
  // A 300 KiB body of a repeating 23-letter pattern, so a reversed or misordered relay shows up as
  // a difference.
  std::string upload(300 * 1024, '\0');
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = char('a' + i % 23);
  LoopbackServer backend([](const Request& req, Reply& reply) {
    // Echo the body back reversed, chunked, in uneven pieces.
    std::string back(req.body.rbegin(), req.body.rend());
    reply.head(200, {{"Content-Type", "application/octet-stream"}});
    // 7001-byte pieces split 307200 bytes into 43 full chunks and a last one of 6157, so chunk
    // edges never line up with any buffer size.
    for (size_t at = 0; at < back.size(); at += 7001) reply.chunk(back.substr(at, 7001));
    reply.end();
  });
  startProxy(backend.url());
  TestClient client(port());
  auto res = client.request("POST /api/echo HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                            std::to_string(upload.size()) + "\r\n\r\n" + upload);
  ASSERT_TRUE(res);
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_TRUE(backend.requests()[0].body == upload);
  EXPECT_TRUE(res->body() == std::string(upload.rbegin(), upload.rend()));
  // The counter sees only the request body, not the echoed answer.
  EXPECT_EQ(bodyBytes_.load(), int64_t(upload.size()));
}

// The proxy answers 100 Continue itself and does not forward the Expect header, so the backend
// gets a plain request with the body.
TEST_F(ReverseProxyTest, AnswersExpectContinueItself) {
  LoopbackServer backend([](const Request& req, Reply& reply) { reply.send(200, req.body); });
  startProxy(backend.url());
  TestClient client(port());
  ASSERT_TRUE(client.send(
      "POST /api/chat HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  client.expect();
  ASSERT_TRUE(client.readAll());
  // The interim 100 answer has no body, so the parser treats it as a complete answer of its own.
  EXPECT_EQ(client.response().result_int(), 100);
  // Only the two body bytes are sent here; the head went out above.
  auto res = client.request("{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "{}");
  EXPECT_EQ(backend.requests()[0].headers.count("expect"), 0u);
}

// The backend answers only once it sees the chunked terminator, so the first piece must be
// forwarded before the client sends the rest.
TEST_F(ReverseProxyTest, StreamsTheRequestBodyAndCountsIt) {
  RawBackend backend([](const std::string& received) -> std::string {
    if (received.find("0\r\n\r\n") == std::string::npos) return "";
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  startProxy(backend.url());
  TestClient client(port());
  ASSERT_TRUE(
      client.send("POST /api/generate HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n5\r\nhello\r\n"));
  // The first piece reaches the backend before the client sends the rest.
  ASSERT_TRUE(backend.waitReceived("hello"));
  // The counter tracks decoded body bytes, 5 for hello and 11 after " world", not the chunk
  // framing around them.
  EXPECT_EQ(bodyBytes_.load(), 5);
  ASSERT_TRUE(client.send("6\r\n world\r\n0\r\n\r\n"));
  client.expect();
  ASSERT_TRUE(client.readAll());
  EXPECT_EQ(client.response().result_int(), 200);
  EXPECT_EQ(client.response().body(), "ok");
  EXPECT_EQ(bodyBytes_.load(), 11);
  std::string received = backend.received();
  EXPECT_NE(received.find("POST /api/generate HTTP/1.1\r\n"), std::string::npos);
  // The request body is still sent to the backend chunked.
  EXPECT_NE(received.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(received.find(" world"), std::string::npos);
}

TEST_F(ReverseProxyTest, AnswersBadGatewayWhenTheBackendRefuses) {
  // Nothing listens on the unused port, so every connection attempt is refused.
  startProxy("http://127.0.0.1:" + std::to_string(qm::testing::unusedPort()));
  TestClient client(port());
  // Two rounds on one client connection show that a 502 does not close it.
  for (int i = 0; i < 2; ++i) {  // the client connection stays usable
    auto res = client.request(get("/api/tags", port()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 502);
    EXPECT_EQ(res->body(), "");
    // The 502 carries an explicit zero length and no body.
    EXPECT_EQ((*res)[http::field::content_length], "0");
  }
  EXPECT_TRUE(log_.contains("http: proxy error: dial tcp 127.0.0.1:"));
  EXPECT_TRUE(log_.contains("Connection refused"));
}

TEST_F(ReverseProxyTest, HttpsTargetThatFailsTheHandshakeAnswersBadGateway) {
  // The backend replies in plain HTTP to the first bytes it receives, which is the TLS handshake,
  // so the handshake fails.
  RawBackend backend([](const std::string&) -> std::string {
    return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  });
  startProxy("https://127.0.0.1:" + std::to_string(backend.port()));
  TestClient client(port());
  auto res = client.request(get("/v1/models", port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 502);
  EXPECT_TRUE(log_.contains("http: proxy error: tls: handshake with 127.0.0.1"));
}

// /sized declares 100 bytes but sends only 7, and /chunked stops before its last chunk. The 200
// head has already gone out by then, so the proxy can only cut the client connection. Each cut is
// logged once, and a later request on a new connection still works.
TEST_F(ReverseProxyTest, CutsTheAnswerWhenTheBackendDropsMidBody) {
  LoopbackServer backend([](const Request& req, Reply& reply) {
    if (req.target == "/sized") reply.head(200, {}, 100);
    if (req.target == "/chunked") reply.head(200);
    if (req.target == "/sized" || req.target == "/chunked") {
      reply.chunk("partial");
      reply.drop();
      return;
    }
    reply.send(200, "fine");
  });
  startProxy(backend.url());
  for (std::string target : {"/sized", "/chunked"}) {
    TestClient client(port());
    ASSERT_TRUE(client.send(get(target, port())));
    client.expect();
    EXPECT_FALSE(client.readAll()) << target;
    EXPECT_EQ(client.response().result_int(), 200) << target;
    EXPECT_EQ(client.response().body(), "partial") << target;
  }
  EXPECT_EQ(log_.count("http: proxy error: reading response body"), 2u);
  TestClient client(port());
  auto res = client.request(get("/ok", port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "fine");
}

// When the client reads one event and closes its socket, the proxy must close the backend stream
// too, so the backend's writes start to fail. The broken backend connection must not go back into
// the pool.
TEST_F(ReverseProxyTest, ClientHangingUpEndsTheBackendStream) {
  std::atomic<bool> stopped{false};
  LoopbackServer backend([&](const Request&, Reply& reply) {
    reply.head(200, {{"Content-Type", "text/event-stream"}});
    // Generate until nobody listens any more.
    for (int i = 0; i < 2000 && !reply.failed(); ++i) {
      reply.chunk("data: token\n\n");
      std::this_thread::sleep_for(2ms);
    }
    stopped = reply.failed();
  });
  startProxy(backend.url());
  {
    TestClient client(port());
    ASSERT_TRUE(client.send(get("/api/generate", port())));
    client.expect();
    ASSERT_TRUE(client.readBodyUntil("data: token"));
  }
  EXPECT_TRUE(eventually([&] { return stopped.load(); }));
  EXPECT_EQ(proxy_->idleCount(), 0u);
}

// Separate client connections share one pooled backend connection. A HEAD answer has a length of 5
// but no body, and the connection is still reusable after it. closeIdle empties the pool, so the
// next request has to dial again.
TEST_F(ReverseProxyTest, ReusesBackendConnections) {
  LoopbackServer backend([](const Request& req, Reply& reply) {
    if (req.method == "HEAD") return reply.head(200, {{"Content-Type", "text/plain"}}, 5);
    reply.send(200, "hello");
  });
  startProxy(backend.url());
  TestClient first(port());
  auto res = first.request(get("/a", port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "hello");
  TestClient second(port());
  ASSERT_TRUE(second.send("HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Tells the parser not to wait for the five body bytes that a HEAD answer never sends.
  second.expect(true);
  ASSERT_TRUE(second.readAll());
  EXPECT_EQ(second.response()[http::field::content_length], "5");
  res = second.request(get("/c", port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "hello");
  EXPECT_EQ(backend.connectionsAccepted(), 1u);
  EXPECT_EQ(proxy_->idleCount(), 1u);

  proxy_->closeIdle();
  EXPECT_EQ(proxy_->idleCount(), 0u);
  res = first.request(get("/d", port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(backend.connectionsAccepted(), 2u);
}

// The backend holds all three requests until they have all arrived, which forces three backend
// connections; once they finish, the default limits keep only two of them idle.
TEST_F(ReverseProxyTest, KeepsAtMostTwoIdleConnections) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  LoopbackServer backend([&](const Request& req, Reply& reply) {
    if (req.target == "/together") {
      // Answer only once all three requests are in, each on its own connection.
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Bounded at five seconds so a missing request fails the test instead of hanging it.
      cv.wait_for(lock, 5s, [&] { return arrived >= 3; });
    }
    reply.send(200, "ok");
  });
  startProxy(backend.url());
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TestClient>(port()));
    ASSERT_TRUE(clients.back()->send(get("/together", port())));
  }
  for (auto& client : clients) {
    client->expect();
    ASSERT_TRUE(client->readAll());
    EXPECT_EQ(client->response().body(), "ok");
  }
  EXPECT_EQ(backend.connectionsAccepted(), 3u);
  EXPECT_EQ(proxy_->idleCount(), 2u);
  auto res = clients[0]->request(get("/again", port()));
  ASSERT_TRUE(res);
  // /again is served on one of the idle connections, so no new connection is accepted.
  EXPECT_EQ(backend.connectionsAccepted(), 3u);
}

// The backend hangs up after a complete answer, so the second request has to open a new
// connection. No proxy error is logged, so the request never fails on the dead connection.
TEST_F(ReverseProxyTest, DoesNotReuseAConnectionTheBackendClosed) {
  LoopbackServer backend([](const Request&, Reply& reply) {
    reply.send(200, "once");
    reply.drop();  // a complete keep-alive answer, then the backend hangs up
  });
  startProxy(backend.url());
  TestClient client(port());
  for (int i = 0; i < 2; ++i) {
    auto res = client.request(get("/x", port()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), "once");
  }
  EXPECT_EQ(backend.connectionsAccepted(), 2u);
  EXPECT_FALSE(log_.contains("proxy error"));
}

TEST_F(ReverseProxyTest, ClosesIdleConnectionsAfterTheIdleTime) {
  LoopbackServer backend([](const Request&, Reply& reply) { reply.send(200, "ok"); });
  // With a 50 ms idle time the pooled connection is closed before the second request, which then
  // dials again.
  startProxy(backend.url(), PoolLimits{.idleTimeout = 50ms});
  TestClient client(port());
  ASSERT_TRUE(client.request(get("/x", port())));
  EXPECT_TRUE(eventually([&] { return proxy_->idleCount() == 0; }));
  ASSERT_TRUE(client.request(get("/y", port())));
  EXPECT_EQ(backend.connectionsAccepted(), 2u);
}

// Shutdown is called while /slow is halfway through its stream. The idle client connection is
// closed, the listener stops accepting, and the open stream still receives its second event before
// being closed.
TEST_F(ReverseProxyTest, ShutdownLetsAStreamFinishAndClosesIdleConnections) {
  Steps release;
  LoopbackServer backend([&](const Request& req, Reply& reply) {
    if (req.target != "/slow") return reply.send(200, "{}");
    reply.head(200, {{"Content-Type", "text/event-stream"}});
    reply.chunk("data: 1\n\n");
    release.waitFor(1);
    reply.chunk("data: 2\n\n");
    reply.end();
  });
  startProxy(backend.url());
  TestClient idle(port());
  ASSERT_TRUE(idle.request(get("/quick", port())));
  TestClient busy(port());
  ASSERT_TRUE(busy.send(get("/slow", port())));
  busy.expect();
  ASSERT_TRUE(busy.readBodyUntil("data: 1\n\n"));

  server_->shutdown();
  EXPECT_TRUE(idle.closedByPeer());
  // The listener may close a moment after shutdown returns, so the test polls for the refusal.
  EXPECT_TRUE(eventually([&] { return TestClient::refuses(port()); }));

  // Only now does the backend send the second event.
  release.mark(1);
  ASSERT_TRUE(busy.readAll());
  EXPECT_EQ(busy.response().body(), "data: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(busy.closedByPeer());
}

}  // namespace
}  // namespace qm::proxies
