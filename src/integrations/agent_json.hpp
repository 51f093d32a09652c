#pragma once
// Reading and rewriting the agent's JSON files: strict, depth-bounded parsing; rewrites are
// whole-file, atomic and serialised (within the process and by a lock file of the program's own),
// and a rewrite never replaces a change another writer made meanwhile.
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mirevolt {

// Deepest nesting accepted in the files and in the values written to them.
constexpr int kAgentJsonMaxDepth = 128;
// Largest agent JSON file read.
constexpr size_t kAgentJsonMaxBytes = 32u << 20;

// The document, or null when the file is missing, unreadable, not UTF-8 or not strict JSON. An
// escaped half of a UTF-16 surrogate pair, which the agent's own writes can hold, is read as
// U+FFFD when the strict read fails.
json read_json_file(const std::filesystem::path& path);

// The rewrite form: two-space indent, keys in ascending byte order, no trailing newline.
std::string agent_json_text(const json& value);

// Fails when the value nests deeper than `max_depth` levels.
Status check_json_depth(const json& value, int max_depth);

// Holds the process-wide rewrite mutex and the FileLock of `path`.
class RewriteLock {
public:
  RewriteLock(const std::filesystem::path& path);
  RewriteLock(const RewriteLock&) = delete;
  RewriteLock& operator=(const RewriteLock&) = delete;
  // Ok when locked; else the error text.
  const Status& status() const { return file_.status(); }

private:
  // The process-wide mutex, taken before the flock and released after it.
  struct HoldMutex {
    HoldMutex();
    ~HoldMutex();
  } held_;
  FileLock file_;
};

// "Failed to write {path}: {why}".
std::string write_failed_text(const std::filesystem::path& path, std::string_view why);

// The object a rewrite starts from. Fails when the file exists but cannot be used (it is kept
// unchanged).
struct JsonObjectLoad {
  bool exists = false;
  std::string bytes;              // the file's content as read
  json object;                    // the file's object, or {} when the file does not exist
  size_t replaced_surrogates = 0; // unpaired surrogate escapes read as U+FFFD
};
Result<JsonObjectLoad> load_json_object(const std::filesystem::path& path);

struct JsonRewrite {
  // Answered when the file does not exist; without it, missing parent folders are created and
  // the change starts from an empty object.
  std::optional<std::string> missing_text;
  unsigned new_file_mode = 0644;
  // The agent rewrites this file itself while it runs: its own lock folder "{file}.lock" is
  // taken as well, the way the agent takes it.
  bool agent_lock = false;
};

// Read-modify-write of one JSON object file under a RewriteLock. `change` edits the object (an
// error text stops the write); the result is written atomically in the rewrite form. The file
// is read again just before the rename: when it changed meanwhile, the change starts again from
// the new content. A file that exists but does not hold an object is left as it is, with an
// error; failures to write name the file. A rewrite that changed unpaired surrogates to U+FFFD
// says so on standard error.
Status update_json_object_file(const std::filesystem::path& path, const JsonRewrite& how,
                               const std::function<Status(json&)>& change);

} // namespace mirevolt
