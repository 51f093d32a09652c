#include "core/projects/info_scan.hpp"

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "core/projects/skip.hpp"
#include "core/projects/text.hpp"

#include <array>
#include <utility>

namespace fs = std::filesystem;

namespace mirevolt {
namespace {

// Keys are lower case and lookups scan the table in order, so callers lower-case extensions first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 49> kLanguages = {{
    {"rs", "Rust"},
    {"js", "JavaScript"},
    {"jsx", "JavaScript (JSX)"},
    {"ts", "TypeScript"},
    {"tsx", "TypeScript (TSX)"},
    {"py", "Python"},
    {"go", "Go"},
    {"java", "Java"},
    {"kt", "Kotlin"},
    {"c", "C"},
    {"cpp", "C++"},
    {"cc", "C++"},
    {"cxx", "C++"},
    {"h", "C/C++ Header"},
    {"hpp", "C/C++ Header"},
    {"cs", "C#"},
    {"rb", "Ruby"},
    {"php", "PHP"},
    {"swift", "Swift"},
    {"html", "HTML"},
    {"htm", "HTML"},
    {"css", "CSS"},
    {"scss", "SCSS/Sass"},
    {"sass", "SCSS/Sass"},
    {"json", "JSON"},
    {"yaml", "YAML"},
    {"yml", "YAML"},
    {"toml", "TOML"},
    {"xml", "XML"},
    {"sql", "SQL"},
    {"sh", "Shell"},
    {"bash", "Shell"},
    {"ps1", "PowerShell"},
    {"md", "Markdown"},
    {"vue", "Vue"},
    {"svelte", "Svelte"},
    {"dart", "Dart"},
    {"r", "R"},
    {"lua", "Lua"},
    {"zig", "Zig"},
    {"ex", "Elixir"},
    {"exs", "Elixir"},
    {"erl", "Erlang"},
    {"hs", "Haskell"},
    {"ml", "OCaml"},
    {"mli", "OCaml"},
    {"scala", "Scala"},
    {"clj", "Clojure"},
    {"cljs", "Clojure"},
}};

// Every known extension but the data formats is scanned for markers.
bool scanned_for_todos(std::string_view ext) {
  return ext != "json" && ext != "xml" && language_for_extension(ext).has_value();
}

std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Both paths are compared with '/' separators: root "/w" and file "/w/src/a.rs" give "src/a.rs",
// while a file whose text doesn't start with the root's keeps its whole path.
std::string relative_to_root(const fs::path& file, const fs::path& root) {
  std::string path = slashes(path_text(file));
  std::string base = slashes(path_text(root));
  if (!path.starts_with(base)) return path;
  std::string_view rest(path);
  rest.remove_prefix(base.size());
  while (rest.starts_with('/'))
    rest.remove_prefix(1);
  return std::string(rest);
}

void scan_todos(const fs::path& file, ScanTally& tally, const fs::path& root) {
  std::error_code ec;
  uintmax_t size = fs::file_size(file, ec);
  // Files larger than the limit are skipped before any read.
  if (ec || size > kMaxTodoScanBytes) return;
  auto read = read_file(file, kMaxTodoScanBytes);
  if (!read || !is_valid_utf8(*read)) return;
  uint32_t number = 0;
  std::string relative;
  for_each_line(*read, [&](std::string_view line) {
    // Line numbers start at 1 and count every line, marked or not.
    ++number;
    // Returning false stops the line walk once the tally holds kMaxTodos entries, which may happen
    // partway through a file.
    if (tally.todos.size() >= kMaxTodos) return false;
    if (line.find("TODO") == std::string_view::npos && line.find("FIXME") == std::string_view::npos)
      return true;
    // The relative path is computed once per file, on its first marked line.
    if (relative.empty()) relative = relative_to_root(file, root);
    // The stored text is trimmed, then cut to 200 by utf8_prefix.
    tally.todos.push_back({relative, number, std::string(utf8_prefix(trim_unicode(line), 200))});
    return true;
  });
}

} // namespace

std::optional<std::string_view> language_for_extension(std::string_view ext) {
  for (const auto& [e, name] : kLanguages)
    if (e == ext) return name;
  return std::nullopt;
}

void scan_project_tree(const fs::path& dir, ScanTally& tally, const fs::path& root, size_t depth) {
  // The starting directory is depth 0, so subdirectories nest at most 64 levels below it.
  if (depth > kMaxScanDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // `visited` lives in the tally, so the bound covers the whole walk; once it is exceeded, each
    // enclosing loop also returns on its next entry.
    if (++tally.visited > kMaxScanEntries) return;
    std::error_code tec;
    fs::file_type type = it->symlink_status(tec).type();
    if (tec) continue;
    const fs::path& path = it->path();
    // Hidden directories are entered; only names that is_skipped_dir accepts are left out.
    if (type == fs::file_type::directory) {
      if (!is_skipped_dir(path_text(path.filename())))
        scan_project_tree(path, tally, root, depth + 1);
      continue;
    }
    if (type != fs::file_type::regular) continue;
    // Every regular file counts toward the total, even one with no extension or an unknown one.
    ++tally.totalFiles;
    auto raw_ext = name_extension(path.filename().native());
    if (!raw_ext || !is_valid_utf8(*raw_ext)) continue;
    std::string ext = unicode_lower(*raw_ext);
    if (language_for_extension(ext)) ++tally.extensions[ext];
    // Once the cap is reached, no further files are opened for markers.
    if (tally.todos.size() < kMaxTodos && scanned_for_todos(ext)) scan_todos(path, tally, root);
  }
}

} // namespace mirevolt
