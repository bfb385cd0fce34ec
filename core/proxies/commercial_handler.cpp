// A commercial backend's requests: read whole, described for the relay, and
// answered by the provider's adaptor, whole or streamed.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/base/log.h"
#include "core/proxies/connection_writer.h"
#include "core/proxies/model_proxy.h"
#include "core/proxies/proxy_text.h"
#include "core/relay/adaptor.h"

namespace qm::proxies {

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Waits for the client to go away while its request is relayed, and then
// cancels the request. Ends only when cancelled itself (the relay finished).
asio::awaitable<void> watchClient(tcp::socket& socket, relay::Cancellation& cancellation) {
  // Wakes whenever the socket turns readable and peeks one byte without taking it, so the HTTP
  // parser still finds any bytes that arrived.
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    char byte;
    ssize_t n = ec ? -1 : ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Readiness with nothing to read yet is spurious, so the wait starts again.
    if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) cancellation.cancel();  // closed or broken
    break;  // or the next request is already coming: nothing more to watch
  }
  // After watching ends, this waits on a timer that never fires, so the watcher never wins the
  // race below and ends only when the race cancels it.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(kTuple);
}

}  // namespace

Handler ModelProxy::commercialHandler(const std::string& provider) {
  // The proxy is held weakly, so a stored handler does not keep it alive; once it is gone each
  // request returns false and its connection closes.
  return [weak = weak_from_this(), provider](ServerRequest& req) -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    co_return co_await self->serveCommercial(req, provider);
  };
}

asio::awaitable<bool> ModelProxy::serveCommercial(ServerRequest& req, const std::string& provider) {
  using namespace asio::experimental::awaitable_operators;
  auto start = std::chrono::steady_clock::now();
  requestCount.fetch_add(1);
  const auto& h = req.header();
  std::string method(h.method_string());
  std::string path = pathOf(h.target());
  QLOG("[COMMERCIAL PROXY] → %s %s from %s", method, path, endpointText(req.remote));

  // The body is read whole before relaying, and a failed read is answered with 400 and the reason.
  auto body = co_await readWholeBody(req);
  if (!body) {
    std::string message = "read body: " + body.error().message;
    co_return co_await replyText(req, http::status::bad_request, message);
  }
  byteCount.fetch_add(int64_t(body->size()));
  // Streaming is detected by the literal text "stream":true in the raw body; the JSON is not
  // parsed.
  bool isStream = body->find("\"stream\":true") != std::string::npos;

  // Everything the adaptor writes goes through this writer, which buffers it and frames it for
  // this client connection.
  ConnectionWriter writer(req);
  relay::IncomingRequest incoming{
      .method = method,
      .target = std::string(h.target()),
      .headers = h.base(),
      .remoteAddress = endpointText(req.remote),
      .readBody = [&body]() -> asio::awaitable<Result<std::string>> { co_return *body; },
      .cancellation = std::make_shared<relay::Cancellation>()};
  auto context = relay::NewRelayContext(writer, incoming);
  auto meta = relay::GetMetaByContext(context);
  meta.BaseURL = TargetURL;
  meta.APIKey = APIKey;
  meta.OriginModelName = ModelName;
  meta.RequestURLPath = path;
  meta.IsStream = isStream;
  // The adaptor is chosen by the provider name the handler was made with and is initialised from
  // meta before any call.
  const auto& adaptor = relay::GetAdaptorForProviderType(provider);
  adaptor.Init(meta);

  // The relay proper, abandoned with the provider call when the client goes.
  auto exchange = [&]() -> asio::awaitable<bool> {
    // A failed provider call is answered with 502 and the error's message.
    auto response = co_await adaptor.DoRequest(context, meta, *body);
    if (!response) {
      QLOG("[COMMERCIAL PROXY] upstream error: %v", response.error());
      co_await relay::writeTextReply(writer, 502, response.error().message);
      co_return false;
    }
    auto outcome = co_await adaptor.DoResponse(context, *response, meta);
    response->Close();
    if (outcome.error) {
      QLOG("[COMMERCIAL PROXY] response error: %s", outcome.error->Error.Message);
      // An error reply is written only while the writer's header has no Content-Type; once the
      // adaptor has set one, the error is only logged.
      if (writer.header().find(http::field::content_type) == writer.header().end())
        co_await relay::writeTextReply(writer, outcome.error->StatusCode,
                                       outcome.error->Error.Message);
    }
    co_return true;
  };
  // The exchange races the watcher, which ends only when cancelled: a departed client is signalled
  // through the shared Cancellation, and when the exchange ends the watcher is cancelled.
  auto relayed = co_await (exchange() || watchClient(req.socket, *incoming.cancellation));
  // Only an exchange that finished and returned true is logged with its duration.
  if (relayed.index() == 0 && std::get<0>(relayed))
    QLOG("[COMMERCIAL PROXY] ← %s %s (%v)", method, path, std::chrono::steady_clock::now() - start);
  // finish completes whatever was written, and its keep-alive answer becomes this handler's
  // result.
  co_return co_await writer.finish();
}

}  // namespace qm::proxies
