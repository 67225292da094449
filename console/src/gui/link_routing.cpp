#include "gui/link_routing.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <glib.h>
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

constexpr const char* kRoutedViewKey = "kelv-routed-view";

// Kept on each view (and freed with it).
struct RoutedView {
  bool popup = false;       // a window a page asked for
  bool shown_page = false;  // it committed a page of its own
  // The last redirect into docs, during the top frame's current load, that
  // carried no fetch metadata (WebKit puts none on plain http origins other
  // than this machine): the content rules block it if it is the top frame's,
  // and the failure then names the address before the redirect.
  std::string unmarked_docs_redirect;
};

RoutedView* routed_view(WebKitWebView* view) {
  return static_cast<RoutedView*>(g_object_get_data(G_OBJECT(view), kRoutedViewKey));
}

// A window a page opened that never showed a page of its own is closed once
// its address went to the browser: nothing is left of it but an empty window.
void close_if_empty_popup(WebKitWebView* view) {
  const RoutedView* state = routed_view(view);
  if (state == nullptr || !state->popup || state->shown_page) return;
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!gtk_widget_is_toplevel(window)) return;
  // Not from inside the view's own signal.
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window));
}

void hand_off_from(WebKitWebView* view, const std::string& url) {
  hand_off(url);
  close_if_empty_popup(view);
}

WebKitUserContentFilter* docs_filter();

// Without the content rules: a response to the top frame's own load that is
// a docs page goes to the browser and is not shown (the page shown stays); a
// frame's stays in the frame.
gboolean decide_response(WebKitWebView* view, WebKitPolicyDecision* decision) {
  if (docs_filter() != nullptr) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
  if (uri == nullptr || !should_open_in_system_browser(uri)) return FALSE;
  const std::string address = uri;
  webkit_policy_decision_ignore(decision);
  hand_off_from(view, address);
  return TRUE;
}

// The top frame's loads of docs addresses are blocked by the content rules
// (`docs_content_rules`) before anything is sent, whatever started them. The
// rules cannot say where a redirect went, so a redirect into docs is decided
// here, before it is followed: the fetch metadata WebKit put on the request
// tells the top frame's document from a frame's, and a frame keeps its own.
// Without the rules (WebKit could not compile them) the navigation policy
// cannot tell a frame's own load from the top frame's, nor has a first
// request fetch metadata: a docs GET goes on and is decided at its response
// (`decide_response`), so that a frame keeps its own; its one request reaches
// the server. Every other docs navigation (a form's POST: its body is sent
// nowhere) and every redirect into docs without fetch metadata (a plain http
// console on another machine) is decided here, before it is sent.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(view, decision);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = navigation_uri(action);
  if (!should_open_in_system_browser(uri)) return FALSE;
  const bool ruled = docs_filter() != nullptr;
  if (!webkit_navigation_action_is_redirect(action)) {
    if (ruled) return FALSE;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* method = request != nullptr ? webkit_uri_request_get_http_method(request) : nullptr;
    if (method != nullptr && std::string_view(method) == "GET") return FALSE;
  } else {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination =
        headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    if (destination == nullptr) {
      if (ruled) {
        if (RoutedView* state = routed_view(view)) state->unmarked_docs_redirect = uri;
        return FALSE;
      }
    } else if (std::string_view(destination) != "document") {
      return FALSE;
    }
  }
  webkit_policy_decision_ignore(decision);
  hand_off_from(view, uri);
  return TRUE;
}

// A top-frame load the content rules blocked: its address goes to the
// browser, and the page shown stays (no error page). A load given up for
// another one, or stopped at a decision above, is not handed over here.
gboolean on_routed_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* failing_uri,
                               GError* error, gpointer) {
  RoutedView* state = routed_view(view);
  std::string redirected;
  if (state != nullptr) redirected.swap(state->unmarked_docs_redirect);
  if (failing_uri == nullptr || error == nullptr || error->domain != WEBKIT_POLICY_ERROR ||
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    return FALSE;
  }
  if (should_open_in_system_browser(failing_uri)) {
    hand_off_from(view, failing_uri);
    return TRUE;
  }
  // Blocked after a redirect the policy could not place: the rules only
  // block docs addresses, so it was that redirect's.
  if (!redirected.empty()) {
    hand_off_from(view, redirected);
    return TRUE;
  }
  return FALSE;
}

void on_routed_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  RoutedView* state = routed_view(view);
  // A redirect noted for an earlier load is not this one's.
  if (state != nullptr && event == WEBKIT_LOAD_STARTED) state->unmarked_docs_redirect.clear();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (state != nullptr && uri != nullptr && std::string_view(uri) != "about:blank") {
    state->shown_page = true;
  }
}

void on_ready_to_show(WebKitWebView* view, gpointer) {
  gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

void on_close(WebKitWebView* view, gpointer) {
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Where a download ended up, judged once its response is in and before
// anything is saved: a download that a redirect took into docs (a link with
// "download", or the menu's "Download Linked File", to an address that
// redirects there) goes to the browser, as a click on that link does, and
// nothing is saved. The docs request itself has been sent by then.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
  if (uri == nullptr || !should_open_in_system_browser(uri)) return FALSE;
  const std::string address = uri;
  webkit_download_cancel(download);
  hand_off(address);
  return TRUE;
}

// A page's request to save an address (a link with "download", which WebKit
// turns into a download without loading it in a frame, so the content rules
// never see it): a docs address goes to the browser instead and the console
// saves nothing. WebKit has sent the download's request by the time it says
// so, and its navigation policy does not tell such a link from any other, so
// that one request does reach the server. Any other download is judged again
// by its final address (`on_decide_destination`), a page's own response
// turned into a download too.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (webkit_download_get_response(download) == nullptr) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && should_open_in_system_browser(uri)) {
      const std::string address = uri;
      webkit_download_cancel(download);
      hand_off(address);
      return;
    }
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// What a download item of the web view's own menu would save, and its words.
struct DownloadItem {
  const char* address = nullptr;
  const char* label = nullptr;
};

DownloadItem download_item(WebKitContextMenuAction action, WebKitHitTestResult* hit) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      return {webkit_hit_test_result_get_link_uri(hit), "Download Linked File"};
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      return {webkit_hit_test_result_get_image_uri(hit), "Save Image As"};
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      return {webkit_hit_test_result_get_media_uri(hit), "Download Video"};
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return {webkit_hit_test_result_get_media_uri(hit), "Download Audio"};
    default:
      return {};
  }
}

// The action behind the menu items below: its target is the address.
GAction* hand_off_action() {
  static GSimpleAction* const action = [] {
    GSimpleAction* made = g_simple_action_new("kelv-open-in-browser", G_VARIANT_TYPE_STRING);
    g_signal_connect(made, "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer) {
                       if (target != nullptr) hand_off(g_variant_get_string(target, nullptr));
                     }),
                     nullptr);
    return made;
  }();
  return G_ACTION(action);
}

// The web view's own download items ("Download Linked File" and its image,
// video and audio kin) send their request before the console hears of the
// download (`on_download_started`). On a docs address each becomes an item of
// the console's, in the same place and under the same name, that hands the
// address to the browser as a click on the link does; nothing is sent.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  guint position = 0;
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; ++position) {
    WebKitContextMenuItem* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    at = at->next;
    const DownloadItem download = download_item(webkit_context_menu_item_get_stock_action(item), hit);
    if (download.address == nullptr || !should_open_in_system_browser(download.address)) continue;
    WebKitContextMenuItem* handing = webkit_context_menu_item_new_from_gaction(
        hand_off_action(), download.label, g_variant_new_string(download.address));
    webkit_context_menu_remove(menu, item);
    webkit_context_menu_insert(menu, handing, static_cast<gint>(position));
  }
  return FALSE;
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
  routed_view(WEBKIT_WEB_VIEW(child))->popup = true;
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

// The content rules compiled once for every view, or nullptr (said once on
// standard error) when WebKit could not compile them. WebKit compiles into a
// directory; a private one, removed again once the rules are in memory.
WebKitUserContentFilter* docs_filter() {
  static WebKitUserContentFilter* const filter = [] {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("kelvmanager-console-XXXXXX", &error);
    if (dir == nullptr) {
      std::fprintf(stderr, "failed to prepare the docs content rules: %s\n", error->message);
      std::fflush(stderr);
      g_error_free(error);
      return static_cast<WebKitUserContentFilter*>(nullptr);
    }
    struct Saving {
      bool done = false;
      WebKitUserContentFilter* filter = nullptr;
      GError* error = nullptr;
    } saving;
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir);
    const std::string rules = docs_content_rules();
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        store, "kelvmanager-docs", source, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          auto* state = static_cast<Saving*>(data);
          state->filter = webkit_user_content_filter_store_save_finish(
              WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &state->error);
          state->done = true;
        },
        &saving);
    // Before any page is loaded: the main loop runs only until WebKit answers.
    while (!saving.done) g_main_context_iteration(nullptr, TRUE);
    g_bytes_unref(source);
    g_object_unref(store);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    g_free(dir);
    if (saving.filter == nullptr) {
      std::fprintf(stderr, "failed to prepare the docs content rules: %s\n",
                   saving.error != nullptr ? saving.error->message : "unknown error");
      std::fflush(stderr);
      if (saving.error != nullptr) g_error_free(saving.error);
    }
    return saving.filter;
  }();
  return filter;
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
  g_object_set_data_full(G_OBJECT(view), kRoutedViewKey, new RoutedView,
                         [](gpointer data) { delete static_cast<RoutedView*>(data); });
  // A window a page opens shares its opener's manager: added again, the same
  // rules replace themselves.
  if (WebKitUserContentFilter* filter = docs_filter()) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view), filter);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_routed_load_failed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_routed_load_changed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  WebKitWebContext* context = webkit_web_view_get_context(view);
  constexpr const char* kRoutedContextKey = "kelv-routed-downloads";
  if (g_object_get_data(G_OBJECT(context), kRoutedContextKey) == nullptr) {
    g_object_set_data(G_OBJECT(context), kRoutedContextKey, GINT_TO_POINTER(1));
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  }
}

}  // namespace kelv::console
