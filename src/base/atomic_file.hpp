#pragma once
#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

struct AtomicWriteOptions {
  // For a file that does not exist yet; an existing one keeps its mode unless `adopt_existing`
  // is false.
  unsigned new_file_mode = 0644;
  // A symbolic link as the target keeps its link and the file it points to is replaced; when
  // false the link itself is replaced and never written through.
  bool follow_link = true;
  // Keep an existing file's mode (and owner, when run as root); when false the file written
  // takes `new_file_mode`, as for a file we do not trust.
  bool adopt_existing = true;
  // Of an existing file's mode, the bits the new file keeps.
  unsigned kept_mode_bits = 07777;
};

// Writes a temporary file beside the target, fsyncs it and renames it over the target.
// Fails with the operating system's error text. Stale temporaries of the same target are
// removed first.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         AtomicWriteOptions options = {});

// As write_file_atomic; `still_current`, called once the temporary is complete and just before
// the rename, can answer false to leave the target as it is (TargetChanged).
enum class WriteOutcome { Written, TargetChanged };
Result<WriteOutcome> write_file_atomic_checked(const std::filesystem::path& path,
                                               std::string_view bytes, AtomicWriteOptions options,
                                               const std::function<bool()>& still_current);

// A hidden, random name for a temporary file beside `target_name`: ".{name}.tmp-" and 16
// hexadecimal digits. A writer holds a flock on its temporary until it is renamed or removed.
std::string temp_file_name(std::string_view target_name);
// `entry` has the form of temp_file_name(target_name).
bool is_temporary_of(std::string_view entry, std::string_view target_name);

// A temporary of ours this old that no process holds was left by an interrupted save.
constexpr std::chrono::seconds kStaleTemporaryAge{5};
// Removes the stale temporaries of `target_name` in the folder `dirfd` (which may be O_PATH):
// regular files of this user, named by temp_file_name, older than kStaleTemporaryAge and not
// held by a live writer.
void remove_stale_temporaries_at(int dirfd, std::string_view target_name);
// Creates a temporary for `target_name` in `dirfd` and locks it; the descriptor and its name.
struct OpenTemporary {
  int fd = -1;
  std::string name;
};
Result<OpenTemporary> create_temporary_at(int dirfd, std::string_view target_name);

// Writes every byte to `fd`, retrying after interruptions.
Status write_fully(int fd, std::string_view bytes);

// Reads a whole regular file; the error text on failure. Refuses files above `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = 64u << 20);

} // namespace mirevolt
