// Pings: a keep-alive ping every keepAliveInterval (no answer within the
// write timeout ends the session), and a round-trip measurement at the start
// and every measureRttInterval.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/text.h"
#include "core/tunnel/yamux/session.h"

namespace qm::tunnel::yamux {

namespace asio = boost::asio;

// Each round has two waits: keepAliveInterval before the ping, then connectionWriteTimeout for its
// answer. onPong clears keepAlivePing_ and cancels the timer, so the second wait ends early with
// no ping pending and the loop starts over. If the id is still set when that wait ends, the
// session ends with keepAliveTimeout.
asio::awaitable<void> Session::keepAliveLoop() {
  while (!closed_) {
    keepAliveTimer_.expires_after(config_.keepAliveInterval);
    co_await keepAliveTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    keepAlivePing_ = sendPing();
    // The pong cancels this wait.
    keepAliveTimer_.expires_after(config_.connectionWriteTimeout);
    co_await keepAliveTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    if (keepAlivePing_) {
      co_return terminate(
          Errc::keepAliveTimeout,
          format("keep-alive: no answer to a ping within %v", config_.connectionWriteTimeout));
    }
  }
}

asio::awaitable<void> Session::rttLoop() {
  while (!closed_) {
    sendPing();
    rttTimer_.expires_after(config_.measureRttInterval);
    co_await rttTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::uint32_t Session::sendPing() {
  const std::uint32_t id = nextPingId_++;
  // pings_ keeps at most pingBacklog entries. With a backlog of 4 and ids 1 to 4 pending, id 5
  // drops id 1, and onPong then ignores its late answer. The emptiness check means a backlog of 0
  // still keeps one entry.
  if (pings_.size() >= config_.pingBacklog && !pings_.empty()) pings_.pop_front();
  pings_.push_back({id, std::chrono::steady_clock::now()});
  sendHeader({kVersion, Type::ping, flag::syn, 0, id}, true);
  return id;
}

void Session::onPong(std::uint32_t id) {
  auto it = std::find_if(pings_.begin(), pings_.end(), [id](const auto& p) { return p.id == id; });
  if (it == pings_.end()) return;  // not ours, or long forgotten
  // The send time is taken when the ping is queued, so the round trip also counts the coalescing
  // delay and any write already in progress.
  rttNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                it->sent)
               .count();
  pings_.erase(it);
  // Only the keep-alive ping's answer stops that timeout; answers to rttLoop's pings just update
  // rttNs_.
  if (keepAlivePing_ == id) {
    keepAlivePing_.reset();
    keepAliveTimer_.cancel();
  }
}

}  // namespace qm::tunnel::yamux
