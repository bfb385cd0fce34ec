/*
 * Runs one request over a fresh blocking loopback connection and reads the answer through a
 * MessageReader, timestamping each recv and passing body pieces on with that time; measureStream
 * builds a streamed request on it and turns the pieces back into server-sent events to compute
 * per-event delays.
 */
#include "bench/exchange.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>

#include "bench/http_message.h"
#include "bench/socket_util.h"

namespace qm::bench {

ExchangeResult exchange(uint16_t port, std::string_view request, const OnPiece& onPiece,
                        std::chrono::milliseconds timeout) {
  ExchangeResult result;
  int fd = connectLoopback(port);
  if (fd < 0) {
    result.error = "cannot connect to 127.0.0.1:" + std::to_string(port);
    return result;
  }
  timeval tv{};
  // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 us; with
  // SO_RCVTIMEO set, a silent peer makes recv return an error instead of blocking forever.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  MessageReader reader(MessageReader::Kind::Response);
  if (!sendAll(fd, request)) result.error = "cannot send the request";
  char buf[16384];
  while (result.error.empty() && !reader.done()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Taken before parsing, so every piece from this recv shares one arrival time that excludes
    // the reader's work.
    auto arrived = std::chrono::steady_clock::now();
    if (n <= 0) {
      result.error = n == 0 ? "connection closed before the answer was complete"
                            : "no answer within the timeout";
      break;
    }
    reader.feed(std::string_view(buf, size_t(n)),
                [&](std::string_view piece) { onPiece(piece, arrived); });
    if (reader.failed()) result.error = "malformed answer";
  }
  ::close(fd);
  result.status = reader.status();
  result.ok = result.error.empty();
  return result;
}

StreamResult measureStream(uint16_t port, int events, int gapUs) {
  std::string request = "GET /v1/stream?n=" + std::to_string(events) +
                        "&gap_us=" + std::to_string(gapUs) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                        "Connection: close\r\n\r\n";
  StreamResult out;
  std::string pending;
  int done = 0;
  auto onPiece = [&](std::string_view piece, std::chrono::steady_clock::time_point arrived) {
    pending.append(piece);
    size_t end;
    while ((end = pending.find("\n\n")) != std::string::npos) {
      std::string_view event(pending.data(), end);
      size_t t = event.find("\"t\":");
      if (t != std::string_view::npos) {
        int64_t sent = 0;
        // t + 4 skips "t":; from_chars stops at the closing brace, since "t" is the last field the
        // backend writes.
        std::from_chars(event.data() + t + 4, event.data() + event.size(), sent);
        out.delaysNs.push_back(arrived.time_since_epoch().count() - sent);
      } else if (event == "data: [DONE]") {
        done++;
      }
      // Bytes after the blank line stay in pending, since an event can be split across recv calls
      // or chunks.
      pending.erase(0, end + 2);
    }
  };
  auto r = exchange(port, request, onPiece, std::chrono::seconds(10));
  out.error = r.error;
  // A transport error wins, then a non-200 status, then a wrong count: 299 of 300 events gives
  // "got 299 of 300 events".
  if (r.ok && r.status != 200) out.error = "HTTP " + std::to_string(r.status);
  if (out.error.empty() && (int(out.delaysNs.size()) != events || done != 1))
    out.error =
        "got " + std::to_string(out.delaysNs.size()) + " of " + std::to_string(events) + " events";
  out.ok = out.error.empty();
  return out;
}

}  // namespace qm::bench
