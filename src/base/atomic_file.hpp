#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

struct AtomicWriteOptions {
  unsigned new_file_mode =
      0644; // for a file that does not exist yet; an existing one keeps its mode
  unsigned kept_mode_bits = 07777; // of an existing file's mode, the bits the new file keeps
};

// Writes a temporary file beside the target, fsyncs it and renames it over the target.
// A symbolic link as the target keeps its link: the file it points to is replaced.
// Returns the operating system's error text on failure.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             AtomicWriteOptions options = {});

// A hidden, random name for a temporary file beside `target_name`.
std::string temp_file_name(std::string_view target_name);

// Writes every byte to `fd` (retrying after interruptions); the errno of a failure, else 0.
int write_fully(int fd, std::string_view bytes);

// Reads a whole regular file; the error text on failure. Refuses files above `max_bytes`.
struct FileRead {
  std::optional<std::string> bytes;
  std::string error;
};
FileRead read_file(const std::filesystem::path& path, size_t max_bytes = 64u << 20);

} // namespace mirevolt
