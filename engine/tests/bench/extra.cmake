# The benchmark's mock chat-completions server: linked into bench_tests and
# built as a small program (test use only) for the scripts under bench/.
set(_kelv_mock_openai ${CMAKE_CURRENT_LIST_DIR}/mock_openai_server.cpp)
if(TARGET bench_tests)
  target_sources(bench_tests PRIVATE ${_kelv_mock_openai})
endif()
add_executable(mock_openai_server ${_kelv_mock_openai} ${CMAKE_CURRENT_LIST_DIR}/mock_openai_main.cpp)
target_include_directories(mock_openai_server PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(mock_openai_server PRIVATE kelv_settings nlohmann_json::nlohmann_json
  Threads::Threads)
