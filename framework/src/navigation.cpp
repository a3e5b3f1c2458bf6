// What a web view may load and show: navigation only within the application's
// origin, no new windows, and the view's own context menu only where it helps.
#include "internal.h"

namespace lumenfold::framework {

namespace {

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, AppImpl* impl) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || std::string_view(uri).rfind(impl->origin + "/", 0) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A decision that can't be made refuses the navigation.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  try {
    return decide_policy(decision, type, static_cast<AppImpl*>(data));
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The web view's own menu: everywhere with the developer tools; otherwise only in
// editable text (cut, copy, paste and spelling), never on the page itself.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  if (static_cast<AppImpl*>(data)->ctx.dev_tools) return FALSE;
  return hit && webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

}  // namespace

void guard_navigation(AppImpl& impl, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(view, "create", G_CALLBACK(on_create_view), &impl);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &impl);
}

}  // namespace lumenfold::framework
