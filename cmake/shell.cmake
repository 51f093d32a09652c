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

# Policy, configuration, queue and tray logic: no GTK, so tests link it headless.
file(GLOB SHELL_LOGIC_SOURCES CONFIGURE_DEPENDS src/shell/*.cpp)
add_library(mirevolt_shell_logic STATIC ${SHELL_LOGIC_SOURCES})
target_link_libraries(mirevolt_shell_logic PUBLIC mirevolt_core)

file(GLOB SHELL_GTK_SOURCES CONFIGURE_DEPENDS src/shell/gtk/*.cpp)
add_library(mirevolt_shell STATIC ${SHELL_GTK_SOURCES} ${ICON_SOURCE})
target_link_libraries(mirevolt_shell PUBLIC mirevolt_shell_logic PkgConfig::GTK3 PkgConfig::WEBKIT
  ${CMAKE_DL_LIBS})

add_executable(mirevolt src/main.cpp)
target_link_libraries(mirevolt PRIVATE mirevolt_shell)

# The test folder is added after this file: link its shell tests once it exists.
function(mirevolt_link_shell_tests)
  if(TARGET test_shell)
    target_link_libraries(test_shell PRIVATE mirevolt_shell_logic)
  endif()
  if(TARGET test_shell_gtk)
    target_link_libraries(test_shell_gtk PRIVATE mirevolt_shell)
  endif()
endfunction()
cmake_language(DEFER CALL mirevolt_link_shell_tests)
