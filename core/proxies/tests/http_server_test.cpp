/*
 * Tests the HTTP server: path cleaning as a plain function, then live behaviour through a fixture
 * that listens on a system-chosen port with a handler echoing method and target. Each fixture test
 * opens raw TestClient connections and writes request bytes as given, so pipelined and malformed
 * input can be sent. Responses are checked for status, headers, body and whether the server closed
 * the connection, and TearDown shuts the server down after every test.
 */
#include "core/proxies/http_server.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/runtime.h"
#include "core/proxies/tests/test_client.h"

namespace qm::proxies {
namespace {

using test::TestClient;

// Empty and relative paths gain a leading slash, repeated slashes collapse, "." and ".." resolve
// without ever climbing above the root, a trailing slash is kept, and segments that only start
// with dots, such as "..b", stay as they are.
TEST(HttpServerCleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    std::string_view path, clean;
  };
  const Case cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/./", "/a/"},
      {"//", "/"},
      {"/a/b/../../c", "/c"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << "path " << c.path;
}

// Answers every request with its method and target; the body is left unread.
asio::awaitable<bool> echo(ServerRequest& req) {
  const auto& h = req.header();
  // The body is method, a space and the target; the expectations below show replyText adds a
  // trailing newline.
  co_return co_await replyText(req, http::status::ok,
                               std::string(h.method_string()) + " " + std::string(h.target()));
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; tests read the chosen one through port().
    auto server = HttpServer::listen(runtime_.io(), 0, echo);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = *server;
    // Any error while serving becomes a test failure instead of passing unnoticed.
    server_->start([](const Error& e) { ADD_FAILURE() << "serve error: " << e.message; });
  }
  void TearDown() override { server_->shutdown(); }

  Runtime runtime_{2};
  std::shared_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ListenFailsWithTheSystemsTextWhenThePortIsTaken) {
  // Binding the port the fixture already holds must fail with the system's own message text.
  auto second = HttpServer::listen(runtime_.io(), server_->port(), echo);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "bind: Address already in use");
}

TEST_F(HttpServerTest, RepliesWithPlainTextAndKeepsTheConnection) {
  TestClient client(server_->port());
  auto first = client.request("GET /api/tags?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ(first->body(), "GET /api/tags?x=1\n");
  EXPECT_EQ((*first)[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ((*first)["X-Content-Type-Options"], "nosniff");
  // 18 is the length of "GET /api/tags?x=1\n": 17 characters of method, space and target plus the
  // newline.
  EXPECT_EQ((*first)[http::field::content_length], "18");

  // A body the handler leaves unread is skipped; the connection carries on.
  auto second = client.request(
      "POST /api/chat HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n");
  // Both pipelined requests went out in one write; this reads only the POST's answer.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "POST /api/chat\n");
  // The HEAD answer is read without sending more; its Content-Length of 8 is that of "HEAD /x\n",
  // yet no body follows.
  auto third = [&] {
    client.expect(true);
    return client.readAll();
  }();
  ASSERT_TRUE(third);
  EXPECT_EQ(client.response()[http::field::content_length], "8");
  EXPECT_EQ(client.response().body(), "");

  auto last = client.request("GET /end HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body(), "GET /end\n");
  // Connection: close makes the server answer and then close its side.
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(HttpServerTest, RedirectsUncleanPathsKeepingTheQuery) {
  struct Case {
    std::string_view target, location;
  };
  // Percent-escapes are kept exactly as sent, so %3F is not taken as the start of a query.
  const Case cases[] = {
      {"//a", "/a"},      {"/a/../b", "/b"},
      {"/a/./b", "/a/b"}, {"/a//b/?q=1&r=2", "/a/b/?q=1&r=2"},
      {"/..?x", "/?x"},   {"/a%20b//c%3F", "/a%20b/c%3F"},
  };
  TestClient client(server_->port());
  for (const auto& c : cases) {
    auto res = client.request("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->result_int(), 301) << c.target;
    EXPECT_EQ((*res)[http::field::location], c.location) << c.target;
    EXPECT_EQ(res->body(), "") << c.target;
  }
  // Targets that are already clean, including a segment like .well-known, reach the handler
  // unchanged.
  for (std::string_view target : {"/", "/a/b/", "/api/chat?x=1&y=%2F", "/v1/.well-known"}) {
    auto res = client.request("GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->result_int(), 200) << target;
    EXPECT_EQ(res->body(), "GET " + std::string(target) + "\n");
  }
}

TEST_F(HttpServerTest, AnswersMalformedRequestsAndClosesThem) {
  struct Case {
    std::string request;
    int status;
  };
  // Each case uses its own connection because the server closes after answering; the 10000-byte
  // header is answered with 431 rather than 400.
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: nope\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET nowhere HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(10000, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    TestClient client(server_->port());
    auto res = client.request(c.request);
    ASSERT_TRUE(res) << c.request.substr(0, 40);
    EXPECT_EQ(res->result_int(), c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(client.closedByPeer()) << c.request.substr(0, 40);
  }
  // A new connection after all the failures shows the server is still serving.
  TestClient client(server_->port());
  auto res = client.request("GET /still HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /still\n");
}

}  // namespace
}  // namespace qm::proxies
