#include "integrations/file_guard.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "integrations/agent_config.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;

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

} // namespace

std::optional<fs::path> resolve_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::deque<std::string> todo;
  push_components(todo, path);
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return std::nullopt;
    push_components(todo, cwd);
  }
  std::string cur = "/";
  bool missing = false; // a component did not exist: the rest is appended as written
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (missing) return std::nullopt;
      cur = parent_of(cur);
      continue;
    }
    std::string next = join(cur, part);
    if (missing) {
      cur = next;
      continue;
    }
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      missing = true;
      cur = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    char buf[PATH_MAX];
    ssize_t n = readlink(next.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    std::string_view target(buf, static_cast<size_t>(n));
    push_components(todo, target);
    if (target.front() == '/') cur = "/";
  }
  return fs::path(cur);
}

std::optional<GuardedPath> guard_path(std::string_view path) {
  auto resolved = resolve_path(path);
  if (!resolved) return std::nullopt;
  fs::path agent_root = resolve_root(global_agent_dir());
  // The agent's sign-in tokens never go through the generic file commands.
  if (!agent_root.empty() && *resolved == agent_root / ".credentials.json") return std::nullopt;
  for (const fs::path& root : {resolve_root(load_config().workspaceRoot), agent_root}) {
    if (root.empty() || !root.is_absolute() || !path_is_within(*resolved, root)) continue;
    GuardedPath g{root, {}, *resolved};
    auto it = resolved->begin();
    for (auto r = root.begin(); r != root.end(); ++r)
      if (!r->empty()) ++it;
    for (; it != resolved->end(); ++it)
      g.relative /= *it;
    return g;
  }
  return std::nullopt;
}

bool is_path_allowed(std::string_view path) {
  return guard_path(path).has_value();
}

std::string access_denied_text(std::string_view path) {
  return "Access denied: path outside workspace or agent config: " + std::string(path);
}

} // namespace mirevolt
