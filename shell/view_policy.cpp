/*
 * Hooks the view's policy and context-menu signals so that navigation stays on the page's own
 * scheme, user-initiated web links go to the external browser, and every other request is ignored.
 */
#include "shell/view_policy.h"

#include <string>

#include "shell/identity.h"
#include "shell/open_in_browser.h"

namespace qm::shell {
namespace {

bool isWebAddress(const char* uri) {
  return g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://");
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's defaults
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string ours = std::string(kPageScheme) + ":";
  // Only a plain navigation to our scheme is allowed; a new-window request for it falls through
  // and is ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && g_str_has_prefix(uri, ours.c_str()))
    return FALSE;  // our own page: allowed
  // Links not started by the user, and non-web addresses, are dropped silently.
  if (uri != nullptr && isWebAddress(uri) && webkit_navigation_action_is_user_gesture(action))
    openInBrowser(uri, "[AUTH]");
  webkit_policy_decision_ignore(decision);
  // TRUE tells WebKit the decision has been made here.
  return TRUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult* hit, gpointer) {
  // Editable fields and selections keep the default menu; everywhere else it is suppressed.
  bool editing = webkit_hit_test_result_context_is_editable(hit) ||
                 webkit_hit_test_result_context_is_selection(hit);
  return editing ? FALSE : TRUE;  // TRUE: no menu
}

}  // namespace

void keepViewOnPage(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
}

}  // namespace qm::shell
