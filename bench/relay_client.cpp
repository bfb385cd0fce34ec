/*
 * Builds the benchmark's streamed chat request and drives two kinds of client against it.
 * measureDelays reads one stream through exchange, splits the body pieces into lines, and pairs
 * each "ts=" stamp with the blank line that closes its event to get per-event delays. StreamLoad
 * spreads its connections over worker threads. Each Worker connects, sends the request, then reads
 * all of its streams through one epoll loop until they are over or stopAt comes, counting events
 * and bumping the shared started_ and over_ counters. wait() joins the threads before it sums the
 * workers' results, so no result is read while a worker still runs.
 */
#include "bench/relay_client.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "bench/exchange.h"
#include "bench/http_message.h"
#include "bench/socket_util.h"

namespace qm::bench {

std::string streamRequest(std::string_view path, const StreamShape& shape) {
  // The shape text goes inside the user message, where the fake provider finds it. Content-Length
  // is taken from this string, so the body has to be built before the head.
  std::string body = R"({"model":"bench-model","messages":[{"role":"user","content":")" +
                     streamShapeText(shape) + R"("}],"stream":true,"max_tokens":4096})";
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench\r\n"
         "Content-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

DelayResult measureDelays(uint16_t port, const std::string& request, long events) {
  DelayResult out;
  out.delaysNs.reserve(size_t(events));
  out.lineDelaysNs.reserve(size_t(events));
  std::string pending;           // an unfinished line
  std::optional<int64_t> stamp;  // of the event under way
  // A piece can end mid-line, so the text after its last newline stays in pending until a later
  // piece completes it. Each whole line is timed with the arrival of the piece that ended it.
  auto onPiece = [&](std::string_view piece, Clock::time_point arrived) {
    int64_t now = arrived.time_since_epoch().count();
    pending.append(piece);
    size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, end - start);
      // A stamped line starts a content event. Its line delay is recorded at once, and the stamp
      // is kept until the event's closing blank line. from_chars leaves sent at 0 when no digits
      // follow.
      if (size_t t = line.find("ts="); t != std::string_view::npos) {
        int64_t sent = 0;
        std::from_chars(line.data() + t + 3, line.data() + line.size(), sent);
        stamp = sent;
        out.lineDelaysNs.push_back(now - sent);
      } else if (line.empty() && stamp) {
        out.delaysNs.push_back(now - *stamp);
        stamp.reset();
      }
      start = end + 1;
    }
    // Drops every consumed line in one step. For example, pending "a\nb" leaves "b", with start at
    // 2.
    pending.erase(0, start);
  };
  auto r = exchange(port, request, onPiece, std::chrono::seconds(10));
  out.error = r.error;
  // A transport error from exchange wins. A finished exchange with another status becomes "HTTP
  // <status>". Only when both are clear must the event count match exactly.
  if (r.ok && r.status != 200) out.error = "HTTP " + std::to_string(r.status);
  if (out.error.empty() && long(out.delaysNs.size()) != events)
    out.error =
        "got " + std::to_string(out.delaysNs.size()) + " of " + std::to_string(events) + " events";
  return out;
}

namespace {

// Per-connection state of the epoll loop. last carries the previous piece's final byte, so an
// event end split across reads is still seen: "x\n" then "\ndata" counts as one event.
struct Stream {
  int fd = -1;
  MessageReader reader{MessageReader::Kind::Response};
  bool sawEvent = false;
  char last = 0;  // the body's last byte so far
};

}  // namespace

// epoll's data.ptr points into streams_. That vector is sized once in the constructor and never
// resized, which keeps those pointers valid.
struct StreamLoad::Worker {
  Worker(const StreamLoadSpec& spec, int connections, std::atomic<int>& started,
         std::atomic<int>& over)
      : spec_(spec), streams_(size_t(connections)), started_(started), over_(over) {}
  ~Worker() {
    for (auto& s : streams_)
      if (s.fd >= 0) ::close(s.fd);
    if (epoll_ >= 0) ::close(epoll_);
  }

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (auto& s : streams_) open(s);
    std::array<epoll_event, 128> events;
    while (open_ > 0) {
      auto now = Clock::now();
      if (now >= spec_.stopAt) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(spec_.stopAt - now);
      // The loop wakes at least every 50 ms and no later than just after stopAt. With 7 ms left
      // the timeout is 8; with under 1 ms it is 1; with 2 s left it is 50.
      int timeout = int(std::clamp<int64_t>(left.count() + 1, 1, 50));
      int n = ::epoll_wait(epoll_, events.data(), int(events.size()), timeout);
      for (int i = 0; i < n; ++i) onReadable(*static_cast<Stream*>(events[size_t(i)].data.ptr));
    }
    // Streams still open when the loop left at stopAt are counted as cut, not failed.
    for (auto& s : streams_)
      if (s.fd >= 0) {
        result.cut++;
        close(s);
      }
    // RUSAGE_THREAD measures only the calling thread, so each worker reports its own user plus
    // system time, and wait() adds them up.
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  StreamLoadResult result;

 private:
  // open_ is raised only after connect succeeds, matching close, which lowers it only for a valid
  // fd. The request is sent while the socket still blocks. The socket is then made non-blocking so
  // that recv in the loop returns EAGAIN instead of stalling.
  void open(Stream& s) {
    s.fd = connectLoopback(spec_.port);
    if (s.fd < 0) return fail(s, "cannot connect to 127.0.0.1:" + std::to_string(spec_.port));
    open_++;
    if (!sendAll(s.fd, spec_.request)) return fail(s, "cannot send the request");
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &s;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
  }

  // Runs once per stream, whatever its end, even after a failed connect. So over_ always reaches
  // the stream count.
  void close(Stream& s) {
    if (s.fd >= 0) {
      ::close(s.fd);
      open_--;
    }
    s.fd = -1;
    over_.fetch_add(1);
  }

  void fail(Stream& s, const std::string& why) {
    result.failed++;
    if (result.firstError.empty()) result.firstError = why;
    close(s);
  }

  void onReadable(Stream& s) {
    // One recv per readiness report. EPOLLIN is level-triggered, so data still left is reported
    // again on the next epoll_wait.
    ssize_t n = ::recv(s.fd, buf_, sizeof buf_, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return fail(s, "connection closed before the answer was complete");
    auto arrived = Clock::now();
    // The whole read is placed in or out of the window by its arrival time, so every event ended
    // in this read counts the same way.
    bool counted = arrived >= spec_.countFrom && arrived < spec_.countUntil;
    uint64_t ended = 0;
    s.reader.feed(std::string_view(buf_, size_t(n)), [&](std::string_view piece) {
      if (counted) result.bytesInWindow += piece.size();
      // An event ends where a newline directly follows another newline. For a newline at the
      // piece's first byte, the preceding byte is the one kept in s.last.
      for (const char* p = piece.data(); p < piece.data() + piece.size(); ++p) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', size_t(piece.data() + piece.size() - p)));
        if (!nl) break;
        char before = nl == piece.data() ? s.last : nl[-1];
        if (before == '\n') ended++;
        p = nl;
      }
      if (!piece.empty()) s.last = piece.back();
    });
    result.events += ended;
    if (counted) result.eventsInWindow += ended;
    // started_ grows at most once per connection, on the first read that ends an event.
    if (ended > 0 && !s.sawEvent) {
      s.sawEvent = true;
      started_.fetch_add(1);
    }
    if (s.reader.failed()) return fail(s, "malformed answer");
    // A stream stays open until the reader has the whole answer. Only then is the status checked.
    if (!s.reader.done()) return;
    if (s.reader.status() != 200) return fail(s, "HTTP " + std::to_string(s.reader.status()));
    result.completed++;
    close(s);
  }

  const StreamLoadSpec& spec_;
  std::vector<Stream> streams_;
  std::atomic<int>& started_;
  std::atomic<int>& over_;
  int epoll_ = -1;
  int open_ = 0;
  char buf_[65536];
};

StreamLoad::StreamLoad(StreamLoadSpec spec) : spec_(std::move(spec)) {
  // Connections are dealt out as evenly as possible, with the extras going to the first workers:
  // 10 connections on 3 threads gives 4, 3, 3. The thread count is capped at the connection count
  // but never below 1.
  int threads = std::clamp(spec_.threads, 1, std::max(1, spec_.connections));
  for (int t = 0; t < threads; ++t)
    workers_.push_back(std::make_unique<Worker>(
        spec_, spec_.connections / threads + (t < spec_.connections % threads ? 1 : 0), started_,
        over_));
  // Each thread gets a raw pointer to a Worker owned by workers_. Workers also hold references to
  // spec_ and the counters, so the destructor's wait() must join the threads before these members
  // go away.
  for (auto& w : workers_) threads_.emplace_back([w = w.get()] { w->run(); });
}

StreamLoad::~StreamLoad() { wait(); }

// After the first call, threads_ is empty. A later call, such as the destructor's, joins nothing
// and just sums the kept results again.
StreamLoadResult StreamLoad::wait() {
  for (auto& t : threads_) t.join();
  threads_.clear();
  StreamLoadResult total;
  for (auto& w : workers_) {
    const auto& r = w->result;
    total.eventsInWindow += r.eventsInWindow;
    total.bytesInWindow += r.bytesInWindow;
    total.events += r.events;
    total.completed += r.completed;
    total.cut += r.cut;
    total.failed += r.failed;
    total.cpuSeconds += r.cpuSeconds;
    // The first error comes from the first worker, in order, that recorded one.
    if (total.firstError.empty()) total.firstError = r.firstError;
  }
  return total;
}

}  // namespace qm::bench
