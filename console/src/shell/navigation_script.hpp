// The script that moves the main window's page to the console URL.
#pragma once

#include <string>
#include <string_view>

namespace kelv::console {

// A double-quoted JavaScript string literal of UTF-8 text: backslash and
// double quote escaped, \t \r \n short escapes, every other control character
// (NUL too), and the line and paragraph separators U+2028/U+2029, as \u{hex}.
std::string js_string_literal(std::string_view text);

// "window.location.replace(<literal>);"
std::string navigation_script(std::string_view console_url);

}  // namespace kelv::console
