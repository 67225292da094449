# Writes a C++ source that holds the built-in page and the window icon as byte
# arrays. Run as: cmake -DPAGE=<html> -DICON=<rgba> -DOUT=<cpp> -P embed_assets.cmake
function(kelv_bytes_of path out_var)
  file(READ "${path}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # Break the array into lines of 32 bytes so compilers and diffs stay happy.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
  set(${out_var} "${_bytes}" PARENT_SCOPE)
endfunction()

kelv_bytes_of("${PAGE}" _page)
kelv_bytes_of("${ICON}" _icon)
file(WRITE "${OUT}.tmp"
"// Generated at build time from console/assets; do not edit.
#include \"gui/embedded_assets.hpp\"

namespace kelv::console {
namespace {
const unsigned char kPage[] = {
${_page}
};
const unsigned char kIcon[] = {
${_icon}
};
}  // namespace

std::string_view builtin_page_bytes() {
  return {reinterpret_cast<const char*>(kPage), sizeof kPage};
}
std::string_view window_icon_rgba() {
  return {reinterpret_cast<const char*>(kIcon), sizeof kIcon};
}
}  // namespace kelv::console
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
