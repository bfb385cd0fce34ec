// The session's life: start, the application's entry points, the map of
// streams and the end.
#include "core/tunnel/yamux/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include "core/base/log.h"
#include "core/tunnel/yamux/stream_core.h"

namespace qm::tunnel::yamux {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::postResult;
using detail::StreamCore;

namespace {
// Peer stream ids remembered after they closed, to tell a duplicate SYN.
constexpr std::size_t kRecentlyClosed = 4096;
}  // namespace

// start() calls shared_from_this, which works only once a shared_ptr owns the session, so it
// cannot run from the constructor.
std::shared_ptr<Session> Session::client(asio::ip::tcp::socket socket, Config config) {
  std::shared_ptr<Session> session(new Session(std::move(socket), config));
  session->start();
  return session;
}

// The read buffer is at least 64 bytes whatever readBufferSize says, and all timers are bound to
// the strand so their handlers share it with the loops.
Session::Session(asio::ip::tcp::socket socket, Config config)
    : config_(config),
      strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      readBuffer_(std::max<std::size_t>(config.readBufferSize, 64)),
      writerWake_(strand_),
      writeDeadline_(strand_),
      keepAliveTimer_(strand_),
      rttTimer_(strand_) {}

Session::~Session() = default;

void Session::start() {
  auto self = shared_from_this();
  // Runs on the strand like all session state changes; the keep-alive and rtt loops are only
  // spawned when enabled, so with both off only the reader and writer run.
  asio::dispatch(strand_, [self] {
    // Each task keeps the session alive until it returns; an exception (out
    // of memory) ends the session instead of the process.
    auto spawn = [&self](asio::awaitable<void> task, const char* name) {
      asio::co_spawn(self->strand_, std::move(task), [self, name](std::exception_ptr e) {
        if (!e) return;
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          what = ex.what();
        } catch (...) {
        }
        // An escaped exception ends the session with sessionClosed and leaves a go-away with
        // internalError for the writer to send.
        self->terminate(Errc::sessionClosed, format("%s failed: %s", name, what),
                        GoAway::internalError);
      });
    };
    spawn(self->readLoop(), "reader");
    spawn(self->writeLoop(), "writer");
    if (self->config_.enableKeepAlive) spawn(self->keepAliveLoop(), "keep-alive");
    if (self->config_.measureRttInterval.count() > 0) spawn(self->rttLoop(), "rtt");
  });
}

void Session::startAccept(StreamHandler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    // After close the handler gets the stored close error; otherwise a queued peer stream is
    // handed out first-in first-out, or the handler waits for a stream or the end.
    if (self->closed_) {
      postResult(std::move(handler), self->strand_, self->closeError(), Stream());
    } else if (!self->acceptQueue_.empty()) {
      auto core = std::move(self->acceptQueue_.front());
      self->acceptQueue_.pop_front();
      // The ACK accepting the peer's stream goes out only now, when the application takes it, not
      // when its SYN arrived.
      self->sendHeader({kVersion, Type::windowUpdate, flag::ack, core->id, 0}, true);
      self->publishStats();
      postResult(std::move(handler), self->strand_, error_code(), Stream(std::move(core)));
    } else {
      self->acceptWaiters_.push_back(std::move(handler));
    }
  });
}

void Session::startOpen(StreamHandler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    error_code ec;
    if (self->closed_) {
      ec = Errc::sessionClosed;
    } else if (self->remoteGoAway_) {
      ec = Errc::remoteGoAway;
    } else if (self->nextId_ > UINT32_MAX) {
      ec = Errc::streamsExhausted;
    }
    if (ec) return postResult(std::move(handler), self->strand_, ec, Stream());
    auto id = std::uint32_t(self->nextId_);
    self->nextId_ += 2;
    // Registered in streams_ before the SYN is queued, so the peer's reply for this id finds an
    // entry.
    auto core = std::make_shared<StreamCore>(self, id, false);
    self->streams_[id] = core;
    self->sendHeader({kVersion, Type::windowUpdate, flag::syn, id, 0}, true);
    self->publishStats();
    postResult(std::move(handler), self->strand_, error_code(), Stream(std::move(core)));
  });
}

void Session::startWait(WaitHandler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    // Wait handlers complete only when the session ends, with the same error code the accept
    // waiters get.
    if (self->closed_) return postResult(std::move(handler), self->strand_, self->closeError());
    self->endWaiters_.push_back(std::move(handler));
  });
}

void Session::close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->terminate(asio::error::operation_aborted, "closed by us");
  });
}

error_code Session::closeError() const {
  // The mutex lets these getters run from any thread while terminate writes the values on the
  // strand.
  std::lock_guard lock(endMu_);
  return closeError_;
}

std::string Session::closeReason() const {
  std::lock_guard lock(endMu_);
  return closeReason_;
}

SessionStats Session::stats() const {
  // The counters are atomics written by publishStats on the strand; each is loaded on its own.
  return {stats_.queuedBytes.load(),    stats_.streams.load(), stats_.incoming.load(),
          stats_.pendingAccepts.load(), stats_.refused.load(), stats_.writersWaiting.load()};
}

void Session::publishStats() {
  stats_.queuedBytes = queuedBytes_;
  stats_.streams = streams_.size();
  stats_.incoming = incoming_;
  stats_.pendingAccepts = acceptQueue_.size();
  stats_.refused = refused_;
  stats_.writersWaiting = writersWaiting_;
}

void Session::forgetStream(StreamCore& core) {
  // inMap turns a second call for the same stream into a no-op, so incoming_ drops once per
  // stream.
  if (!core.inMap) return;
  core.inMap = false;
  streams_.erase(core.id);
  if (core.incoming) {
    --incoming_;
    // Only peer-opened ids are remembered, so a later SYN reusing one can be told apart from a new
    // stream.
    rememberClosed(core.id);
  }
  publishStats();
}

void Session::rememberClosed(std::uint32_t id) {
  if (recentlyClosed_.insert(id).second) recentlyClosedOrder_.push_back(id);
  // The deque keeps insertion order so the oldest id is evicted once more than 4096 are held; a
  // duplicate insert adds nothing to it.
  while (recentlyClosedOrder_.size() > kRecentlyClosed) {
    recentlyClosed_.erase(recentlyClosedOrder_.front());
    recentlyClosedOrder_.pop_front();
  }
}

void Session::protocolError(std::string reason) {
  terminate(Errc::protocolError, "protocol error: " + reason, GoAway::protocolError);
}

void Session::terminate(error_code ec, std::string reason, std::optional<GoAway> goAway) {
  // exchange lets only the first call run the body; every later call, from any path, returns at
  // once.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(endMu_);
    closeError_ = ec;
    closeReason_ = reason;
  }
  QLOG("[GATEWAY] yamux session ended: %s", reason);

  // The map is moved into a local first, so the loop iterates a copy that failing a stream cannot
  // change; clear() then leaves streams_ surely empty.
  auto streams = std::move(streams_);
  streams_.clear();
  acceptQueue_.clear();
  incoming_ = 0;
  for (auto& [id, core] : streams) core->fail(Errc::sessionClosed);
  for (auto& waiter : acceptWaiters_) postResult(std::move(waiter), strand_, ec, Stream());
  acceptWaiters_.clear();
  for (auto& waiter : endWaiters_) postResult(std::move(waiter), strand_, ec);
  endWaiters_.clear();

  queueWaiters_.clear();
  urgent_.clear();
  queue_.clear();
  // Bytes already handed to the socket stay counted until that write finishes; everything only
  // queued is dropped.
  queuedBytes_ = writingBytes_;
  pings_.clear();
  keepAliveTimer_.cancel();
  rttTimer_.cancel();
  writerWake_.cancel();
  // The writer sends the go-away (if any) once its current write is done and
  // then closes the connection; without one we close it here.
  goAwayToSend_ = goAway;
  // With a go-away pending the socket stays open for the writer; otherwise closing it here also
  // ends the reader's pending read.
  if (!goAway) closeSocket();
  publishStats();
}

void Session::closeSocket() {
  error_code ignored;
  // Errors are ignored because shutdown and close on a socket the peer already reset or closed may
  // fail.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace qm::tunnel::yamux
