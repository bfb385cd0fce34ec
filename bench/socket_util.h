// Plain loopback sockets for the benchmark's client side.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::bench {

// A blocking TCP connection to 127.0.0.1:port with Nagle off, or -1.
int connectLoopback(uint16_t port);

// Writes all of data (waiting when the socket is non-blocking and full);
// false when the connection failed.
bool sendAll(int fd, std::string_view data);

// A port on 127.0.0.1 where nothing listens right now.
uint16_t freeLoopbackPort();

}  // namespace qm::bench
