# Run by ctest as it starts (see test_shards.cmake): lists a program's tests
# and adds one CTest test per shard of about <size> of them.
function(kelv_add_shards program name size)
  if(NOT EXISTS "${program}")
    # Fails, and says which program is missing.
    add_test("${name}_not_built" "${program}")
    return()
  endif()
  execute_process(COMMAND "${program}" --gtest_list_tests
    OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 120)
  if(NOT listed EQUAL 0)
    add_test("${name}_cannot_list_its_tests" "${program}" --gtest_list_tests)
    return()
  endif()
  # Test lines are indented, suite lines are not.
  string(REGEX MATCHALL "\n  [^\n]+" tests "\n${listing}")
  list(LENGTH tests count)
  math(EXPR shards "(${count} + ${size} - 1) / ${size}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(test "${name}/${index}_of_${shards}")
    add_test("${test}" "${program}" --gtest_color=no)
    set_tests_properties("${test}" PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}" ${ARGN})
  endforeach()
endfunction()
