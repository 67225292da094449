# The YAML library judges the compose block removal in the tests only; the
# engine itself never links it.
find_package(yaml-cpp QUIET)
if(TARGET deployments_tests)
  if(yaml-cpp_FOUND)
    target_link_libraries(deployments_tests PRIVATE yaml-cpp)
    target_compile_definitions(deployments_tests PRIVATE KELV_HAVE_YAML_CPP=1)
  endif()
endif()
