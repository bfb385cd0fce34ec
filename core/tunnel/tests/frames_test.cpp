/*
 * Checks the typed-frame layer: the exact bytes of encoded frames, the JSON form of control, error
 * and header records, the length-prefixed handshake, request decoding, and reading frames back
 * from a local socket pair, including the size limit and the two kinds of end of input. The socket
 * tests drive their coroutines through run(), which keeps the io_context going until it has no
 * work left. A writer and a reader spawned on the same context therefore make progress together
 * within one call.
 */
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/tunnel/frames.h"

namespace qm::tunnel {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Runs one coroutine to its end on the io_context and returns its value.
template <class F>
auto run(asio::io_context& io, F f) {
  using T = typename decltype(f())::value_type;
  // Filled in by the coroutine. If the coroutine throws, the completion handler rethrows out of
  // io.run(), so the dereference below is never reached with an empty optional.
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await f()); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // io.run() leaves the context stopped once it runs out of work, so without restart() a second
  // call on the same io_context would return at once.
  io.restart();
  io.run();
  return std::move(*result);
}

TEST(Frames, EncodeToTheExactBytes) {
  // A type byte, then a four-byte big-endian length, then the payload: an empty end frame is five
  // bytes, and "abc" gives length 3 and eight bytes in all.
  EXPECT_EQ(encodeTypedFrame(FrameTypeEnd, "").value(), std::string("\x04\0\0\0\0", 5));
  EXPECT_EQ(encodeTypedFrame(FrameTypeData, "abc").value(), std::string("\x03\0\0\0\x03" "abc", 8));
  // A payload of exactly MaxFrameSize is accepted; one byte more is refused, and the message names
  // both sizes.
  std::string big(MaxFrameSize, 'x');
  EXPECT_TRUE(encodeTypedFrame(FrameTypeData, big).ok());
  big.push_back('x');
  EXPECT_EQ(encodeTypedFrame(FrameTypeData, big).error().message,
            "payload exceeds max frame size: 67108865 > 67108864");
}

TEST(Frames, RecordsAsJson) {
  // An empty baseUrl and empty headers are left out of the JSON, header keys come out sorted, and
  // '<' and '>' are escaped.
  EXPECT_EQ(json::encode(toJson(ModelControlFrame{"m", ""})), R"({"modelId":"m"})");
  EXPECT_EQ(json::encode(toJson(ModelControlFrame{"m", "http://127.0.0.1:19100"})),
            R"({"modelId":"m","baseUrl":"http://127.0.0.1:19100"})");
  EXPECT_EQ(json::encode(toJson(ErrorFrame{"model m not found", ""})), R"({"message":"model m not found"})");
  EXPECT_EQ(json::encode(toJson(HeaderFrame{200, {}})), R"({"status":200})");
  EXPECT_EQ(json::encode(toJson(HeaderFrame{404, {{"Content-Type", "text/plain"}, {"A", "<b>"}}})),
            R"({"status":404,"headers":{"A":"\u003cb\u003e","Content-Type":"text/plain"}})");
}

TEST(Frames, HandshakeOnTheWire) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Handshake empty;
  ASSERT_FALSE(run(io, [&]() { return WriteHandshake(a, empty); }));
  // A four-byte length prefix (0x4e = 78) plus 78 bytes of JSON gives 82. Empty strings, the empty
  // list and the empty map are all still written.
  std::string wire(82, '\0');
  asio::read(b, asio::buffer(wire));
  EXPECT_EQ(wire, std::string("\0\0\0\x4e", 4) +
                      R"({"version":1,"modelId":"","apiKey":"","baseUrl":"","models":[],"modelUrls":{}})");
}

TEST(Frames, HandshakeReadingRules) {
  Handshake h;
  h.ModelID = "a";
  h.BaseURL = "http://base";
  h.Models = {"a", "b", ""};
  h.ModelURLs = {{"c", "u"}};
  auto back = decodeHandshake(json::encode(toJson(h)));
  ASSERT_TRUE(back.ok());
  // The empty name in Models is dropped and the keys of ModelURLs are added. A model without a URL
  // of its own falls back to BaseURL.
  EXPECT_EQ(back->RegisteredModels(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(back->ModelBaseURL("b"), "http://base");
  EXPECT_EQ(back->ModelBaseURL("c"), "u");
}

TEST(Frames, RequestFrameReading) {
  // Key names match regardless of case, a null method reads as empty, the unknown "extra" key is
  // ignored, and the body is base64-decoded.
  auto r = decodeRequestFrame(
      R"({"MODELID":"m","Path":"/v1/chat/completions","method":null,"Headers":{"X-A":"1"},"body":"e30=","extra":5})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->ModelID, "m");
  EXPECT_EQ(r->Path, "/v1/chat/completions");
  EXPECT_EQ(r->Method, "");
  EXPECT_EQ(r->Headers.at("X-A"), "1");
  EXPECT_EQ(r->Body, "{}");
  // Each of these must fail: a body that is not base64, a header value that is not a string, a
  // path that is a number, a top-level array, and truncated JSON.
  for (const char* bad : {R"({"body":"not base64!"})", R"({"headers":{"A":1}})", R"({"path":5})",
                          R"([])", "{"})
    EXPECT_FALSE(decodeRequestFrame(bad).ok()) << bad;
}

TEST(Frames, ReadBackWhatWasWrittenAndReportShortReads) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  ErrorFrame boom{"boom", ""};
  ASSERT_FALSE(run(io, [&]() { return WriteJSONFrame(a, FrameTypeError, boom); }));
  auto frame = run(io, [&]() { return ReadTypedFrame(b); });
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->type, FrameTypeError);
  EXPECT_EQ(frame->payload, R"({"message":"boom"})");

  // A header announcing one byte too many; the payload is never read.
  asio::write(a, asio::buffer(std::string("\x03\x04\0\0\x01", 5)));
  // The header alone is enough to fail: it announces one byte more than MaxFrameSize, so no
  // payload is awaited.
  EXPECT_EQ(run(io, [&]() { return ReadTypedFrame(b); }).error().message, "frame too large: 67108865");

  // A source that ends inside a header, and one that ends before any byte.
  Socket c(io), d(io);
  asio::local::connect_pair(c, d);
  asio::write(c, asio::buffer(std::string("\x03\0\0", 3)));
  c.close();
  // Input that ends part-way through a header gives "unexpected EOF"; input that ends before any
  // byte gives plain "EOF".
  EXPECT_EQ(run(io, [&]() { return ReadTypedFrame(d); }).error().message, "unexpected EOF");
  Socket e(io), f(io);
  asio::local::connect_pair(e, f);
  e.close();
  EXPECT_EQ(run(io, [&]() { return ReadTypedFrame(f); }).error().message, "EOF");
}

TEST(Frames, LargestPayloadRoundTrips) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  std::string big(MaxFrameSize, 'q');
  std::optional<Status> written;
  // The writer is detached because 64 MiB exceed the socket buffer. It can only finish while run()
  // below is reading on the same io_context.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { written = co_await WriteTypedFrame(a, FrameTypeData, big); },
      asio::detached);
  auto frame = run(io, [&]() { return ReadTypedFrame(b); });
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->payload.size(), MaxFrameSize);
}

}  // namespace
}  // namespace qm::tunnel
