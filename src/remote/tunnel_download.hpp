#pragma once
// Download of the pinned tunnel program into the user data directory, installed only once its
// SHA-256 digest matches the pinned one.
#include "base/result.hpp"
#include "remote/tunnel_release.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace mirevolt {

// The two environment inputs of the user data directory.
struct UserDirs {
  std::optional<std::string> xdg_data_home;
  std::filesystem::path home; // empty when there is no home directory
};
UserDirs current_user_dirs();

// XDG_DATA_HOME when absolute, else ".local/share" in the home directory; none without a home.
std::optional<std::filesystem::path> user_data_dir(const UserDirs& dirs);

// "mirevolt" in the user data directory, where the downloaded program lives.
std::optional<std::filesystem::path> cloudflared_install_dir(const UserDirs& dirs);

inline constexpr const char* kNoVerifiedDigestText =
    "No verified digest is configured for the tunnel program download";

// Creates the install directory and runs the blocking body. True once the program is installed.
Result<bool> download_cloudflared(const CloudflaredRelease& release, const UserDirs& dirs,
                                  const DownloadLimits& limits = {});

// Fetches the release with curl into a temporary file of its own beside `final_path`, checks
// the digest, and only then renames it onto `final_path` (mode 0755). `leftover` is the fixed
// temporary name an earlier version used; it is deleted first. Downloads in this process run
// one at a time; the final path never holds an unverified or partial file.
Status cloudflared_download_blocking(const CloudflaredRelease& release,
                                     const std::filesystem::path& final_path,
                                     const std::filesystem::path& leftover,
                                     const DownloadLimits& limits = {});

} // namespace mirevolt
