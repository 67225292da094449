# Project-wide compile settings, attached to every target through kelv_settings.
add_library(kelv_settings INTERFACE)
target_compile_options(kelv_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(KELV_WERROR)
  target_compile_options(kelv_settings INTERFACE -Werror)
  # GCC 12 reports false positives from inside libstdc++'s string code at -O2
  # (its bugs 105329 and 105651); they stay visible but do not fail the build.
  # Out-of-bounds reports on the copy of a concatenated std::string belong
  # there too: they come and go with what else the compiler inlines beside
  # the code, as files compiled in one unit do.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kelv_settings INTERFACE -Wno-error=restrict -Wno-error=stringop-overflow
      -Wno-error=maybe-uninitialized -Wno-error=array-bounds)
  endif()
endif()
if(KELV_SANITIZE)
  # Line tables (-g1) are all the sanitizers' reports need; full debug
  # information makes the build far slower.
  target_compile_options(kelv_settings INTERFACE -fno-omit-frame-pointer -g1)
  # The programs' own code is instrumented. Test code (a target with the
  # property KELV_TEST_CODE, see engine/tests) is not: it is most of what the
  # build compiles, and instrumenting it doubles that time, while the engine
  # code the test programs link stays instrumented and every program links
  # the sanitizers' run-time.
  #
  # The instrumented code is optimised a little (-O1): without it every
  # access carries its own check and its own static data (23 MB of it in the
  # engine), which every run faults in and the leak check scans at exit.
  #
  # Three of the undefined-behaviour checks are left out: they are five
  # sixths of what stays of that data (9 MB -> under 2 MB) and two fifths of
  # the compile time, and catch little here. A null pointer that is used
  # still faults, and the address sanitizer reports the fault with its
  # stack; misaligned loads are harmless on x86-64, where this runs; a
  # pointer sum that wraps the address space does not occur in code that
  # walks containers.
  set(_kelv_sanitizers -fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
    -fno-sanitize-recover=all)
  string(REPLACE ";" "$<SEMICOLON>" _kelv_sanitizers_genex "${_kelv_sanitizers}")
  string(REPLACE "," "$<COMMA>" _kelv_sanitizers_genex "${_kelv_sanitizers_genex}")
  target_compile_options(kelv_settings INTERFACE
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:KELV_TEST_CODE>>>:-O1;${_kelv_sanitizers_genex}>")
  # Position-dependent programs: an instrumented position-independent one
  # spends most of a short run relocating and faulting in its own data, and
  # the tests start the engine and the test programs thousands of times.
  target_link_options(kelv_settings INTERFACE ${_kelv_sanitizers} -no-pie)
endif()
