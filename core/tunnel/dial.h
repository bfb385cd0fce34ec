// Opening the TCP connection to the gateway.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/error.h"

namespace qm::tunnel {

// Resolves "host:port" and connects, both within `timeout`. (References, not
// copies, as parameters: g++ 12 destroys by-value coroutine parameters twice.) Errors read like
// "dial tcp 127.0.0.1:19000: connect: Connection refused".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial(const std::string& address,
                                                                  std::chrono::milliseconds timeout);

}  // namespace qm::tunnel
