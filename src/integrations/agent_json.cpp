#include "integrations/agent_json.hpp"

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "integrations/dir_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {
std::mutex& rewrite_mutex() {
  static std::mutex m;
  return m;
}
} // namespace

json read_json_file(const fs::path& path) {
  FileRead r = read_file(path, kAgentJsonMaxBytes);
  if (!r.bytes || !is_valid_utf8(*r.bytes)) return nullptr;
  auto parsed = parse_json(*r.bytes, {.max_depth = kAgentJsonMaxDepth});
  return parsed.value ? std::move(*parsed.value) : json(nullptr);
}

std::string agent_json_text(const json& value) {
  return dump_json(value, 2);
}

Status check_json_depth(const json& value, int max_depth) {
  if (json_depth(value, max_depth + 1) > max_depth)
    return failure("JSON value nests deeper than " + std::to_string(max_depth) + " levels");
  return {};
}

RewriteLock::HoldMutex::HoldMutex() {
  rewrite_mutex().lock();
}

RewriteLock::HoldMutex::~HoldMutex() {
  rewrite_mutex().unlock();
}

RewriteLock::RewriteLock(const fs::path& path) : file_(path) {}

JsonObjectLoad load_json_object(const fs::path& path) {
  JsonObjectLoad out;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    out.object = json::object();
    return out;
  }
  out.exists = true;
  std::string kept = "; it was left unchanged";
  FileRead r = read_file(path, kAgentJsonMaxBytes);
  if (!r.bytes) {
    out.error = path.string() + " could not be read (" + r.error + ")" + kept;
  } else if (!is_valid_utf8(*r.bytes)) {
    out.error = path.string() + " is not UTF-8 text" + kept;
  } else {
    auto parsed = parse_json(*r.bytes, {.max_depth = kAgentJsonMaxDepth});
    if (!parsed.value)
      out.error = path.string() + " does not hold valid JSON (" + parsed.error + ")" + kept;
    else if (!parsed.value->is_object())
      out.error = path.string() + " does not hold a JSON object" + kept;
    else
      out.object = std::move(*parsed.value);
  }
  return out;
}

Status update_json_object_file(const fs::path& path, const std::optional<std::string>& missing_text,
                               const std::function<Status(json&)>& change) {
  struct stat st;
  bool missing = stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing && missing_text) return failure(*missing_text);
  if (!missing_text && !path.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failure(ec.message());
  }
  RewriteLock lock(path);
  if (lock.error()) return failure(*lock.error());
  JsonObjectLoad load = load_json_object(path);
  if (!load.exists && missing_text) return failure(*missing_text);
  if (!load.object) return failure(load.error);
  json object = std::move(*load.object);
  if (Status changed = change(object); !changed) return changed;
  if (Status fits = check_json_depth(object, kAgentJsonMaxDepth); !fits) return fits;
  if (auto err = write_file_atomic(path, agent_json_text(object))) return failure(*err);
  return {};
}

} // namespace mirevolt
