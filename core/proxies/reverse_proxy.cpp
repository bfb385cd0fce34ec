#include "core/proxies/reverse_proxy.h"

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "core/base/log.h"

namespace qm::proxies {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPiece = 32 * 1024;                  // largest piece relayed in one write
constexpr uint32_t kMaxResponseHeader = 1024 * 1024;  // backends may send long headers

// Hop-by-hop headers: they describe one connection and are never passed on.
constexpr std::string_view kHopHeaders[] = {"Connection",
                                            "Proxy-Connection",
                                            "Keep-Alive",
                                            "Proxy-Authenticate",
                                            "Proxy-Authorization",
                                            "Te",
                                            "Trailer",
                                            "Transfer-Encoding",
                                            "Upgrade"};

// One connection to the backend, plain or TLS, with the bytes read past the
// last answer (normally none).
struct BackendConn {
  explicit BackendConn(tcp::socket s) : stream(std::in_place_index<0>, std::move(s)) {}
  explicit BackendConn(TlsStream s) : stream(std::in_place_index<1>, std::move(s)) {}

  tcp::socket& socket() {
    return std::visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); }, stream);
  }

  std::variant<tcp::socket, TlsStream> stream;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
};

// Whether an idle connection is still usable: the backend has neither closed
// it nor sent anything unasked.
bool stillOpen(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Calls `fn` with the value of each field called `name`.
template <class Name, class Fn>
void forEachValue(const http::fields& fields, Name name, Fn fn) {
  auto [it, end] = fields.equal_range(name);
  for (; it != end; ++it) fn(it->value());
}

// Copies the fields of `from` to `to` except the hop-by-hop ones and those the
// Connection header names.
void copyEndToEnd(const http::fields& from, http::fields& to) {
  std::vector<std::string> named;
  forEachValue(from, http::field::connection, [&](std::string_view value) {
    for (auto token : http::token_list(value)) named.emplace_back(token);
  });
  auto dropped = [&](std::string_view name) {
    for (auto hop : kHopHeaders)
      if (beast::iequals(name, hop)) return true;
    for (const auto& token : named)
      if (beast::iequals(name, token)) return true;
    return false;
  };
  for (const auto& field : from)
    if (!dropped(field.name_string())) to.insert(field.name_string(), field.value());
}

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aSlash = !a.empty() && a.back() == '/';
  bool bSlash = !b.empty() && b.front() == '/';
  if (aSlash && bSlash) b.remove_prefix(1);
  std::string joined(a);
  if (!aSlash && !bSlash) joined += '/';
  joined += b;
  return joined;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

bool expectsContinue(const http::request<http::buffer_body>& h) {
  auto it = h.find(http::field::expect);
  return h.version() >= 11 && it != h.end() && beast::iequals(it->value(), "100-continue");
}

// The backend closed the connection before answering anything: a sign of a
// stale pooled connection rather than of a failing backend.
bool closedBeforeAnswer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The request as it goes to the backend (header only; the body follows).
http::request<http::buffer_body> outgoingRequest(const ServerRequest& req,
                                                 const boost::urls::url& target) {
  const auto& in = req.header();
  http::request<http::buffer_body> out;
  if (in.method() == http::verb::unknown)
    out.method_string(in.method_string());
  else
    out.method(in.method());
  out.target(ReverseProxy::joinTarget(target, in.target()));
  out.version(11);
  copyEndToEnd(in, out);
  out.erase(http::field::expect);  // "100 Continue" is answered here
  if (in.find(http::field::host) == in.end())
    out.set(http::field::host, target.encoded_host_and_port());
  std::string forwarded;
  forEachValue(in, "X-Forwarded-For", [&](std::string_view value) {
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += value;
  });
  out.erase("X-Forwarded-For");
  std::string client = req.remote.address().to_string();
  out.set("X-Forwarded-For", forwarded.empty() ? client : forwarded + ", " + client);
  if (!req.parser.content_length() && req.parser.chunked()) out.chunked(true);
  return out;
}

// One request's way through the proxy.
struct Exchange {
  ServerRequest& req;
  http::request<http::buffer_body> out;
  std::atomic<int64_t>* bodyBytes;
  bool hasBody;
  bool head;
};

struct Outcome {
  std::optional<Error> error;    // what went wrong on the backend's side
  bool retryable = false;        // the backend closed before answering anything
  bool responseStarted = false;  // the client has the answer's header
  bool clientBroken = false;     // the client's request could not be read
  bool clientKeepAlive = false;  // the client connection may carry another request
};

// Sends the request to the backend on `stream` and relays the answer. Once the
// backend's answer is fully read, `release` hands the connection back (for
// reuse when the backend keeps it alive); on failure it stays in `conn` and
// closes with it.
template <class Stream, class Release>
asio::awaitable<Outcome> relay(Stream& stream, std::unique_ptr<BackendConn>& conn, Exchange& ex,
                               Release release) {
  Outcome o;
  ServerRequest& req = ex.req;
  char piece[kPiece];

  // The request: the header, then the body piece by piece as it comes in.
  http::request_serializer<http::buffer_body> requestOut{ex.out};
  ex.out.body().data = nullptr;
  ex.out.body().more = ex.hasBody;
  if (!ex.hasBody) {
    auto [ec, n] = co_await http::async_write(stream, requestOut, kTuple);
    (void)n;
    if (ec) {
      o.error = Error{"writing request: " + ec.message()};
      o.retryable = closedBeforeAnswer(ec);
      co_return o;
    }
  } else {
    auto [ec, n] = co_await http::async_write_header(stream, requestOut, kTuple);
    (void)n;
    if (ec) {
      o.error = Error{"writing request: " + ec.message()};
      co_return o;
    }
    if (expectsContinue(req.header())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(req.socket, asio::buffer(kContinue), kTuple);
      (void)cn;
      if (cec) {
        o.error = Error{"writing 100 Continue: " + cec.message()};
        o.clientBroken = true;
        co_return o;
      }
    }
    for (;;) {
      auto& body = req.parser.get().body();
      body.data = piece;
      body.size = sizeof piece;
      auto [rec, rn] = co_await http::async_read_some(req.socket, req.buffer, req.parser, kTuple);
      (void)rn;
      if (rec && rec != http::error::need_buffer) {
        o.error = Error{"reading request body: " + rec.message()};
        o.clientBroken = true;
        co_return o;
      }
      size_t got = sizeof piece - body.size;
      bool done = req.parser.is_done();
      if (got == 0 && !done) continue;
      if (ex.bodyBytes) ex.bodyBytes->fetch_add(int64_t(got));
      ex.out.body().data = got ? piece : nullptr;
      ex.out.body().size = got;
      ex.out.body().more = !done;
      auto [wec, wn] = co_await http::async_write(stream, requestOut, kTuple);
      (void)wn;
      if (wec && wec != http::error::need_buffer) {
        o.error = Error{"writing request body: " + wec.message()};
        co_return o;
      }
      if (done) break;
    }
  }

  // The answer's header; interim 1xx answers are skipped.
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(kMaxResponseHeader);
    if (ex.head) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(stream, conn->buffer, *parser, kTuple);
    (void)n;
    if (ec) {
      o.error = Error{"reading response: " + ec.message()};
      o.retryable = closedBeforeAnswer(ec);
      co_return o;
    }
    unsigned status = parser->get().result_int();
    if (status == 101) {
      o.error = Error{"unexpected 101 Switching Protocols from the backend"};
      co_return o;
    }
    if (status >= 200) break;
  }

  // The answer to the client: the header, then the body piece by piece as it
  // comes in, each piece written at once. A body of unknown length goes out
  // chunked (or up to the close for an HTTP/1.0 client).
  const auto& in = parser->get();
  http::response<http::buffer_body> res;
  res.result(in.result_int());
  res.reason(in.reason());
  res.version(req.header().version());
  copyEndToEnd(in, res);
  bool keepAlive = req.header().keep_alive();
  bool bodyless = parser->is_done();
  if (!bodyless && !parser->content_length()) {
    if (res.version() >= 11)
      res.chunked(true);
    else
      keepAlive = false;
  }
  res.keep_alive(keepAlive);
  http::response_serializer<http::buffer_body> responseOut{res};
  res.body().data = nullptr;
  res.body().more = !bodyless;
  if (bodyless) {
    if (parser->keep_alive()) release();
    auto [ec, n] = co_await http::async_write(req.socket, responseOut, kTuple);
    (void)n;
    o.clientKeepAlive = !ec && keepAlive;
    co_return o;
  }
  {
    auto [ec, n] = co_await http::async_write_header(req.socket, responseOut, kTuple);
    (void)n;
    if (ec) co_return o;  // the client is gone; so goes the backend connection
  }
  o.responseStarted = true;
  for (;;) {
    auto& body = parser->get().body();
    body.data = piece;
    body.size = sizeof piece;
    auto [rec, rn] = co_await http::async_read_some(stream, conn->buffer, *parser, kTuple);
    (void)rn;
    if (rec && rec != http::error::need_buffer) {
      o.error = Error{"reading response body: " + rec.message()};
      co_return o;
    }
    size_t got = sizeof piece - body.size;
    bool done = parser->is_done();
    if (got == 0 && !done) continue;
    if (done && parser->keep_alive()) release();
    res.body().data = got ? piece : nullptr;
    res.body().size = got;
    res.body().more = !done;
    auto [wec, wn] = co_await http::async_write(req.socket, responseOut, kTuple);
    (void)wn;
    if (wec && wec != http::error::need_buffer) co_return o;  // the client is gone
    if (done) break;
  }
  o.clientKeepAlive = keepAlive;
  co_return o;
}

asio::awaitable<bool> badGateway(ServerRequest& req, const Error& error, bool clientUsable) {
  QLOG("http: proxy error: %v", error);
  const auto& h = req.header();
  bool keepAlive = clientUsable && h.keep_alive();
  http::response<http::empty_body> res{http::status::bad_gateway, h.version()};
  res.content_length(0);
  res.keep_alive(keepAlive);
  auto [ec, n] = co_await http::async_write(req.socket, res, kTuple);
  (void)n;
  co_return !ec && keepAlive;
}

}  // namespace

// Idle connections to the one backend, newest last.
struct ReverseProxy::Pool : std::enable_shared_from_this<ReverseProxy::Pool> {
  Pool(asio::io_context& ioContext, const boost::urls::url& target, PoolLimits poolLimits)
      : io(ioContext), limits(poolLimits) {
    scheme = std::string(target.scheme());
    tls = target.scheme_id() == boost::urls::scheme::https;
    host = target.host_address();
    port = target.has_port() ? std::string(target.port()) : tls ? "443" : "80";
    error_code notAddress;
    auto address = asio::ip::make_address(host, notAddress);
    unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
    if (!notAddress && portNumber > 0 && portNumber <= 65535)
      literal = tcp::endpoint(address, static_cast<unsigned short>(portNumber));
    if (tls) {
      asio::ssl::context context(asio::ssl::context::tls_client);
      error_code ec;
      context.set_default_verify_paths(ec);
      if (ec)
        setupError = "tls: loading the system's certificates: " + ec.message();
      else
        tlsContext.emplace(std::move(context));
    } else if (target.scheme_id() != boost::urls::scheme::http) {
      setupError = "unsupported protocol scheme \"" + scheme + "\"";
    }
  }

  // The newest idle connection still usable, or nothing.
  std::unique_ptr<BackendConn> take() {
    std::vector<std::unique_ptr<BackendConn>> stale;
    std::lock_guard lock(mu);
    auto now = Clock::now();
    while (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      if (now - conn->idleSince < limits.idleTimeout && stillOpen(conn->socket())) return conn;
      stale.push_back(std::move(conn));
    }
    return nullptr;
  }

  // Keeps a connection whose answer was read to the end, if there is room.
  void put(std::unique_ptr<BackendConn> conn) {
    bool startSweeper = false;
    {
      std::lock_guard lock(mu);
      size_t room = std::min(limits.maxIdlePerHost, limits.maxIdleTotal);
      if (closed || conn->buffer.size() != 0 || idle.size() >= room) return;
      conn->idleSince = Clock::now();
      idle.push_back(std::move(conn));
      startSweeper = !sweeping;
      sweeping = true;
    }
    if (startSweeper)
      asio::co_spawn(asio::make_strand(io), sweep(weak_from_this()), asio::detached);
  }

  void closeIdle(bool forGood) {
    std::deque<std::unique_ptr<BackendConn>> dropped;
    std::lock_guard lock(mu);
    dropped.swap(idle);
    closed = closed || forGood;
  }

  // Closes idle connections as they reach the idle time limit; runs while
  // any are left.
  static asio::awaitable<void> sweep(std::weak_ptr<Pool> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::vector<std::unique_ptr<BackendConn>> expired;
      {
        auto pool = weak.lock();
        if (!pool) co_return;
        std::lock_guard lock(pool->mu);
        auto now = Clock::now();
        auto& idle = pool->idle;
        while (!idle.empty() && now - idle.front()->idleSince >= pool->limits.idleTimeout) {
          expired.push_back(std::move(idle.front()));
          idle.pop_front();
        }
        if (idle.empty()) {
          pool->sweeping = false;
          co_return;
        }
        timer.expires_at(idle.front()->idleSince + pool->limits.idleTimeout);
      }
      expired.clear();
      co_await timer.async_wait(kTuple);
    }
  }

  // A new connection, TLS included, within the connect time limit.
  asio::awaitable<Result<std::unique_ptr<BackendConn>>> dial() {
    using namespace asio::experimental::awaitable_operators;
    if (!setupError.empty()) co_return Error{setupError};
    auto executor = co_await asio::this_coro::executor;
    // An address needs no lookup (which would cost a trip to the resolver's thread).
    std::vector<tcp::endpoint> endpoints;
    if (literal) {
      endpoints.push_back(*literal);
    } else {
      tcp::resolver resolver(io);
      auto [resolveError, found] = co_await resolver.async_resolve(host, port, kTuple);
      if (resolveError)
        co_return Error::format("dial tcp: lookup %s: %s", host, resolveError.message());
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    asio::steady_timer deadline(executor);
    deadline.expires_after(limits.connectTimeout);
    tcp::socket socket(io);
    Error failure{"dial tcp: no address for " + host};
    bool connected = false;
    for (const auto& endpoint : endpoints) {
      auto first = co_await (socket.async_connect(endpoint, kTuple) || deadline.async_wait(kTuple));
      if (first.index() == 1) {
        failure = Error::format("dial tcp %s: i/o timeout", endpointText(endpoint));
        break;
      }
      auto [ec] = std::get<0>(first);
      if (!ec) {
        connected = true;
        break;
      }
      failure = Error::format("dial tcp %s: connect: %s", endpointText(endpoint), ec.message());
      error_code ignored;
      socket.close(ignored);
    }
    if (!connected) co_return failure;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!tls) co_return std::make_unique<BackendConn>(std::move(socket));

    TlsStream stream(std::move(socket), *tlsContext);
    error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());  // SNI for names only
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    auto first = co_await (stream.async_handshake(asio::ssl::stream_base::client, kTuple) ||
                           deadline.async_wait(kTuple));
    if (first.index() == 1) co_return Error{"tls: handshake timeout with " + host};
    if (auto [handshakeError] = std::get<0>(first); handshakeError)
      co_return Error::format("tls: handshake with %s: %s", host, handshakeError.message());
    co_return std::make_unique<BackendConn>(std::move(stream));
  }

  asio::io_context& io;
  const PoolLimits limits;
  std::string scheme;
  bool tls = false;
  std::string host;  // for dialing, SNI and certificate checks
  std::string port;
  std::optional<tcp::endpoint> literal;  // when the host is an IP address
  std::optional<asio::ssl::context> tlsContext;
  std::string setupError;  // why no connection can be made at all

  mutable std::mutex mu;
  std::deque<std::unique_ptr<BackendConn>> idle;  // oldest first
  bool sweeping = false;
  bool closed = false;
};

ReverseProxy::ReverseProxy(asio::io_context& io, boost::urls::url target, PoolLimits limits)
    : io_(io), target_(std::move(target)), pool_(std::make_shared<Pool>(io_, target_, limits)) {}

ReverseProxy::~ReverseProxy() { pool_->closeIdle(true); }

void ReverseProxy::closeIdle() { pool_->closeIdle(false); }

size_t ReverseProxy::idleCount() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

asio::awaitable<bool> ReverseProxy::serve(ServerRequest& req, std::atomic<int64_t>* bodyBytes) {
  auto pool = pool_;  // in-flight requests keep the pool alive
  Exchange ex{req, outgoingRequest(req, target_), bodyBytes, !req.parser.is_done(),
              req.header().method() == http::verb::head};
  for (int attempt = 0;; ++attempt) {
    // A retry always goes to a fresh connection.
    std::unique_ptr<BackendConn> conn = attempt == 0 ? pool->take() : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await pool->dial();
      if (!dialed) co_return co_await badGateway(req, dialed.error(), true);
      conn = std::move(dialed.value());
    }
    auto release = [&conn, &pool] { pool->put(std::move(conn)); };
    Outcome o = co_await std::visit([&](auto& stream) { return relay(stream, conn, ex, release); },
                                    conn->stream);
    if (!o.error) co_return o.clientKeepAlive;
    if (o.responseStarted) {
      // Too late for a 502: the answer is cut by closing the connection.
      QLOG("http: proxy error: %v", *o.error);
      co_return false;
    }
    if (reused && o.retryable && !ex.hasBody && attempt == 0) continue;
    co_return co_await badGateway(req, *o.error, !o.clientBroken);
  }
}

std::string ReverseProxy::joinTarget(const boost::urls::url& base, std::string_view requestTarget) {
  std::string_view path = requestTarget;
  std::string_view query;
  bool split = false;
  if (!requestTarget.empty() && requestTarget.front() != '/') {
    if (auto absolute = boost::urls::parse_absolute_uri(requestTarget)) {
      path = absolute->encoded_path();
      query = absolute->encoded_query();
      split = true;
    }
  }
  if (!split) {
    if (size_t mark = path.find('?'); mark != std::string_view::npos) {
      query = path.substr(mark + 1);
      path = path.substr(0, mark);
    }
  }
  std::string joined = singleJoiningSlash(base.encoded_path(), path);
  std::string_view baseQuery = base.encoded_query();
  if (!baseQuery.empty() || !query.empty()) {
    joined += '?';
    joined += baseQuery;
    if (!baseQuery.empty() && !query.empty()) joined += '&';
    joined += query;
  }
  return joined;
}

}  // namespace qm::proxies
