// The built-in page reads the backend's "/health" answer although that
// answer carries no CORS header (its own origin is the program's scheme).
// WebKit grants that exemption to the whole web process that receives it,
// for as long as that process lives, and clearing the view's list does not
// take it back there. So the exemption is set only while the main view shows
// the built-in page, and the page leaves in a fresh web process: the process
// that held the exemption is ended before any other address is loaded.
#pragma once

#include <webkit2/webkit2.h>

namespace kelv::console {

// Call once on the main view, before its first load (the built-in page).
void follow_builtin_exemption(WebKitWebView* view);

}  // namespace kelv::console
