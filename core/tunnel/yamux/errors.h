// Why a session or one of its operations ended, as error codes that sit next
// to Asio's own (eof, connection_reset, operation_aborted, broken_pipe).
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace qm::tunnel::yamux {

enum class Errc {
  sessionClosed = 1,  // the session is over (stream operations, open)
  remoteGoAway,       // the peer said go-away: no new streams
  streamsExhausted,   // no stream ids left
  protocolError,      // the peer broke the protocol; we sent go-away 1
  peerError,          // the peer's go-away carried an error code
  keepAliveTimeout,   // a keep-alive ping went unanswered
  writeTimeout,       // a connection write did not finish in time
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(Errc e) { return {int(e), category()}; }

}  // namespace qm::tunnel::yamux

template <>
struct boost::system::is_error_code_enum<qm::tunnel::yamux::Errc> : std::true_type {};
