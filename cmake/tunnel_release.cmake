# The tunnel program's pinned release. The digest is the publisher's SHA-256 of that asset (the
# checksum the release prints about itself at start); a packager who moves to another release
# sets the version, the asset, the machine it runs on and its digest together.
set(MIREVOLT_CLOUDFLARED_VERSION "2025.2.1" CACHE STRING "Pinned tunnel program release")
set(MIREVOLT_CLOUDFLARED_ASSET "cloudflared-linux-amd64" CACHE STRING "Pinned release asset")
set(MIREVOLT_CLOUDFLARED_MACHINE "x86_64" CACHE STRING
    "The machine (as uname -m names it) the pinned asset runs on")
set(MIREVOLT_CLOUDFLARED_BASE_URL "https://github.com" CACHE STRING "Release download host")
set(MIREVOLT_CLOUDFLARED_SHA256 "" CACHE STRING
    "SHA-256 of the pinned asset, lowercase hex; empty: the digest of the default release")
set(_default_cloudflared_sha256
    "afdfadd1ef552e66bffc35246fe30a9bd578356d2d386de95585ccfc432472b8")
set(_cloudflared_sha256 "${MIREVOLT_CLOUDFLARED_SHA256}")
if(_cloudflared_sha256 STREQUAL "")
  if(NOT MIREVOLT_CLOUDFLARED_VERSION STREQUAL "2025.2.1" OR
     NOT MIREVOLT_CLOUDFLARED_ASSET STREQUAL "cloudflared-linux-amd64")
    message(FATAL_ERROR "MIREVOLT_CLOUDFLARED_SHA256 must name the digest of "
                        "${MIREVOLT_CLOUDFLARED_ASSET} ${MIREVOLT_CLOUDFLARED_VERSION}")
  endif()
  set(_cloudflared_sha256 "${_default_cloudflared_sha256}")
endif()
string(LENGTH "${_cloudflared_sha256}" _digest_length)
if(NOT _cloudflared_sha256 MATCHES "^[0-9a-f]+$" OR NOT _digest_length EQUAL 64)
  message(FATAL_ERROR "MIREVOLT_CLOUDFLARED_SHA256 must be 64 lowercase hexadecimal digits")
endif()
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/remote/tunnel_release.cpp PROPERTIES
  COMPILE_DEFINITIONS
  "MIREVOLT_CLOUDFLARED_VERSION=\"${MIREVOLT_CLOUDFLARED_VERSION}\";MIREVOLT_CLOUDFLARED_ASSET=\"${MIREVOLT_CLOUDFLARED_ASSET}\";MIREVOLT_CLOUDFLARED_MACHINE=\"${MIREVOLT_CLOUDFLARED_MACHINE}\";MIREVOLT_CLOUDFLARED_BASE_URL=\"${MIREVOLT_CLOUDFLARED_BASE_URL}\";MIREVOLT_CLOUDFLARED_SHA256=\"${_cloudflared_sha256}\"")
