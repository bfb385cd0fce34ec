// The reader: takes frames off the connection and hands them to streams. It
// never waits for an application: data is accepted up to the window the
// stream announced, and anything beyond it is a protocol error.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/base/log.h"
#include "core/tunnel/yamux/session.h"
#include "core/tunnel/yamux/stream_core.h"

namespace qm::tunnel::yamux {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::postResult;
using detail::StreamCore;

asio::awaitable<void> Session::readLoop() {
  for (;;) {
    HeaderBytes raw;
    if (!co_await readExact(raw.data(), raw.size())) co_return;
    const Header h = decode(raw);
    if (auto bad = validate(h)) co_return protocolError(*bad);
    switch (h.type) {
      case Type::ping:
        onPing(h);
        break;
      case Type::goAway:
        onGoAway(h);
        break;
      default: {
        Routed routed = routeStreamFrame(h);
        if (routed.error) co_return protocolError(*routed.error);
        if (h.type == Type::data && h.length > 0) {
          if (!co_await readPayload(routed.target, h.length)) co_return;
        }
        if (routed.target) routed.target->onFlags(h.flags);
      }
    }
    if (closed_) co_return;
  }
}

// Refills the (empty) read buffer from the connection.
asio::awaitable<bool> Session::refill() {
  auto [ec, got] = co_await socket_.async_read_some(asio::buffer(readBuffer_),
                                                    asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == asio::error::eof) {
      terminate(ec, "the gateway closed the connection");
    } else if (ec == asio::error::connection_reset) {
      terminate(ec, "the gateway closed the connection (reset)");
    } else {
      terminate(ec, "read: " + ec.message());
    }
    co_return false;
  }
  readPos_ = 0;
  readEnd_ = got;
  co_return !closed_;
}

asio::awaitable<bool> Session::readExact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (readPos_ == readEnd_ && !co_await refill()) co_return false;
    std::size_t take = std::min(n, readEnd_ - readPos_);
    std::memcpy(out, readBuffer_.data() + readPos_, take);
    readPos_ += take;
    out += take;
    n -= take;
  }
  co_return !closed_;
}

// Passes a data frame's payload to its stream piece by piece as it arrives
// (or drops it when there is no stream).
asio::awaitable<bool> Session::readPayload(std::shared_ptr<StreamCore> target,
                                           std::uint32_t length) {
  while (length > 0) {
    if (readPos_ == readEnd_ && !co_await refill()) co_return false;
    std::size_t take = std::min<std::size_t>(length, readEnd_ - readPos_);
    if (target) target->deliver(readBuffer_.data() + readPos_, take);
    readPos_ += take;
    length -= std::uint32_t(take);
  }
  co_return !closed_;
}

Session::Routed Session::routeStreamFrame(const Header& h) {
  if (h.has(flag::syn)) return acceptIncoming(h);
  if (h.streamId == 0) return {format("%s on the session's stream 0", describe(h)), nullptr};
  auto it = streams_.find(h.streamId);
  if (it == streams_.end()) {
    // Ids only grow: one we have not reached yet was never opened. Anything
    // else is a late frame for a stream already closed or reset, which is
    // normal and dropped.
    bool ours = h.streamId % 2 == 1;
    bool neverOpened = ours ? h.streamId >= nextId_ : h.streamId > highestPeerId_;
    if (neverOpened) return {format("%s for a stream never opened", describe(h)), nullptr};
    return {};
  }
  auto core = it->second;
  if (h.type == Type::data && !core->reserve(h.length)) {
    return {format("%s exceeds the stream's window", describe(h)), nullptr};
  }
  if (h.type == Type::windowUpdate) core->onWindowUpdate(h.length);
  return {std::nullopt, std::move(core)};
}

// A SYN from the gateway: queued for accept(), which acknowledges it (the
// opener stops opening while 256 streams are unacknowledged, which keeps it
// within our accept backlog), or refused with RST when too many are open or
// waiting for accept().
Session::Routed Session::acceptIncoming(const Header& h) {
  const std::uint32_t id = h.streamId;
  if (id == 0 || id % 2 == 1) {
    return {format("%s: the gateway must open even stream ids", describe(h)), nullptr};
  }
  if (streams_.contains(id) || recentlyClosed_.contains(id)) {
    return {format("%s: duplicate SYN", describe(h)), nullptr};
  }
  highestPeerId_ = std::max(highestPeerId_, id);
  if (incoming_ >= config_.maxIncomingStreams || acceptQueue_.size() >= config_.acceptBacklog) {
    ++refused_;
    // One line for the first refusal and then at each power of two.
    if ((refused_ & (refused_ - 1)) == 0) {
      QLOG(
          "[GATEWAY] yamux: refusing stream %d: %d streams open, %d waiting for accept (%d "
          "refused so far)",
          id, incoming_, acceptQueue_.size(), refused_);
    }
    rememberClosed(id);
    sendHeader({kVersion, Type::windowUpdate, flag::rst, id, 0});
    publishStats();
    return {};
  }
  auto core = std::make_shared<StreamCore>(shared_from_this(), id, true);
  streams_[id] = core;
  ++incoming_;
  if (h.type == Type::windowUpdate) {
    core->onWindowUpdate(h.length);
  } else if (!core->reserve(h.length)) {
    return {format("%s exceeds the stream's window", describe(h)), nullptr};
  }
  if (!acceptWaiters_.empty()) {
    auto waiter = std::move(acceptWaiters_.front());
    acceptWaiters_.pop_front();
    sendHeader({kVersion, Type::windowUpdate, flag::ack, id, 0}, true);
    postResult(std::move(waiter), strand_, error_code(), Stream(core));
  } else {
    acceptQueue_.push_back(core);
  }
  publishStats();
  return {std::nullopt, std::move(core)};
}

void Session::onPing(const Header& h) {
  if (h.has(flag::syn)) {
    if (pongsQueued_ >= config_.pingBacklog) return;  // the peer pings faster than we write
    ++pongsQueued_;
    sendHeader({kVersion, Type::ping, flag::ack, 0, h.length}, true);
  } else if (h.has(flag::ack)) {
    onPong(h.length);
  }
}

void Session::onGoAway(const Header& h) {
  switch (GoAway(h.length)) {
    case GoAway::normal:
      if (!remoteGoAway_) QLOG("[GATEWAY] yamux: the gateway sent go-away: no new streams");
      remoteGoAway_ = true;
      return;
    case GoAway::protocolError:
      return terminate(Errc::peerError, "the gateway reported a protocol error (go-away 1)");
    case GoAway::internalError:
      return terminate(Errc::peerError, "the gateway reported an internal error (go-away 2)");
  }
  terminate(Errc::peerError, format("the gateway sent go-away with unknown code %d", h.length));
}

}  // namespace qm::tunnel::yamux
