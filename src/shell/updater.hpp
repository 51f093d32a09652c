#pragma once
// Self-update: a signed manifest from the configured endpoint, then a verified download that
// replaces the program's file. No path installs bytes whose signature did not verify.
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/minisign.hpp"
#include "shell/shell_config.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirevolt::shell {

struct UpdaterOptions {
  std::string endpoint; // URL template; empty when no endpoint is configured
  std::string pubkey;   // base64 of a minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch; // the machine as uname names it
  std::filesystem::path install_path;
  std::string ca_file; // extra trusted certificates (tests); never from the environment
  long connect_timeout_ms = 10'000;
  long manifest_timeout_ms = 30'000;
  long low_speed_bytes = 1024; // a download slower than this ...
  long low_speed_seconds = 30; // ... for this long is aborted
  uint64_t max_artifact_bytes = 256u << 20;
  size_t max_manifest_bytes = 64u << 10;
};

// The endpoint template and key as built. In end-to-end mode only, MIREVOLT_UPDATE_ENDPOINT
// (a base URL) and MIREVOLT_UPDATE_PUBKEY replace both when either is set.
UpdaterOptions resolve_updater_options(const UpdaterSettings& built, std::string current_version,
                                       std::filesystem::path install_path, bool e2e_mode);

// "linux"'s machine name from uname ("x86_64", "aarch64").
std::string machine_arch();

using Headers = std::vector<std::pair<std::string, std::string>>;
// Fails unless every name is an HTTP token and no value holds CR, LF or NUL.
Status check_request_headers(const Headers& headers);
// Headers from the script's options ({headers: {name: value}}); none when absent.
Result<Headers> headers_from_options(const json& options);

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string url;
  uint64_t size = 0;
  std::string notes;
  std::string pub_date;
  MinisignSignature signature;
};
// {version, currentVersion, date, body} for the page.
ordered_json to_json(const UpdateOffer& offer);

// A manifest answer: none for 204, an offer for a good 200, else the reason.
Result<std::optional<UpdateOffer>> parse_update_manifest(long status, std::string_view body,
                                                         const UpdaterOptions& options);

struct UpdateEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<uint64_t> content_length; // Started
  uint64_t chunk_length = 0;              // Progress
};
json to_json(const UpdateEvent& event);

class Updater {
public:
  explicit Updater(UpdaterOptions options);

  // A GET of the filled template with our headers and the caller's.
  Result<std::optional<UpdateOffer>> check(const Headers& headers);

  // Probes the install directory, downloads into memory, verifies, then replaces the program's
  // file. On a failure the file is untouched.
  Status download_and_install(const UpdateOffer& offer,
                              const std::function<void(const UpdateEvent&)>& on_event);

  // Aborts a download in progress (the window is gone).
  void abort() { aborted_ = true; }

  const UpdaterOptions& options() const { return options_; }

private:
  UpdaterOptions options_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> installing_{false};
};

} // namespace mirevolt::shell
