/*
 * Runs each request line as a call on the bindings from a thread pool, and writes its answer,
 * events and browser-open notices as single JSON lines through one writer. Every output line
 * passes through write(), which holds writeMu_ around the writer call, so lines from overlapping
 * workers do not mix.
 */
#include "headless/line_host.h"

#include <boost/asio/post.hpp>

#include "core/base/log.h"

namespace qm::headless {

LineHost::LineHost(Writer writer, unsigned workers) : writer_(std::move(writer)), pool_(workers) {}

// Joining lets queued calls finish before the writer and the mutex are destroyed.
LineHost::~LineHost() { pool_.join(); }

void LineHost::write(const json::Value& line) {
  std::string text = json::encode(line);
  text += '\n';
  // The lock is taken after encoding, so only the writer call itself is serialized.
  std::lock_guard lock(writeMu_);
  writer_(text);
}

void LineHost::submit(std::string line, app::Bindings& bindings) {
  // The bindings are captured by reference, so they must outlive every queued call (see drain()).
  boost::asio::post(pool_, [this, line = std::move(line), &bindings] {
    json::Value answer = json::Value::object();
    auto request = json::parse(line);
    // Text that does not parse gets the parser's message; valid JSON that is not an object gets
    // "got " and its type name. Neither answer has a tag.
    if (!request || !request->is_object()) {
      answer["error"] = "request is not a JSON object: " +
                        (request ? std::string("got ") + request->type_name() : request.error().message);
      return write(answer);
    }
    // The tag is copied unchanged, whatever its JSON type (1 or "gw" in the tests).
    if (request->contains("tag")) answer["tag"] = (*request)["tag"];
    // A missing id or args is passed on as an empty Value, and the bindings decide the error.
    auto result = bindings.call(request->value("id", json::Value()), request->value("args", json::Value()));
    if (result) answer["result"] = std::move(*result);
    else answer["error"] = result.error().message;
    write(answer);
  });
}

void LineHost::drain() {
  pool_.wait();
}

void LineHost::emitEvent(std::string_view name, const json::Value& payload) {
  write({{"event", name}, {"data", payload}});
}

void LineHost::openBrowser(const std::string& url) {
  QLOG("[AUTH] open this address in a browser to sign in: %s", url);
  write({{"open", url}});
}

}  // namespace qm::headless
