/*
 * Generates closed-loop HTTP load. runLoad splits the connections over threads, and each thread
 * has a Worker that owns its connections and one epoll instance. Every thread connects first and
 * then waits on a latch, so the warm-up and measuring window are fixed only once all workers are
 * ready. Inside run, each completed answer sends the next request on the same connection, and
 * broken connections are reopened. The loop ends when the window is over and nothing is in flight,
 * or one second later. Each thread fills its own LoadResult, and these are summed at the end.
 */
#include "bench/load_client.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <latch>
#include <memory>
#include <thread>

#include "bench/http_message.h"
#include "bench/socket_util.h"

namespace qm::bench {
namespace {

using Clock = std::chrono::steady_clock;

// One socket and the parser for its current answer. sentAt is when the pending request went out,
// and inFlight means an answer is still owed. Epoll keeps a pointer to this struct, so conns_ is
// sized once in the constructor and never resized.
struct Connection {
  int fd = -1;
  MessageReader reader{MessageReader::Kind::Response};
  Clock::time_point sentAt;
  bool inFlight = false;
};

class Worker {
 public:
  Worker(const LoadSpec& spec, int connections) : spec_(spec), conns_(size_t(connections)) {}
  ~Worker() {
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    if (epoll_ >= 0) ::close(epoll_);
  }

  // False as soon as one connection cannot be opened, which leaves the later ones unopened, and
  // also false when the epoll instance could not be created.
  bool connectAll() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (auto& c : conns_)
      if (!open(c)) return false;
    return epoll_ >= 0;
  }

  // Every connection gets its first request at once. From then on, onReadable keeps each
  // connection busy until windowEnd.
  void run(Clock::time_point windowStart, Clock::time_point windowEnd, LoadResult& out) {
    out_ = &out;
    windowStart_ = windowStart;
    windowEnd_ = windowEnd;
    for (auto& c : conns_) send(c);
    // After the window, answers in flight may finish (not counted), for at most a second.
    const auto drainEnd = windowEnd + std::chrono::seconds(1);
    std::array<epoll_event, 64> events;
    for (;;) {
      auto now = Clock::now();
      // The normal exit: the window is over and every answer has arrived. Because send refuses
      // after windowEnd, inFlight can only go down from here.
      if (now >= windowEnd && std::none_of(conns_.begin(), conns_.end(),
                                           [](const Connection& c) { return c.inFlight; }))
        break;
      if (now >= drainEnd) break;
      reopenBroken(now);
      // The 5 ms timeout makes reopenBroken and both deadline checks run even when no socket
      // becomes readable.
      int n = ::epoll_wait(epoll_, events.data(), int(events.size()), 5);
      for (int i = 0; i < n; ++i) onReadable(*static_cast<Connection*>(events[size_t(i)].data.ptr));
    }
  }

 private:
  bool open(Connection& c) {
    c.fd = connectLoopback(spec_.port);
    if (c.fd < 0) return false;
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    c.reader.reset();
    return true;
  }

  void close(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.inFlight = false;
  }

  void send(Connection& c) {
    // After windowEnd no new request starts, so the connection goes idle and the drain can end
    // early.
    if (c.fd < 0 || Clock::now() >= windowEnd_) return;
    c.reader.reset();
    c.sentAt = Clock::now();
    c.inFlight = true;
    if (!sendAll(c.fd, spec_.request)) fail(c);
  }

  void fail(Connection& c) {
    out_->failures++;
    close(c);
  }

  // Each reopened connection counts as a reconnect and gets its request at once. After a failed
  // open, no reopen is tried for 10 ms.
  void reopenBroken(Clock::time_point now) {
    if (now < nextReopen_) return;
    for (auto& c : conns_) {
      if (c.fd >= 0 || now >= windowEnd_) continue;
      if (!open(c)) {
        out_->failures++;
        nextReopen_ = now + std::chrono::milliseconds(10);
        return;
      }
      out_->reconnects++;
      send(c);
    }
  }

  void onReadable(Connection& c) {
    char buf[16384];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    // A spurious wakeup or an interrupted call: nothing to read yet, so the connection stays as it
    // is.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Data while no request is pending, or a close or error, ends the connection. Only a
    // connection that still owed an answer counts as a failure.
    if (n <= 0 || !c.inFlight) {
      // The peer closed an idle connection (or broke one mid-answer).
      if (c.inFlight) out_->failures++;
      close(c);
      return;
    }
    std::string_view data(buf, size_t(n));
    // The body is thrown away. used is how many bytes the reader took.
    size_t used = c.reader.feed(data, [](std::string_view) {});
    // Only one request is ever outstanding, so bytes left over after a complete answer cannot
    // belong to a later answer and are treated as a failure.
    if (c.reader.failed() || (c.reader.done() && used != data.size())) return fail(c);
    if (!c.reader.done()) return;
    auto now = Clock::now();
    c.inFlight = false;
    bool good = c.reader.status() / 100 == 2;
    if (!good) out_->failures++;
    // Only answers both sent and finished inside the window count. A request sent during the
    // warm-up that ends inside the window is not counted, and neither is a non-2xx answer.
    if (good && c.sentAt >= windowStart_ && now <= windowEnd_) {
      out_->requests++;
      out_->latenciesNs.push_back((now - c.sentAt).count());
    }
    // A closed connection is reopened by reopenBroken on a later loop pass.
    if (!c.reader.keepAlive())
      close(c);
    else
      send(c);
  }

  const LoadSpec& spec_;
  std::vector<Connection> conns_;
  int epoll_ = -1;
  LoadResult* out_ = nullptr;
  Clock::time_point windowStart_, windowEnd_, nextReopen_;
};

}  // namespace

LoadResult runLoad(const LoadSpec& spec) {
  // Never more threads than connections, and at least one. For example, threads=4 with
  // connections=2 gives 2 threads, and connections=0 gives 1 thread.
  int threads = std::clamp(spec.threads, 1, std::max(1, spec.connections));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t)
    workers.push_back(std::make_unique<Worker>(
        spec, spec.connections / threads + (t < spec.connections % threads ? 1 : 0)));

  std::vector<LoadResult> parts(static_cast<size_t>(threads), LoadResult{});
  // char rather than bool, because std::vector<bool> packs bits and the threads write their own
  // entries concurrently.
  std::vector<char> connected(size_t(threads), char(0));
  std::latch ready(threads);
  std::latch go(1);
  Clock::time_point windowStart, windowEnd;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      connected[size_t(t)] = workers[size_t(t)]->connectAll();
      ready.count_down();
      go.wait();
      // Reading windowStart and windowEnd after go.wait() is ordered after the main thread sets
      // them before go.count_down().
      if (connected[size_t(t)]) workers[size_t(t)]->run(windowStart, windowEnd, parts[size_t(t)]);
    });
  }
  ready.wait();
  windowStart = Clock::now() + spec.warmup;
  windowEnd = windowStart + spec.measure;
  go.count_down();
  for (auto& th : pool) th.join();

  LoadResult total;
  total.seconds = std::chrono::duration<double>(spec.measure).count();
  for (size_t t = 0; t < parts.size(); ++t) {
    // A thread that could not connect adds one failure in total, whatever its connection count.
    if (!connected[t]) total.failures++;
    total.requests += parts[t].requests;
    total.failures += parts[t].failures;
    total.reconnects += parts[t].reconnects;
    total.latenciesNs.insert(total.latenciesNs.end(), parts[t].latenciesNs.begin(),
                             parts[t].latenciesNs.end());
  }
  return total;
}

}  // namespace qm::bench
