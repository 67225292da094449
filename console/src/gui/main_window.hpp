// The main window: its web view on the built-in page, and the way other
// threads ask it to run a script.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui/app_context.hpp"

namespace kelv::console {

inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 920;
inline constexpr int kWindowMinWidth = 1080;
inline constexpr int kWindowMinHeight = 720;

// A copyable, thread-safe handle on the main window: it holds only weak
// references, so a window that is gone simply drops what is sent to it.
class MainWindowHandle {
 public:
  MainWindowHandle() = default;
  MainWindowHandle(GtkWindow* window, WebKitWebView* view);

  // Main thread only; nullptr (no reference) when the object is gone. The
  // caller owns the returned reference.
  GtkWindow* window_ref() const;
  WebKitWebView* view_ref() const;

  // Any thread: the main loop evaluates `script` in the main window's page.
  // A script that arrives before the built-in page has finished its first
  // load is kept until then (running it earlier would cancel that load).
  void evaluate_script(std::string script) const;

 private:
  struct Refs;
  std::shared_ptr<Refs> refs_;
};

// Builds and shows the main window (label "main") on the built-in page.
MainWindowHandle build_main_window(GtkApplication* app, const AppContext& context);

}  // namespace kelv::console
