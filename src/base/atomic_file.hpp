#pragma once
#include "base/result.hpp"

#include <filesystem>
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
};

// Writes a temporary file beside the target, fsyncs it and renames it over the target.
// Returns the operating system's error text on failure.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             AtomicWriteOptions options = {});

// A hidden, random name for a temporary file beside `target_name`.
std::string temp_file_name(std::string_view target_name);

// Writes every byte to `fd`, retrying after interruptions.
Status write_fully(int fd, std::string_view bytes);

// Reads a whole regular file; the error text on failure. Refuses files above `max_bytes`.
struct FileRead {
  std::optional<std::string> bytes;
  std::string error;
};
FileRead read_file(const std::filesystem::path& path, size_t max_bytes = 64u << 20);

} // namespace mirevolt
