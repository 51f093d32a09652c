#include "integrations/agent_json.hpp"

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "integrations/dir_io.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {
std::mutex& rewrite_mutex() {
  static std::mutex m;
  return m;
}

// A rewrite that finds the file changed this many times in a row gives up.
constexpr int kMaxRewriteAttempts = 200;
// The agent's lock folder counts as abandoned when it was not touched for this long (its holder
// refreshes it more often), and a writer waits for it at most this long.
constexpr std::chrono::seconds kAgentLockStale{10};
constexpr std::chrono::seconds kAgentLockWait{15};

// The agent's own lock of a file: the folder "{resolved file}.lock", made by mkdir and removed
// when released.
class AgentLockDir {
public:
  explicit AgentLockDir(const fs::path& file) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(file, ec);
    dir_ = (ec ? file : resolved).string() + ".lock";
  }
  AgentLockDir(const AgentLockDir&) = delete;
  AgentLockDir& operator=(const AgentLockDir&) = delete;
  ~AgentLockDir() {
    if (held_) rmdir(dir_.c_str());
  }

  Status acquire() {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + kAgentLockWait;
    std::minstd_rand jitter{std::random_device{}()};
    for (;;) {
      if (mkdir(dir_.c_str(), 0777) == 0) {
        held_ = true;
        return {};
      }
      if (errno != EEXIST) return failure(os_error_text(errno));
      struct stat st;
      if (lstat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          std::chrono::system_clock::now() -
                  std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) >
              kAgentLockStale)
        rmdir(dir_.c_str());
      if (clock::now() > deadline) return failure(dir_ + " is held by another process");
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + jitter() % 8));
    }
  }

private:
  std::string dir_;
  bool held_ = false;
};

JsonObjectLoad load_from(const fs::path& path, FileRead r, bool exists) {
  JsonObjectLoad out;
  if (!exists) {
    out.object = json::object();
    return out;
  }
  out.exists = true;
  std::string kept = "; it was left unchanged";
  if (!r.bytes) {
    out.error = path.string() + " could not be read (" + r.error + ")" + kept;
    return out;
  }
  out.bytes = std::move(r.bytes);
  if (!is_valid_utf8(*out.bytes)) {
    out.error = path.string() + " is not UTF-8 text" + kept;
    return out;
  }
  auto parsed = parse_json(*out.bytes, {.max_depth = kAgentJsonMaxDepth});
  if (!parsed.value)
    out.error = path.string() + " does not hold valid JSON (" + parsed.error + ")" + kept;
  else if (!parsed.value->is_object())
    out.error = path.string() + " does not hold a JSON object" + kept;
  else
    out.object = std::move(*parsed.value);
  return out;
}

bool is_missing(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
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

std::string write_failed_text(const fs::path& path, std::string_view why) {
  return "Failed to write " + path.string() + ": " + std::string(why);
}

JsonObjectLoad load_json_object(const fs::path& path) {
  bool exists = !is_missing(path);
  return load_from(path, exists ? read_file(path, kAgentJsonMaxBytes) : FileRead{}, exists);
}

Status update_json_object_file(const fs::path& path, const JsonRewrite& how,
                               const std::function<Status(json&)>& change) {
  bool missing = is_missing(path);
  if (missing && how.missing_text) return failure(*how.missing_text);
  if (!how.missing_text && !path.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failure(write_failed_text(path, ec.message()));
  }
  RewriteLock lock(path);
  if (lock.error()) return failure(write_failed_text(path, *lock.error()));
  std::optional<AgentLockDir> agent_lock;
  if (how.agent_lock) {
    agent_lock.emplace(path);
    if (Status held = agent_lock->acquire(); !held)
      return failure(write_failed_text(path, held.error()));
  }
  for (int attempt = 0; attempt < kMaxRewriteAttempts; ++attempt) {
    JsonObjectLoad load = load_json_object(path);
    if (!load.exists && how.missing_text) return failure(*how.missing_text);
    if (!load.object) return failure(load.error);
    json object = std::move(*load.object);
    if (Status changed = change(object); !changed) return changed;
    if (Status fits = check_json_depth(object, kAgentJsonMaxDepth); !fits) return fits;
    // Another writer (the agent itself) may have replaced the file since it was read.
    auto unchanged = [&] {
      bool exists = !is_missing(path);
      if (exists != load.exists) return false;
      if (!exists) return true;
      FileRead now = read_file(path, kAgentJsonMaxBytes);
      return now.bytes && now.bytes == load.bytes;
    };
    AtomicWrite w = write_file_atomic_checked(path, agent_json_text(object),
                                              {.new_file_mode = how.new_file_mode}, unchanged);
    if (w.outcome == WriteOutcome::Written) return {};
    if (w.outcome == WriteOutcome::Failed) return failure(write_failed_text(path, w.error));
  }
  return failure(write_failed_text(path, "it kept changing while it was being written"));
}

} // namespace mirevolt
