/*
 * Reads and rewrites the agent's JSON files. read_json_file and load_json_object parse through
 * parse_agent_json, which tries strict JSON first and then retries with unpaired surrogate escapes
 * replaced. update_json_object_file takes the process-wide mutex, the FileLock and, when asked,
 * the agent's mkdir lock folder, in that order; they are released in reverse as their scopes end.
 * It then loops: load, apply the change, check depth, and write atomically only if the file still
 * holds the bytes loaded. Otherwise it starts again, up to kMaxRewriteAttempts times.
 */
#include "integrations/agent_json.hpp"

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "integrations/dir_io.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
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
// The function-local static exists from its first use, whatever the order of static
// initialisation.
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
    // Resolving links puts the lock folder beside the real file, so writers that reach the file by
    // different paths name the same lock. On error the path is used as given.
    fs::path resolved = fs::weakly_canonical(file, ec);
    dir_ = (ec ? file : resolved).string() + ".lock";
  }
  AgentLockDir(const AgentLockDir&) = delete;
  AgentLockDir& operator=(const AgentLockDir&) = delete;
  // Only a folder this object created is removed; one held by another writer is left alone.
  ~AgentLockDir() {
    if (held_) rmdir(dir_.c_str());
  }

  Status acquire() {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + kAgentLockWait;
    std::minstd_rand jitter{std::random_device{}()};
    for (;;) {
      // mkdir is atomic: of several concurrent creators exactly one succeeds, which is what makes
      // the folder a lock.
      if (mkdir(dir_.c_str(), 0777) == 0) {
        held_ = true;
        return {};
      }
      // Any failure other than the folder already existing, such as a denied permission, ends the
      // wait at once.
      if (errno != EEXIST) return failure(os_error_text(errno));
      struct stat st;
      // Age counts from the whole second of the modification time. A folder touched at 100.9 s is
      // removed at 110.5 s, because 110.5 − 100 exceeds 10. lstat keeps a link there from
      // counting, and rmdir fails on a folder that is not empty.
      if (lstat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          std::chrono::system_clock::now() -
                  std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) >
              kAgentLockStale)
        rmdir(dir_.c_str());
      // The deadline is checked only after a failed mkdir, so a lock freed before it is still
      // taken.
      if (clock::now() > deadline) return failure(dir_ + " is held by another process");
      // Waits 2 to 9 ms between tries, randomised so competing writers do not retry in step.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + jitter() % 8));
    }
  }

private:
  std::string dir_;
  bool held_ = false;
};

bool is_high_surrogate(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The text with each escaped surrogate that is not half of a pair written as "\\ufffd", and how
// many there were. The agent writes its files from JavaScript, whose strings may hold half a
// pair (a text cut inside an emoji), and JSON cannot say it in UTF-8.
std::pair<std::string, size_t> with_lone_surrogates_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t replaced = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    size_t take = 1;
    // A quote toggles the string state only outside escapes, because the backslash branch consumes
    // \" as two bytes.
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      take = 2;
      if (auto unit = json_text::escaped_unit(text, i)) {
        take = 6;
        auto low = is_high_surrogate(*unit) ? json_text::escaped_unit(text, i + 6) : std::nullopt;
        if (low && is_low_surrogate(*low)) {
          take = 12;
        } else if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
          out += "\\ufffd";
          ++replaced;
          // Skipping just the six bytes of the lone unit leaves a following escape to be examined
          // on its own.
          i += 6;
          continue;
        }
      }
    }
    out.append(text.substr(i, take));
    i += take;
  }
  return {std::move(out), replaced};
}

struct AgentJson {
  json value;
  size_t replaced = 0; // unpaired surrogates read as U+FFFD
};

// Strict JSON; when that fails, once more with every unpaired surrogate read as U+FFFD.
Result<AgentJson> parse_agent_json(std::string_view text) {
  // The depth bound applies to reads too, so a file nested deeper than kAgentJsonMaxDepth never
  // loads.
  auto parsed = parse_json(text, {.max_depth = kAgentJsonMaxDepth});
  if (parsed) return AgentJson{std::move(*parsed)};
  auto [lenient, replaced] = with_lone_surrogates_replaced(text);
  // With no lone surrogate, the strict failure had another cause, and its error is returned.
  if (replaced == 0) return failure(std::move(parsed).error());
  auto again = parse_json(lenient, {.max_depth = kAgentJsonMaxDepth});
  // The strict parser's error is reported here too, so the message describes the file as written.
  if (!again) return failure(std::move(parsed).error());
  return AgentJson{std::move(*again), replaced};
}

Result<JsonObjectLoad> load_existing(const fs::path& path, Result<std::string> r) {
  std::string kept = "; it was left unchanged";
  // Each failure names the file and says it was left unchanged. A file that parses but holds no
  // object is refused rather than overwritten.
  if (!r) return failure(path.string() + " could not be read (" + r.error() + ")" + kept);
  if (!is_valid_utf8(*r)) return failure(path.string() + " is not UTF-8 text" + kept);
  auto parsed = parse_agent_json(*r);
  if (!parsed)
    return failure(path.string() + " does not hold valid JSON (" + parsed.error() + ")" + kept);
  if (!parsed->value.is_object())
    return failure(path.string() + " does not hold a JSON object" + kept);
  // bytes keeps the raw text so the rewrite can compare it with the file just before replacing it.
  return JsonObjectLoad{.exists = true,
                        .bytes = std::move(*r),
                        .object = std::move(parsed->value),
                        .replaced_surrogates = parsed->replaced};
}

bool is_missing(const fs::path& path) {
  struct stat st;
  // Only ENOENT counts as missing. A stat failure for another reason, such as EACCES, is treated
  // as existing, so the read that follows reports the error.
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

json read_json_file(const fs::path& path) {
  auto r = read_file(path, kAgentJsonMaxBytes);
  // Any JSON value is returned, object or not, and every failure becomes null with no message.
  if (!r || !is_valid_utf8(*r)) return nullptr;
  auto parsed = parse_agent_json(*r);
  return parsed ? std::move(parsed->value) : json(nullptr);
}

std::string agent_json_text(const json& value) {
  return dump_json(value, 2);
}

Status check_json_depth(const json& value, int max_depth) {
  // json_depth is asked to count up to max_depth + 1, enough to tell a value one level too deep.
  // With 127, a value at depth 128 fails.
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

// held_ is declared before file_, so the mutex is taken before the FileLock is built and released
// after it is destroyed.
RewriteLock::RewriteLock(const fs::path& path) : file_(path) {}

std::string write_failed_text(const fs::path& path, std::string_view why) {
  return "Failed to write " + path.string() + ": " + std::string(why);
}

Result<JsonObjectLoad> load_json_object(const fs::path& path) {
  // A missing file loads as {} with exists false and empty bytes.
  if (is_missing(path)) return JsonObjectLoad{.object = json::object()};
  return load_existing(path, read_file(path, kAgentJsonMaxBytes));
}

Status update_json_object_file(const fs::path& path, const JsonRewrite& how,
                               const std::function<Status(json&)>& change) {
  bool missing = is_missing(path);
  // With missing_text, a missing file is refused before any lock and no folder is ever created.
  if (missing && how.missing_text) return failure(*how.missing_text);
  if (!how.missing_text && !path.parent_path().empty()) {
    std::error_code ec;
    // Folders are made before any lock is taken.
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
    // Checked again inside the loop because the file can vanish between the first check and this
    // read.
    if (!load->exists && how.missing_text) return failure(*how.missing_text);
    json object = std::move(load->object);
    // The change runs on a fresh load each attempt, so it may run several times and should give
    // the same result from the same input.
    if (Status changed = change(object); !changed) return changed;
    // The whole object is held to the full bound; set_agent_setting checks its value one level
    // lower because the value sits one level down.
    if (Status fits = check_json_depth(object, kAgentJsonMaxDepth); !fits) return fits;
    // Another writer (the agent itself) may have replaced the file since it was read.
    auto unchanged = [&] {
      bool exists = !is_missing(path);
      if (exists != load->exists) return false;
      if (!exists) return true;
      auto now = read_file(path, kAgentJsonMaxBytes);
      return now && *now == load->bytes;
    };
    // unchanged compares existence and exact bytes with the load. When it answers false the
    // outcome is not Written, and the next attempt starts from the new content.
    auto written = write_file_atomic_checked(path, agent_json_text(object),
                                             {.new_file_mode = how.new_file_mode}, unchanged);
    if (!written) return failure(write_failed_text(path, written.error()));
    if (*written == WriteOutcome::Written) {
      // The notice is printed only after a successful write, because until then the file still
      // holds its lone surrogates.
      if (size_t n = load->replaced_surrogates; n > 0)
        std::fprintf(stderr,
                     "mirevolt: rewrote %s with %zu character%s changed: %s half of a UTF-16 "
                     "surrogate pair, now U+FFFD\n",
                     path.c_str(), n, n == 1 ? "" : "s", n == 1 ? "an unpaired" : "unpaired");
      return {};
    }
  }
  // Reached when all 200 attempts found the file changed.
  return failure(write_failed_text(path, "it kept changing while it was being written"));
}

} // namespace mirevolt
