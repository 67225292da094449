/*
 * Builds the GTK main window around one WebKit view and hands out a handle through which other
 * threads can run scripts in that view. build_main_window hangs a ViewState on the view before the
 * first load begins; on_load_changed advances it from the load signals, and evaluate_script reads
 * it to decide whether a script runs at once or waits. Scripts cross threads as requests on the
 * default main context, so the state itself has no lock.
 */
#include "gui/main_window.hpp"

#include <optional>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include "gui/builtin_page.hpp"
#include "gui/link_routing.hpp"

namespace kelv::console {

namespace {

constexpr const char* kViewStateKey = "kelv-main-view-state";

// Kept on the web view (and freed with it).
struct ViewState {
  bool first_load_done = false;
  int loads_started = 0;
  // One slot, not a queue: if "a" and then "b" arrive before the first load is done, only "b"
  // runs.
  std::optional<std::string> pending_script;
};

ViewState* view_state(WebKitWebView* view) {
  return static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), kViewStateKey));
}

void run_script(WebKitWebView* view, const std::string& script) {
  // The length is passed explicitly, and with no callback the script's result and errors are
  // dropped.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void flush_pending_script(WebKitWebView* view, ViewState& state) {
  if (!state.pending_script) return;
  // The slot is emptied before the script runs, so a kept script is run once at most.
  std::string script = std::move(*state.pending_script);
  state.pending_script.reset();
  run_script(view, script);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  ViewState* state = view_state(view);
  // The flag never goes back to false, so later navigations neither count nor hold scripts up.
  if (state == nullptr || state->first_load_done) return;
  // The built-in page's own start makes this 1. A second start makes it 2, and the kept script is
  // flushed right then, without waiting for that second load to finish.
  if (event == WEBKIT_LOAD_STARTED) ++state->loads_started;
  // The first load is the built-in page; it is done when it finished, or when
  // the page itself already started the next one.
  if (event == WEBKIT_LOAD_FINISHED || state->loads_started > 1) {
    state->first_load_done = true;
    flush_pending_script(view, *state);
  }
}

// The caller owns the returned reference. Rows are tightly packed RGBA, so a 64 pixel wide icon
// has a row stride of 256 bytes.
GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  // The context outlives every window, so the pixels are borrowed.
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                  icon.height, icon.width * 4, nullptr, nullptr);
}

}  // namespace

// GLib tracks a GWeakRef by its address, so the pair must not be copied or moved. It therefore
// sits behind a shared_ptr, and copies of the handle share one Refs.
struct MainWindowHandle::Refs {
  GWeakRef window;
  GWeakRef view;
  Refs(GtkWindow* w, WebKitWebView* v) {
    g_weak_ref_init(&window, w);
    g_weak_ref_init(&view, v);
  }
  ~Refs() {
    g_weak_ref_clear(&window);
    g_weak_ref_clear(&view);
  }
  Refs(const Refs&) = delete;
  Refs& operator=(const Refs&) = delete;
};

MainWindowHandle::MainWindowHandle(GtkWindow* window, WebKitWebView* view)
    : refs_(std::make_shared<Refs>(window, view)) {}

GtkWindow* MainWindowHandle::window_ref() const {
  // g_weak_ref_get returns a new strong reference or null in one atomic step. A
  // default-constructed handle has no Refs and also yields null.
  return refs_ ? static_cast<GtkWindow*>(g_weak_ref_get(&refs_->window)) : nullptr;
}

WebKitWebView* MainWindowHandle::view_ref() const {
  return refs_ ? static_cast<WebKitWebView*>(g_weak_ref_get(&refs_->view)) : nullptr;
}

void MainWindowHandle::evaluate_script(std::string script) const {
  struct Request {
    MainWindowHandle handle;
    std::string script;
  };
  // The request carries its own copy of the handle, which keeps Refs alive even if the caller's
  // handle is gone before the main loop gets here. The destroy notify frees it on every path.
  auto* request = new Request{*this, std::move(script)};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* req = static_cast<const Request*>(data);
        WebKitWebView* view = req->handle.view_ref();
        if (view == nullptr) return G_SOURCE_REMOVE;
        ViewState* state = view_state(view);
        if (state != nullptr && !state->first_load_done) {
          state->pending_script = req->script;
        } else {
          run_script(view, req->script);
        }
        // Gives back the reference from view_ref, which kept the view alive while the state was
        // read and the script started.
        g_object_unref(view);
        return G_SOURCE_REMOVE;
      },
      request, [](gpointer data) { delete static_cast<Request*>(data); });
}

MainWindowHandle build_main_window(GtkApplication* app, const AppContext& context) {
  WebKitWebContext* web_context = webkit_web_context_get_default();
  register_builtin_page(web_context, context.builtin_page);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, "main");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), context.product_name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = icon_pixbuf(context.icon)) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    // The window and the default icon list hold references of their own, so the one from creation
    // is dropped.
    g_object_unref(icon);
  }

  GtkWidget* view_widget = webkit_web_view_new_with_context(web_context);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  gtk_widget_set_size_request(view_widget, kWindowMinWidth, kWindowMinHeight);
  // Must be in place before the load starts: without a state, on_load_changed does nothing and
  // evaluate_script runs scripts immediately, in the middle of the first load.
  g_object_set_data_full(G_OBJECT(view), kViewStateKey, new ViewState,
                         [](gpointer data) { delete static_cast<ViewState*>(data); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // WebKit asks for no new window at all for a script's window.open while
  // this is off; the "create" handler decides instead.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view),
                                                                TRUE);
  attach_link_routing(view);

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  webkit_web_view_load_uri(view, kBuiltinPageUrl);
  gtk_widget_show_all(window);
  return MainWindowHandle(GTK_WINDOW(window), view);
}

}  // namespace kelv::console
