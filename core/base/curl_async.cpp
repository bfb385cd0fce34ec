#include "core/base/curl_async.h"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <new>
#include <optional>
#include <unordered_map>

#include "core/base/curl_setup.h"
#include "core/base/log.h"

namespace qm {
namespace {

using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A method or header name: RFC 9110 token characters only.
bool isToken(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kSymbols.find(c) == std::string_view::npos)
      return false;
  return true;
}

bool isCleanValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "POST" -> "Post", as error texts name the operation.
std::string operationName(std::string_view method) {
  std::string name(method);
  for (size_t i = 1; i < name.size(); ++i) name[i] = lower(name[i]);
  return name;
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equalsNoCase(n, name)) return true;
  return false;
}

// A Content-Encoding that curl undoes when asked for compressed answers.
bool isEncoded(const HeaderList& headers) {
  for (const auto& [n, v] : headers)
    if (equalsNoCase(n, "Content-Encoding") && !trimmed(v).empty() &&
        !equalsNoCase(trimmed(v), "identity"))
      return true;
  return false;
}

// The socket directions we wait for: index 0 reading, 1 writing.
constexpr int kPoll[2] = {CURL_POLL_IN, CURL_POLL_OUT};
constexpr int kSelect[2] = {CURL_CSELECT_IN, CURL_CSELECT_OUT};
constexpr asio::posix::descriptor_base::wait_type kWait[2] = {
    asio::posix::descriptor_base::wait_read, asio::posix::descriptor_base::wait_write};

}  // namespace

// One request's easy handle and what has come of it. Built on any thread;
// once started, everything but start/read/cancel runs on the pool's strand.
class CurlTransfer : public std::enable_shared_from_this<CurlTransfer> {
 public:
  using StartHandler = asio::any_completion_handler<void(Result<ResponseHead>)>;
  using ReadHandler = asio::any_completion_handler<void(Result<std::string>)>;

  CurlTransfer(std::shared_ptr<CurlMulti> multi, HttpRequest request);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  void start(StartHandler handler);
  void read(ReadHandler handler);
  void cancel();

  // The pool saw the transfer end.
  void finished(CURLcode code);
  // The pool cannot watch one of the transfer's sockets.
  void fail(std::string cause) { end(failure(cause)); }

 private:
  template <class Handler>
  struct Pending {
    Handler handler;
    uint64_t op;
  };

  std::string setUp();
  void startOnStrand(StartHandler handler, uint64_t op);
  void readOnStrand(ReadHandler handler, uint64_t op);
  void cancelOnStrand(uint64_t op);
  void end(Status error);
  void detach();
  void resume();
  void headArrived();
  void noteRedirect();
  Error failure(std::string_view cause) const;
  std::string curlCause(CURLcode code) const;

  template <class Handler>
  uint64_t watchCancellation(Handler& handler);
  template <class Handler, class T>
  void deliver(Handler handler, Result<T> value);
  template <class Handler, class T>
  void deliverPending(std::optional<Pending<Handler>>& pending, Result<T> value);
  Error outcomeError() const { return outcome_ ? *outcome_ : failure("no answer"); }

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  const std::shared_ptr<CurlMulti> multi_;
  const HttpRequest request_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};
  std::string setupError_;
  bool decoding_ = false;
  std::atomic<uint64_t> nextOp_{1};

  // On the strand from here on.
  bool begun_ = false;
  bool attached_ = false;  // in the pool's multi handle
  bool ended_ = false;
  bool cancelled_ = false;
  std::string lastUrl_;               // the URL errors name
  ResponseHead incoming_;             // the answer whose head is arriving
  bool redirects_ = false;            // incoming_ names a Location
  std::optional<ResponseHead> head_;  // the final answer's, once known
  std::optional<std::string> piece_;  // taken from curl, not yet read
  bool paused_ = false;               // curl holds a piece back until read() asks
  Status outcome_;                    // why the transfer ended, if not cleanly
  std::optional<Pending<StartHandler>> pendingStart_;
  std::optional<Pending<ReadHandler>> pendingRead_;
};

// The multi handle and its sockets and timer, all driven on one strand.
// Curl owns the sockets; each is lent to a descriptor while curl wants it
// watched and taken back (release, never close) before curl closes it.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  CurlMulti(asio::any_io_executor executor, const CurlMultiConfig& config);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  const Strand& strand() const { return strand_; }

  // On the strand only.
  bool add(CURL* easy) { return curl_multi_add_handle(multi_, easy) == CURLM_OK; }
  void remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

 private:
  struct Watch {
    explicit Watch(const Strand& strand) : descriptor(strand) {}
    ~Watch() { descriptor.release(); }
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;        // CURL_POLL_IN and/or CURL_POLL_OUT
    bool waiting[2] = {};  // a wait is under way for that direction
  };

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void*);
  static int onTimer(CURLM*, long ms, void* self);
  void arm(const std::shared_ptr<Watch>& watch, int direction);
  void act(curl_socket_t socket, int events);

  asio::any_io_executor executor_;
  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

// ---- CurlMulti ----

std::shared_ptr<CurlMulti> makeCurlMulti(asio::any_io_executor executor,
                                         const CurlMultiConfig& config) {
  return std::make_shared<CurlMulti>(std::move(executor), config);
}

CurlMulti::CurlMulti(asio::any_io_executor executor, const CurlMultiConfig& config)
    : executor_(executor), strand_(asio::make_strand(executor)), timer_(strand_) {
  initCurlOnce();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::bad_alloc();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  if (config.maxIdleConnections > 0)
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, config.maxIdleConnections);
  if (config.maxConnectionsPerHost > 0)
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, config.maxConnectionsPerHost);
  if (config.maxConnections > 0)
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, config.maxConnections);
}

// No handler holds the pool now (they hold it weakly), so nothing else
// touches curl. Sockets go back to curl before it closes its pooled ones.
CurlMulti::~CurlMulti() {
  for (auto& [socket, watch] : watches_) watch->descriptor.release();
  watches_.clear();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_cleanup(multi_);
}

int CurlMulti::onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void*) {
  auto& self = *static_cast<CurlMulti*>(user);
  if (what == CURL_POLL_REMOVE) {
    auto it = self.watches_.find(socket);
    if (it != self.watches_.end()) {
      it->second->descriptor.release();  // pending waits end as aborted
      self.watches_.erase(it);
    }
    return 0;
  }
  auto& watch = self.watches_[socket];
  if (!watch) {
    watch = std::make_shared<Watch>(self.strand_);
    error_code ec;
    watch->descriptor.assign(socket, ec);
    if (ec) {
      self.watches_.erase(socket);
      // Only this transfer fails; the others on the pool go on.
      char* owner = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
      if (owner != nullptr) {
        auto transfer = reinterpret_cast<CurlTransfer*>(owner)->shared_from_this();
        std::string cause = format("cannot watch socket: %s", ec.message());
        asio::post(self.strand_, [transfer, cause] { transfer->fail(cause); });
      }
      return 0;
    }
  }
  watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  for (int d = 0; d < 2; ++d)
    if ((watch->wanted & kPoll[d]) && !watch->waiting[d]) self.arm(watch, d);
  return 0;
}

// Asio re-arms its edge-triggered registration whenever a wait starts, so a
// socket that is already ready completes the wait at once.
void CurlMulti::arm(const std::shared_ptr<Watch>& watch, int d) {
  watch->waiting[d] = true;
  watch->descriptor.async_wait(kWait[d], [weak = weak_from_this(), watch, d](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    watch->waiting[d] = false;
    if (ec || !watch->descriptor.is_open() || !(watch->wanted & kPoll[d])) return;
    // Watch again before curl reads or writes, so nothing after goes unseen.
    self->arm(watch, d);
    self->act(watch->descriptor.native_handle(), kSelect[d]);
  });
}

int CurlMulti::onTimer(CURLM*, long ms, void* user) {
  auto& self = *static_cast<CurlMulti*>(user);
  if (ms <= 0) {
    self.timer_.cancel();
    // "At once" (curl asks for it after every unpause): a post is much
    // cheaper than re-arming the timer.
    if (ms == 0)
      asio::post(self.strand_, [weak = self.weak_from_this()] {
        if (auto me = weak.lock()) me->act(CURL_SOCKET_TIMEOUT, 0);
      });
    return 0;
  }
  self.timer_.expires_after(std::chrono::milliseconds(ms));
  self.timer_.async_wait([weak = self.weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto me = weak.lock()) me->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlMulti::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    char* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    if (owner != nullptr) reinterpret_cast<CurlTransfer*>(owner)->finished(code);
  }
}

// ---- CurlTransfer ----

CurlTransfer::CurlTransfer(std::shared_ptr<CurlMulti> multi, HttpRequest request)
    : multi_(std::move(multi)), request_(std::move(request)) {
  lastUrl_ = request_.url;
  setupError_ = setUp();
}

CurlTransfer::~CurlTransfer() {
  if (easy_ != nullptr) {
    if (attached_) multi_->remove(easy_);  // only when the event loop is gone
    curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(headerList_);
}

// Everything about the request, set before curl sees the handle. Returns
// what is wrong with the request, if anything.
std::string CurlTransfer::setUp() {
  const HttpRequest& r = request_;
  const HttpRequestOptions& o = r.options;
  if (!isToken(r.method)) return "invalid method";
  for (const auto& [name, value] : r.headers) {
    if (!isToken(name)) return "invalid header field name";
    if (!isCleanValue(value)) return format("invalid value for header %s", name);
  }

  initCurlOnce();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return "cannot start libcurl";
  CURL* c = easy_;
  curl_easy_setopt(c, CURLOPT_PRIVATE, static_cast<void*>(this));
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(this));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(this));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(o.pieceSize));
  if (o.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(o.timeout.count()));
  if (o.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(o.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.maxRedirects);
  if (o.keepAliveInterval.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, long(o.keepAliveInterval.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, long(o.keepAliveInterval.count()));
  }
  if (o.maxConnectionIdle.count() > 0)
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, long(o.maxConnectionIdle.count()));
  if (o.http11Only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  if (o.directToLoopback) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxyWithLoopback().c_str());
  useTrustedRoots(c);

  // The method and the body. POST stays without CUSTOMREQUEST so that curl
  // turns it into GET on 301/302/303 as browsers do.
  bool sendsBody =
      !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());  // request_ outlives the handle
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  // Headers as given; "Name:" keeps curl from adding one of its own and
  // "Name;" sends one with an empty value.
  std::vector<std::string> lines;
  for (const auto& [name, value] : r.headers) {
    if (equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding")) continue;
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasHeader(r.headers, "Expect")) lines.push_back("Expect:");
  if (!hasHeader(r.headers, "Accept")) lines.push_back("Accept:");
  if (sendsBody && !hasHeader(r.headers, "Content-Type")) lines.push_back("Content-Type:");
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(headerList_, line.c_str());
    if (grown == nullptr) return "out of memory";
    headerList_ = grown;
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList_);

  decoding_ = o.requestGzip && r.method != "HEAD" && !hasHeader(r.headers, "Accept-Encoding") &&
              !hasHeader(r.headers, "Range");
  if (decoding_) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  return "";
}

template <class Handler>
uint64_t CurlTransfer::watchCancellation(Handler& handler) {
  uint64_t op = nextOp_++;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), op](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock())
        asio::post(self->multi_->strand(), [self, op] { self->cancelOnStrand(op); });
    });
  }
  return op;
}

// Completions leave the strand first, then run on the awaiting side's executor.
template <class Handler, class T>
void CurlTransfer::deliver(Handler handler, Result<T> value) {
  asio::post(multi_->executor(), asio::append(std::move(handler), std::move(value)));
}

template <class Handler, class T>
void CurlTransfer::deliverPending(std::optional<Pending<Handler>>& pending, Result<T> value) {
  Handler handler = std::move(pending->handler);
  pending.reset();
  deliver(std::move(handler), std::move(value));
}

void CurlTransfer::start(StartHandler handler) {
  uint64_t op = watchCancellation(handler);
  asio::post(multi_->strand(), [self = shared_from_this(), handler = std::move(handler),
                                op]() mutable { self->startOnStrand(std::move(handler), op); });
}

void CurlTransfer::read(ReadHandler handler) {
  uint64_t op = watchCancellation(handler);
  asio::post(multi_->strand(), [self = shared_from_this(), handler = std::move(handler),
                                op]() mutable { self->readOnStrand(std::move(handler), op); });
}

void CurlTransfer::cancel() {
  asio::post(multi_->strand(), [self = shared_from_this()] { self->cancelOnStrand(0); });
}

void CurlTransfer::startOnStrand(StartHandler handler, uint64_t op) {
  if (cancelled_) return deliver(std::move(handler), Result<ResponseHead>(outcomeError()));
  if (head_) return deliver(std::move(handler), Result<ResponseHead>(*head_));
  if (ended_) return deliver(std::move(handler), Result<ResponseHead>(outcomeError()));
  if (pendingStart_)
    return deliver(std::move(handler), Result<ResponseHead>(failure("already starting")));
  pendingStart_.emplace(Pending<StartHandler>{std::move(handler), op});
  if (begun_) return;
  begun_ = true;
  if (!setupError_.empty()) return end(failure(setupError_));
  if (!multi_->add(easy_)) return end(failure("cannot add the transfer to the pool"));
  attached_ = true;
}

void CurlTransfer::readOnStrand(ReadHandler handler, uint64_t op) {
  using R = Result<std::string>;
  if (cancelled_) return deliver(std::move(handler), R(outcomeError()));
  if (!begun_) return deliver(std::move(handler), R(failure("read before start")));
  if (pendingRead_) return deliver(std::move(handler), R(failure("already reading")));
  if (piece_) {
    std::string piece = std::move(*piece_);
    piece_.reset();
    resume();  // may hand over the next piece at once
    return deliver(std::move(handler), R(std::move(piece)));
  }
  if (ended_) return deliver(std::move(handler), outcome_ ? R(*outcome_) : R(std::string()));
  pendingRead_.emplace(Pending<ReadHandler>{std::move(handler), op});
  resume();
}

// op 0 is cancel(); otherwise only that await's own cancellation counts.
void CurlTransfer::cancelOnStrand(uint64_t op) {
  if (cancelled_) return;
  bool ownsAwait =
      (pendingStart_ && pendingStart_->op == op) || (pendingRead_ && pendingRead_->op == op);
  if (op != 0 && !ownsAwait) return;
  cancelled_ = true;
  piece_.reset();
  Error error = failure("request cancelled");
  if (ended_)
    outcome_ = error;  // later awaits fail as well
  else
    end(error);
}

void CurlTransfer::finished(CURLcode code) {
  if (code == CURLE_OK && !head_) headArrived();  // an answer without body
  end(code == CURLE_OK ? Status() : Status(failure(curlCause(code))));
}

// The transfer is over: cleanly, with an error, or cancelled. Pieces taken
// from curl are still read before the outcome.
void CurlTransfer::end(Status error) {
  if (ended_) return;
  if (attached_) detach();
  ended_ = true;
  outcome_ = std::move(error);
  if (pendingStart_) {
    if (head_ && !cancelled_)
      deliverPending(pendingStart_, Result<ResponseHead>(*head_));
    else
      deliverPending(pendingStart_, Result<ResponseHead>(outcomeError()));
  }
  if (pendingRead_) {
    if (outcome_)
      deliverPending(pendingRead_, Result<std::string>(*outcome_));
    else
      deliverPending(pendingRead_, Result<std::string>(std::string()));
  }
}

void CurlTransfer::detach() {
  noteRedirect();
  multi_->remove(easy_);
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  attached_ = false;
}

void CurlTransfer::resume() {
  if (!paused_ || !attached_) return;
  paused_ = false;
  CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT);  // may call onBody right away
  if (code != CURLE_OK) end(failure(curlCause(code)));
}

void CurlTransfer::headArrived() {
  ResponseHead head = std::move(incoming_);
  if (decoding_ && isEncoded(head.headers)) {
    std::erase_if(head.headers, [](const auto& h) {
      return equalsNoCase(h.first, "Content-Encoding") || equalsNoCase(h.first, "Content-Length");
    });
  }
  noteRedirect();
  head.url = lastUrl_;
  if (head.status == 0) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    head.status = int(status);
  }
  head_ = std::move(head);
  if (pendingStart_) deliverPending(pendingStart_, Result<ResponseHead>(*head_));
}

// After a redirect, answers and errors name the URL it led to; otherwise the
// URL as the request gave it (curl's own spelling may differ a little).
void CurlTransfer::noteRedirect() {
  long redirects = 0;
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  if (redirects > 0 && url != nullptr && *url != '\0') lastUrl_ = url;
}

Error CurlTransfer::failure(std::string_view cause) const {
  return Error::format("%s \"%s\": %s", operationName(request_.method), lastUrl_, cause);
}

std::string CurlTransfer::curlCause(CURLcode code) const {
  std::string_view text = trimmed(errorText_);
  return text.empty() ? curl_easy_strerror(code) : std::string(text);
}

// Header lines of every answer come here, redirects and 1xx included; each
// status line starts a new head. Lines after the final head (trailers) are
// not part of it.
size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<CurlTransfer*>(user);
  size_t n = size * count;
  if (t.head_) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (startsWithNoCase(line, "HTTP/")) {
    t.incoming_ = ResponseHead{};
    t.redirects_ = false;
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trimmed(rest);
    const char* last = rest.data() + rest.size();
    auto [after, ec] = std::from_chars(rest.data(), last, t.incoming_.status);
    if (ec == std::errc())
      t.incoming_.reason = std::string(trimmed(std::string_view(after, last - after)));
  } else if (line.empty()) {
    const auto& o = t.request_.options;
    bool followed = o.followRedirects && t.incoming_.status / 100 == 3 && t.redirects_;
    if (t.incoming_.status >= 200 && !followed) t.headArrived();
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t.incoming_.headers.empty()) {  // a folded line continues the value before it
      auto& value = t.incoming_.headers.back().second;
      value += ' ';
      value += trimmed(line);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = trimmed(line.substr(0, colon));
    t.incoming_.headers.emplace_back(std::string(name),
                                     std::string(trimmed(line.substr(colon + 1))));
    if (equalsNoCase(name, "Location")) t.redirects_ = true;
  }
  return n;
}

// One piece of the final answer's body. While the last piece waits to be
// read, curl is told to pause and keeps this one until resumed.
size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<CurlTransfer*>(user);
  size_t n = size * count;
  if (!t.head_) t.headArrived();  // an answer curl did not follow after all
  if (n == 0) return 0;
  if (t.piece_) {
    t.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::string piece(data, n);
  if (t.pendingRead_)
    t.deliverPending(t.pendingRead_, Result<std::string>(std::move(piece)));
  else
    t.piece_ = std::move(piece);
  return n;
}

// ---- HttpExchange and ResponseHead ----

std::string ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsNoCase(n, name)) return v;
  return "";
}

HttpExchange::HttpExchange(std::shared_ptr<CurlMulti> multi, HttpRequest request) {
  if (multi) transfer_ = std::make_shared<CurlTransfer>(std::move(multi), std::move(request));
}

HttpExchange& HttpExchange::operator=(HttpExchange&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpExchange::~HttpExchange() {
  if (transfer_) transfer_->cancel();
}

// The awaited operations are made in statements of their own: g++ 12
// destroys lambda temporaries inside a co_await expression twice.
asio::awaitable<Result<ResponseHead>> HttpExchange::start() {
  auto transfer = transfer_;
  if (!transfer) co_return Error{"HTTP exchange without a connection pool"};
  auto started = asio::async_initiate<decltype(asio::use_awaitable), void(Result<ResponseHead>)>(
      [transfer](auto handler) { transfer->start(std::move(handler)); }, asio::use_awaitable);
  co_return co_await std::move(started);
}

asio::awaitable<Result<std::string>> HttpExchange::read() {
  auto transfer = transfer_;
  if (!transfer) co_return Error{"HTTP exchange without a connection pool"};
  auto piece = asio::async_initiate<decltype(asio::use_awaitable), void(Result<std::string>)>(
      [transfer](auto handler) { transfer->read(std::move(handler)); }, asio::use_awaitable);
  co_return co_await std::move(piece);
}

void HttpExchange::cancel() {
  if (transfer_) transfer_->cancel();
}

}  // namespace qm
