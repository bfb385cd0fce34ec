// A yamux session over one TCP connection, our side in the client role: we
// open odd stream ids, the gateway even ones.
//
//   auto session = yamux::Session::client(std::move(socket), yamux::Config{});
//   auto stream = co_await session->async_accept(asio::use_awaitable);
//
// One reader coroutine takes frames off the connection and never waits for
// an application; one writer coroutine sends the queued frames, coalescing
// those queued within 100 µs into one write; a keep-alive task pings. All of
// them run on the session's strand, and every method may be called from any
// thread. A protocol error ends the session with a log line and go-away 1;
// an EOF from the peer ends it normally.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/tunnel/yamux/config.h"
#include "core/tunnel/yamux/errors.h"
#include "core/tunnel/yamux/frame.h"
#include "core/tunnel/yamux/stream.h"

namespace qm::tunnel::yamux {

// A snapshot for diagnostics and tests.
struct SessionStats {
  std::size_t queuedBytes = 0;      // frames queued or being written to the connection
  std::size_t streams = 0;          // streams not yet closed on both sides
  std::size_t incomingStreams = 0;  // of those, opened by the peer
  std::size_t pendingAccepts = 0;   // peer-opened streams waiting for accept()
  std::uint64_t refusedStreams = 0;
  std::size_t writersWaiting = 0;  // stream writes waiting for window or queue room
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using executor_type = boost::asio::strand<boost::asio::any_io_executor>;
  using StreamHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, Stream)>;
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Starts the session on a connected socket (whatever preceded it, such as
  // our handshake, must already be written).
  static std::shared_ptr<Session> client(boost::asio::ip::tcp::socket socket, Config config = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next stream the peer opened (already acknowledged), or the error
  // that ended the session (eof when the peer closed the connection).
  template <class Token>
  auto async_accept(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Stream)>(
        [](auto handler, std::shared_ptr<Session> self) {
          self->startAccept(StreamHandler(std::move(handler)));
        },
        token, shared_from_this());
  }

  // A new stream of ours: SYN is queued, the peer's ACK is not awaited.
  // Fails with Errc::remoteGoAway after the peer's go-away.
  template <class Token>
  auto async_open(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Stream)>(
        [](auto handler, std::shared_ptr<Session> self) {
          self->startOpen(StreamHandler(std::move(handler)));
        },
        token, shared_from_this());
  }

  // Completes when the session has ended, with the reason.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<Session> self) {
          self->startWait(WaitHandler(std::move(handler)));
        },
        token, shared_from_this());
  }

  // Immediate teardown: closes the connection and fails every stream.
  void close();

  bool isClosed() const { return closed_.load(); }
  // The last measured round-trip time (0 until the first pong).
  std::chrono::nanoseconds rtt() const { return std::chrono::nanoseconds(rttNs_.load()); }
  // Why the session ended (empty while it runs).
  boost::system::error_code closeError() const;
  std::string closeReason() const;
  SessionStats stats() const;
  executor_type get_executor() const { return strand_; }

 private:
  friend class detail::StreamCore;
  struct PendingPing {
    std::uint32_t id;
    std::chrono::steady_clock::time_point sent;
  };

  Session(boost::asio::ip::tcp::socket socket, Config config);
  void start();

  // API entry points, each hops onto the strand.
  void startAccept(StreamHandler handler);
  void startOpen(StreamHandler handler);
  void startWait(WaitHandler handler);

  // Reading (session_reader.cpp).
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<bool> refill();
  boost::asio::awaitable<bool> readExact(std::uint8_t* out, std::size_t n);
  boost::asio::awaitable<bool> readPayload(std::shared_ptr<detail::StreamCore> target,
                                           std::uint32_t length);
  struct Routed {
    std::optional<std::string> error;            // protocol error
    std::shared_ptr<detail::StreamCore> target;  // null: payload is dropped
  };
  Routed routeStreamFrame(const Header& h);
  Routed acceptIncoming(const Header& h);
  void onPing(const Header& h);
  void onGoAway(const Header& h);

  // Writing (session_writer.cpp).
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<bool> writeBatch(const std::vector<boost::asio::const_buffer>& buffers);
  void sendFrame(std::string frame, bool urgent = false);
  void sendHeader(const Header& h, bool urgent = false);
  bool queueFull() const { return queuedBytes_ >= config_.writeQueueLimit; }
  void waitForQueueRoom(std::shared_ptr<detail::StreamCore> core);

  // Pings (session_keepalive.cpp).
  boost::asio::awaitable<void> keepAliveLoop();
  boost::asio::awaitable<void> rttLoop();
  std::uint32_t sendPing();
  void onPong(std::uint32_t id);

  // Streams.
  void forgetStream(detail::StreamCore& core);
  void rememberClosed(std::uint32_t id);
  void publishStats();

  // The end: logs, fails everything, closes the connection (after a go-away
  // with the given code, when there is one).
  void terminate(boost::system::error_code ec, std::string reason,
                 std::optional<GoAway> goAway = std::nullopt);
  void protocolError(std::string reason);
  void closeSocket();

  const Config config_;
  executor_type strand_;
  boost::asio::ip::tcp::socket socket_;

  // All below: strand only.
  std::vector<std::uint8_t> readBuffer_;
  std::size_t readPos_ = 0, readEnd_ = 0;

  std::unordered_map<std::uint32_t, std::shared_ptr<detail::StreamCore>> streams_;
  std::deque<std::shared_ptr<detail::StreamCore>> acceptQueue_;
  std::deque<StreamHandler> acceptWaiters_;
  std::vector<WaitHandler> endWaiters_;
  std::uint64_t nextId_ = 1;                          // our next stream id (odd)
  std::uint32_t highestPeerId_ = 0;                   // the highest id the peer opened
  std::unordered_set<std::uint32_t> recentlyClosed_;  // peer ids, for duplicate SYNs
  std::deque<std::uint32_t> recentlyClosedOrder_;
  std::size_t incoming_ = 0;
  std::uint64_t refused_ = 0;
  bool remoteGoAway_ = false;

  std::deque<std::string> urgent_;  // pings and their answers go first
  std::deque<std::string> queue_;   // everything else, in order
  std::size_t queuedBytes_ = 0;     // queued plus being written
  std::size_t writingBytes_ = 0;    // being written
  bool writerIdle_ = false;
  std::size_t pongsQueued_ = 0;
  std::deque<std::weak_ptr<detail::StreamCore>> queueWaiters_;
  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer writeDeadline_;
  std::uint64_t writeGeneration_ = 0;
  std::optional<GoAway> goAwayToSend_;

  std::uint32_t nextPingId_ = 1;
  std::deque<PendingPing> pings_;
  std::optional<std::uint32_t> keepAlivePing_;
  boost::asio::steady_timer keepAliveTimer_;
  boost::asio::steady_timer rttTimer_;

  // Readable from any thread.
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> rttNs_{0};
  struct AtomicStats {
    std::atomic<std::size_t> queuedBytes{0}, streams{0}, incoming{0}, pendingAccepts{0},
        writersWaiting{0};
    std::atomic<std::uint64_t> refused{0};
  } stats_;
  std::size_t writersWaiting_ = 0;
  mutable std::mutex endMu_;
  boost::system::error_code closeError_;
  std::string closeReason_;
};

}  // namespace qm::tunnel::yamux
