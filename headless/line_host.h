// The headless host's line protocol. Each line read is one call:
//   {"id": <method number or name>, "args": [...], "tag": <any, optional>}
// and each call's answer is one line written back:
//   {"tag": ..., "result": ...}   or   {"tag": ..., "error": "..."}
// ("tag" only when the request had one). Events sent to the page and pages
// to open in a browser are lines too:
//   {"event": "auth:login", "data": {...}}      {"open": "https://..."}
// Calls run on worker threads and may overlap, as they do from a page.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "core/app/bindings.h"
#include "core/app/host.h"

namespace qm::headless {

class LineHost : public app::Host {
 public:
  using Writer = std::function<void(std::string_view line)>;
  explicit LineHost(Writer writer, unsigned workers = 4);
  ~LineHost() override;

  // Hands one request line to a worker; its answer is written when done.
  void submit(std::string line, app::Bindings& bindings);
  // Waits for every submitted call to finish; takes no calls afterwards.
  void drain();

  // The page transport for the core's events.
  void emitEvent(std::string_view name, const json::Value& payload);

  void openBrowser(const std::string& url) override;
  void showWindow() override {}

 private:
  void write(const json::Value& line);
  Writer writer_;
  std::mutex writeMu_;
  boost::asio::thread_pool pool_;
};

}  // namespace qm::headless
