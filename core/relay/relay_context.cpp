/*
 * Per-request context: a string-keyed value store under a shared mutex, with typed getters that
 * give a default on a missing key or another type. It also provides cached body reading, an
 * event-stream loop, the client address and a plain-text reply helper.
 */
#include "core/relay/relay_context.h"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace qm::relay {

void RelayContext::Set(const std::string& key, std::any value) {
  std::unique_lock lock(mu);
  values[key] = std::move(value);
}

std::optional<std::any> RelayContext::Get(const std::string& key) const {
  std::shared_lock lock(mu);
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  // A copy of the value is returned, so callers hold no lock.
  return it->second;
}

std::string RelayContext::GetString(const std::string& key) const {
  auto v = Get(key);
  if (!v) return "";
  if (const auto* s = std::any_cast<std::string>(&*v)) return *s;
  return "";
}

int64_t RelayContext::GetInt(const std::string& key) const {
  auto v = Get(key);
  if (!v) return 0;
  // Only int and int64_t values are read; any other type gives 0.
  if (const auto* i = std::any_cast<int>(&*v)) return *i;
  if (const auto* l = std::any_cast<int64_t>(&*v)) return *l;
  return 0;
}

std::optional<std::map<std::string, std::string>> RelayContext::GetStringMapString(
    const std::string& key) const {
  auto v = Get(key);
  if (!v) return std::nullopt;
  if (const auto* m = std::any_cast<std::map<std::string, std::string>>(&*v)) return *m;
  return std::nullopt;
}

// A request with no cancellation gets the member one, which is never cancelled.
Cancellation& RelayContext::Context() { return R.cancellation ? *R.cancellation : never_; }

asio::awaitable<Result<std::string>> RelayContext::ReadBody() {
  if (!R.readBody) co_return std::string();
  auto body = co_await R.readBody();
  if (!body) co_return body;
  // After the first success the reader is replaced by one replaying a copy of the bytes. On an
  // error the reader is left as it was.
  R.readBody = [bytes = *body]() -> asio::awaitable<Result<std::string>> { co_return bytes; };
  co_return body;
}

asio::awaitable<void> RelayContext::Stream(
    const std::function<asio::awaitable<bool>(ResponseWriter&)>& step) {
  if (!W.canFlush()) {
    co_await writeTextReply(W, 500, "streaming not supported");
  } else {
    // Set before the first step so they go out with the first flush.
    W.header().set(http::field::content_type, "text/event-stream");
    W.header().set(http::field::cache_control, "no-cache");
    W.header().set(http::field::connection, "keep-alive");
    bool more = true;
    while (more) {
      more = co_await step(W);
      // A false from the step or a failed flush ends the loop.
      if (more) more = co_await W.flush();
    }
  }
}

std::string RelayContext::ClientIP() const {
  auto it = R.headers.find("X-Forwarded-For");
  // The whole header value is returned as received, including any comma-separated list; an empty
  // value falls back to the socket address.
  if (it != R.headers.end() && !it->value().empty()) return std::string(it->value());
  return R.remoteAddress;
}

asio::awaitable<void> writeTextReply(ResponseWriter& w, int status, std::string_view message) {
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // Only the first writeHeader counts, so a status set earlier wins.
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  co_await w.write(body);
}

}  // namespace qm::relay
