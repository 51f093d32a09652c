/*
 * Builds a flat, pre-order listing of the workspace's file tree for JSON output.
 * walk_workspace_files reads one directory and splits its entries into directories and other
 * entries. Through SmallestK it keeps only as many of each group as the remaining entry budget
 * allows. It then appends the sorted directories, each followed by its recursive subtree, and
 * after them the sorted other entries. The shared `list` vector is both the output and the budget:
 * every call checks its size against kFileTreeMaxEntries before appending.
 */
#include "core/projects/files.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "core/projects/skip.hpp"
#include "core/projects/text.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace mirevolt {
namespace {

// One directory entry waiting to be sorted; `key` is built from the raw native name, while `name`
// is the display text that is stored.
struct Listed {
  std::string key; // ASCII-lower-cased name
  size_t order;    // listing position, so ties stay stable
  fs::path path;
  std::string name;
};

// Orders by key and then by listing position, so no two entries compare equal and equal keys keep
// their listing order.
bool before(const Listed& a, const Listed& b) {
  return a.key != b.key ? a.key < b.key : a.order < b.order;
}

// Keeps the `keep` smallest entries, so a directory with millions of entries costs bounded
// memory while the first entries in sorted order stay exact.
class SmallestK {
public:
  // A `keep` of 0 makes add a no-op and take return nothing.
  explicit SmallestK(size_t keep) : keep_(keep) {}
  void add(Listed item) {
    if (keep_ == 0) return;
    items_.push_back(std::move(item));
    // Shrinking only once the buffer reaches twice `keep` spreads the cost of nth_element: with
    // keep 3, the sixth add cuts the buffer back to the 3 smallest, so memory never holds more
    // than 2*keep items.
    if (items_.size() >= 2 * keep_) shrink();
  }
  std::vector<Listed> take() {
    shrink();
    std::sort(items_.begin(), items_.end(), before);
    return std::move(items_);
  }

private:
  void shrink() {
    if (items_.size() <= keep_) return;
    // nth_element moves the `keep` smallest items, in no particular order, in front of that
    // position; the full sort waits until take.
    std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(keep_),
                     items_.end(), before);
    items_.resize(keep_);
  }
  size_t keep_;
  std::vector<Listed> items_;
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

} // namespace

ordered_json to_json(const FileEntry& e) {
  static constexpr auto kFields =
      std::tuple{field("name", &FileEntry::name),           field("path", &FileEntry::path),
                 field("isDir", &FileEntry::isDir),         field("depth", &FileEntry::depth),
                 field("extension", &FileEntry::extension), field("sizeKb", &FileEntry::sizeKb)};
  return fields_to_json(e, kFields);
}

void walk_workspace_files(const fs::path& dir, uint32_t depth, std::vector<FileEntry>& list) {
  // The root is depth 0, and directories at depth 4 are still listed; the call for their contents
  // at depth 5 returns here.
  if (depth > kFileTreeMaxDepth || list.size() >= kFileTreeMaxEntries) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  // `room` is the most this call can still append, so keeping `room` entries per group loses
  // nothing that could be listed.
  size_t room = kFileTreeMaxEntries - list.size();
  SmallestK dirs(room), others(room);
  size_t order = 0;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    fs::file_status st = it->symlink_status(tec);
    // symlink_status does not follow links, so a link to a directory is listed as a non-directory
    // and never descended into; entries whose type can't be read are dropped.
    if (tec || st.type() == fs::file_type::none || st.type() == fs::file_type::not_found) continue;
    std::string raw = it->path().filename().native();
    std::string name = path_text(it->path().filename());
    if (st.type() == fs::file_type::directory) {
      // Hidden and skip-listed directories are left out together with their subtrees, while hidden
      // files stay.
      if (is_skipped_dir(name) || name.starts_with('.')) continue;
      dirs.add({ascii_lower(raw), order++, it->path(), std::move(name)});
    } else {
      others.add({ascii_lower(raw), order++, it->path(), std::move(name)});
    }
  }

  for (auto& d : dirs.take()) {
    // Recursing into an earlier directory may already have filled the list, so the budget is
    // checked again before each append.
    if (list.size() >= kFileTreeMaxEntries) return;
    list.push_back({d.name, path_text(d.path), true, depth, "", 0});
    walk_workspace_files(d.path, depth + 1, list);
  }
  for (auto& f : others.take()) {
    if (list.size() >= kFileTreeMaxEntries) return;
    std::string ext;
    if (auto e = name_extension(f.path.filename().native()); e && is_valid_utf8(*e))
      ext = std::string(*e);
    // The size of what the path leads to, links followed, whatever its kind.
    struct stat st {};
    // Integer division truncates: 2047 bytes give 1, anything under 1024 gives 0, and so does a
    // failed stat.
    uint64_t size_kb =
        ::stat(f.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) / 1024 : 0;
    list.push_back({f.name, path_text(f.path), false, depth, std::move(ext), size_kb});
  }
}

std::vector<FileEntry> list_workspace_files(std::string_view workspace_root) {
  std::vector<FileEntry> list;
  fs::path root{std::string(workspace_root)};
  std::error_code ec;
  // An empty root is rejected before any filesystem call, and an error from is_directory also
  // yields an empty list.
  if (workspace_root.empty() || !fs::is_directory(root, ec)) return list;
  walk_workspace_files(root, 0, list);
  return list;
}

std::vector<FileEntry> get_workspace_files() {
  return list_workspace_files(load_config().workspaceRoot);
}

} // namespace mirevolt
