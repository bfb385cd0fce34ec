/*
 * Routes the page's JSON messages. Window operations are answered right away on the UI thread.
 * Bound calls run on the worker pool and are answered back on the UI thread. Events go the other
 * way as scripts evaluated in the attached view. The bridge keeps a reference to that view and
 * disconnects its content-manager handlers when destroyed.
 */
#include "shell/page_bridge.h"

#include <boost/asio/post.hpp>
#include <string>

#include "shell/ui_thread.h"

namespace qm::shell {
namespace {

void replyWith(JSCContext* context, WebKitScriptMessageReply* reply,
               const Result<json::Value>& result) {
  // A successful result is re-encoded as JSON text and parsed by JavaScriptCore in the message's
  // context, so the promise resolves to a plain JS value. A failure rejects the promise with the
  // error's message.
  if (result) {
    std::string text = json::encode(result.value());
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
  }
}

}  // namespace

PageBridge::PageBridge(app::Bindings& bindings, boost::asio::thread_pool& workers,
                       WindowOps& window)
    : bindings_(bindings), workers_(workers), window_(window) {}

PageBridge::~PageBridge() {
  if (view_ != nullptr) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    g_signal_handlers_disconnect_by_data(manager, this);
    g_object_unref(view_);
  }
}

void PageBridge::attach(WebKitWebView* view) {
  view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  // The detailed signal limits the handler to messages posted to the quillmere handler:
  // script-message-with-reply-received::quillmere.
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         nullptr);
}

gboolean PageBridge::onMessage(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<PageBridge*>(self)->handle(message, reply);
  // TRUE also covers calls whose reply comes later from a worker's result, so WebKit does not
  // answer them itself.
  return TRUE;  // answered, now or later
}

void PageBridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  char* text = jsc_value_to_json(message, 0);
  // A message that cannot be turned into JSON gives a null text. It is parsed as empty, which
  // fails and gets the error reply below.
  auto request = json::parse(text != nullptr ? text : "");
  g_free(text);
  if (!request || !request->is_object())
    return replyWith(context, reply, Error{"a message is a JSON object with a \"kind\""});

  const json::Value* kind = json::member(*request, "kind");
  if (kind != nullptr && *kind == "call") return callBound(*request, message, reply);
  if (kind != nullptr && *kind == "window") {
    const json::Value* op = json::member(*request, "op");
    if (op == nullptr || !op->is_string())
      return replyWith(context, reply, Error{"a window message names its \"op\""});
    const json::Value* args = json::member(*request, "args");
    // A window message without args gets this one empty array, shared by every call.
    static const json::Value noArgs = json::Value::array();
    return replyWith(context, reply,
                     window_.run(op->get_ref<const std::string&>(), args ? *args : noArgs));
  }
  replyWith(context, reply, Error{"unknown message kind; expected \"call\" or \"window\""});
}

void PageBridge::callBound(const json::Value& request, JSCValue* message,
                           WebKitScriptMessageReply* reply) {
  const json::Value* method = json::member(request, "method");
  const json::Value* args = json::member(request, "args");
  // Both stay referenced until the answer is given on the UI thread.
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  // Method and args are copied into the task because the request is gone once handle returns. A
  // missing one becomes a null JSON value, left for Bindings to judge.
  boost::asio::post(workers_, [this, method = method ? *method : json::Value(),
                               args = args ? *args : json::Value(), context, reply] {
    auto result = bindings_.call(method, args);
    // The result is moved back to the UI thread, where the reply and the JS context are used and
    // their references dropped.
    ui::post([context, reply, result = std::move(result)] {
      replyWith(context, reply, result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

std::string PageBridge::eventScript(std::string_view name, const json::Value& payload) {
  // The guard makes the script a no-op while the page has no event hook. The name is JSON-encoded
  // so quotes stay inside the string, e.g. emit("status",{"up":true}).
  return "window.__quillmere && window.__quillmere.emit(" + json::encode(json::Value(name)) + "," +
         json::encode(payload) + ")";
}

void PageBridge::evaluate(const std::string& script) {
  // With no view attached yet, the event is dropped.
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace qm::shell
