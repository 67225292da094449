#include "gui/link_routing.hpp"

#include <unistd.h>

#include <cstdio>

#include <gtk/gtk.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "gui/app_context.hpp"
#include "shell/link_decision.hpp"

namespace kelv::console {

namespace {

constexpr int kNewWindowWidth = 1440;
constexpr int kNewWindowHeight = 920;

// Hands a docs address to the browser; a failure is one line on standard error.
void hand_off(const std::string& url) {
  if (const auto error = open_system_browser(url)) {
    std::fprintf(stderr, "failed to open external URL: %s\n", error->c_str());
    std::fflush(stderr);
  }
}

std::string navigation_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// An address the operator goes to, in whichever frame: a link or a form, or
// anything a user action started (WebKit counts the connect thread's
// navigation script as one too).
bool operator_goes_there(WebKitNavigationAction* action) {
  if (webkit_navigation_action_is_user_gesture(action)) return true;
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return true;
    default:
      return false;
  }
}

// A docs address the operator goes to is handed over at the decision, before
// anything is sent, and the page shown stays. WebKit decides sub-frames'
// navigations here too without saying which frame asks, so the others pass:
// the main frame's are caught as its main resource starts to load
// (on_resource_load_started), a sub-frame's own load of a docs page stays in
// that frame. New windows are decided in "create" alone.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = navigation_uri(action);
  if (!should_open_in_system_browser(uri) || !operator_goes_there(action)) return FALSE;
  hand_off(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The main frame's load of a docs address that no user action asked for (a
// page's script, a redirect): handed over as soon as it starts, or as the
// redirect is followed, and stopped, so the page shown stays live whether or not the server ever
// answers. A load given up for another one is never handed over later.
void stop_and_hand_off(WebKitWebView* view, const char* uri) {
  const std::string address = uri;
  webkit_web_view_stop_loading(view);
  hand_off(address);
}

void on_main_resource_sent_request(WebKitWebResource* resource, WebKitURIRequest* request,
                                   WebKitURIResponse* redirected_response, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  if (redirected_response == nullptr || webkit_web_view_get_main_resource(view) != resource) return;
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr || !should_open_in_system_browser(uri)) return;
  g_signal_handlers_disconnect_by_func(resource, reinterpret_cast<gpointer>(on_main_resource_sent_request),
                                       data);
  stop_and_hand_off(view, uri);
}

void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                              WebKitURIRequest* request, gpointer) {
  if (webkit_web_view_get_main_resource(view) != resource) return;
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && should_open_in_system_browser(uri)) {
    stop_and_hand_off(view, uri);
    return;
  }
  // Its redirects: the resource lives no longer than the view.
  g_signal_connect_object(resource, "sent-request", G_CALLBACK(on_main_resource_sent_request), view,
                          static_cast<GConnectFlags>(0));
}

void on_ready_to_show(WebKitWebView* view, gpointer) {
  gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

void on_close(WebKitWebView* view, gpointer) {
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  const std::string uri = navigation_uri(action);
  if (should_open_in_system_browser(uri)) {
    hand_off(uri);
    return nullptr;
  }
  // What a browser does: a window of its own, sharing the opener's web
  // process and settings, shown once WebKit says it is ready.
  GtkWidget* child = webkit_web_view_new_with_related_view(view);
  webkit_web_view_set_settings(WEBKIT_WEB_VIEW(child), webkit_web_view_get_settings(view));
  attach_link_routing(WEBKIT_WEB_VIEW(child));
  g_signal_connect(child, "ready-to-show", G_CALLBACK(on_ready_to_show), nullptr);
  g_signal_connect(child, "close", G_CALLBACK(on_close), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (GtkWindow* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)))) {
    if (GtkApplication* app = gtk_window_get_application(parent)) {
      gtk_window_set_application(GTK_WINDOW(window), app);
    }
  }
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kNewWindowWidth, kNewWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), child);
  return child;
}

}  // namespace

std::optional<std::string> open_system_browser(std::string_view url) {
  const std::string address = trim_unicode(url);
  if (!starts_with(address, "http://") && !starts_with(address, "https://")) {
    return std::string("unsupported_url_scheme");
  }
  SpawnOptions streams;
  streams.stdin_fd = STDIN_FILENO;
  streams.stdout_mode = ChildStream::Inherit;
  streams.stderr_mode = ChildStream::Inherit;
  // The browser the operator asked for stays when the console goes.
  streams.own_process_group = false;
  streams.bound_to_parent = false;
  streams.ends_with_engine = false;
  auto child = spawn_process(Command("xdg-open", {address}), streams, "xdg_open_failed");
  if (!child) return child.error().message;
  // Not waited for; reaped by the main loop when it ends.
  const GPid pid = child->release();
  g_child_watch_add(pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
  return std::nullopt;
}

void attach_link_routing(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace kelv::console
