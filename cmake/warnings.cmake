# Project-wide compile settings, attached to every target through kelv_settings.
add_library(kelv_settings INTERFACE)
target_compile_options(kelv_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(KELV_WERROR)
  target_compile_options(kelv_settings INTERFACE -Werror)
endif()
if(KELV_SANITIZE)
  target_compile_options(kelv_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kelv_settings INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
