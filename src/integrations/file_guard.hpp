#pragma once
// The path guard: file reads, writes and skill deletion are confined to the workspace root and
// the global agent directory. A checked path is opened relative to its root's descriptor, one
// component at a time without following links, so a swap after the check cannot redirect it.
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mirevolt {

// The object a path names: absolute, links followed (the last component too, even when its
// target does not exist), "." and ".." removed. Missing components are appended as written; a
// ".." among them, a NUL byte, an empty path or a link loop gives nothing.
std::optional<std::filesystem::path> resolve_path(std::string_view path);

// The same, telling a refusal from a failure of the system (a name too long, a folder that may
// not be searched, a link loop): `error` holds its errno and `reached` how far the walk came.
struct PathResolution {
  std::optional<std::filesystem::path> path;
  int error = 0;
  std::filesystem::path reached;
};
PathResolution resolve_path_checked(std::string_view path);

// A path the guard admitted: the resolved root and the path below it (no links, no "..").
struct GuardedPath {
  std::filesystem::path root;
  std::filesystem::path relative; // empty when the path is the root itself
  std::filesystem::path resolved;
};

// The admitted path, or none for a path the guard refuses; fails with the system's text for a
// path inside the trees that could not be resolved.
Result<std::optional<GuardedPath>> check_path(std::string_view path);
std::optional<GuardedPath> guard_path(std::string_view path);
bool is_path_allowed(std::string_view path);

// A resolved path names the program's configuration or workflows file (either name), or the
// lock, temporary, ".invalid" or ".bak" files their saves leave beside them, in a folder where
// the configuration is looked for or lives; or anything in the folder of our lock files.
bool is_program_file(const std::filesystem::path& resolved);

// The regular file `dev`/`ino` is one of the files `is_program_file` refuses, under another
// name (a hard link), among those present now.
bool is_program_file_identity(dev_t dev, ino_t ino);

std::string access_denied_text(std::string_view path);

} // namespace mirevolt
