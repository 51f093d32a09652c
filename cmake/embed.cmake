# Embeds frontend/ (and the npm packages the page loads) into the back-end library.
add_executable(embed_gen tools/embed_gen.cpp)
target_link_libraries(embed_gen PRIVATE PkgConfig::BROTLI_ENC)

file(GLOB_RECURSE FRONTEND_FILES CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/frontend
  ${PROJECT_SOURCE_DIR}/frontend/*)
set(EMBED_ARGS)
set(EMBED_DEPS)
foreach(rel ${FRONTEND_FILES})
  list(APPEND EMBED_ARGS "${rel}=${PROJECT_SOURCE_DIR}/frontend/${rel}")
  list(APPEND EMBED_DEPS "${PROJECT_SOURCE_DIR}/frontend/${rel}")
endforeach()

# Files from npm packages, served under lib/: "URL=path relative to node_modules".
set(EMBED_NODE_FILES
  lib/xterm.mjs=@xterm/xterm/lib/xterm.mjs
  lib/xterm.css=@xterm/xterm/css/xterm.css
  lib/addon-fit.mjs=@xterm/addon-fit/lib/addon-fit.mjs
  lib/addon-search.mjs=@xterm/addon-search/lib/addon-search.mjs
  lib/addon-web-links.mjs=@xterm/addon-web-links/lib/addon-web-links.mjs)
foreach(pair ${EMBED_NODE_FILES})
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 url)
  list(GET parts 1 rel)
  set(src ${PROJECT_SOURCE_DIR}/node_modules/${rel})
  if(EXISTS ${src})
    list(APPEND EMBED_ARGS "${url}=${src}")
    list(APPEND EMBED_DEPS ${src})
  else()
    message(WARNING "npm file ${rel} missing: run scripts/setup.sh")
  endif()
endforeach()

# The page's modules, bundled and minified by esbuild (from npm) into build/frontend-bundle/,
# which is embedded over the sources: the page's entry, its chunks, a re-export under every
# module's path, and the remote terminal page.
find_program(NODE_PROGRAM node)
set(ESBUILD_PACKAGE ${PROJECT_SOURCE_DIR}/node_modules/esbuild/package.json)
# npm rewrites this on every install: a later `npm ci` makes the build look for esbuild again.
if(EXISTS ${PROJECT_SOURCE_DIR}/node_modules/.package-lock.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/node_modules/.package-lock.json)
endif()
if(NODE_PROGRAM AND EXISTS ${ESBUILD_PACKAGE})
  set(BUNDLE_DIR ${CMAKE_BINARY_DIR}/frontend-bundle)
  set(BUNDLE_STAMP ${CMAKE_BINARY_DIR}/generated/frontend-bundle.stamp)
  set(BUNDLE_LIBS)
  foreach(pair ${EMBED_NODE_FILES})
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 url)
    list(GET parts 1 rel)
    list(APPEND BUNDLE_LIBS "${url}=${PROJECT_SOURCE_DIR}/node_modules/${rel}")
  endforeach()
  add_custom_command(OUTPUT ${BUNDLE_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${NODE_PROGRAM} ${PROJECT_SOURCE_DIR}/tools/bundle_frontend.mjs
      ${PROJECT_SOURCE_DIR}/frontend ${BUNDLE_DIR} ${BUNDLE_LIBS}
    COMMAND ${CMAKE_COMMAND} -E touch ${BUNDLE_STAMP}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/bundle_frontend.mjs ${ESBUILD_PACKAGE} ${EMBED_DEPS}
    COMMENT "Bundling the front end"
    VERBATIM)
  list(APPEND EMBED_ARGS "--overlay=${BUNDLE_DIR}")
  list(APPEND EMBED_DEPS ${BUNDLE_STAMP})
else()
  message(WARNING "esbuild missing (run scripts/setup.sh): the page loads its modules one by one")
endif()

set(EMBED_OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_data.cpp)
add_custom_command(OUTPUT ${EMBED_OUTPUT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_gen ${EMBED_OUTPUT} ${EMBED_ARGS}
  DEPENDS embed_gen ${EMBED_DEPS}
  COMMENT "Embedding the front end")
add_library(mirevolt_embedded_data STATIC ${EMBED_OUTPUT})
target_include_directories(mirevolt_embedded_data PRIVATE ${PROJECT_SOURCE_DIR}/src)
