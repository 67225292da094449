# How the GoogleTest programs' tests reach CTest.
#
# KELV_TEST_SHARD_SIZE 0 (the default): one CTest test per GoogleTest test,
# found when ctest starts, so that `ctest -R <name>` picks single tests.
#
# KELV_TEST_SHARD_SIZE N > 0: each program runs as shards of about N tests,
# one process per shard (GoogleTest's own GTEST_TOTAL_SHARDS and
# GTEST_SHARD_INDEX, which deal the tests out in turn, so long and short
# ones mix). scripts/test.sh runs the suite that way: starting a test
# process costs more than most tests themselves, above all in the sanitizer
# build, and the tests of one program also pass run one after another in one
# process, as `build/bin/<program> --gtest_filter=...` runs them.
set(KELV_TEST_SHARD_SIZE 0 CACHE STRING
  "Tests per CTest test for the GoogleTest programs (0: one CTest test per GoogleTest test)")
set(_kelv_shards_script ${CMAKE_CURRENT_LIST_DIR}/test_shards_add.cmake)

# kelv_add_gtests(<program> TIMEOUT <seconds a test> [PROPERTIES <CTest properties>])
function(kelv_add_gtests target)
  cmake_parse_arguments(arg "" "TIMEOUT" "PROPERTIES" ${ARGN})
  if(KELV_TEST_SHARD_SIZE GREATER 0)
    # A shard's limit only catches a hang: its tests run one after another.
    math(EXPR _shard_timeout "${arg_TIMEOUT} * 6")
    set(_properties "")
    foreach(_word IN LISTS arg_PROPERTIES)
      string(APPEND _properties " [==[${_word}]==]")
    endforeach()
    set(_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_shards.cmake)
    file(GENERATE OUTPUT ${_include} CONTENT
      "include([==[${_kelv_shards_script}]==])\nkelv_add_shards([==[$<TARGET_FILE:${target}>]==] ${target} ${KELV_TEST_SHARD_SIZE} TIMEOUT ${_shard_timeout}${_properties})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
  endif()
endfunction()
