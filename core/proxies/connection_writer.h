// The relay's answer writer on a local proxy's client connection. Bytes are
// held until a flush or until 4 KiB gather; an answer that ends before
// anything went out is sent with a Content-Length, anything else chunked
// (or, to an HTTP/1.0 client, up to the close).
#pragma once

#include <optional>
#include <string>

#include "core/proxies/http_server.h"
#include "core/relay/response_writer.h"

namespace qm::proxies {

class ConnectionWriter : public relay::ResponseWriter {
 public:
  explicit ConnectionWriter(ServerRequest& req) : req_(req) {}

  asio::awaitable<bool> write(std::string_view data) override;
  bool canFlush() const override { return true; }
  asio::awaitable<bool> flush() override;

  // Completes the answer (an empty 200 when nothing was written). Returns
  // whether the connection may carry another request.
  asio::awaitable<bool> finish();

 private:
  std::string head(bool chunked, std::optional<size_t> contentLength) const;
  bool bodyAllowed() const;
  asio::awaitable<bool> send(std::string_view bytes, bool last);

  ServerRequest& req_;
  std::string pending_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

}  // namespace qm::proxies
