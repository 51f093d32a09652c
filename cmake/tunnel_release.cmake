# The tunnel program's pinned release. The digest must be the publisher's SHA-256 of that asset;
# a packager fills it in after checking it against the publisher's release. While it is empty,
# download_cloudflared refuses to download (a cloudflared on the search path still works).
set(MIREVOLT_CLOUDFLARED_VERSION "2025.2.1" CACHE STRING "Pinned tunnel program release")
set(MIREVOLT_CLOUDFLARED_ASSET "cloudflared-linux-amd64" CACHE STRING "Pinned release asset")
set(MIREVOLT_CLOUDFLARED_BASE_URL "https://github.com" CACHE STRING "Release download host")
set(MIREVOLT_CLOUDFLARED_SHA256 "" CACHE STRING "SHA-256 of the pinned asset, lowercase hex")
if(NOT MIREVOLT_CLOUDFLARED_SHA256 STREQUAL "" AND
   NOT MIREVOLT_CLOUDFLARED_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "MIREVOLT_CLOUDFLARED_SHA256 must be 64 lowercase hexadecimal digits")
endif()
string(LENGTH "${MIREVOLT_CLOUDFLARED_SHA256}" _digest_length)
if(NOT _digest_length EQUAL 0 AND NOT _digest_length EQUAL 64)
  message(FATAL_ERROR "MIREVOLT_CLOUDFLARED_SHA256 must be 64 lowercase hexadecimal digits")
endif()
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/remote/tunnel_release.cpp PROPERTIES
  COMPILE_DEFINITIONS
  "MIREVOLT_CLOUDFLARED_VERSION=\"${MIREVOLT_CLOUDFLARED_VERSION}\";MIREVOLT_CLOUDFLARED_ASSET=\"${MIREVOLT_CLOUDFLARED_ASSET}\";MIREVOLT_CLOUDFLARED_BASE_URL=\"${MIREVOLT_CLOUDFLARED_BASE_URL}\";MIREVOLT_CLOUDFLARED_SHA256=\"${MIREVOLT_CLOUDFLARED_SHA256}\"")
