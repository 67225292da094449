#include "gui/builtin_exemption.hpp"

#include <string>
#include <string_view>

#include "core/text.hpp"
#include "gui/builtin_page.hpp"

namespace kelv::console {

namespace {

constexpr const char* kStateKey = "kelv-builtin-exemption";
// The built-in page fetches this address itself. WebKit's patterns take no
// port, which is one more reason to hold it for that page alone.
constexpr const char* kHealthCorsPattern = "http://127.0.0.1/health";

struct ExemptionState {
  bool showing_builtin = true;  // the committed page is the built-in one
};

bool is_builtin_address(const char* uri) {
  return uri != nullptr && starts_with(std::string_view(uri), std::string(kAppScheme) + ":");
}

void set_exemption(WebKitWebView* view, bool on) {
  if (on) {
    const gchar* const allowlist[] = {kHealthCorsPattern, nullptr};
    webkit_web_view_set_cors_allowlist(view, allowlist);
  } else {
    webkit_web_view_set_cors_allowlist(view, nullptr);
  }
}

ExemptionState* state_of(WebKitWebView* view) {
  return static_cast<ExemptionState*>(g_object_get_data(G_OBJECT(view), kStateKey));
}

// "load-changed" is the main frame's alone: a frame can never set it.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  ExemptionState* state = state_of(view);
  if (state == nullptr || event != WEBKIT_LOAD_COMMITTED) return;
  state->showing_builtin = is_builtin_address(webkit_web_view_get_uri(view));
  if (state->showing_builtin) set_exemption(view, true);
}

struct Departure {
  GWeakRef view;
  std::string target;
};

// Outside the decision callback: the list is emptied first, so the process
// WebKit starts for the next load never receives it.
gboolean depart(gpointer data) {
  auto* departure = static_cast<Departure*>(data);
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&departure->view))) {
    set_exemption(view, false);
    webkit_web_view_terminate_web_process(view);
    webkit_web_view_load_uri(view, departure->target.c_str());
    g_object_unref(view);
  }
  g_weak_ref_clear(&departure->view);
  delete departure;
  return G_SOURCE_REMOVE;
}

// Leaving the built-in page for any other address: the navigation is
// replaced by a load of the same address in a new web process. The
// built-in page holds no frames, so every navigation decided while it is
// shown is the main frame's.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  ExemptionState* state = state_of(view);
  if (state == nullptr || !state->showing_builtin ||
      type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || is_builtin_address(uri)) return FALSE;
  state->showing_builtin = false;
  auto* departure = new Departure{{}, uri};
  g_weak_ref_init(&departure->view, view);
  webkit_policy_decision_ignore(decision);
  g_idle_add(depart, departure);
  return TRUE;
}

}  // namespace

void follow_builtin_exemption(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kStateKey, new ExemptionState,
                         [](gpointer data) { delete static_cast<ExemptionState*>(data); });
  set_exemption(view, true);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace kelv::console
