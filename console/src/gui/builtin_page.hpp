// Serving the built-in connecting page from memory under the program's own
// URI scheme.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace kelv::console {

inline constexpr const char* kAppScheme = "kelvmanager";
inline constexpr const char* kBuiltinPageUrl = "kelvmanager://app/index.html";

// Registers the scheme on the web context; every request but "/index.html"
// (or "/") is answered "not found". `page` must outlive the context.
void register_builtin_page(WebKitWebContext* context, const std::string& page);

}  // namespace kelv::console
