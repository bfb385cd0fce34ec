// The client's side of one relayed request: where the answer is written.
//
// Header fields and the status are collected first and go out with the first
// flush or body bytes; writes are buffered until flushed. A writer whose
// client went away fails its writes from then on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <string_view>

namespace qm::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's header fields; changes after the head went out are lost.
  http::fields& header() { return header_; }
  // Sets the status; only the first call counts.
  void writeHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  int status() const { return status_ == 0 ? 200 : status_; }

  // Body bytes (status 200 unless set). False once the client is gone.
  virtual asio::awaitable<bool> write(std::string_view data) = 0;
  // Whether flush() reaches the client at once.
  virtual bool canFlush() const = 0;
  // Sends the head, if not yet sent, and all buffered bytes.
  virtual asio::awaitable<bool> flush() = 0;

 protected:
  http::fields header_;
  int status_ = 0;
};

}  // namespace qm::relay
