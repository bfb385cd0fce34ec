// Our yamux client against hashicorp/yamux (the Go test gateway), plus a few
// byte-level checks against a raw socket where the exact frames matter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/tunnel/yamux/session.h"
#include "testing/test_gateway.h"

namespace qm::tunnel::yamux {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::json;
using qm::testing::TestGateway;
using namespace std::chrono_literals;

constexpr auto kLimit = 5s;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(gen());
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(std::size_t(n));
  return out;
}

std::string headerBytes(const Header& h) {
  auto b = encode(h);
  return std::string(b.begin(), b.end());
}

// A typed frame as the gateway speaks it on a stream: type, 4-byte length, payload.
std::string typedFrame(std::uint8_t type, std::string_view payload) {
  std::uint32_t n = htonl(std::uint32_t(payload.size()));
  std::string out(1, char(type));
  out.append(reinterpret_cast<const char*>(&n), 4);
  out.append(payload);
  return out;
}

struct ReadResult {
  std::string data;
  error_code ec;  // what ended the reading
};

asio::awaitable<ReadResult> readAll(Stream& stream) {
  ReadResult r;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    r.data.append(buf.data(), n);
    if (ec) {
      r.ec = ec;
      co_return r;
    }
  }
}

asio::awaitable<error_code> writeAll(Stream& stream, std::string_view data) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> writeAllThenClose(Stream& stream, std::string_view data) {
  auto ec = co_await writeAll(stream, data);
  stream.close();
  co_return ec;
}

// Writes piece by piece, counting what each write let through.
asio::awaitable<error_code> writeCounting(Stream& stream, std::string_view data,
                                          std::atomic<std::size_t>& written) {
  while (written < data.size()) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(data.substr(written)),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    written += n;
  }
  stream.close();
  co_return error_code();
}

asio::awaitable<error_code> acceptError(std::shared_ptr<Session> session) {
  auto [ec, stream] = co_await session->async_accept(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> endOf(std::shared_ptr<Session> session) {
  auto [ec] = co_await session->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<std::string> readExactly(Stream& stream, std::size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(stream, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

class YamuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
      std::fwrite(line.data(), 1, line.size(), stderr);
    });
  }

  void TearDown() override {
    // Every session ends and is freed before the event loop goes: nothing
    // keeps a session alive once its connection is gone and streams dropped.
    std::vector<std::weak_ptr<Session>> weak;
    for (auto& s : sessions_) {
      s->close();
      weak.push_back(s);
    }
    sessions_.clear();
    auto until = std::chrono::steady_clock::now() + kLimit;
    for (auto& w : weak) {
      while (!w.expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(w.expired()) << "a session outlived its connection";
    }
    log::setSink({});
  }

  TestGateway& startGateway(TestGateway::Options options = {.handshake = false}) {
    gateway_.emplace(options);
    return *gateway_;
  }

  // Connects to the gateway and starts our session; `handshake` (JSON)
  // precedes yamux when given.
  std::shared_ptr<Session> connect(Config config = {}, std::string handshake = "") {
    tcp::socket socket(runtime_.io());
    socket.connect({asio::ip::address_v4::loopback(), gateway_->port()});
    if (!handshake.empty()) {
      std::uint32_t n = htonl(std::uint32_t(handshake.size()));
      asio::write(socket, asio::buffer(&n, 4));
      asio::write(socket, asio::buffer(handshake));
    }
    auto session = Session::client(std::move(socket), config);
    sessions_.push_back(session);
    return session;
  }

  std::shared_ptr<Session> connectAndWait(Config config = {}) {
    auto session = connect(config);
    EXPECT_TRUE(gateway_->waitEvent("session")) << "the gateway saw no session";
    return session;
  }

  // Runs a coroutine on the event loop and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime_.io(), std::move(task), asio::use_future);
    if (future.wait_for(kLimit) != std::future_status::ready) {
      for (auto& s : sessions_) s->close();  // unblocks the task
      future.wait();
      throw std::runtime_error("timed out");
    }
    return future.get();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.io(), std::move(task), asio::use_future);
  }

  Stream accept(Session& s) { return run(s.async_accept(asio::use_awaitable)); }
  Stream open(Session& s) { return run(s.async_open(asio::use_awaitable)); }
  error_code sessionEnd(Session& s) { return run(endOf(s.shared_from_this())); }

  // Waits until the condition holds (polled); false when the time ran out.
  static bool eventually(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  bool logged(std::string_view fragment) {
    std::lock_guard lock(logMu_);
    for (const auto& line : log_) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  Runtime runtime_{3};
  std::optional<TestGateway> gateway_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// --- The header codec -------------------------------------------------------

TEST(YamuxFrame, HeaderCodec) {
  struct Case {
    Header header;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {{0, Type::data, 0, 1, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{0, Type::windowUpdate, flag::syn, 2, 0}, {0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
      {{0, Type::windowUpdate, flag::ack, 0x01020304, 0x00040000},
       {0, 1, 0, 2, 1, 2, 3, 4, 0, 4, 0, 0}},
      {{0, Type::data, flag::fin | flag::rst, 0xfffffffe, 0xffffffff},
       {0, 0, 0, 12, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff}},
      {{0, Type::ping, flag::syn, 0, 0xdeadbeef}, {0, 2, 0, 1, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{0, Type::goAway, 0, 0, 1}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c.header);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), c.bytes) << describe(c.header);
    EXPECT_EQ(decode(bytes), c.header) << describe(c.header);
    EXPECT_FALSE(validate(c.header)) << describe(c.header);
  }

  struct Bad {
    std::vector<std::uint8_t> bytes;
    std::string_view problem;
  };
  const Bad bad[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "unknown protocol version 1"},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "unknown frame type 4"},
      {{0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "unknown frame type 255"},
  };
  for (const auto& b : bad) {
    auto problem =
        validate(decode(std::span<const std::uint8_t, kHeaderSize>(b.bytes.data(), kHeaderSize)));
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, b.problem);
  }
}

// --- Streams against hashicorp/yamux ----------------------------------------

TEST_F(YamuxTest, ManyClientStreamsEchoConcurrently) {
  startGateway();
  auto session = connectAndWait();
  ASSERT_EQ(gateway_->run({{"cmd", "accept"}, {"mode", "echo"}})["event"], "done");

  constexpr int kStreams = 64;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(spawn([](std::shared_ptr<Session> s, int n) -> asio::awaitable<std::string> {
      auto stream = co_await s->async_open(asio::use_awaitable);
      EXPECT_EQ(stream.id() % 2, 1u) << "our streams have odd ids";
      auto data = randomBytes(32 * 1024 + std::size_t(n), unsigned(n));
      auto ec = co_await writeAll(stream, data);
      EXPECT_FALSE(ec) << ec.message();
      stream.close();
      auto echoed = co_await readAll(stream);
      EXPECT_EQ(echoed.ec, asio::error::eof);
      co_return echoed.data == data ? "ok" : "mismatch on stream " + std::to_string(stream.id());
    }(session, i)));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(r.get(), "ok");
  }
  EXPECT_FALSE(session->isClosed());
}

TEST_F(YamuxTest, BigTransferBothWaysGrowsTheWindow) {
  startGateway({.handshake = false, .maxWindow = 1024 * 1024});
  Config config;
  config.measureRttInterval = 0ms;  // round trip unknown: every grant may grow the window
  auto session = connectAndWait(config);
  ASSERT_EQ(gateway_->run({{"cmd", "accept"}, {"mode", "echo"}})["event"], "done");

  // Through an echoing stream of ours: writing and reading at once.
  auto data = randomBytes(8 * 1024 * 1024, 7);
  auto stream = open(*session);
  auto reader = spawn(readAll(stream));
  auto writer = spawn(writeAllThenClose(stream, data));
  ASSERT_EQ(writer.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  ASSERT_EQ(reader.wait_for(kLimit), std::future_status::ready);
  auto echoed = reader.get();
  EXPECT_EQ(echoed.ec, asio::error::eof);
  EXPECT_EQ(echoed.data.size(), data.size());
  EXPECT_TRUE(echoed.data == data) << "echoed data differs";
  EXPECT_EQ(stream.stats().receiveWindow, config.maxStreamWindow);

  // From a gateway-opened stream: we accept it and read it all.
  auto id = gateway_->send({{"cmd", "open"}, {"mode", "send"}, {"bytes", 6 * 1024 * 1024}});
  auto incoming = accept(*session);
  EXPECT_EQ(incoming.id() % 2, 0u) << "the gateway's streams have even ids";
  auto received = run(readAll(incoming));
  EXPECT_EQ(received.ec, asio::error::eof);
  auto done = gateway_->waitEvent("done", id);
  ASSERT_TRUE(done);
  EXPECT_EQ(received.data.size(), 6u * 1024 * 1024);
  EXPECT_EQ(sha256Hex(received.data), (*done)["sha256"]);
  EXPECT_LE(incoming.stats().receiveWindow, config.maxStreamWindow);
}

// --- Keep-alive ---------------------------------------------------------------

TEST_F(YamuxTest, PingsAnsweredAndSent) {
  startGateway({.handshake = false, .keepAlive = 20ms});
  Config config;
  config.keepAliveInterval = 10ms;
  config.measureRttInterval = 0ms;  // so only keep-alive pings measure
  auto session = connectAndWait(config);

  // The gateway's ping gets our answer.
  auto done = gateway_->run({{"cmd", "ping"}});
  ASSERT_EQ(done["event"], "done") << done.dump();
  EXPECT_GT(done["rttNs"].get<std::int64_t>(), 0);
  // Our keep-alive pings get the gateway's.
  EXPECT_TRUE(eventually([&] { return session->rtt().count() > 0; }));
  EXPECT_FALSE(session->isClosed());
}

// --- Flow control and bounded memory ------------------------------------------

TEST_F(YamuxTest, WriterWaitsWhileTheGatewayDoesNotRead) {
  startGateway();
  auto session = connectAndWait();
  constexpr std::size_t kStallAfter = 64 * 1024;
  auto id = gateway_->send({{"cmd", "open"}, {"mode", "sink"}, {"stallAfter", kStallAfter}});
  auto stream = accept(*session);

  auto data = randomBytes(2 * 1024 * 1024, 3);
  std::atomic<std::size_t> written{0};
  auto writer = spawn(writeCounting(stream, data, written));

  ASSERT_TRUE(gateway_->waitEvent("stalled", id));
  ASSERT_TRUE(eventually([&] {
    auto st = stream.stats();
    return st.writeWaiting && st.sendWindow == 0;
  })) << "the writer never waited for window";
  // What we let through is what the gateway read plus its window, no more,
  // and our queue holds at most that window and one frame.
  EXPECT_LE(written.load(), kStallAfter + kInitialWindow);
  EXPECT_LE(session->stats().queuedBytes, kInitialWindow + 64 * 1024 + kHeaderSize);
  EXPECT_EQ(session->stats().writersWaiting, 1u);

  ASSERT_EQ(gateway_->run({{"cmd", "resume"}, {"target", id}})["event"], "done");
  ASSERT_EQ(writer.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  auto done = gateway_->waitEvent("done", id);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["bytes"], data.size());
  EXPECT_EQ((*done)["sha256"], sha256Hex(data));
}

TEST_F(YamuxTest, ReceiveBufferStaysWithinTheWindowWhileWeDoNotRead) {
  startGateway();
  auto session = connectAndWait();
  auto id = gateway_->send({{"cmd", "open"}, {"mode", "send"}, {"bytes", 2 * 1024 * 1024}});
  auto stream = accept(*session);

  ASSERT_TRUE(eventually([&] { return stream.stats().buffered == kInitialWindow; }))
      << "buffered " << stream.stats().buffered;
  // The gateway cannot have finished: it is blocked on our window.
  EXPECT_FALSE(gateway_->poll([&](const Json& e) { return e.value("id", Json()) == id; }));
  EXPECT_EQ(stream.stats().buffered, kInitialWindow);

  auto received = run(readAll(stream));
  EXPECT_EQ(received.ec, asio::error::eof);
  auto done = gateway_->waitEvent("done", id);
  ASSERT_TRUE(done);
  EXPECT_EQ(sha256Hex(received.data), (*done)["sha256"]);
}

// --- A misbehaving gateway ----------------------------------------------------

TEST_F(YamuxTest, ProtocolErrorsEndTheSession) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string logged;
  };
  const Case cases[] = {
      {"bad version", headerBytes({1, Type::ping, flag::syn, 0, 1}), "unknown protocol version 1"},
      {"unknown type", headerBytes({0, Type(9), 0, 0, 0}), "unknown frame type 9"},
      {"data beyond the window",
       headerBytes({0, Type::data, flag::syn, 2000, kInitialWindow + 1}) + std::string(64, 'x'),
       "exceeds the stream's window"},
      {"frame for a never-opened stream", headerBytes({0, Type::windowUpdate, 0, 4000, 10}),
       "never opened"},
      {"our id opened by the gateway", headerBytes({0, Type::windowUpdate, flag::syn, 7, 0}),
       "must open even stream ids"},
      {"duplicate SYN",
       headerBytes({0, Type::windowUpdate, flag::syn, 2000, 0}) +
           headerBytes({0, Type::windowUpdate, flag::syn, 2000, 0}),
       "duplicate SYN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startGateway();
    auto session = connectAndWait();
    ASSERT_EQ(gateway_->run({{"cmd", "raw"}, {"data", base64(c.bytes)}})["event"], "done");
    EXPECT_EQ(sessionEnd(*session), Errc::protocolError);
    EXPECT_TRUE(logged("[GATEWAY] yamux session ended: protocol error: "));
    EXPECT_TRUE(logged(c.logged)) << "no log line with: " << c.logged;
    // Our go-away (or the closed connection) reaches the gateway.
    EXPECT_TRUE(gateway_->waitEvent("session-closed"));
  }
}

TEST_F(YamuxTest, LateFramesForClosedStreamsAreIgnored) {
  startGateway();
  auto session = connectAndWait();
  ASSERT_EQ(gateway_->run({{"cmd", "accept"}, {"mode", "echo"}})["event"], "done");
  auto stream = open(*session);
  stream.reset();
  auto late = headerBytes({0, Type::windowUpdate, 0, stream.id(), 100}) +
              headerBytes({0, Type::data, 0, stream.id(), 3}) + "abc";
  ASSERT_EQ(gateway_->run({{"cmd", "raw"}, {"data", base64(late)}})["event"], "done");
  // A ping round trip after the raw bytes: they have been read by then.
  EXPECT_EQ(gateway_->run({{"cmd", "ping"}})["event"], "done");
  EXPECT_FALSE(session->isClosed()) << session->closeReason();
}

TEST_F(YamuxTest, StreamsBeyondTheLimitsAreRefused) {
  struct Case {
    std::string name;
    std::size_t backlog;
    int flood;
    int accepted;
  };
  // The gateway stops opening while 256 of its streams are unacknowledged,
  // and we acknowledge on accept(): so the backlog fills to 256 and no more,
  // and streams are refused only beyond 1000 open ones.
  const Case cases[] = {
      {"1000 open streams at most", 2048, 1010, 1000},
      {"the opener waits for the backlog", 256, 300, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startGateway();
    Config config;
    config.acceptBacklog = c.backlog;
    auto session = connectAndWait(config);
    ASSERT_EQ(gateway_->run({{"cmd", "accept"}, {"mode", "echo"}})["event"], "done");

    auto id = gateway_->send({{"cmd", "flood"}, {"count", c.flood}});
    ASSERT_TRUE(eventually([&] { return session->stats().pendingAccepts == 256; }));
    EXPECT_EQ(session->stats().refusedStreams, 0u);
    // One byte on each accepted stream tells the gateway it was accepted.
    std::vector<Stream> streams;
    for (int i = 0; i < c.accepted; ++i) {
      streams.push_back(accept(*session));
      EXPECT_FALSE(run(writeAll(streams.back(), "!")));
    }
    auto done = gateway_->waitEvent("done", id);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["accepted"], c.accepted);
    EXPECT_EQ((*done)["refused"], c.flood - c.accepted);
    EXPECT_EQ((*done)["failed"], 0);
    EXPECT_EQ(session->stats().refusedStreams, std::size_t(c.flood - c.accepted));

    // Once both sides closed them, the session takes new streams again.
    streams.clear();
    EXPECT_TRUE(eventually([&] { return session->stats().streams == 0; }))
        << session->stats().streams << " streams left";
    auto fresh = open(*session);
    EXPECT_FALSE(run(writeAll(fresh, "still here")));
    EXPECT_EQ(run(readExactly(fresh, 10)), "still here");
    EXPECT_FALSE(session->isClosed());
  }
}

TEST_F(YamuxTest, GatewayClosingTheConnectionFailsEverything) {
  startGateway();
  auto session = connectAndWait();
  ASSERT_EQ(gateway_->run({{"cmd", "accept"}, {"mode", "echo"}})["event"], "done");
  auto ours = open(*session);
  EXPECT_FALSE(run(writeAll(ours, "ping")));
  EXPECT_EQ(run(readExactly(ours, 4)), "ping");
  gateway_->send({{"cmd", "open"}, {"mode", "sink"}});
  auto theirs = accept(*session);

  auto pendingAccept = spawn(acceptError(session));
  auto pendingRead = spawn(readAll(theirs));
  ASSERT_EQ(gateway_->run({{"cmd", "close"}})["event"], "done");

  // EOF, or a reset when the gateway had our last frames still unread.
  auto end = sessionEnd(*session);
  EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
  ASSERT_EQ(pendingAccept.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(pendingAccept.get(), end);
  ASSERT_EQ(pendingRead.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(pendingRead.get().ec, Errc::sessionClosed);
  EXPECT_EQ(run(writeAll(ours, "more")), Errc::sessionClosed);
  auto [openError, none] = run(session->async_open(asio::as_tuple(asio::use_awaitable)));
  EXPECT_EQ(openError, Errc::sessionClosed);
  EXPECT_TRUE(session->isClosed());
  EXPECT_TRUE(logged("[GATEWAY] yamux session ended: the gateway closed the connection"));
  // TearDown checks that the session is freed once the streams are dropped.
}

TEST_F(YamuxTest, GoAwayStopsNewStreamsButExistingOnesFinish) {
  startGateway();
  auto session = connectAndWait();
  ASSERT_EQ(gateway_->run({{"cmd", "accept"}, {"mode", "echo"}})["event"], "done");
  auto stream = open(*session);
  EXPECT_FALSE(run(writeAll(stream, "before")));
  EXPECT_EQ(run(readExactly(stream, 6)), "before");

  ASSERT_EQ(gateway_->run({{"cmd", "goaway"}})["event"], "done");
  ASSERT_EQ(gateway_->run({{"cmd", "ping"}})["event"], "done");  // the go-away has arrived
  auto [ec, refused] = run(session->async_open(asio::as_tuple(asio::use_awaitable)));
  EXPECT_EQ(ec, Errc::remoteGoAway);

  EXPECT_FALSE(run(writeAll(stream, "after")));
  stream.close();
  auto rest = run(readAll(stream));
  EXPECT_EQ(rest.data, "after");
  EXPECT_EQ(rest.ec, asio::error::eof);
  EXPECT_FALSE(session->isClosed());
}

// --- The gateway's own protocol: handshake, typed frames, refusal ------------

TEST_F(YamuxTest, GatewayPlaysHandshakeRequestsAndRegistrations) {
  startGateway({.handshake = true});
  auto session = connect({}, R"({"token":"t","version":1})");
  auto handshake = gateway_->waitEvent("handshake");
  ASSERT_TRUE(handshake);
  EXPECT_EQ((*handshake)["json"], Json::parse(R"({"token":"t","version":1})"));
  ASSERT_TRUE(gateway_->waitEvent("session"));

  // A registration on a stream of ours.
  auto control = open(*session);
  EXPECT_FALSE(run(writeAll(control, typedFrame(6, R"({"model":"m"})"))));
  auto event = gateway_->waitEvent("control");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], 6);
  EXPECT_EQ((*event)["payload"], Json::parse(R"({"model":"m"})"));

  // A request on a stream of the gateway's, answered with head, body, end.
  Json request = {{"modelId", "m"}, {"path", "/v1/chat/completions"}, {"method", "POST"}};
  auto id = gateway_->send({{"cmd", "request"}, {"payload", request}});
  auto stream = accept(*session);
  auto header = run(readExactly(stream, 5));
  EXPECT_EQ(header[0], 1);
  std::uint32_t length;
  std::memcpy(&length, header.data() + 1, 4);
  EXPECT_EQ(Json::parse(run(readExactly(stream, ntohl(length)))), request);
  EXPECT_FALSE(run(writeAll(
      stream, typedFrame(2, R"({"status":200})") + typedFrame(3, "hello") + typedFrame(4, ""))));
  std::vector<Json> frames;
  for (int i = 0; i < 3; ++i) {
    auto frame = gateway_->waitEvent("frame", id);
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
  }
  EXPECT_EQ(frames[0]["type"], 2);
  EXPECT_EQ(frames[0]["payload"], Json::parse(R"({"status":200})"));
  EXPECT_EQ(frames[1]["type"], 3);
  EXPECT_EQ(frames[1]["payload"], base64("hello"));
  EXPECT_EQ(frames[2]["type"], 4);
  EXPECT_LE(frames[0]["t"].get<std::int64_t>(), frames[2]["t"].get<std::int64_t>());
  EXPECT_EQ(gateway_->waitEvent("done", id).value_or(Json())["end"], 4);

  // In refusing mode the next connection is closed after its handshake.
  ASSERT_EQ(gateway_->run({{"cmd", "refuse"}, {"on", true}})["event"], "done");
  auto refused = connect({}, R"({"token":"t"})");
  EXPECT_TRUE(gateway_->waitEvent("refused"));
  // A reset rather than EOF when our first ping was still unread.
  auto end = sessionEnd(*refused);
  EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
}

// --- Exact frames, against a raw socket ---------------------------------------

class YamuxWireTest : public YamuxTest {
 protected:
  // Our session on one end of a loopback connection, the raw peer on the other.
  // By default only answers from us go on the wire (no pings of ours).
  std::shared_ptr<Session> connectRaw(Config config = quiet()) {
    tcp::acceptor acceptor(runtime_.io(), {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(runtime_.io());
    client.connect(acceptor.local_endpoint());
    // Small buffers, so that a peer that does not read blocks our writes soon.
    client.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    peer_ = acceptor.accept();
    peer_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    auto session = Session::client(std::move(client), config);
    sessions_.push_back(session);
    return session;
  }

  static Config quiet() {
    Config config;
    config.enableKeepAlive = false;
    config.measureRttInterval = 0ms;
    return config;
  }

  void sendRaw(const std::string& bytes) { asio::write(peer_, asio::buffer(bytes)); }

  // The next frame header from our client, or nothing (EOF or time out).
  std::optional<Header> nextHeader() {
    HeaderBytes raw;
    std::size_t got = 0;
    while (got < raw.size()) {
      pollfd p{peer_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      auto n = ::recv(peer_.native_handle(), raw.data() + got, raw.size() - got, 0);
      if (n <= 0) return std::nullopt;
      got += std::size_t(n);
    }
    return decode(raw);
  }

  tcp::socket peer_{runtime_.io()};
};

TEST_F(YamuxWireTest, AcksAStreamWhenAcceptedAndEchoesPingsAtOnce) {
  auto session = connectRaw();
  // The pong comes at once and carries our value; the ACK waits for accept(),
  // so that the opener's limit on unacknowledged streams guards our backlog.
  sendRaw(headerBytes({0, Type::windowUpdate, flag::syn, 2, 0}) +
          headerBytes({0, Type::ping, flag::syn, 0, 0x12345678}));
  auto pong = nextHeader();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (Header{0, Type::ping, flag::ack, 0, 0x12345678}));
  EXPECT_EQ(session->stats().pendingAccepts, 1u);
  auto stream = session->async_accept(asio::use_future).get();
  EXPECT_EQ(stream.id(), 2u);
  auto ack = nextHeader();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (Header{0, Type::windowUpdate, flag::ack, 2, 0}));
}

TEST_F(YamuxWireTest, ProtocolErrorSendsGoAwayOneThenCloses) {
  auto session = connectRaw();
  sendRaw(headerBytes({3, Type::data, 0, 1, 0}));
  auto goAway = nextHeader();
  ASSERT_TRUE(goAway);
  EXPECT_EQ(*goAway, (Header{0, Type::goAway, 0, 0, std::uint32_t(GoAway::protocolError)}));
  EXPECT_FALSE(nextHeader()) << "the connection stays open after go-away";
  EXPECT_EQ(sessionEnd(*session), Errc::protocolError);
}

TEST_F(YamuxWireTest, UnansweredKeepAliveEndsTheSession) {
  Config config = quiet();
  config.enableKeepAlive = true;
  config.keepAliveInterval = 10ms;
  config.connectionWriteTimeout = 100ms;
  auto session = connectRaw(config);
  auto ping = nextHeader();  // read, never answered
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, Type::ping);
  EXPECT_EQ(sessionEnd(*session), Errc::keepAliveTimeout);
  EXPECT_TRUE(logged("keep-alive: no answer to a ping within 100ms"));
}

TEST_F(YamuxWireTest, WriteThatDoesNotFinishEndsTheSession) {
  Config config = quiet();
  config.connectionWriteTimeout = 100ms;
  auto session = connectRaw(config);
  // The peer reads nothing; a few streams' windows are more than the socket
  // buffers hold, so a connection write stays unfinished.
  std::vector<Stream> streams;
  streams.reserve(16);  // the writers hold references
  std::vector<std::future<error_code>> writers;
  auto data = randomBytes(kInitialWindow, 1);
  for (int i = 0; i < 16; ++i) {
    streams.push_back(open(*session));
    writers.push_back(spawn(writeAll(streams.back(), data)));
  }
  EXPECT_EQ(sessionEnd(*session), Errc::writeTimeout);
  EXPECT_TRUE(logged("connection write timed out after 100ms"));
  // Writes that were queued in time succeeded; the others failed.
  int failed = 0;
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(kLimit), std::future_status::ready);
    auto ec = w.get();
    if (ec) {
      EXPECT_EQ(ec, Errc::sessionClosed);
      ++failed;
    }
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace qm::tunnel::yamux
