// Serving the built-in connecting page from memory under the program's own
// URI scheme, and answering its health probe.
//
// The page asks "kelvmanager://app/health", on its own origin; the program
// GETs the local backend's fixed health address off the main thread and
// answers with that status (or a failed load when there was none). No page
// of another origin can read that answer, and the program answers only a
// view that shows the built-in page: nothing of WebKit's origin rules is
// relaxed for anyone.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace kelv::console {

inline constexpr const char* kAppScheme = "kelvmanager";
inline constexpr const char* kBuiltinPageUrl = "kelvmanager://app/index.html";

// Registers the scheme on the web context: "/index.html" (or "/") is the
// page, "/health" the probe; every other request is answered "not found".
// `page` must outlive the context.
void register_builtin_page(WebKitWebContext* context, const std::string& page);

}  // namespace kelv::console
