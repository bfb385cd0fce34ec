/*
 * Writes the relay's answer onto one request's client socket. write gathers bytes in pending_
 * until 4 KiB are held, flush pushes them out and finish ends the answer. The first send fixes the
 * status line and headers and chooses chunked framing or, for HTTP/1.0, a body ended by the close;
 * an answer reaching finish with nothing sent goes out whole with a Content-Length. failed_
 * latches the first socket error, and every later call then returns false.
 */
#include "core/proxies/connection_writer.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qm::proxies {

namespace {
constexpr size_t kBufferLimit = 4096;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Framing is ours: the handler's own framing fields never go out.
bool framingField(http::field f) {
  return f == http::field::content_length || f == http::field::transfer_encoding ||
         f == http::field::connection;
}
}  // namespace

bool ConnectionWriter::bodyAllowed() const {
  int s = status();
  // No body is sent for 1xx, 204, 304 or any answer to HEAD; send and finish drop the bytes.
  return !(s < 200 || s == 204 || s == 304) && req_.header().method() != http::verb::head;
}

std::string ConnectionWriter::head(bool chunked, std::optional<size_t> contentLength) const {
  int s = status();
  // A status outside three digits goes out as 500.
  if (s < 100 || s > 999) s = 500;
  const auto& request = req_.header();
  std::string out = request.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(s);
  out += ' ';
  out += http::obsolete_reason(http::int_to_status(unsigned(s)));
  out += "\r\n";
  for (const auto& f : header_) {
    if (framingField(f.name())) continue;
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  int code = status();
  bool noBodyStatus = code < 200 || code == 204 || code == 304;
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!noBodyStatus && contentLength) {
    out += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  }
  // HTTP/1.0 and requests without keep-alive get Connection: close; otherwise a Connection value
  // the handler set is passed through.
  if (!request.keep_alive() || request.version() == 10) {
    out += "Connection: close\r\n";
  } else if (auto c = header_.find(http::field::connection); c != header_.end()) {
    out += "Connection: ";
    out += c->value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<bool> ConnectionWriter::send(std::string_view bytes, bool last) {
  if (failed_) co_return false;
  std::string prefix;
  if (!headSent_) {
    // Chunking is fixed on the first send: HTTP/1.1 with a body allowed.
    chunked_ = req_.header().version() != 10 && bodyAllowed();
    prefix = head(chunked_, std::nullopt);  // an HTTP/1.0 body ends with the connection
    headSent_ = true;
  }
  if (!bodyAllowed()) bytes = {};
  std::string size, suffix;
  if (chunked_ && !bytes.empty()) {
    char hex[20];
    size = std::string(hex, size_t(std::snprintf(hex, sizeof hex, "%zx\r\n", bytes.size())));
    suffix = "\r\n";
  }
  // The zero-length chunk ends a chunked body on the last send.
  if (chunked_ && last) suffix += "0\r\n\r\n";
  std::array<asio::const_buffer, 4> buffers{asio::buffer(prefix), asio::buffer(size),
                                            asio::buffer(bytes.data(), bytes.size()),
                                            asio::buffer(suffix)};
  auto [ec, n] = co_await asio::async_write(req_.socket, buffers, kTuple);
  (void)n;
  if (ec) failed_ = true;
  co_return !failed_;
}

asio::awaitable<bool> ConnectionWriter::write(std::string_view data) {
  if (failed_) co_return false;
  if (status_ == 0) status_ = 200;
  // Example: with 4000 bytes pending, 90 more are kept, but 100 more make 4100 and all 4100 go out
  // as one chunk.
  if (pending_.size() + data.size() < kBufferLimit) {
    pending_.append(data);
    co_return true;
  }
  // A large write with nothing pending is sent directly, without copying into pending_.
  if (pending_.empty()) co_return co_await send(data, false);
  pending_.append(data);
  bool ok = co_await send(pending_, false);
  pending_.clear();
  co_return ok;
}

asio::awaitable<bool> ConnectionWriter::flush() {
  if (failed_) co_return false;
  if (status_ == 0) status_ = 200;
  // Before the head is out, a flush sends it even with nothing pending, which commits the answer
  // to streamed framing.
  if (headSent_ && pending_.empty()) co_return true;
  bool ok = co_await send(pending_, false);
  pending_.clear();
  co_return ok;
}

asio::awaitable<bool> ConnectionWriter::finish() {
  if (failed_) co_return false;
  const auto& request = req_.header();
  bool keepAlive = request.keep_alive() && request.version() != 10;
  if (!headSent_) {
    // The whole answer is here: send it with its length.
    std::string out = head(false, bodyAllowed() ? pending_.size() : 0);
    headSent_ = true;
    if (bodyAllowed()) out += pending_;
    pending_.clear();
    auto [ec, n] = co_await asio::async_write(req_.socket, asio::buffer(out), kTuple);
    (void)n;
    if (ec) failed_ = true;
    co_return !failed_ && keepAlive;
  }
  bool ok = co_await send(pending_, true);
  pending_.clear();
  // After a streamed answer the connection is reusable only if it was chunked, so HTTP/1.0 and
  // bodiless streamed answers make finish return false.
  bool reusable = ok && keepAlive && chunked_;
  co_return reusable;
}

}  // namespace qm::proxies
