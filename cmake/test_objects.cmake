# Test code is compiled the same way in both builds (no instrumentation, no
# optimisation), and it is most of what either build compiles. A sanitizer
# build configured with KELV_TEST_OBJECTS_FROM=<the normal build's folder>
# (built first, from the same sources) links that build's test objects
# instead of compiling them again: only the programs' own code is compiled
# with the sanitizers. Test code therefore learns of the sanitizers and of
# the programs' paths at run time (engine/tests/support/test_support.hpp).
set(KELV_TEST_OBJECTS_FROM "" CACHE PATH
  "A built normal tree of the same sources whose test objects this tree links")

# Every target of `dir` and of the folders below it.
function(_kelv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kelv_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once the whole tree is read (cmake_language(DEFER)), so that every
# source a folder adds to a test target later is known to be in the objects.
function(kelv_link_test_objects_from_other_tree)
  _kelv_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(test_code ${target} KELV_TEST_CODE)
    if(NOT test_code)
      continue()
    endif()
    get_target_property(binary_dir ${target} BINARY_DIR)
    file(RELATIVE_PATH relative ${PROJECT_BINARY_DIR} ${binary_dir})
    set(object_dir ${KELV_TEST_OBJECTS_FROM}/${relative}/CMakeFiles/${target}.dir)
    file(GLOB_RECURSE objects CONFIGURE_DEPENDS ${object_dir}/*.o)
    if(NOT objects)
      message(FATAL_ERROR "KELV_TEST_OBJECTS_FROM: no objects of ${target} in ${object_dir}")
    endif()
    set_target_properties(${target} PROPERTIES SOURCES "${objects}" UNITY_BUILD OFF
      LINKER_LANGUAGE CXX)
  endforeach()
endfunction()

if(KELV_TEST_OBJECTS_FROM)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kelv_link_test_objects_from_other_tree)
endif()
