// Documentation pages go to the desktop's browser: the navigation and
// new-window handlers of the console's web views, and the hand-off itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace kelv::console {

// Starts `xdg-open` with the trimmed address (the console's own standard
// streams and environment) and does not wait for it; a main-loop child watch
// reaps it when it ends. The error text, or nothing on success.
std::optional<std::string> open_system_browser(std::string_view url);

// Routes a view's docs addresses to the browser before anything is sent: the
// content rules that block the top frame's docs documents (compiled on the
// first call, the main loop running until WebKit has them) and the hand-off of
// what they blocked ("load-failed"), redirects into docs ("decide-policy"),
// new windows ("create") and download links ("download-started", which come
// too late to keep their one request from the server). Without the rules
// every docs navigation is decided at the navigation policy instead. A
// frame's own loads stay in the frame (while the rules are there). A new window
// that is not a docs page opens as a top-level window of its own, with the
// same routing; one that never showed a page of its own closes again when its
// address is handed over.
void attach_link_routing(WebKitWebView* view);

}  // namespace kelv::console
