// Which addresses leave the program for the desktop's browser: the web
// console's documentation pages.
#pragma once

#include <string_view>

namespace kelv::console {

// True for an "http://" or "https://" address (blanks around it ignored)
// whose path is "/docs" or lies under "/docs/"; letter case matters, host and
// port do not.
bool should_open_in_system_browser(std::string_view url);

}  // namespace kelv::console
