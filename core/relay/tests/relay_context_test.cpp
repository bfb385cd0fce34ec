// The per-request context: scratch values, the body read twice, the client's
// address, the metadata record.
#include "core/relay/relay_context.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/base/blocking.h"
#include "core/base/runtime.h"
#include "core/relay/meta.h"

namespace qm::relay {
namespace {

// Collects writes in memory and reports that it cannot flush, which lets the tests observe what
// Stream does when flushing is unavailable.
class NoFlushWriter : public ResponseWriter {
 public:
  asio::awaitable<bool> write(std::string_view data) override {
    body += data;
    co_return true;
  }
  bool canFlush() const override { return false; }
  asio::awaitable<bool> flush() override { co_return true; }
  std::string body;
};

// A getter asked for a key that is absent, or that holds another type, returns its type's empty
// value: "", 0 or an empty optional. A fresh context is not cancelled.
TEST(RelayContext, TypedGettersReadOnlyTheirType) {
  NoFlushWriter w;
  IncomingRequest r;
  auto c = NewRelayContext(w, r);
  c.Set("s", std::string("text"));
  c.Set("n", 42);
  c.Set("m", std::map<std::string, std::string>{{"a", "b"}});
  EXPECT_EQ(c.GetString("s"), "text");
  EXPECT_EQ(c.GetString("n"), "");
  EXPECT_EQ(c.GetInt("n"), 42);
  EXPECT_EQ(c.GetInt("s"), 0);
  EXPECT_EQ(c.GetStringMapString("m")->at("a"), "b");
  EXPECT_FALSE(c.GetStringMapString("s"));
  EXPECT_FALSE(c.Get("absent"));
  EXPECT_FALSE(c.Context().cancelled());
}

// The forwarded header is returned as received, the whole list and not just its first address.
// Without it, the remote address comes back with its port. A header set after the context is
// created is still seen.
TEST(RelayContext, ClientIPPrefersTheForwardedHeaderAsReceived) {
  NoFlushWriter w;
  IncomingRequest r;
  r.remoteAddress = "127.0.0.1:5000";
  auto c = NewRelayContext(w, r);
  EXPECT_EQ(c.ClientIP(), "127.0.0.1:5000");
  r.headers.set("X-Forwarded-For", "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(c.ClientIP(), "10.0.0.1, 10.0.0.2");
}

// A failed read is not kept, so the next call reads again. A successful read is kept, which is why
// three calls make only two reads.
TEST(RelayContext, ReadBodyTwiceGivesTheSameBytesAndAFailureChangesNothing) {
  Runtime runtime{1};
  NoFlushWriter w;
  IncomingRequest r;
  int reads = 0;
  bool fail = true;
  r.readBody = [&]() -> asio::awaitable<Result<std::string>> {
    ++reads;
    if (fail) co_return Error{"unexpected EOF"};
    co_return std::string("body");
  };
  auto c = NewRelayContext(w, r);
  auto read = [&] {
    return blockingCall(runtime.io().get_executor(), [&] { return c.ReadBody(); });
  };
  EXPECT_EQ(read().error().message, "unexpected EOF");
  fail = false;
  EXPECT_EQ(*read(), "body");
  EXPECT_EQ(*read(), "body");
  EXPECT_EQ(reads, 2);
}

// Given a writer that cannot flush, Stream never calls the step. Instead it answers 500 with a
// plain-text message.
TEST(RelayContext, StreamNeedsAFlushingWriter) {
  Runtime runtime{1};
  NoFlushWriter w;
  IncomingRequest r;
  auto c = NewRelayContext(w, r);
  bool stepped = false;
  std::function<asio::awaitable<bool>(ResponseWriter&)> step =
      [&](ResponseWriter&) -> asio::awaitable<bool> {
    stepped = true;
    co_return false;
  };
  // Returns 0 only to give blockingCall a value.
  blockingCall(runtime.io().get_executor(), [&]() -> asio::awaitable<std::optional<int>> {
    co_await c.Stream(step);
    co_return 0;
  });
  EXPECT_FALSE(stepped);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "streaming not supported\n");
}

// Only ProviderId is copied from the "provider" entry; the API key is not. The URL path keeps the
// query string, and StartTime is taken when the call is made. If the entry has the wrong type,
// ProviderId falls back to 0.
TEST(Meta, FromContextCopiesOnlyTheProviderId) {
  NoFlushWriter w;
  IncomingRequest r;
  r.target = "/v1/chat/completions?x=1";
  auto c = NewRelayContext(w, r);
  Meta provider;
  provider.ProviderId = 77;
  provider.APIKey = "not copied";
  c.Set("provider", provider);
  auto before = std::chrono::system_clock::now();
  Meta m = GetMetaByContext(c);
  EXPECT_EQ(m.ProviderId, 77u);
  EXPECT_EQ(m.APIKey, "");
  EXPECT_EQ(m.RequestURLPath, "/v1/chat/completions?x=1");
  EXPECT_GE(m.StartTime, before);
  c.Set("provider", std::string("wrong type"));
  EXPECT_EQ(GetMetaByContext(c).ProviderId, 0u);
}

}  // namespace
}  // namespace qm::relay
