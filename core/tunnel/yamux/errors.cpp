/*
 * Gives the Errc values a Boost error category named "yamux", so they can be compared, printed and
 * carried in error_code next to Asio's own codes; make_error_code in the header pairs each value
 * with the single category object returned by category().
 */
#include "core/tunnel/yamux/errors.h"

#include <string>

namespace qm::tunnel::yamux {
namespace {

// Boost's error_category has a protected non-virtual destructor, which
// -Wnon-virtual-dtor reports although nothing deletes through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    switch (Errc(ev)) {
      case Errc::sessionClosed:
        return "session closed";
      case Errc::remoteGoAway:
        return "remote end is not accepting streams";
      case Errc::streamsExhausted:
        return "stream ids exhausted";
      case Errc::protocolError:
        return "protocol error";
      case Errc::peerError:
        return "peer ended the session with an error";
      case Errc::keepAliveTimeout:
        return "keep-alive timeout";
      case Errc::writeTimeout:
        return "connection write timeout";
    }
    // Reached for any int that matches no enumerator, such as a code built from a raw value,
    // because the switch only names the seven known ones.
    return "unknown yamux error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& category() {
  // A function-local static, so every code made by make_error_code refers to this one object; C++
  // makes its first-call construction thread-safe.
  static const Category instance;
  return instance;
}

}  // namespace qm::tunnel::yamux
