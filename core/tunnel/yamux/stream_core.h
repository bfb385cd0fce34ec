// The state of one stream, shared by the session (its map of streams) and
// the application's Stream handle. Everything here runs on the session's
// strand; the atomics at the end mirror a few numbers for stats().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/tunnel/yamux/handlers.h"
#include "core/tunnel/yamux/session.h"

namespace qm::tunnel::yamux::detail {

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<Session> session, std::uint32_t id, bool incoming);

  const std::uint32_t id;
  const bool incoming;  // opened by the peer
  Session::executor_type strand() const { return session_->strand_; }

  // From the application (through Stream).
  void read(BufferList<asio::mutable_buffer> buffers, IoHandler handler);
  void write(BufferList<asio::const_buffer> buffers, IoHandler handler);
  void close();
  void reset();
  void release();  // the handle is gone

  // From the reader: a data frame's length is reserved against the window
  // (false: beyond it), then its payload arrives in pieces.
  bool reserve(std::uint32_t length);
  void deliver(const std::uint8_t* data, std::size_t n);
  void onWindowUpdate(std::uint32_t delta);
  void onFlags(std::uint16_t flags);  // FIN and RST, after the frame's payload

  // From the session.
  void serveWrite();                        // retried when window or queue room appears
  void fail(boost::system::error_code ec);  // the session ended
  bool inMap = true;

  StreamStats stats() const;

 private:
  std::size_t buffered() const { return data_.size() - head_; }
  void serveRead();
  void finishRead(boost::system::error_code ec, std::size_t n);
  void finishWrite(boost::system::error_code ec, std::size_t n);
  void setWriteWaiting(bool waiting);
  void grantWindow();
  void dropBuffer();
  void maybeForget();
  void publish();

  std::shared_ptr<Session> session_;

  // Receiving: the peer may still send recvWindow_ bytes; inFlight_ of those
  // are announced by a frame header but not yet read off the connection.
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
  std::uint32_t recvWindow_ = kInitialWindow;
  std::uint32_t inFlight_ = 0;
  std::uint32_t target_ = kInitialWindow;  // grows up to config.maxStreamWindow
  std::chrono::steady_clock::time_point lastGrant_;

  std::uint64_t sendWindow_ = kInitialWindow;

  bool remoteFin_ = false;
  bool localFin_ = false;
  bool reset_ = false;     // either side sent RST
  bool detached_ = false;  // no handle: incoming data is dropped
  boost::system::error_code failure_;

  // Optional rather than empty handlers: Boost 1.81's any_completion_handler
  // cannot be move-assigned (it wraps itself).
  std::optional<IoHandler> readOp_;
  BufferList<asio::mutable_buffer> readBuffers_;
  std::optional<IoHandler> writeOp_;
  BufferList<asio::const_buffer> writeBuffers_;
  bool writeWaiting_ = false;
  bool waitingForRoom_ = false;

  std::atomic<std::size_t> statBuffered_{0};
  std::atomic<std::uint32_t> statReceiveWindow_{kInitialWindow};
  std::atomic<std::uint64_t> statSendWindow_{kInitialWindow};
  std::atomic<bool> statWriteWaiting_{false};
};

}  // namespace qm::tunnel::yamux::detail
