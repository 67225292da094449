/*
 * Brings the program up in a fixed order: environment, application context, display, then the GTK
 * main loop. The "activate" signal builds the window and tray icon and starts a detached thread
 * that drives the page through the window handle. Failures handled here end in one line on
 * standard error and status 101.
 */
#include "gui/console_app.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <glib.h>
#include <gtk/gtk.h>

#include "core/text.hpp"
#include "gui/app_context.hpp"
#include "gui/main_window.hpp"
#include "gui/tray_icon.hpp"
#include "shell/backend_autostart.hpp"
#include "shell/connect_loop.hpp"
#include "shell/console_url.hpp"

namespace kelv::console {

namespace {

constexpr const char* kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The setup step: runs once, on the main thread, when the application is up.
void on_activate(GtkApplication* app, gpointer data) {
  // GTK may emit "activate" again; a second run would add another window, tray icon and connect
  // thread.
  static bool done = false;
  if (done) return;
  done = true;
  const auto* context = static_cast<const AppContext*>(data);

  std::string console_url = choose_console_url(std::getenv("KELVMANAGER_CONSOLE_URL"));
  MainWindowHandle window = build_main_window(app, *context);
  install_tray_icon(app, window, context->icon);

  try {
    // Window handle and address are captured by copy because this function returns while the
    // thread runs. The inner lambda's reference points at the thread's own copy, not at the local
    // variable.
    std::thread connect([window, console_url] {
      run_connect_thread(
          console_url, [&window](std::string script) { window.evaluate_script(std::move(script)); },
          [](const std::string& url) { start_backend_if_needed(url); });
    });
    // Nothing waits for it: the process may end while it still polls.
    connect.detach();
  } catch (const std::system_error& error) {
    print_line("failed to spawn thread: " + os_error_text(error.code().value()));
    // A signal handler has no status to return, so the process ends here.
    std::exit(101);
  }
}

}  // namespace

int console_main() {
  // First, before any other thread exists; children inherit it.
  if (::setenv(kDmabufVariable, "1", 1) != 0) {
    print_line(std::string("failed to set environment variable `") + kDmabufVariable +
               "`: " + os_error_text(errno));
    return 101;
  }

  GtkApplication* app = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  // Static, so the address given to the signal handler, and the page text inside, stay valid until
  // the process exits.
  static AppContext context = build_app_context_on_thread();
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &context);

  // Tried before the application runs, since GTK's own start-up would end the process itself when
  // no display opens.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    print_line(std::string("failed to run Lirune Ai Manager: cannot open display: ") +
               (display != nullptr ? display : ""));
    g_object_unref(app);
    return 101;
  }
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  // Any nonzero status is reported as 101: a 1 from GTK is printed, then becomes 101.
  if (status != 0) {
    print_line("failed to run Lirune Ai Manager: the application ended with status " +
               std::to_string(status));
    return 101;
  }
  return 0;
}

}  // namespace kelv::console
