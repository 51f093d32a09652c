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

Result<JsonObjectLoad> load_existing(const fs::path& path, Result<std::string> r) {
  std::string kept = "; it was left unchanged";
  if (!r) return failure(path.string() + " could not be read (" + r.error() + ")" + kept);
  if (!is_valid_utf8(*r)) return failure(path.string() + " is not UTF-8 text" + kept);
  auto parsed = parse_json(*r, {.max_depth = kAgentJsonMaxDepth});
  if (!parsed)
    return failure(path.string() + " does not hold valid JSON (" + parsed.error() + ")" + kept);
  if (!parsed->is_object()) return failure(path.string() + " does not hold a JSON object" + kept);
  return JsonObjectLoad{.exists = true, .bytes = std::move(*r), .object = std::move(*parsed)};
}

bool is_missing(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

json read_json_file(const fs::path& path) {
  auto r = read_file(path, kAgentJsonMaxBytes);
  if (!r || !is_valid_utf8(*r)) return nullptr;
  auto parsed = parse_json(*r, {.max_depth = kAgentJsonMaxDepth});
  return parsed ? std::move(*parsed) : json(nullptr);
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

Result<JsonObjectLoad> load_json_object(const fs::path& path) {
  if (is_missing(path)) return JsonObjectLoad{.object = json::object()};
  return load_existing(path, read_file(path, kAgentJsonMaxBytes));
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
  if (!lock.status()) return failure(write_failed_text(path, lock.status().error()));
  std::optional<AgentLockDir> agent_lock;
  if (how.agent_lock) {
    agent_lock.emplace(path);
    if (Status held = agent_lock->acquire(); !held)
      return failure(write_failed_text(path, held.error()));
  }
  for (int attempt = 0; attempt < kMaxRewriteAttempts; ++attempt) {
    auto load = load_json_object(path);
    if (!load) return failure(std::move(load).error());
    if (!load->exists && how.missing_text) return failure(*how.missing_text);
    json object = std::move(load->object);
    if (Status changed = change(object); !changed) return changed;
    if (Status fits = check_json_depth(object, kAgentJsonMaxDepth); !fits) return fits;
    // Another writer (the agent itself) may have replaced the file since it was read.
    auto unchanged = [&] {
      bool exists = !is_missing(path);
      if (exists != load->exists) return false;
      if (!exists) return true;
      auto now = read_file(path, kAgentJsonMaxBytes);
      return now && *now == load->bytes;
    };
    auto written = write_file_atomic_checked(path, agent_json_text(object),
                                             {.new_file_mode = how.new_file_mode}, unchanged);
    if (!written) return failure(write_failed_text(path, written.error()));
    if (*written == WriteOutcome::Written) return {};
  }
  return failure(write_failed_text(path, "it kept changing while it was being written"));
}

} // namespace mirevolt
