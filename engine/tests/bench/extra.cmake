# The benchmark's mock chat-completions server: linked into bench_tests and
# built as a small program (test use only) for the scripts under bench/.
set(_kelv_mock_openai ${CMAKE_CURRENT_LIST_DIR}/mock_openai_server.cpp)
if(TARGET bench_tests)
  target_sources(bench_tests PRIVATE ${_kelv_mock_openai})
endif()
# No test runs the program: it is built when a script asks for it
# (bench/mock_openai_setup.sh), not with the rest of the tree.
add_executable(mock_openai_server EXCLUDE_FROM_ALL ${_kelv_mock_openai} ${CMAKE_CURRENT_LIST_DIR}/mock_openai_main.cpp)
target_include_directories(mock_openai_server PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(mock_openai_server PRIVATE kelv_settings nlohmann_json::nlohmann_json
  Threads::Threads)
