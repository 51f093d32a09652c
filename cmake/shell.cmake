# The desktop program: a GTK 3 window with a WebKitGTK view over the back-end library.
# Run with -P it turns the icon PNG files into a C++ source instead.
if(CMAKE_SCRIPT_MODE_FILE)
  set(out "// Generated from the icon SVG; do not edit.\n#include <cstddef>\nnamespace mirevolt::shell::icons {\n")
  string(REPLACE "," ";" SIZES "${SIZES}")
  foreach(size ${SIZES})
    file(READ ${ICON_DIR}/icon-${size}.png hex HEX)
    string(LENGTH "${hex}" len)
    math(EXPR bytes "${len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    string(APPEND out "extern const unsigned char kPng${size}[] = {${hex}};\n")
    string(APPEND out "extern const size_t kPng${size}Size = ${bytes};\n")
  endforeach()
  string(APPEND out "} // namespace mirevolt::shell::icons\n")
  file(WRITE ${OUTPUT}.tmp "${out}")
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4 dbusmenu-gtk3-0.4)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

# Icons: rendered from the SVG at every size the window, the tray and the desktop use.
set(ICON_SVG ${PROJECT_SOURCE_DIR}/src/shell/icons/mirevolt.svg)
set(ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(ICON_SIZES 16 24 32 48 64 128 256)
set(ICON_PNGS)
foreach(size ${ICON_SIZES})
  add_custom_command(OUTPUT ${ICON_DIR}/icon-${size}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ICON_DIR}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${ICON_DIR}/icon-${size}.png ${ICON_SVG}
    DEPENDS ${ICON_SVG}
    COMMENT "Rendering the ${size}px icon")
  list(APPEND ICON_PNGS ${ICON_DIR}/icon-${size}.png)
endforeach()
set(ICON_SOURCE ${CMAKE_BINARY_DIR}/generated/shell_icons.cpp)
string(REPLACE ";" "," ICON_SIZE_LIST "${ICON_SIZES}")
add_custom_command(OUTPUT ${ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DICON_DIR=${ICON_DIR} -DOUTPUT=${ICON_SOURCE}
    -DSIZES=${ICON_SIZE_LIST} -P ${PROJECT_SOURCE_DIR}/cmake/shell.cmake
  DEPENDS ${ICON_PNGS} ${PROJECT_SOURCE_DIR}/cmake/shell.cmake
  COMMENT "Embedding the icons"
  VERBATIM)

# The update endpoint (an HTTPS base URL) and the base64 text of its minisign public-key file.
# Both empty by default: the program then has no updates.
set(MIREVOLT_UPDATE_ENDPOINT "" CACHE STRING "Base URL of the update endpoint (empty: no updates)")
set(MIREVOLT_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file for updates")
set(MIREVOLT_UPDATE_ORIGIN "")
if(MIREVOLT_UPDATE_ENDPOINT)
  if(NOT MIREVOLT_UPDATE_ENDPOINT MATCHES "^(https://[^/?#\"]+)[^\"]*$")
    message(FATAL_ERROR "MIREVOLT_UPDATE_ENDPOINT must be an https:// URL")
  endif()
  set(MIREVOLT_UPDATE_ORIGIN "${CMAKE_MATCH_1}")
  # Base64 of "untrusted comment: ...\n" and a 56-character key line.
  string(LENGTH "${MIREVOLT_UPDATE_PUBKEY}" key_length)
  math(EXPR key_rest "${key_length} % 4")
  if(NOT MIREVOLT_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=?=?$" OR key_length LESS 100
     OR NOT key_rest EQUAL 0)
    message(FATAL_ERROR "MIREVOLT_UPDATE_ENDPOINT needs MIREVOLT_UPDATE_PUBKEY: the base64 text "
                        "of a minisign public-key file")
  endif()
endif()

# Policy, configuration, queue, tray and updater logic: no GTK, so tests link it headless.
file(GLOB SHELL_LOGIC_SOURCES CONFIGURE_DEPENDS src/shell/*.cpp)
add_library(mirevolt_shell_logic STATIC ${SHELL_LOGIC_SOURCES})
target_link_libraries(mirevolt_shell_logic PUBLIC mirevolt_core)
target_compile_definitions(mirevolt_shell_logic PRIVATE
  MIREVOLT_UPDATE_ENDPOINT="${MIREVOLT_UPDATE_ENDPOINT}"
  MIREVOLT_UPDATE_ORIGIN="${MIREVOLT_UPDATE_ORIGIN}"
  MIREVOLT_UPDATE_PUBKEY="${MIREVOLT_UPDATE_PUBKEY}")

file(GLOB SHELL_GTK_SOURCES CONFIGURE_DEPENDS src/shell/gtk/*.cpp)
add_library(mirevolt_shell STATIC ${SHELL_GTK_SOURCES} ${ICON_SOURCE})
target_link_libraries(mirevolt_shell PUBLIC mirevolt_shell_logic PkgConfig::GTK3 PkgConfig::WEBKIT
  PkgConfig::DBUSMENU)

add_executable(mirevolt src/main.cpp)
target_link_libraries(mirevolt PRIVATE mirevolt_shell)
# The program runs without its debug information, which stays beside it in mirevolt.debug for
# debuggers (found through the debug link); the test programs keep theirs.
if(CMAKE_OBJCOPY AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  add_custom_command(TARGET mirevolt POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:mirevolt> $<TARGET_FILE:mirevolt>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:mirevolt>.debug
            $<TARGET_FILE:mirevolt>
    VERBATIM)
endif()

# The test folder is added after this file: link its shell tests once it exists.
function(mirevolt_link_shell_tests)
  if(TARGET test_shell)
    target_link_libraries(test_shell PRIVATE mirevolt_shell_logic)
  endif()
  if(TARGET test_shell_gtk)
    target_link_libraries(test_shell_gtk PRIVATE mirevolt_shell)
  endif()
  # A tray host of our own for the window tests: owns the watcher name on a private bus.
  add_executable(mirevolt_sni_watcher ${PROJECT_SOURCE_DIR}/tests/tools/sni_watcher.cpp)
  target_link_libraries(mirevolt_sni_watcher PRIVATE mirevolt_shell_logic PkgConfig::GTK3)
endfunction()
cmake_language(DEFER CALL mirevolt_link_shell_tests)
