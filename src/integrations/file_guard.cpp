#include "integrations/file_guard.hpp"

#include "app/config.hpp"
#include "app/config_search.hpp"
#include "base/file_lock.hpp"
#include "base/paths.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/dir_io.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void push_components(std::deque<std::string>& todo, std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    todo.push_front(*it);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// A root resolved when that succeeds, else as written; empty admits nothing.
fs::path resolve_root(const fs::path& root) {
  if (root.empty()) return {};
  if (auto r = resolve_path(root.string())) return *r;
  return root.lexically_normal();
}

// The configuration and the workflows under both their names.
constexpr std::string_view kProgramFileNames[] = {
    "mirevolt.json", "corvalind.json", "mirevolt-workflows.json", "corvalind-workflows.json"};

// `entry` is `name` or what saves leave beside it: "{name}.invalid", "{name}.bak…",
// ".{name}.lock", ".{name}.tmp-…".
bool is_name_or_companion(std::string_view entry, std::string_view name) {
  if (entry.starts_with('.') && entry.substr(1).starts_with(name) &&
      entry.size() > name.size() + 1 && entry[name.size() + 1] == '.')
    return true;
  return entry.starts_with(name) && (entry.size() == name.size() || entry[name.size()] == '.');
}

// The folders `is_program_file` covers, each with the names whose companions it refuses there.
std::vector<std::pair<fs::path, std::vector<std::string>>> program_file_folders() {
  std::vector<std::pair<fs::path, std::vector<std::string>>> out;
  auto add = [&](const fs::path& dir, std::string_view name) {
    for (auto& [d, names] : out)
      if (d == dir) {
        names.emplace_back(name);
        return;
      }
    out.push_back({dir, {std::string(name)}});
  };
  for (const fs::path& search : config_search_dirs())
    if (auto d = resolve_path(search.string()))
      for (std::string_view name : kProgramFileNames)
        add(*d, name);
  if (auto target = resolve_path(config_path().string())) {
    for (std::string_view name : kProgramFileNames)
      add(target->parent_path(), name);
    add(target->parent_path(), target->filename().string());
  }
  return out;
}

} // namespace

bool is_program_file_identity(dev_t dev, ino_t ino) {
  for (const auto& [dir, names] : program_file_folders()) {
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* e = readdir(d)) {
      std::string_view entry = e->d_name;
      bool named = false;
      for (const std::string& name : names)
        named |= is_name_or_companion(entry, name);
      struct stat st;
      if (named && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
        found = true;
        break;
      }
    }
    closedir(d);
    if (found) return true;
  }
  return false;
}

bool is_program_file(const fs::path& resolved) {
  std::string entry = resolved.filename().string();
  fs::path dir = resolved.parent_path();
  bool named = false;
  for (std::string_view name : kProgramFileNames)
    named |= is_name_or_companion(entry, name);
  if (named)
    for (const fs::path& search : config_search_dirs())
      if (auto d = resolve_path(search.string()); d && *d == dir) return true;
  // The lock files of our saves: a replaced one would let two saves run at once.
  if (auto locks = resolve_path(lock_dir().string()); locks && path_is_within(resolved, *locks))
    return true;
  // A configuration reached through a link lives, with its temporaries, where the link points.
  if (auto target = resolve_path(config_path().string());
      target && target->parent_path() == dir &&
      is_name_or_companion(entry, target->filename().string()))
    return true;
  return false;
}

PathResolution resolve_path_checked(std::string_view path) {
  PathResolution out;
  if (path.empty() || path.find('\0') != std::string_view::npos) return out;
  std::deque<std::string> todo;
  push_components(todo, path);
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      out.error = errno;
      return out;
    }
    push_components(todo, cwd);
  }
  // Each component is looked at from its directory's descriptor, so no system call is handed
  // the whole path and a deep path works as well as a short one.
  std::string cur = "/";
  UniqueFd dir(open("/", kDirFlags));
  bool at_file = false; // `cur` names a non-directory inside `dir`
  bool missing = false; // a component did not exist: the rest is appended as written
  int links = 0;
  auto fail = [&](int err) {
    out.error = err;
    out.reached = cur;
    return out;
  };
  if (!dir) return fail(errno);
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (missing) return out;
      cur = parent_of(cur);
      if (at_file) {
        at_file = false;
        continue;
      }
      dir = UniqueFd(openat(dir.get(), "..", kDirFlags));
      if (!dir) return fail(errno);
      continue;
    }
    std::string next = join(cur, part);
    if (missing || at_file) {
      missing = true;
      cur = next;
      continue;
    }
    struct stat st;
    if (fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(errno);
      missing = true;
      cur = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      if (!S_ISDIR(st.st_mode)) {
        at_file = true;
        continue;
      }
      dir = UniqueFd(openat(dir.get(), part.c_str(), kDirFlags));
      if (!dir) return fail(errno);
      continue;
    }
    if (++links > kMaxLinks) return fail(ELOOP);
    char buf[PATH_MAX];
    ssize_t n = readlinkat(dir.get(), part.c_str(), buf, sizeof buf);
    if (n < 0) return fail(errno);
    if (n == 0 || static_cast<size_t>(n) >= sizeof buf) return fail(ENAMETOOLONG);
    std::string_view target(buf, static_cast<size_t>(n));
    push_components(todo, target);
    if (target.front() == '/') {
      cur = "/";
      dir = UniqueFd(open("/", kDirFlags));
      if (!dir) return fail(errno);
    }
  }
  out.path = fs::path(cur);
  return out;
}

std::optional<fs::path> resolve_path(std::string_view path) {
  return resolve_path_checked(path).path;
}

Result<std::optional<GuardedPath>> check_path(std::string_view path) {
  std::optional<GuardedPath> refused;
  PathResolution resolved = resolve_path_checked(path);
  fs::path agent_root = resolve_root(global_agent_dir());
  fs::path roots[] = {resolve_root(load_config().workspaceRoot), agent_root};
  auto root_of = [&](const fs::path& p) -> const fs::path* {
    for (const fs::path& root : roots)
      if (!root.empty() && root.is_absolute() && path_is_within(p, root)) return &root;
    return nullptr;
  };
  if (!resolved.path) {
    // A failure inside one of the trees is reported as it is; one outside stays a denial.
    if (resolved.error && root_of(resolved.reached)) return failure(os_error_text(resolved.error));
    return refused;
  }
  // The agent's sign-in tokens never go through the generic file commands.
  if (!agent_root.empty() && *resolved.path == agent_root / ".credentials.json") return refused;
  // Nor the program's own configuration and workflows: the remote key filter and the password
  // hash's masking would mean nothing.
  if (is_program_file(*resolved.path)) return refused;
  const fs::path* root = root_of(*resolved.path);
  if (!root) return refused;
  GuardedPath g{*root, {}, *resolved.path};
  auto it = resolved.path->begin();
  for (auto r = root->begin(); r != root->end(); ++r)
    if (!r->empty()) ++it;
  for (; it != resolved.path->end(); ++it)
    g.relative /= *it;
  return std::optional<GuardedPath>(std::move(g));
}

std::optional<GuardedPath> guard_path(std::string_view path) {
  return check_path(path).value_or(std::nullopt);
}

bool is_path_allowed(std::string_view path) {
  return guard_path(path).has_value();
}

std::string access_denied_text(std::string_view path) {
  return "Access denied: path outside workspace or agent config: " + std::string(path);
}

} // namespace mirevolt
