# Browser test host: the back-end library behind a loopback HTTP/WebSocket server (tests only).
if(MIREVOLT_TESTS)
  file(GLOB TEST_HOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/test_host/*.cpp)
  # The script the host installs in its pages, embedded from its file.
  set(TEST_HOST_BRIDGE_JS ${PROJECT_SOURCE_DIR}/tools/test_host/bridge-installer.js)
  set(TEST_HOST_BRIDGE ${CMAKE_BINARY_DIR}/generated/test_host_bridge.cpp)
  add_custom_command(OUTPUT ${TEST_HOST_BRIDGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${CMAKE_COMMAND} -DINPUT=${TEST_HOST_BRIDGE_JS} -DOUTPUT=${TEST_HOST_BRIDGE}
      -DNAMESPACE=mirevolt::test_host -DFUNCTION=bridge_script -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${TEST_HOST_BRIDGE_JS} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding the test host's bridge script")
  add_executable(mirevolt_test_host ${TEST_HOST_SOURCES} ${TEST_HOST_BRIDGE})
  target_link_libraries(mirevolt_test_host PRIVATE mirevolt_core)
  set_target_properties(mirevolt_test_host PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test_host)
endif()
