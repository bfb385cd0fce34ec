// The page's line to the core. The page posts JSON messages to the script
// message handler "quillmere" and gets a promise back:
//   {"kind": "call", "method": <number or name>, "args": [...]}
//       a bound method, run on a worker thread, never on the UI thread; the
//       promise resolves with its JSON result, or rejects with the reason
//       an unknown method or wrong arguments were refused
//   {"kind": "window", "op": "...", "args": [...]}
//       a window operation (window_ops.h), done on the UI thread
// Events go the other way: window.__quillmere.emit(name, payload) evaluated
// in the page on the UI thread; one sent while no page listens is lost.
#pragma once

#include <webkit/webkit.h>

#include <boost/asio/thread_pool.hpp>
#include <string>
#include <string_view>

#include "core/app/bindings.h"
#include "core/base/json.h"
#include "shell/window_ops.h"

namespace qm::shell {

inline constexpr char kMessageHandler[] = "quillmere";

class PageBridge {
 public:
  PageBridge(app::Bindings& bindings, boost::asio::thread_pool& workers, WindowOps& window);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Takes the view's messages and sends events to its page. UI thread.
  void attach(WebKitWebView* view);

  // The script that hands an event to the page's listeners.
  static std::string eventScript(std::string_view name, const json::Value& payload);
  // Runs a script in the page, its result unused. UI thread.
  void evaluate(const std::string& script);

 private:
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);
  void callBound(const json::Value& request, JSCValue* message, WebKitScriptMessageReply* reply);

  app::Bindings& bindings_;
  boost::asio::thread_pool& workers_;
  WindowOps& window_;
  WebKitWebView* view_ = nullptr;  // referenced; UI thread only
};

}  // namespace qm::shell
