// One incoming request on its way through the relay: the client's answer
// writer, the request itself, its cancellation and a few scratch values.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/base/error.h"
#include "core/relay/cancellation.h"
#include "core/relay/response_writer.h"

namespace qm::relay {

struct IncomingRequest {
  std::string method;
  std::string target;  // path and query as received
  http::fields headers;
  std::string remoteAddress;  // host:port
  // Reads what is left of the body.
  std::function<asio::awaitable<Result<std::string>>()> readBody;
  // Cancelled when the client goes away; none for a request without one.
  std::shared_ptr<Cancellation> cancellation;
};

class RelayContext {
 public:
  RelayContext(ResponseWriter& writer, IncomingRequest& request) : W(writer), R(request) {}

  ResponseWriter& W;
  IncomingRequest& R;

  void Set(const std::string& key, std::any value);
  std::optional<std::any> Get(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  int64_t GetInt(const std::string& key) const;
  std::optional<std::map<std::string, std::string>> GetStringMapString(
      const std::string& key) const;

  IncomingRequest& Request() { return R; }
  ResponseWriter& Writer() { return W; }
  // The request's cancellation, or one that is never cancelled.
  Cancellation& Context();

  // The whole body; later calls give the same bytes again. A read error is
  // returned and changes nothing.
  asio::awaitable<Result<std::string>> ReadBody();

  // Server-sent events from a step function, flushed after each step, until
  // the step returns false (or the client is gone).
  asio::awaitable<void> Stream(const std::function<asio::awaitable<bool>(ResponseWriter&)>& step);

  // The first X-Forwarded-For value as received, else the remote host:port.
  std::string ClientIP() const;

 private:
  mutable std::shared_mutex mu;  // guards values
  std::map<std::string, std::any> values;
  Cancellation never_;
};

inline RelayContext NewRelayContext(ResponseWriter& writer, IncomingRequest& request) {
  return RelayContext(writer, request);
}

// Writes a plain-text reply: the message and a newline, text/plain in UTF-8,
// content sniffing forbidden.
asio::awaitable<void> writeTextReply(ResponseWriter& w, int status, std::string_view message);

}  // namespace qm::relay
