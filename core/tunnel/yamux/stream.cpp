/*
 * Implements one stream's state on the session strand, plus the public handle that hops onto it.
 * The session reader calls reserve, then deliver for each payload piece, then onFlags. Application
 * reads drain data_ from head_, and the consumed bytes let grantWindow send window updates. Each
 * write goes out as a single data frame, limited by the peer's window and by room in the session
 * queue. The handle holds one shared_ptr: dropping it detaches the core, sends FIN and grants back
 * the window.
 */
#include "core/tunnel/yamux/stream.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>
#include <cstring>

#include "core/tunnel/yamux/stream_core.h"

namespace qm::tunnel::yamux {

namespace detail {

// lastGrant_ starts at creation, so the first grant's "consumed quickly" test is measured from
// when the stream was opened.
StreamCore::StreamCore(std::shared_ptr<Session> session, std::uint32_t streamId, bool peerOpened)
    : id(streamId),
      incoming(peerOpened),
      session_(std::move(session)),
      lastGrant_(std::chrono::steady_clock::now()) {}

// Reading.

void StreamCore::read(BufferList<asio::mutable_buffer> buffers, IoHandler handler) {
  // Only one read may be pending; a second one fails with already_started and leaves the first
  // untouched.
  if (readOp_) {
    postResult(std::move(handler), strand(), error_code(asio::error::already_started),
               std::size_t(0));
    return;
  }
  readOp_.emplace(std::move(handler));
  readBuffers_ = buffers;
  serveRead();
}

void StreamCore::serveRead() {
  if (!readOp_) return;
  // Checks run in this order. A reset beats buffered data, while buffered data is returned before
  // eof or a session failure. A read that finds nothing stays pending until deliver, onFlags or
  // fail calls serveRead again.
  if (reset_) return finishRead(asio::error::connection_reset, 0);
  if (readBuffers_.count == 0) return finishRead({}, 0);
  if (buffered() > 0) {
    std::size_t n = asio::buffer_copy(readBuffers_, asio::buffer(data_.data() + head_, buffered()));
    head_ += n;
    // Once everything is consumed, the buffer is emptied so head_ restarts at 0.
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    }
    finishRead({}, n);
    grantWindow();
    return;
  }
  if (remoteFin_) return finishRead(asio::error::eof, 0);
  if (failure_) return finishRead(failure_, 0);
}

void StreamCore::finishRead(error_code ec, std::size_t n) {
  // readOp_ is emptied before the handler is posted, so a read started from the handler is
  // accepted.
  IoHandler handler = std::move(*readOp_);
  readOp_.reset();
  postResult(std::move(handler), strand(), ec, n);
  publish();
}

// Grants the peer new window for what the application consumed, once half a
// window has been consumed. A window consumed quickly (within four round
// trips, or whenever the round trip is still unknown) doubles, up to the
// configured maximum; a slow reader keeps the window it has.
void StreamCore::grantWindow() {
  if (reset_ || failure_ || remoteFin_) return;
  // Counts what the peer may still send or has sent but we have not consumed: open window,
  // reserved-but-undelivered bytes, and unread buffered bytes (none once detached). Example:
  // target 64 KiB, window 16, in flight 0, buffered 4, so outstanding is 20 and 44 ≥ 32 grants; a
  // quick consumer doubles target to 128, so delta is 108.
  std::uint64_t outstanding = std::uint64_t(recvWindow_) + inFlight_ + (detached_ ? 0 : buffered());
  // The first test also keeps the unsigned subtraction from wrapping.
  if (outstanding >= target_ || target_ - outstanding < target_ / 2) return;
  auto now = std::chrono::steady_clock::now();
  auto rtt = session_->rtt();
  if (target_ < session_->config_.maxStreamWindow &&
      (rtt.count() == 0 || now - lastGrant_ < 4 * rtt)) {
    target_ = std::uint32_t(
        std::min<std::uint64_t>(std::uint64_t(target_) * 2, session_->config_.maxStreamWindow));
  }
  lastGrant_ = now;
  auto delta = std::uint32_t(target_ - outstanding);
  recvWindow_ += delta;
  session_->sendHeader({kVersion, Type::windowUpdate, 0, id, delta}, true);
  publish();
}

// Receiving, called by the session's reader.

bool StreamCore::reserve(std::uint32_t length) {
  // Moves bytes from the open window to inFlight_ before the payload arrives; a frame larger than
  // the window makes the reader report a protocol error.
  if (length > recvWindow_) return false;
  recvWindow_ -= length;
  inFlight_ += length;
  return true;
}

void StreamCore::deliver(const std::uint8_t* bytes, std::size_t n) {
  // inFlight_ is reduced even when the bytes are then dropped, so grantWindow's count stays right
  // after reset or failure.
  inFlight_ -= std::uint32_t(n);
  if (reset_ || failure_) return;
  if (detached_) {
    grantWindow();  // nobody reads: the bytes count as consumed at once
    return;
  }
  // Compact before growing: the buffer never holds more than the window.
  if (head_ > 0 && head_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), bytes, bytes + n);
  publish();
  serveRead();
}

void StreamCore::onWindowUpdate(std::uint32_t delta) {
  // Resumes a write that was waiting on a zero send window.
  sendWindow_ += delta;
  publish();
  serveWrite();
}

void StreamCore::onFlags(std::uint16_t flags) {
  // A peer RST fails pending operations with connection_reset and discards unread data.
  if (flags & flag::rst) {
    if (reset_) return;
    reset_ = true;
    dropBuffer();
    if (readOp_) finishRead(asio::error::connection_reset, 0);
    if (writeOp_) finishWrite(asio::error::connection_reset, 0);
    maybeForget();
    return;
  }
  // After FIN, a pending read still gets buffered data first, then eof.
  if ((flags & flag::fin) && !remoteFin_) {
    remoteFin_ = true;
    serveRead();
    maybeForget();
  }
}

// Writing.

void StreamCore::write(BufferList<asio::const_buffer> buffers, IoHandler handler) {
  if (writeOp_) {
    postResult(std::move(handler), strand(), error_code(asio::error::already_started),
               std::size_t(0));
    return;
  }
  writeOp_.emplace(std::move(handler));
  writeBuffers_ = buffers;
  serveWrite();
}

void StreamCore::serveWrite() {
  // Cleared on every call because the session's queue-room wakeup calls serveWrite; if the queue
  // is still full, the stream registers again.
  waitingForRoom_ = false;
  if (!writeOp_) return;
  if (reset_) return finishWrite(asio::error::connection_reset, 0);
  if (failure_) return finishWrite(failure_, 0);
  if (localFin_) return finishWrite(asio::error::broken_pipe, 0);
  std::size_t want = writeBuffers_.bytes();
  if (want == 0) return finishWrite({}, 0);
  // With no send window, the write waits only for onWindowUpdate; it does not register with the
  // session queue.
  if (sendWindow_ == 0) return setWriteWaiting(true);
  if (session_->queueFull()) {
    setWriteWaiting(true);
    waitingForRoom_ = true;
    session_->waitForQueueRoom(shared_from_this());
    return;
  }
  // Writes may be partial. Example: want 100 KiB, window 40, maxMessageSize 64 gives one 40 KiB
  // frame and leaves the window at 0; the caller must write the rest.
  std::size_t n = std::min<std::uint64_t>({want, sendWindow_, session_->config_.maxMessageSize});
  std::string frame(kHeaderSize + n, '\0');
  auto header = encode({kVersion, Type::data, 0, id, std::uint32_t(n)});
  std::memcpy(frame.data(), header.data(), kHeaderSize);
  asio::buffer_copy(asio::buffer(frame.data() + kHeaderSize, n), writeBuffers_);
  sendWindow_ -= n;
  session_->sendFrame(std::move(frame));
  // Completes once the frame is queued, not when it reaches the connection.
  finishWrite({}, n);
}

void StreamCore::finishWrite(error_code ec, std::size_t n) {
  setWriteWaiting(false);
  IoHandler handler = std::move(*writeOp_);
  writeOp_.reset();
  postResult(std::move(handler), strand(), ec, n);
  publish();
}

void StreamCore::setWriteWaiting(bool waiting) {
  // The session's writersWaiting_ changes only on a real transition, so repeated calls cannot skew
  // it.
  if (waiting == writeWaiting_) return;
  writeWaiting_ = waiting;
  if (waiting) {
    ++session_->writersWaiting_;
  } else {
    --session_->writersWaiting_;
  }
  session_->publishStats();
  publish();
}

// Closing.

void StreamCore::close() {
  // A half-close: FIN is sent once and reads continue until the peer's FIN.
  if (localFin_ || reset_ || failure_) return;
  if (writeOp_) finishWrite(asio::error::operation_aborted, 0);
  localFin_ = true;
  session_->sendHeader({kVersion, Type::windowUpdate, flag::fin, id, 0});
  maybeForget();
}

void StreamCore::reset() {
  // Once both sides have sent FIN, the stream is finished and reset does nothing.
  if (reset_ || failure_ || (localFin_ && remoteFin_)) return;
  reset_ = true;
  dropBuffer();
  if (readOp_) finishRead(asio::error::operation_aborted, 0);
  if (writeOp_) finishWrite(asio::error::operation_aborted, 0);
  session_->sendHeader({kVersion, Type::windowUpdate, flag::rst, id, 0});
  maybeForget();
}

void StreamCore::release() {
  // The read is aborted, FIN is sent, and the stream is marked detached so later data counts as
  // consumed at once. Dropping the buffer and calling grantWindow then reopens the window for the
  // bytes that were never read.
  if (readOp_) finishRead(asio::error::operation_aborted, 0);
  close();
  detached_ = true;
  dropBuffer();
  grantWindow();
}

void StreamCore::fail(error_code ec) {
  if (failure_) return;
  failure_ = ec;
  inMap = false;
  // Pending operations complete with the failure, except that buffered data or the peer's FIN take
  // precedence for a read.
  serveRead();
  serveWrite();
}

void StreamCore::dropBuffer() {
  data_.clear();
  // shrink_to_fit also returns the capacity, not just the contents.
  data_.shrink_to_fit();
  head_ = 0;
  publish();
}

void StreamCore::maybeForget() {
  // The session drops the stream once it is reset or closed on both sides.
  if (reset_ || (localFin_ && remoteFin_)) session_->forgetStream(*this);
}

void StreamCore::publish() {
  // Copies into atomics so that stats() can be read from any thread without the strand.
  statBuffered_ = buffered();
  statReceiveWindow_ = target_;
  statSendWindow_ = sendWindow_;
  statWriteWaiting_ = writeWaiting_;
}

StreamStats StreamCore::stats() const {
  return {statBuffered_.load(), statReceiveWindow_.load(), statSendWindow_.load(),
          statWriteWaiting_.load()};
}

// Entry points from the handle: hop onto the strand.

void startRead(std::shared_ptr<StreamCore> core, BufferList<asio::mutable_buffer> buffers,
               IoHandler handler) {
  // An empty handle (moved from or released) fails at once with bad_descriptor.
  if (!core) {
    postResult(std::move(handler), asio::system_executor(), error_code(asio::error::bad_descriptor),
               std::size_t(0));
    return;
  }
  auto strand = core->strand();
  // dispatch runs inline when already on the strand, otherwise it queues the call there.
  asio::dispatch(strand, [core = std::move(core), buffers, handler = std::move(handler)]() mutable {
    core->read(buffers, std::move(handler));
  });
}

void startWrite(std::shared_ptr<StreamCore> core, BufferList<asio::const_buffer> buffers,
                IoHandler handler) {
  if (!core) {
    postResult(std::move(handler), asio::system_executor(), error_code(asio::error::bad_descriptor),
               std::size_t(0));
    return;
  }
  auto strand = core->strand();
  asio::dispatch(strand, [core = std::move(core), buffers, handler = std::move(handler)]() mutable {
    core->write(buffers, std::move(handler));
  });
}

}  // namespace detail

// The handle.

namespace asio = boost::asio;

Stream::Stream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

// The stream this handle held is released before it takes the other one.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

// Destroying a handle detaches and half-closes its stream; it does not reset it.
Stream::~Stream() { release(); }

void Stream::release() {
  if (!core_) return;
  // The handle becomes empty at once, while the lambda keeps the core alive until release runs on
  // the strand.
  auto core = std::move(core_);
  auto strand = core->strand();
  asio::dispatch(strand, [core = std::move(core)] { core->release(); });
}

std::uint32_t Stream::id() const { return core_ ? core_->id : 0; }

Stream::executor_type Stream::get_executor() const {
  return core_ ? executor_type(core_->strand()) : executor_type();
}

void Stream::close() {
  if (!core_) return;
  // Captures a copy, so the handle stays usable after close.
  asio::dispatch(core_->strand(), [core = core_] { core->close(); });
}

void Stream::reset() {
  if (!core_) return;
  asio::dispatch(core_->strand(), [core = core_] { core->reset(); });
}

StreamStats Stream::stats() const { return core_ ? core_->stats() : StreamStats{}; }

}  // namespace qm::tunnel::yamux
