# Browser test host: the back-end library behind a loopback HTTP/WebSocket server (tests only).
if(MIREVOLT_TESTS)
  file(GLOB TEST_HOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/test_host/*.cpp)
  add_executable(mirevolt_test_host ${TEST_HOST_SOURCES})
  target_link_libraries(mirevolt_test_host PRIVATE mirevolt_core)
  set_target_properties(mirevolt_test_host PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test_host)
endif()
