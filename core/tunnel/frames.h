// The tunnel's wire records. The connection starts with a handshake (a
// four-byte big-endian length and that many bytes of JSON); after it, every
// message inside a multiplexed stream is a typed frame:
//
//   | type (1) | length L (4, big-endian) | payload (L) |
//
// with L at most 64 MiB. The write and read operations work on any Asio
// stream (a TCP socket, a multiplexed stream).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/error.h"
#include "core/base/json.h"

namespace qm::tunnel {

enum FrameType : uint8_t {
  FrameTypeRequest = 1,          // gateway → client: RequestFrame
  FrameTypeHeader = 2,           // client → gateway: HeaderFrame
  FrameTypeData = 3,             // client → gateway: a piece of the answer's body
  FrameTypeEnd = 4,              // client → gateway: the body is complete
  FrameTypeError = 5,            // client → gateway: ErrorFrame
  FrameTypeRegisterModel = 6,    // client → gateway: ModelControlFrame with the base URL
  FrameTypeUnregisterModel = 7,  // client → gateway: ModelControlFrame, model name only
};

inline constexpr uint32_t MaxFrameSize = 64u << 20;

struct Handshake {
  int Version = 1;
  std::string ModelID;
  std::string APIKey;
  std::string BaseURL;
  std::vector<std::string> Models;
  std::map<std::string, std::string> ModelURLs;
  uint64_t ProviderID = 0;  // never on the wire

  // Every model named by the handshake, each once.
  std::vector<std::string> RegisteredModels() const;
  std::string ModelBaseURL(const std::string& model) const;
};

struct RequestFrame {
  std::string ModelID;
  std::string Path;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;  // decoded bytes
};

struct HeaderFrame {
  int Status = 0;
  std::map<std::string, std::string> Headers;
};

struct ErrorFrame {
  std::string Message;
  std::string Code;
};

struct ModelControlFrame {
  std::string ModelID;
  std::string BaseURL;
};

json::Value toJson(const Handshake& h);
json::Value toJson(const RequestFrame& r);
json::Value toJson(const HeaderFrame& h);
json::Value toJson(const ErrorFrame& e);
json::Value toJson(const ModelControlFrame& m);

Result<Handshake> decodeHandshake(std::string_view json);
// Member names match without regard to case; a member of the wrong type (or
// a body that is not base64) makes the whole record unreadable.
Result<RequestFrame> decodeRequestFrame(std::string_view json);

// The frame's bytes, or "payload exceeds max frame size: %d > %d".
Result<std::string> encodeTypedFrame(uint8_t type, std::string_view payload);

struct TypedFrame {
  uint8_t type = 0;
  std::string payload;
};

// The text of a read that ended early: "EOF" before the first byte,
// "unexpected EOF" after it, else the system's own.
std::string readErrorText(const boost::system::error_code& ec, size_t got);

template <class AsyncWriteStream>
boost::asio::awaitable<Status> WriteTypedFrame(AsyncWriteStream& sink, uint8_t type,
                                               std::string_view payload) {
  auto frame = encodeTypedFrame(type, payload);
  if (!frame) co_return frame.error();
  auto [ec, n] = co_await boost::asio::async_write(sink, boost::asio::buffer(*frame),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  if (ec) co_return Error{ec.message()};
  co_return std::nullopt;
}

template <class AsyncWriteStream, class Record>
boost::asio::awaitable<Status> WriteJSONFrame(AsyncWriteStream& sink, uint8_t type, const Record& record) {
  co_return co_await WriteTypedFrame(sink, type, json::encode(toJson(record)));
}

template <class AsyncReadStream>
boost::asio::awaitable<Result<TypedFrame>> ReadTypedFrame(AsyncReadStream& source) {
  namespace asio = boost::asio;
  unsigned char header[5];
  auto [ec, got] = co_await asio::async_read(source, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error{readErrorText(ec, got)};
  TypedFrame frame;
  frame.type = header[0];
  uint32_t length = uint32_t(header[1]) << 24 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 8 | header[4];
  if (length > MaxFrameSize) co_return Error::format("frame too large: %d", length);
  frame.payload.resize(length);
  if (length > 0) {
    auto [bodyError, bodyGot] = co_await asio::async_read(source, asio::buffer(frame.payload),
                                                          asio::as_tuple(asio::use_awaitable));
    if (bodyError) co_return Error{readErrorText(bodyError, sizeof header + bodyGot)};
  }
  co_return frame;
}

// Writes the handshake: the length in one write, the JSON in a second.
template <class AsyncWriteStream>
boost::asio::awaitable<Status> WriteHandshake(AsyncWriteStream& conn, const Handshake& h) {
  namespace asio = boost::asio;
  std::string text = json::encode(toJson(h));
  uint32_t n = uint32_t(text.size());
  unsigned char length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  auto [ec, w] = co_await asio::async_write(conn, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
  (void)w;
  if (ec) co_return Error{ec.message()};
  auto [ec2, w2] = co_await asio::async_write(conn, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)w2;
  if (ec2) co_return Error{ec2.message()};
  co_return std::nullopt;
}

}  // namespace qm::tunnel
