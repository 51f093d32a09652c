/*
 * Lists the project directories directly under the workspace root and counts the claude sessions
 * run in each. list_workspace_projects skips links, hidden names and skip-listed names, keeps
 * directories in which project_type_of finds a marker file, and sorts the result by lower-cased
 * name. Session counts come from claude_session_dirs, which reads the working directory recorded
 * near the start of each session log under home/.claude/projects. A project's count is the number
 * of those directories that begin with its normalised path.
 */
#include "core/projects/list.hpp"

#include "base/record_json.hpp"
#include "core/session_files.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "core/projects/skip.hpp"
#include "core/projects/text.hpp"

#include <algorithm>
#include <re2/re2.h>

namespace fs = std::filesystem;

namespace mirevolt {
namespace {

// Bounds that keep a huge workspace or log directory from taking unbounded work or memory.
constexpr size_t kMaxRootEntries = 100'000;
// Limit on the entries read while looking for a .NET solution or project file.
constexpr size_t kMaxMarkerEntries = 100'000;
constexpr size_t kMaxSessionLogs = 100'000;
constexpr size_t kMaxHeadLineBytes = 1u << 20;
// Only the first 20 lines of a log are searched for its working directory, and logs under 2048
// bytes are ignored.
constexpr int kLogLinesRead = 20;
constexpr uintmax_t kMinLogBytes = 2048;

bool has_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The extension is compared exactly as name_extension returns it.
bool has_dotnet_entry(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  size_t seen = 0;
  for (; !ec && it != end && seen < kMaxMarkerEntries; it.increment(ec), ++seen) {
    auto ext = name_extension(it->path().filename().native());
    if (ext && (*ext == "sln" || *ext == "csproj")) return true;
  }
  return false;
}

// Not following links keeps a link to a directory from being taken for a project or a session
// folder.
bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Matches are replaced left to right without rescanning the inserted text, so four backslashes
  // become two when each pair is replaced by one.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

} // namespace

ordered_json to_json(const WorkspaceProject& p) {
  static constexpr auto kFields =
      std::tuple{field("name", &WorkspaceProject::name),
                 field("path", &WorkspaceProject::path),
                 field("workspace", &WorkspaceProject::workspace),
                 field("projectType", &WorkspaceProject::projectType),
                 field("hasGit", &WorkspaceProject::hasGit),
                 field("sessionCount", &WorkspaceProject::sessionCount)};
  return fields_to_json(p, kFields);
}

std::string project_type_of(const fs::path& dir) {
  // Markers are checked in this fixed order and the first hit wins: a directory with both
  // Cargo.toml and package.json is "rust", and ".git" alone makes a plain "git" project.
  if (has_entry(dir / "Cargo.toml")) return "rust";
  if (has_entry(dir / "package.json")) return "node";
  if (has_entry(dir / "pyproject.toml") || has_entry(dir / "requirements.txt")) return "python";
  if (has_entry(dir / "go.mod")) return "go";
  if (has_entry(dir / "pom.xml") || has_entry(dir / "build.gradle")) return "java";
  if (has_dotnet_entry(dir)) return "dotnet";
  if (has_entry(dir / ".git")) return "git";
  return {};
}

std::vector<std::string> claude_session_dirs(const fs::path& home) {
  static const RE2 kCwd(R"re("cwd":"([^"]*)")re");
  std::vector<std::string> dirs;
  std::error_code ec;
  fs::directory_iterator projects(home / ".claude" / "projects", ec), end;
  size_t logs = 0;
  for (; !ec && projects != end; projects.increment(ec)) {
    if (!is_real_dir(*projects)) continue;
    std::error_code ec2;
    fs::directory_iterator files(projects->path(), ec2);
    for (; !ec2 && files != end; files.increment(ec2)) {
      // The limit counts logs opened across all session folders and ends the whole walk, returning
      // what was found so far.
      if (logs >= kMaxSessionLogs) return dirs;
      const fs::path& file = files->path();
      auto ext = name_extension(file.filename().native());
      if (!ext || *ext != "jsonl") continue;
      std::error_code ec3;
      uintmax_t size = fs::file_size(file, ec3);
      if (ec3 || size < kMinLogBytes) continue;
      // The session readers' line reader: regular files only, so a FIFO cannot hang the walk.
      LineReader in(file, kMaxHeadLineBytes);
      if (!in.is_open()) continue;
      ++logs;
      std::string line, capture;
      bool usable = false;
      // Lines the reader marks unusable are skipped, but each still uses up one of the 20 reads.
      for (int n = 0; n < kLogLinesRead && in.next(line, usable); ++n) {
        if (!usable) continue;
        // The capture is raw JSON string text, so a Windows path arrives with doubled backslashes.
        if (!RE2::PartialMatch(line, kCwd, &capture)) continue;
        // Escaped backslashes are collapsed first and then turned into forward slashes:
        // "C:\\work\\app" becomes "C:\work\app", then "C:/work/app", which is lowered to
        // "c:/work/app".
        std::string dir = replace_all(replace_all(capture, "\\\\", "\\"), "\\", "/");
        dirs.push_back(unicode_lower(dir));
        // Only the first cwd found in a log is kept.
        break;
      }
    }
  }
  return dirs;
}

std::vector<WorkspaceProject> list_workspace_projects(std::string_view workspace_root,
                                                      const fs::path& home) {
  std::vector<WorkspaceProject> out;
  fs::path root{std::string(workspace_root)};
  std::error_code ec;
  if (workspace_root.empty() || !fs::is_directory(root, ec)) return out;
  fs::directory_iterator it(root, ec), end;
  if (ec) return out;
  std::vector<std::string> session_dirs = claude_session_dirs(home);

  size_t seen = 0;
  for (; !ec && it != end && seen < kMaxRootEntries; it.increment(ec), ++seen) {
    if (!is_real_dir(*it)) continue;
    std::string name = path_text(it->path().filename());
    if (is_skipped_dir(name) || name.starts_with('.')) continue;
    const fs::path& dir = it->path();
    std::string type = project_type_of(dir);
    if (type.empty()) continue;
    WorkspaceProject p;
    p.name = std::move(name);
    p.path = path_text(dir);
    p.workspace = std::string(workspace_root);
    p.projectType = std::move(type);
    p.hasGit = has_entry(dir / ".git");
    // The key is normalised the same way as the session directories, so the prefix test compares
    // like with like; a session started in a subdirectory of the project also counts.
    std::string key = unicode_lower(replace_all(p.path, "\\", "/"));
    p.sessionCount = static_cast<uint32_t>(
        std::count_if(session_dirs.begin(), session_dirs.end(),
                      [&](const std::string& d) { return d.starts_with(key); }));
    out.push_back(std::move(p));
  }

  // Each name is lower-cased once into a key, and stable_sort keeps listing order among equal
  // keys; "Beta" and "alpha" sort as alpha, Beta.
  std::vector<std::pair<std::string, WorkspaceProject>> keyed;
  keyed.reserve(out.size());
  for (auto& p : out)
    keyed.emplace_back(unicode_lower(p.name), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [key, p] : keyed)
    out.push_back(std::move(p));
  return out;
}

std::vector<WorkspaceProject> get_workspace_projects() {
  return list_workspace_projects(load_config().workspaceRoot, home_dir());
}

} // namespace mirevolt
