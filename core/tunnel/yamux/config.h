// Settings of one yamux session. The defaults are what the gateway expects
// from us; tests shorten the timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qm::tunnel::yamux {

struct Config {
  // Peer-opened streams waiting for accept(); one more is refused with RST.
  std::size_t acceptBacklog = 256;
  // Pings of ours waiting for an answer, and answers to the peer's pings
  // waiting to be written; beyond that the oldest is forgotten (ours) or the
  // new one is dropped (theirs).
  std::size_t pingBacklog = 32;

  // A ping every keepAliveInterval; no answer within connectionWriteTimeout
  // ends the session.
  bool enableKeepAlive = true;
  std::chrono::milliseconds keepAliveInterval{10'000};
  // Round-trip time: measured at the start and then this often (0: never).
  std::chrono::milliseconds measureRttInterval{30'000};
  // A write to the connection that takes longer ends the session.
  std::chrono::milliseconds connectionWriteTimeout{5'000};

  // Concurrent streams opened by the peer; further SYNs are answered with RST.
  std::size_t maxIncomingStreams = 1000;
  // Every stream starts with the protocol's 256 KiB receive window, which
  // grows up to this while the application keeps up with the data.
  std::uint32_t maxStreamWindow = 1024 * 1024;

  // Bytes read from the connection at a time.
  std::size_t readBufferSize = 4096;
  // Largest data frame payload we send.
  std::size_t maxMessageSize = 64 * 1024;
  // Frames queued within this delay go out in one write.
  std::chrono::microseconds writeCoalesceDelay{100};
  // Stream writes wait while this many bytes are queued for the connection.
  std::size_t writeQueueLimit = 512 * 1024;
};

}  // namespace qm::tunnel::yamux
