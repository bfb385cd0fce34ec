/*
 * Serves HTTP/1.1 on a loopback listener with Beast and Asio coroutines. listen binds, start
 * spawns acceptLoop on the acceptor's strand, and each accepted socket gets its own strand and a
 * serveConnection coroutine that reads one header at a time, checks it in dispatch, calls the
 * handler and skips or refuses any body left unread. State is shared by the server, coroutines and
 * posted tasks: the acceptor, the stopping flag, and the live connections guarded by mu. shutdown
 * closes the acceptor and idle connections; busy ones close once their answer is out.
 */
#include "core/proxies/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/base/log.h"

namespace qm::proxies {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// Awaited operations return their error codes as values instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A body the handler left unread is skipped up to this size; past it the
// connection closes instead.
constexpr uint64_t kDiscardLimit = 256 * 1024;
// When we close first, we wait this long for the client's last bytes so that
// closing does not reset the connection under our final answer.
constexpr auto kLingerTime = 500ms;

// One accepted connection. Its socket lives on a strand of its own and only
// code running there touches it.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool idle = false;  // waiting for the next request (read on the strand only)
};

// The answer for a request that never reached a handler; the connection
// closes after it.
std::string rawError(std::string_view status, std::string_view detail = {}) {
  // Example: rawError("400 Bad Request", "x") gives the body "400 Bad Request: x" and
  // Content-Length: 18.
  std::string body(status);
  if (!detail.empty()) body += ": " + std::string(detail);
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer for a request that could not be read; nothing when the read
// failed for a reason that deserves none (end of stream, aborted).
std::optional<std::string> malformedReply(const error_code& ec) {
  // Beast parse errors are told apart from socket errors by category, taken once from any one of
  // its codes; a socket error gets no reply.
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  if (ec.category() != httpCategory) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  // An oversized header gets 431 and every other parse error gets 400.
  if (ec == http::error::header_limit) return rawError("431 Request Header Fields Too Large");
  return rawError("400 Bad Request");
}

// The URL of a request target in origin form ("/path?query") or absolute
// form ("http://host/path"); nothing for anything else.
std::optional<boost::urls::url_view> parseTarget(std::string_view target) {
  // A target starting with / is parsed in origin form, anything else as an absolute URI.
  auto parsed = !target.empty() && target.front() == '/' ? boost::urls::parse_origin_form(target)
                                                         : boost::urls::parse_absolute_uri(target);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// A decoded path in the form it takes in a URL: characters that may not stand
// in a path are percent-encoded.
std::string encodePath(std::string_view path) {
  // Example: "/a b" becomes "/a%20b"; letters, digits and the listed characters stay, and every
  // other byte becomes % and two upper-case hex digits.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || kAllowed.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

asio::awaitable<bool> writeRaw(tcp::socket& socket, std::string text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
  (void)n;
  co_return false;  // raw answers always close the connection
}

asio::awaitable<bool> redirect(ServerRequest& req, std::string location) {
  const auto& h = req.header();
  http::response<http::empty_body> res{http::status::moved_permanently, h.version()};
  res.set(http::field::location, location);
  res.content_length(0);
  // The 301 has no body and keeps the client's keep-alive choice, so the same connection can carry
  // the retried request.
  res.keep_alive(h.keep_alive());
  auto [ec, n] = co_await http::async_write(req.socket, res, kTuple);
  (void)n;
  co_return !ec && h.keep_alive();
}

// Checks the request line and either answers it here or passes it on.
asio::awaitable<bool> dispatch(const Handler& handler, ServerRequest& req) {
  const auto& h = req.header();
  // HTTP/1.1 requires a Host header, while HTTP/1.0 requests may lack one.
  if (h.version() == 11 && h.find(http::field::host) == h.end())
    co_return co_await writeRaw(req.socket,
                                rawError("400 Bad Request", "missing required Host header"));
  if (h.target() == "*") {
    // The asterisk target is allowed only for OPTIONS, which gets an empty 200 here.
    if (h.method() != http::verb::options)
      co_return co_await writeRaw(req.socket, rawError("400 Bad Request"));
    http::response<http::empty_body> res{http::status::ok, h.version()};
    res.content_length(0);
    res.keep_alive(h.keep_alive());
    auto [ec, n] = co_await http::async_write(req.socket, res, kTuple);
    (void)n;
    co_return !ec && h.keep_alive();
  }
  auto url = parseTarget(h.target());
  if (!url) co_return co_await writeRaw(req.socket, rawError("400 Bad Request"));
  // The path is taken decoded, so cleaning sees real dots and slashes, and encodePath re-encodes
  // the result.
  std::string path = url->path();
  // Example: "/a//b/../c?q=1" is redirected to "/a/c?q=1", while a path already clean goes on to
  // the handler.
  if (std::string clean = cleanPath(path); clean != path) {
    std::string location = encodePath(clean);
    if (!url->encoded_query().empty()) location += "?" + std::string(url->encoded_query());
    co_return co_await redirect(req, std::move(location));
  }
  // A handler that throws is logged and the connection closes, as a false return would do.
  try {
    co_return co_await handler(req);
  } catch (const std::exception& e) {
    QLOG("http: error serving %s: %s", req.remote.address().to_string(), e.what());
  }
  co_return false;
}

// Reads and drops what is left of a request body; false when it is too long
// or the read fails (the connection must then close).
asio::awaitable<bool> discardBody(ServerRequest& req) {
  char scratch[8192];
  uint64_t total = 0;
  // Each read lets the parser fill scratch with body bytes; need_buffer only means scratch is
  // full, and the bytes taken are measured from the room left.
  while (!req.parser.is_done()) {
    auto& body = req.parser.get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    auto [ec, n] = co_await http::async_read_some(req.socket, req.buffer, req.parser, kTuple);
    (void)n;
    if (ec && ec != http::error::need_buffer) co_return false;
    total += sizeof scratch - body.size;
    if (total > kDiscardLimit) co_return false;
  }
  co_return true;
}

// Half-closes, waits briefly for the client to finish sending, then closes.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
    char scratch[4096];
    // One timer bounds the whole wait to 500 ms; the loop also stops at end of stream, at a read
    // error, or past 256 KiB read.
    for (uint64_t total = 0; total <= kDiscardLimit;) {
      auto got = co_await (socket.async_read_some(asio::buffer(scratch), kTuple) ||
                           timer.async_wait(kTuple));
      if (got.index() != 0) break;
      auto [readError, n] = std::get<0>(got);
      if (readError) break;
      total += n;
    }
  }
  socket.close(ec);
}

bool expectsContinue(const http::request<http::buffer_body>& h) {
  auto it = h.find(http::field::expect);
  // The Expect value is compared without regard to case.
  return it != h.end() && beast::iequals(it->value(), "100-continue");
}

bool temporaryAcceptError(const error_code& ec) {
  // Running out of descriptors, buffer space or memory can pass, so acceptLoop retries these
  // instead of stopping.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

// Posted tasks and coroutines each copy the shared_ptr, so this state lives as long as any of
// them.
struct HttpServer::State {
  explicit State(tcp::acceptor a)
      : acceptor(std::move(a)), acceptStrand(asio::make_strand(acceptor.get_executor())) {}

  tcp::acceptor acceptor;  // touched on acceptStrand only
  asio::strand<asio::any_io_executor> acceptStrand;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::unordered_set<std::shared_ptr<Connection>> connections;
};

Result<std::shared_ptr<HttpServer>> HttpServer::listen(asio::io_context& io, uint16_t port,
                                                       Handler handler) {
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error{"socket: " + ec.message()};
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error{"bind: " + ec.message()};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen: " + ec.message()};
  return std::shared_ptr<HttpServer>(new HttpServer(io, std::move(acceptor), std::move(handler)));
}

HttpServer::HttpServer(asio::io_context& io, tcp::acceptor acceptor, Handler handler)
    : io_(io),
      state_(std::make_shared<State>(std::move(acceptor))),
      handler_(std::move(handler)),
      port_(0) {
  error_code ec;
  // Port 0 lets the system pick one, and the bound port is read back here.
  port_ = state_->acceptor.local_endpoint(ec).port();
}

HttpServer::~HttpServer() = default;

void HttpServer::start(std::function<void(const Error&)> onServeError) {
  asio::co_spawn(
      state_->acceptStrand,
      [self = shared_from_this(), onServeError = std::move(onServeError)]() mutable {
        return self->acceptLoop(std::move(onServeError));
      },
      asio::detached);
}

void HttpServer::shutdown() {
  auto state = state_;
  // exchange makes every later call return at once, so the work below runs once.
  if (state->stopping.exchange(true)) return;
  // The acceptor is closed on its own strand, which ends the pending accept; acceptLoop then sees
  // stopping and returns.
  asio::post(state->acceptStrand, [state] {
    error_code ec;
    state->acceptor.close(ec);
  });
  // The set is copied under the lock, and the closes are posted after it is released.
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(state->mu);
    connections.assign(state->connections.begin(), state->connections.end());
  }
  // Connections busy with a request close once their answer is out.
  for (auto& conn : connections) {
    // This check runs on the connection's strand, where idle is written; an idle connection is
    // closed, which fails its header read, and a busy one finds stopping at its next loop.
    asio::post(conn->socket.get_executor(), [conn] {
      if (!conn->idle) return;
      error_code ec;
      conn->socket.close(ec);
    });
  }
}

asio::awaitable<void> HttpServer::acceptLoop(std::function<void(const Error&)> onServeError) {
  auto state = state_;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    // Each connection gets a new strand, and the accepted socket is bound to it.
    asio::any_io_executor strand = asio::make_strand(io_);
    auto [ec, socket] = co_await state->acceptor.async_accept(strand, kTuple);
    // A socket accepted after shutdown began is dropped, which closes it.
    if (state->stopping) co_return;
    if (ec && temporaryAcceptError(ec)) {
      // Out of descriptors or memory: wait a little for some to be freed.
      QLOG("http: Accept error: %s; retrying in %v", ec.message(), backoff);
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
      co_await timer.async_wait(kTuple);
      // The wait doubles from 5 ms: 5, 10, 20 up to 640, then stays at 1 s until an accept
      // succeeds.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    if (ec) {
      if (onServeError) onServeError(Error{"accept: " + ec.message()});
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    error_code ignored;
    // Nagle's delay is turned off, and a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(
        strand,
        [self = shared_from_this(), s = std::move(socket)]() mutable {
          return self->serveConnection(std::move(s));
        },
        asio::detached);
  }
}

asio::awaitable<void> HttpServer::serveConnection(tcp::socket socket) {
  auto state = state_;
  auto conn = std::make_shared<Connection>(std::move(socket));
  {
    std::lock_guard lock(state->mu);
    // stopping is checked under the lock shutdown copies the set under, so each connection is
    // either in that copy or sees stopping and ends here.
    if (state->stopping) co_return;
    state->connections.insert(conn);
  }
  error_code ec;
  const tcp::endpoint remote = conn->socket.remote_endpoint(ec);
  beast::flat_buffer buffer;
  bool linger = false;
  for (;;) {
    // Each request gets a fresh parser; the body limit is lifted because handlers stream bodies
    // instead of holding them.
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    // shutdown's posted close can run only while this coroutine waits in the read below, so a
    // close there aborts the read, which gets no reply, and the loop ends.
    conn->idle = true;
    if (state->stopping) break;
    auto [readError, n] = co_await http::async_read_header(conn->socket, buffer, parser, kTuple);
    (void)n;
    conn->idle = false;
    if (readError) {
      // Only parse errors get an answer, and the connection then closes with lingering.
      if (auto reply = malformedReply(readError)) {
        co_await writeRaw(conn->socket, *reply);
        linger = true;
      }
      break;
    }
    ServerRequest req{conn->socket, buffer, parser, remote};
    if (!co_await dispatch(handler_, req)) {
      linger = true;
      break;
    }
    // A body the handler left unread must be consumed before the next header can be read from the
    // same socket.
    if (!parser.is_done()) {
      // The client may still wait for "100 Continue" before sending the body.
      if (expectsContinue(parser.get()) || !co_await discardBody(req)) {
        linger = true;
        break;
      }
    }
  }
  {
    // The connection leaves the set before closing, so shutdown no longer reaches it.
    std::lock_guard lock(state->mu);
    state->connections.erase(conn);
  }
  if (linger) {
    co_await lingeringClose(conn->socket);
  } else {
    // A normal end closes both directions at once.
    conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    conn->socket.close(ec);
  }
}

asio::awaitable<Result<std::string>> readWholeBody(ServerRequest& req) {
  std::string out;
  // A request with no body, or one whose body is already read, gives an empty string.
  if (req.parser.is_done()) co_return out;
  // 100 Continue is sent only to clients of HTTP/1.1 or later that asked for it, just before the
  // body is read.
  if (expectsContinue(req.header()) && req.header().version() >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(req.socket, asio::buffer(kContinue), kTuple);
    (void)n;
    if (ec) co_return Error{ec.message()};
  }
  char piece[16384];
  while (!req.parser.is_done()) {
    auto& body = req.parser.get().body();
    body.data = piece;
    body.size = sizeof piece;
    auto [ec, n] = co_await http::async_read_some(req.socket, req.buffer, req.parser, kTuple);
    (void)n;
    // Bytes that arrived with this read are kept even when it also reports an error.
    out.append(piece, sizeof piece - body.size);
    // A client that stops sending mid-body gets the one message "unexpected EOF", whichever layer
    // reported it.
    if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
        ec == asio::error::eof)
      co_return Error{"unexpected EOF"};
    if (ec && ec != http::error::need_buffer) co_return Error{ec.message()};
  }
  co_return out;
}

asio::awaitable<bool> replyText(ServerRequest& req, http::status status, std::string_view message) {
  const auto& h = req.header();
  http::response<http::string_body> res{status, h.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(h.keep_alive());
  res.body() = std::string(message) + "\n";
  res.prepare_payload();
  // For HEAD the body is dropped after prepare_payload, so Content-Length still gives the size a
  // GET would get.
  if (h.method() == http::verb::head) res.body().clear();  // the length stays
  auto [ec, n] = co_await http::async_write(req.socket, res, kTuple);
  (void)n;
  co_return !ec && h.keep_alive();
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  // Running pos up to the size itself lets the last segment be read, while empty and "." segments
  // are skipped.
  for (size_t pos = 0; pos <= path.size();) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." above the root is dropped, so "/../x" cleans to "/x".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean;
  for (auto segment : segments) {
    clean += '/';
    clean += segment;
  }
  // Example: "/a/./b/" gives "/a/b/", and "" or "//" gives "/" before path.back() is reached.
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

}  // namespace qm::proxies
