#include "core/log_catalog.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {

namespace {

// Facts are fetched in slices of this many files; each slice opens its folder once.
constexpr size_t kSlice = 256;

// Calls fn(name, d_type) for each entry of the open directory but "." and "..".
template <class Fn> void for_each_entry(int fd, Fn&& fn) {
  alignas(dirent64) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      fn(name, d->d_type);
    }
  }
}

} // namespace

void LogCatalog::add(int owner, std::string dir, Keep keep, uint64_t min_size, bool recursive) {
  Group g;
  g.owner = owner;
  g.keep = keep;
  g.min_size = min_size;
  g.recursive = recursive;
  g.dirs.push_back(std::move(dir));
  groups_.push_back(std::move(g));
}

void LogCatalog::list(Group& g, uint32_t dir) {
  int fd = ::open(g.dirs[dir].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  auto keep_file = [&](std::string_view name) {
    if (!g.keep(name)) return;
    g.entries.push_back({dir, static_cast<uint32_t>(g.names.size())});
    g.names.append(name);
    g.names.push_back('\0');
  };
  if (!g.recursive) {
    for_each_entry(fd, [&](std::string_view name, unsigned char type) {
      if (type != DT_DIR) keep_file(name);
    });
    ::close(fd);
    return;
  }
  // The whole listing first, so that the walk holds one folder open at a time.
  std::vector<std::pair<std::string, bool>> listed;
  for_each_entry(fd, [&](std::string_view name, unsigned char type) {
    bool is_dir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      std::string z(name);
      struct stat st {};
      is_dir = ::fstatat(fd, z.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    listed.emplace_back(std::string(name), is_dir);
  });
  ::close(fd);
  for (const auto& [name, is_dir] : listed) {
    if (is_dir) {
      g.dirs.push_back(g.dirs[dir] + "/" + name);
      list(g, static_cast<uint32_t>(g.dirs.size() - 1));
    } else {
      keep_file(name);
    }
  }
}

void LogCatalog::fetch_facts(size_t begin, size_t end, const std::vector<size_t>& starts) {
  size_t gi =
      static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) -
      1;
  int fd = -1;
  const std::string* open_dir = nullptr;
  for (size_t i = begin; i < end; ++i) {
    while (i >= starts[gi + 1])
      ++gi;
    Group& g = groups_[gi];
    const Entry& e = g.entries[i - starts[gi]];
    const std::string& dir = g.dirs[e.dir];
    if (&dir != open_dir) {
      if (fd >= 0) ::close(fd);
      fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      open_dir = &dir;
    }
    if (fd < 0) continue;
    struct stat st {};
    if (::fstatat(fd, g.names.c_str() + e.name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    g.facts[i - starts[gi]] = {static_cast<int64_t>(st.st_size), file_time(st.st_mtim)};
  }
  if (fd >= 0) ::close(fd);
}

void LogCatalog::scan(size_t threads) {
  parallel_for(
      groups_.size(), [&](size_t i) { list(groups_[i], 0); }, threads);
  std::vector<size_t> starts{0};
  for (auto& g : groups_) {
    g.facts.assign(g.entries.size(), Facts{});
    starts.push_back(starts.back() + g.entries.size());
  }
  size_t total = starts.back();
  parallel_for(
      (total + kSlice - 1) / kSlice,
      [&](size_t s) { fetch_facts(s * kSlice, std::min(total, (s + 1) * kSlice), starts); },
      threads);
}

std::vector<LogCatalog::File> LogCatalog::files(int owner) const {
  std::vector<File> out;
  size_t most = 0;
  for (const auto& g : groups_)
    if (g.owner == owner) most += g.facts.size();
  out.reserve(most);
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
    const Group& g = groups_[gi];
    if (g.owner != owner) continue;
    for (size_t i = 0; i < g.facts.size(); ++i) {
      const Facts& f = g.facts[i];
      if (f.size < 0 || static_cast<uint64_t>(f.size) < g.min_size) continue;
      out.push_back({static_cast<uint64_t>(f.size), f.modified, static_cast<uint32_t>(gi),
                     static_cast<uint32_t>(i)});
    }
  }
  return out;
}

std::string LogCatalog::path(const File& file) const {
  const Group& g = groups_[file.group];
  const Entry& e = g.entries[file.entry];
  return g.dirs[e.dir] + "/" + (g.names.c_str() + e.name);
}

bool NewestFirst::after(uint32_t a, uint32_t b) const {
  if (files_[a].modified != files_[b].modified) return files_[a].modified < files_[b].modified;
  return a > b;
}

NewestFirst::NewestFirst(const LogCatalog& logs, int owner)
    : logs_(logs), files_(logs.files(owner)) {
  heap_.resize(files_.size());
  for (size_t i = 0; i < heap_.size(); ++i)
    heap_[i] = static_cast<uint32_t>(i);
  std::make_heap(heap_.begin(), heap_.end(),
                 [this](uint32_t a, uint32_t b) { return after(a, b); });
}

std::optional<LogFile> NewestFirst::next() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), [this](uint32_t a, uint32_t b) { return after(a, b); });
  uint32_t top = heap_.back();
  heap_.pop_back();
  const auto& f = files_[top];
  return LogFile{logs_.path(f), f.size, f.modified};
}

} // namespace mirevolt
