// The writer: one coroutine sends the queued frames. Frames queued while it
// is idle wait for the coalescing delay and go out in one write; pings and
// window updates go ahead of queued data. Stream writes wait while the queue
// holds config.writeQueueLimit bytes, so the queue stays bounded; frames of
// the session itself (window updates, pongs, RST) never wait, so the reader
// never does.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/tunnel/yamux/session.h"
#include "core/tunnel/yamux/stream_core.h"

namespace qm::tunnel::yamux {

namespace asio = boost::asio;
using boost::system::error_code;

void Session::sendFrame(std::string frame, bool urgent) {
  if (closed_) return;
  queuedBytes_ += frame.size();
  (urgent ? urgent_ : queue_).push_back(std::move(frame));
  if (writerIdle_) {
    writerIdle_ = false;
    writerWake_.cancel();
  }
  publishStats();
}

void Session::sendHeader(const Header& h, bool urgent) {
  auto bytes = encode(h);
  sendFrame(std::string(bytes.begin(), bytes.end()), urgent);
}

void Session::waitForQueueRoom(std::shared_ptr<detail::StreamCore> core) {
  queueWaiters_.push_back(std::move(core));
}

asio::awaitable<void> Session::writeLoop() {
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  while (!closed_) {
    if (urgent_.empty() && queue_.empty()) {
      writerIdle_ = true;
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writerWake_.async_wait(asio::as_tuple(asio::use_awaitable));
      writerIdle_ = false;
      if (!closed_ && config_.writeCoalesceDelay.count() > 0) {
        writerWake_.expires_after(config_.writeCoalesceDelay);
        co_await writerWake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    batch.clear();
    buffers.clear();
    for (auto& frame : urgent_) batch.push_back(std::move(frame));
    for (auto& frame : queue_) batch.push_back(std::move(frame));
    urgent_.clear();
    queue_.clear();
    pongsQueued_ = 0;
    writingBytes_ = 0;
    for (const auto& frame : batch) {
      buffers.push_back(asio::buffer(frame));
      writingBytes_ += frame.size();
    }
    bool ok = co_await writeBatch(buffers);
    queuedBytes_ -= writingBytes_;
    writingBytes_ = 0;
    publishStats();
    if (!ok) break;
    // Room in the queue: let waiting stream writes in, oldest first.
    while (!queueWaiters_.empty() && !queueFull()) {
      auto core = queueWaiters_.front().lock();
      queueWaiters_.pop_front();
      if (core) core->serveWrite();
    }
  }
  if (goAwayToSend_) {
    auto header = encode({kVersion, Type::goAway, 0, 0, std::uint32_t(*goAwayToSend_)});
    goAwayToSend_.reset();
    buffers.assign(1, asio::buffer(header));
    co_await writeBatch(buffers);
  }
  closeSocket();
}

// One write to the connection; one that takes longer than the write timeout
// ends the session.
asio::awaitable<bool> Session::writeBatch(const std::vector<asio::const_buffer>& buffers) {
  const auto generation = ++writeGeneration_;
  writeDeadline_.expires_after(config_.connectionWriteTimeout);
  writeDeadline_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->writeGeneration_) return;
    self->terminate(Errc::writeTimeout, format("connection write timed out after %v",
                                               self->config_.connectionWriteTimeout));
    self->closeSocket();
  });
  auto [ec, n] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
  ++writeGeneration_;
  writeDeadline_.cancel();
  if (ec) {
    terminate(ec, "write: " + ec.message());
    co_return false;
  }
  co_return true;
}

}  // namespace qm::tunnel::yamux
