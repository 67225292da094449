// The tray icon: a StatusNotifierItem on the session bus, spoken over GDBus
// directly (the GTK 3 wrappers of the protocol have no left-click activation).
// A left click (Activate) brings the main window back; nothing else does
// anything.
#pragma once

#include <string>

#include <gtk/gtk.h>

#include "gui/app_context.hpp"
#include "gui/main_window.hpp"

namespace kelv::console {

inline constexpr const char* kTrayObjectPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/StatusNotifierItem/Menu";

// ARGB32 in network byte order (what IconPixmap carries) from RGBA pixels.
std::string argb32_network_order(const WindowIcon& icon);

// Main thread, once. Without an icon there is no tray icon. A tray that
// cannot be installed (no session bus, the item's name cannot be owned) is
// one line "tray icon unavailable: <reason>" on standard error; the program
// goes on without it. Without a watcher the item waits for one to appear and
// registers then (and again whenever a new watcher appears).
void install_tray_icon(GtkApplication* app, const MainWindowHandle& window,
                       const WindowIcon& icon);

}  // namespace kelv::console
