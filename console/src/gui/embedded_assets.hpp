// The files of console/assets that the program carries inside it (written
// into a generated source at build time).
#pragma once

#include <string_view>

namespace kelv::console {

// assets/index.html: the built-in connecting page.
std::string_view builtin_page_bytes();
// assets/icon-32.rgba: the 32x32 window and tray icon, RGBA, 8 bits a channel.
std::string_view window_icon_rgba();

}  // namespace kelv::console
