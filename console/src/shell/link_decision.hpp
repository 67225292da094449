// Which addresses leave the program for the desktop's browser: the web
// console's documentation pages.
#pragma once

#include <string>
#include <string_view>

namespace kelv::console {

// True for an "http://" or "https://" address (blanks around it ignored)
// whose path is "/docs" or lies under "/docs/"; letter case matters, host and
// port do not.
bool should_open_in_system_browser(std::string_view url);

// The url-filter of `docs_content_rules`: on the addresses WebKit loads
// (parsed and written back, so without blanks and with a lower-case scheme) it
// matches exactly those that should_open_in_system_browser accepts.
inline constexpr std::string_view kDocsUrlPattern = "^https?://[^/]*/docs([/?#].*)?$";

// A WebKit content rule list (JSON) that blocks the top frame's document
// loads of docs addresses before anything is sent: the main frame's
// navigations and redirects, whatever started them. Frames' own loads and a
// page's fetches and images are not documents of the top frame, so they pass.
std::string docs_content_rules();

}  // namespace kelv::console
