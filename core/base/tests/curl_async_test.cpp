/*
 * Tests HttpExchange and CurlMulti against LoopbackServer instances on this machine. Coroutines
 * run on a two-thread Runtime through spawn and run, which wait on a std::future, so a hung
 * exchange aborts the test after 10 seconds instead of blocking it. exchange follows the usual
 * call order: start() for the head, then read() until an empty piece ends the body or an error
 * arrives. Gate and semaphores make server threads wait for the test, so cases can check what
 * happens in the middle of a transfer.
 */
#include "core/base/curl_async.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/base/runtime.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/loopback_server.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;
using qm::testing::LoopbackServer;
using qm::testing::Reply;
using qm::testing::Request;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Le;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Holds a server thread until the test lets it go on (or gives up after a while).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if nobody opened the gate within 5 s, so a test that fails early never leaves a
  // server thread stuck.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What came of one exchange.
struct Answer {
  ResponseHead head;
  std::vector<std::string> pieces;
  // Set when read() failed after the head arrived; pieces then hold what came before the failure.
  std::optional<Error> bodyError;

  std::string body() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// A failed start() is the whole result. A later body error is kept inside the Answer, so tests can
// check both the pieces received and the cause.
asio::awaitable<Result<Answer>> exchange(std::shared_ptr<CurlMulti> pool, HttpRequest request) {
  HttpExchange ex(std::move(pool), std::move(request));
  auto head = co_await ex.start();
  if (!head) co_return head.error();
  Answer answer{std::move(*head), {}, {}};
  for (;;) {
    auto piece = co_await ex.read();
    if (!piece) {
      answer.bodyError = piece.error();
      break;
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    answer.pieces.push_back(std::move(*piece));
  }
  co_return answer;
}

// Reads until `total` bytes came in all, the body ended or failed.
asio::awaitable<size_t> readAtLeast(HttpExchange& ex, size_t total, std::vector<size_t>& sizes) {
  // Each piece's size is recorded so callers can check the limit on piece size.
  size_t got = 0;
  while (got < total) {
    auto piece = co_await ex.read();
    if (!piece || piece->empty()) break;
    sizes.push_back(piece->size());
    got += piece->size();
  }
  co_return got;
}

std::string gzip(std::string_view text) {
  z_stream z{};
  // Window bits 15 + 16 make zlib write a gzip wrapper instead of a bare zlib stream.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer so that one Z_FINISH call can finish the stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  // Trims the buffer to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Starts a coroutine on `io`; its value arrives through the future. (co_spawn
// with use_future wants values that can be made empty, which Result cannot.)
template <class T>
std::future<T> spawn(asio::io_context& io, asio::awaitable<T> task) {
  // The promise is shared with the coroutine so it outlives this call. An exception from the task
  // reaches the future through set_exception.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto body = [](std::shared_ptr<std::promise<T>> p,
                 asio::awaitable<T> t) -> asio::awaitable<void> {
    try {
      p->set_value(co_await std::move(t));
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  asio::co_spawn(io, body(promise, std::move(task)), asio::detached);
  return future;
}

class CurlAsyncTest : public ::testing::Test {
 protected:
  CurlAsyncTest() {
    // Every proxy variable is cleared so requests go straight to the loopback servers unless a
    // case sets one itself.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.set(name, nullptr);
  }

  // Runs a coroutine on the runtime and waits for what it returns.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = spawn(runtime_.io(), std::move(task));
    // Aborting instead of waiting forever means a hang shows up as a crash with this message.
    if (done.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "an exchange hung\n");
      std::abort();
    }
    return done.get();
  }

  Result<Answer> fetch(HttpRequest request) { return run(exchange(pool_, std::move(request))); }

  qm::testing::ScopedEnv env_;
  // pool_ is declared after runtime_, so it is destroyed first, while the runtime whose executor
  // it uses still exists.
  Runtime runtime_{2};
  std::shared_ptr<CurlMulti> pool_ = makeCurlMulti(runtime_.io().get_executor());
};

// Headers keep the spelling and order in which they arrived, with the server's Content-Length
// last. header() ignores case when looking up a name.
TEST_F(CurlAsyncTest, ReadsAWholeAnswer) {
  LoopbackServer server([](const Request&, Reply& reply) {
    reply.head(201, {{"X-First", "1"}, {"x-second", "two"}}, 11);
    reply.chunk("hello world");
  });
  auto answer = fetch({.url = server.url() + "/a"});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->head.status, 201);
  EXPECT_EQ(answer->head.reason, "Created");
  EXPECT_THAT(answer->head.headers, ElementsAre(Pair("X-First", "1"), Pair("x-second", "two"),
                                                Pair("Content-Length", "11")));
  EXPECT_EQ(answer->head.header("X-SECOND"), "two");
  EXPECT_EQ(answer->head.url, server.url() + "/a");
  EXPECT_EQ(answer->body(), "hello world");
  EXPECT_FALSE(answer->bodyError);
}

// Content-Length is sent only when there is a body or the method is POST, PUT or PATCH. A caller's
// Content-Length, such as 99 for the one-byte PUT, is replaced by the real length. Empty header
// values are still sent, and none of the listed library default headers go out.
TEST_F(CurlAsyncTest, SendsRequestsAsGiven) {
  LoopbackServer server([](const Request& req, Reply& reply) {
    // Answers HEAD with a head that announces 2 bytes but sends no body.
    if (req.method == "HEAD") return reply.head(200, {}, 2);
    reply.send(200, "ok", "text/plain");
  });
  struct Case {
    std::string method;
    std::string body;
    HeaderList headers;
    const char* contentLength;  // nullptr: none sent
    const char* contentType;
  } cases[] = {
      {"GET", "", {}, nullptr, nullptr},
      {"GET", "query", {}, "5", nullptr},
      {"POST", "{}", {{"Content-Type", "application/json"}}, "2", "application/json"},
      {"POST", "", {}, "0", nullptr},
      {"PUT", "x", {{"Content-Length", "99"}}, "1", nullptr},
      {"PATCH", "", {}, "0", nullptr},
      {"DELETE", "", {}, nullptr, nullptr},
      {"HEAD", "", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    HeaderList headers = c.headers;
    headers.emplace_back("X-Custom", "v");
    headers.emplace_back("X-Empty", "");
    auto answer =
        fetch({.method = c.method, .url = server.url() + "/r", .headers = headers, .body = c.body});
    ASSERT_TRUE(answer.ok()) << c.method << ": " << answer.error().message;
    EXPECT_EQ(answer->body(), c.method == "HEAD" ? "" : "ok") << c.method;

    // The server records every request; the last one belongs to this case.
    Request seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/r");
    EXPECT_EQ(seen.body, c.body) << c.method;
    std::string length =
        seen.headers.count("content-length") ? seen.header("content-length") : "none";
    EXPECT_EQ(length, c.contentLength ? c.contentLength : "none") << c.method;
    EXPECT_EQ(seen.header("content-type"), c.contentType ? c.contentType : "") << c.method;
    EXPECT_EQ(seen.header("x-custom"), "v");
    EXPECT_EQ(seen.headers.count("x-empty"), 1u);
    for (const char* absent : {"expect", "user-agent", "accept", "accept-encoding"})
      EXPECT_EQ(seen.headers.count(absent), 0u) << c.method << " sent " << absent;
  }
}

// The semaphore lets the server send chunk i only after the reader has taken everything up to
// chunk i-1. This shows each chunk is delivered without waiting for more data. The 40000-byte
// chunk arrives in pieces of at most 32768 bytes.
TEST_F(CurlAsyncTest, HandsOverEachChunkBeforeTheServerSendsTheNext) {
  const std::vector<std::string> chunks = {"one", "two-two", "three", std::string(40000, 'x')};
  std::counting_semaphore<> next(0);
  LoopbackServer server([&](const Request&, Reply& reply) {
    reply.head(200);
    for (const auto& chunk : chunks) {
      if (!next.try_acquire_for(5s)) return reply.drop();
      reply.chunk(chunk);
    }
    reply.end();
  });

  auto task = [&]() -> asio::awaitable<bool> {
    HttpExchange ex(pool_, {.url = server.url()});
    // This first release lets the server send chunk 0 as soon as the request arrives.
    next.release();
    auto head = co_await ex.start();
    EXPECT_TRUE(head.ok());
    std::string seen, expected;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) next.release();  // only now may the server send chunk i
      expected += chunks[i];
      while (seen.size() < expected.size()) {
        auto piece = co_await ex.read();
        if (!piece || piece->empty()) break;
        EXPECT_LE(piece->size(), 32768u);
        seen += *piece;
      }
      EXPECT_EQ(seen, expected);
    }
    auto end = co_await ex.read();
    co_return end.ok() && end->empty();
  };
  EXPECT_TRUE(run(task()));
}

TEST_F(CurlAsyncTest, PausesWhileTheReaderLagsBehind) {
  constexpr size_t kChunk = 1 << 20;
  // 256 MiB is far more than the socket buffers can hold, so the server can only finish if the
  // client keeps reading.
  constexpr size_t kBody = size_t(256) << 20;  // far more than socket buffers hold
  const std::string chunk(kChunk, 'b');
  std::atomic<size_t> sent{0};
  LoopbackServer server([&](const Request&, Reply& reply) {
    reply.head(200, {}, kBody);
    while (sent < kBody && !reply.failed()) {
      reply.chunk(chunk);
      sent += kChunk;
    }
  });

  auto ex = std::make_unique<HttpExchange>(pool_, HttpRequest{.url = server.url()});
  ASSERT_TRUE(run(ex->start()).ok());
  auto first = run(ex->read());
  ASSERT_TRUE(first.ok() && !first->empty());

  // The server soon stalls: nothing more is taken from the socket.
  size_t last = SIZE_MAX;
  int unchanged = 0;
  // The server counts as stalled once the sent count stays the same for 50 checks in a row.
  ASSERT_TRUE(eventually([&] {
    size_t now = sent.load();
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
    return unchanged >= 50;
  }));
  size_t stalledAt = sent.load();
  // Stalling well below 64 MiB shows that the client stops taking data while the reader is idle,
  // instead of buffering the body.
  EXPECT_LT(stalledAt, size_t(64) << 20);

  // Reading again resumes the transfer, one bounded piece at a time.
  std::vector<size_t> sizes;
  // Asking for 16 MiB beyond the stall point must resume the transfer, and each piece stays within
  // 32768 bytes.
  size_t more = run(readAtLeast(*ex, stalledAt + (size_t(16) << 20), sizes));
  EXPECT_GE(more, stalledAt + (size_t(16) << 20));
  EXPECT_GT(sent.load(), stalledAt);
  EXPECT_THAT(sizes, Each(Le(32768u)));
  // Destroying the exchange in the middle of the body must end the transfer without a hang.
  ex.reset();  // cancels the rest
}

// With requestGzip on and no Accept-Encoding from the client, gzip is asked for and the body is
// decoded. Content-Length and Content-Encoding are then dropped because they describe the packed
// bytes. When the client asked for gzip itself, the packed bytes and both headers pass through
// unchanged. Range and HEAD requests do not ask for gzip.
TEST_F(CurlAsyncTest, AsksForGzipOnlyWhenTheClientLeftItOpen) {
  std::string text;
  // About 20000 lines of text, so the decoded body spans many pieces.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a long answer\n";
  const std::string packed = gzip(text);
  LoopbackServer server([&](const Request& req, Reply& reply) {
    if (req.method == "HEAD") return reply.head(200, {}, 5);
    if (req.header("accept-encoding").find("gzip") == std::string::npos)
      return reply.send(200, "plain", "text/plain");
    reply.head(200, {{"Content-Encoding", "gzip"}, {"X-Kept", "yes"}}, packed.size());
    reply.chunk(packed);
  });
  struct Case {
    const char* name;
    std::string method;
    HeaderList headers;
    bool requestGzip;
    const char* acceptEncoding;  // as the server saw it
    std::string body;            // as the reader gets it
    bool lengthHeaders;          // Content-Encoding and Content-Length reported
  } cases[] = {
      {"asked by us", "GET", {}, true, "gzip", text, false},
      {"asked by the client", "GET", {{"Accept-Encoding", "gzip"}}, true, "gzip", packed, true},
      {"range", "GET", {{"Range", "bytes=0-"}}, true, "", "plain", true},
      {"head", "HEAD", {}, true, "", "", true},
      {"option off", "GET", {}, false, "", "plain", true},
  };
  for (const auto& c : cases) {
    HttpRequest request{.method = c.method, .url = server.url(), .headers = c.headers};
    request.options.requestGzip = c.requestGzip;
    auto answer = fetch(request);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().message;
    EXPECT_EQ(server.requests().back().header("accept-encoding"), c.acceptEncoding) << c.name;
    EXPECT_TRUE(answer->body() == c.body) << c.name;
    EXPECT_THAT(answer->pieces, Each(SizeIs(Le(32768u)))) << c.name;
    EXPECT_EQ(!answer->head.header("Content-Length").empty(), c.lengthHeaders) << c.name;
    // X-Kept and Content-Encoding are checked only in the cases that the server answered with
    // gzip.
    if (c.body != "plain" && !c.body.empty()) {
      EXPECT_EQ(answer->head.header("X-Kept"), "yes") << c.name;
      EXPECT_EQ(!answer->head.header("Content-Encoding").empty(), c.lengthHeaders) << c.name;
    }
  }
}

TEST_F(CurlAsyncTest, FollowsRedirectsWhenAsked) {
  LoopbackServer server([](const Request& req, Reply& reply) {
    if (req.target == "/start") {
      // /start redirects with 302 to /middle, which redirects with 307 to /end, which answers 200.
      reply.head(302, {{"Location", "/middle"}, {"X-Hop", "1"}}, 5);
      return reply.chunk("moved");
    }
    if (req.target == "/middle") return reply.head(307, {{"Location", "/end"}}, 0);
    // /loop redirects to itself, so following it ends only at the maxRedirects limit of 3.
    if (req.target == "/loop") return reply.head(302, {{"Location", "/loop"}}, 0);
    reply.head(200, {{"X-Final", req.method}}, 7);
    reply.chunk("arrived");
  });
  struct Case {
    const char* path;
    bool follow;
    long maxRedirects;
    int status;  // 0: fails
    std::string body;
    std::string location;
  } cases[] = {
      {"/start", true, 10, 200, "arrived", ""},
      {"/start", false, 10, 302, "moved", "/middle"},
      {"/loop", true, 3, 0, "", ""},
  };
  for (const auto& c : cases) {
    HttpRequest request{.url = server.url() + c.path};
    request.options.followRedirects = c.follow;
    request.options.maxRedirects = c.maxRedirects;
    auto answer = fetch(request);
    if (c.status == 0) {
      ASSERT_FALSE(answer.ok()) << c.path;
      EXPECT_THAT(answer.error().message, StartsWith("Get \"" + server.url() + "/loop\": "));
      EXPECT_THAT(answer.error().message, HasSubstr("Maximum (3) redirects followed"));
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.path << ": " << answer.error().message;
    EXPECT_EQ(answer->head.status, c.status) << c.path;
    EXPECT_EQ(answer->body(), c.body) << c.path;
    EXPECT_EQ(answer->head.header("Location"), c.location) << c.path;
    if (c.follow) {
      EXPECT_EQ(answer->head.header("X-Hop"), "");  // only the final answer's headers
      // X-Final echoes the method, which shows the request reached /end as a GET.
      EXPECT_EQ(answer->head.header("X-Final"), "GET");
      EXPECT_EQ(answer->head.url, server.url() + "/end");
    }
  }
}

TEST_F(CurlAsyncTest, ReportsFailuresBeforeTheHead) {
  LoopbackServer garbage([](const Request&, Reply& reply) {
    // With no head sent, the response is not HTTP at all, and the error names HTTP/0.9.
    reply.chunk("NOT HTTP AT ALL\r\n\r\n");  // no head sent: the bytes go out raw
    reply.drop();
  });
  // Nothing listens on this port, so the connection is refused.
  std::string refused = "http://127.0.0.1:" + std::to_string(qm::testing::unusedPort()) + "/x";
  struct Case {
    std::string method;
    std::string url;
    HeaderList headers;
    std::string operation;  // as the error names it
    // The error names the method with an initial capital and the rest lower case: PROPFIND becomes
    // "Propfind".
    std::string cause;
  } cases[] = {
      {"POST", refused, {}, "Post", "Couldn't connect to server"},
      {"GET", garbage.url() + "/g", {}, "Get", "HTTP/0.9"},
      {"PUT",
       garbage.url() + "/h",
       {{"X-Bad", "a\r\nInjected: 1"}},
       "Put",
       "invalid value for header X-Bad"},
      {"PROPFIND",
       garbage.url() + "/m",
       {{"Bad Name", "v"}},
       "Propfind",
       "invalid header field name"},
  };
  for (const auto& c : cases) {
    auto answer = fetch({.method = c.method, .url = c.url, .headers = c.headers});
    ASSERT_FALSE(answer.ok()) << c.url;
    EXPECT_THAT(answer.error().message, StartsWith(c.operation + " \"" + c.url + "\": "));
    EXPECT_THAT(answer.error().message, HasSubstr(c.cause));
  }
  // The header value containing CR LF and the header name containing a space are rejected before
  // anything is sent, so only the GET to /g reached the garbage server.
  EXPECT_EQ(garbage.requests().size(), 1u);  // bad requests never left
}

TEST_F(CurlAsyncTest, ReportsABodyCutShortAfterItsPieces) {
  Gate release;
  LoopbackServer server([&](const Request& req, Reply& reply) {
    if (req.target == "/drop") {
      // The head promises 100 bytes but only 5 follow, which leaves the 95 bytes the error
      // reports.
      reply.head(200, {}, 100);
      reply.chunk("first");
      return reply.drop();
    }
    reply.head(200);
    reply.chunk("first");
    // The handler holds until release.open() at the end of the test or until the Gate gives up
    // after 5 s.
    release.wait();  // then nothing until the client gave up
    reply.end();
  });
  struct Case {
    const char* path;
    std::chrono::milliseconds timeout;
    const char* cause;
  } cases[] = {
      {"/drop", 0ms, "transfer closed with 95 bytes remaining to read"},
      {"/stall", 300ms, "Operation timed out"},
  };
  for (const auto& c : cases) {
    HttpRequest request{.url = server.url() + c.path};
    request.options.timeout = c.timeout;
    auto answer = fetch(request);
    ASSERT_TRUE(answer.ok()) << c.path << ": " << answer.error().message;
    EXPECT_EQ(answer->body(), "first") << c.path;
    ASSERT_TRUE(answer->bodyError) << c.path;
    EXPECT_THAT(answer->bodyError->message, StartsWith("Get \"" + server.url() + c.path + "\": "));
    EXPECT_THAT(answer->bodyError->message, HasSubstr(c.cause));
  }
  release.open();
}

// Three ways to end a read that is waiting: cancel(), destroying the exchange, and Asio
// cancellation, where a 20 ms timer wins a race against read(). A pending or later read reports
// "request cancelled", and the server must see its writes fail once the connection closes.
TEST_F(CurlAsyncTest, CancellingEndsTheTransferMidStream) {
  enum How { kCancel, kDestroy, kAsioCancellation };
  for (How how : {kCancel, kDestroy, kAsioCancellation}) {
    Gate more;
    std::atomic<bool> closed{false};
    LoopbackServer server([&](const Request&, Reply& reply) {
      reply.head(200);
      reply.chunk("first");
      more.wait();
      // Up to 5000 chunks 1 ms apart give the client about five seconds to close the connection.
      for (int i = 0; i < 5000 && !reply.failed(); ++i) {
        reply.chunk("more");
        std::this_thread::sleep_for(1ms);
      }
      closed = reply.failed();
    });

    auto ex = std::make_unique<HttpExchange>(pool_, HttpRequest{.url = server.url()});
    ASSERT_TRUE(run(ex->start()).ok());
    auto first = run(ex->read());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "first");

    std::optional<Result<std::string>> next;
    if (how == kCancel) {
      auto waiting = spawn(runtime_.io(), ex->read());
      ex->cancel();
      next = waiting.get();
    } else if (how == kAsioCancellation) {
      using namespace asio::experimental::awaitable_operators;
      auto race = [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto winner = co_await (ex->read() || timer.async_wait(asio::use_awaitable));
        // Index 1 means the timer finished first, so the read was cancelled by the race.
        co_return winner.index() == 1;
      };
      EXPECT_TRUE(run(race()));
      // After the race was lost, a fresh read on the same exchange also reports the cancellation.
      next = run(ex->read());
    } else {
      ex.reset();
    }
    if (next) {
      ASSERT_FALSE(next->ok());
      EXPECT_EQ(next->error().message, "Get \"" + server.url() + "\": request cancelled");
    }
    more.open();
    EXPECT_TRUE(eventually([&] { return closed.load(); })) << how;
  }
}

// Runs 200 exchanges at once on one pool. Each body is checked against its own target, which shows
// bodies are never swapped between exchanges.
TEST_F(CurlAsyncTest, RunsManyExchangesAtOnce) {
  LoopbackServer server([](const Request& req, Reply& reply) {
    reply.head(200);
    reply.chunk(req.target);
    reply.chunk("|done");
    reply.end();
  });
  constexpr int kCount = 200;
  std::vector<std::future<Result<Answer>>> answers;
  for (int i = 0; i < kCount; ++i)
    answers.push_back(
        spawn(runtime_.io(), exchange(pool_, {.url = server.url() + "/n" + std::to_string(i)})));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready);
    auto answer = answers[i].get();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->body(), "/n" + std::to_string(i) + "|done");
  }
}

TEST_F(CurlAsyncTest, QueuesRequestsBeyondThePerHostLimit) {
  // With at most 2 connections per host, the gated server sees exactly two requests while the
  // other 18 wait in a queue. After the gate opens, all 20 finish over those two accepted
  // connections.
  pool_ = makeCurlMulti(runtime_.io().get_executor(), {.maxConnectionsPerHost = 2});
  Gate go;
  LoopbackServer server([&](const Request&, Reply& reply) {
    go.wait();
    reply.send(200, "ok", "text/plain");
  });
  std::vector<std::future<Result<Answer>>> answers;
  for (int i = 0; i < 20; ++i)
    answers.push_back(spawn(runtime_.io(), exchange(pool_, {.url = server.url()})));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
  go.open();
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
  }
  EXPECT_EQ(server.connectionsAccepted(), 2u);
  EXPECT_EQ(server.requests().size(), 20u);
}

// Replacing pool_ drops the test's own reference. The old pool stays alive (old does not expire)
// while its three slow exchanges run, finishes them, and is freed only after they end.
TEST_F(CurlAsyncTest, AReplacedPoolFinishesWhatItStarted) {
  Gate finish;
  LoopbackServer server([&](const Request& req, Reply& reply) {
    if (req.target == "/quick") return reply.send(200, "quick", "text/plain");
    reply.head(200);
    reply.chunk("begun|");
    finish.wait();
    reply.chunk("ended");
    reply.end();
  });
  std::vector<std::future<Result<Answer>>> slow;
  for (int i = 0; i < 3; ++i)
    slow.push_back(spawn(runtime_.io(), exchange(pool_, {.url = server.url() + "/slow"})));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 3; }));

  std::weak_ptr<CurlMulti> old = pool_;
  pool_ = makeCurlMulti(runtime_.io().get_executor(), {.maxIdleConnections = 10});
  for (int i = 0; i < 3; ++i) {
    auto answer = fetch({.url = server.url() + "/quick"});
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->body(), "quick");
  }
  EXPECT_FALSE(old.expired());

  finish.open();
  for (auto& answer : slow) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->body(), "begun|ended");
    EXPECT_FALSE(result->bodyError);
  }
  EXPECT_TRUE(eventually([&] { return old.expired(); }));
}

// With http_proxy set, a request to another host always goes through the proxy, which sees the
// absolute URL as its target. directToLoopback bypasses the proxy only when the URL points at a
// loopback address.
TEST_F(CurlAsyncTest, UsesTheEnvironmentsProxyUnlessToldToGoDirect) {
  LoopbackServer proxy(
      [](const Request&, Reply& reply) { reply.send(200, "via proxy", "text/plain"); });
  LoopbackServer origin(
      [](const Request&, Reply& reply) { reply.send(200, "direct", "text/plain"); });
  env_.set("http_proxy", proxy.url().c_str());
  struct Case {
    std::string url;
    bool directToLoopback;
    std::string body;
    std::string proxyTarget;  // as the proxy saw it; "" when it was not used
  } cases[] = {
      {"http://example.invalid/p", false, "via proxy", "http://example.invalid/p"},
      {"http://example.invalid/p", true, "via proxy", "http://example.invalid/p"},
      {origin.url() + "/p", false, "via proxy", origin.url() + "/p"},
      {origin.url() + "/p", true, "direct", ""},
  };
  for (const auto& c : cases) {
    size_t before = proxy.requests().size();
    HttpRequest request{.url = c.url};
    request.options.directToLoopback = c.directToLoopback;
    auto answer = fetch(request);
    ASSERT_TRUE(answer.ok()) << c.url << ": " << answer.error().message;
    EXPECT_EQ(answer->body(), c.body) << c.url;
    auto seen = proxy.requests();
    if (c.proxyTarget.empty()) {
      EXPECT_EQ(seen.size(), before) << c.url;
    } else {
      ASSERT_EQ(seen.size(), before + 1) << c.url;
      EXPECT_EQ(seen.back().target, c.proxyTarget);
    }
  }
}

}  // namespace
}  // namespace qm
