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

// A docs address is recognised where WebKit tells the main frame from the
// others: at the response of its main resource (or at the failure of its
// load). Navigations of sub-frames are decided as the web view would
// decide them alone, docs addresses included.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // New windows are decided in "create" alone.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || !should_open_in_system_browser(uri)) return FALSE;
  hand_off(uri);
  // The page shown before stays.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// "load-failed" is the main frame's alone: a docs address that gave no
// response (nothing listens, no route) is handed over all the same, and no
// error page replaces the page shown before.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                        gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED || failing_uri == nullptr) return FALSE;
  if (!should_open_in_system_browser(failing_uri)) return FALSE;
  // Stopped by the response decision above, already handed over.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return TRUE;
  }
  hand_off(failing_uri);
  return TRUE;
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
  auto child = spawn_process(Command("xdg-open", {address}), streams, "xdg_open_failed");
  if (!child) return child.error().message;
  // Not waited for; reaped by the main loop when it ends.
  const GPid pid = child->release();
  g_child_watch_add(pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
  return std::nullopt;
}

void attach_link_routing(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace kelv::console
