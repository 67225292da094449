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

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // New windows are decided in "create" alone.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  const std::string uri =
      navigation_uri(webkit_navigation_policy_decision_get_navigation_action(navigation));
  if (!should_open_in_system_browser(uri)) return FALSE;
  hand_off(uri);
  webkit_policy_decision_ignore(decision);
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
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace kelv::console
