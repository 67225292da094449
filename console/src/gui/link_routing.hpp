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

// Connects the navigation handlers ("decide-policy" for what the operator
// goes to, "resource-load-started" for the main frame's other loads) and the
// new-window handler ("create") to a view. A new window that is not a docs
// page opens as a top-level window of its own, with the same handlers.
void attach_link_routing(WebKitWebView* view);

}  // namespace kelv::console
