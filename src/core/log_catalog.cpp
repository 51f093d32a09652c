/*
 * Carries out the log catalog's scan: add records folders as groups, scan runs worker threads over
 * one shared Work, and files and path read what was found. A worker first claims whole folders to
 * list, cutting each listing into slices of up to 256 names; each slice is published with its
 * facts preset to size -1 so any idle worker can stat it. Workers return once every folder is
 * listed and no slice waits. NewestFirst then pops files from a heap by modified time instead of
 * sorting them all.
 */
#include "core/log_catalog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mirevolt {

namespace {

// Names per slice; fetching a slice's facts opens its folder once.
constexpr size_t kSliceNames = 256;

// Calls fn(name, d_type) for each entry of the open directory but "." and "..".
template <class Fn> void for_each_entry(int fd, Fn&& fn) {
  alignas(dirent64) char buf[32768];
  for (;;) {
    // EINTR retries the read; an error or the end of the folder (0) ends the walk.
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      // Entries are packed with their own record lengths, so the offset moves by d_reclen.
      off += d->d_reclen;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      fn(name, d->d_type);
    }
  }
}

} // namespace

// The scan's work: folders to list, then slices of names whose facts are wanted. Threads list
// folders while any are left, so the largest listings start first, then fetch facts until
// every listing is done. Slices waiting are at most the catalog's own, so the list has a cap.
class LogCatalog::Work {
public:
  explicit Work(std::vector<Group>& groups) : groups_(groups), listing_(groups.size()) {}

  void run() {
    for (;;) {
      // The atomic counter hands each folder to exactly one thread.
      size_t g = next_group_++;
      if (g < groups_.size()) {
        list(groups_[g], groups_[g].dir, *this);
        std::lock_guard lock(mutex_);
        // The last listing wakes every waiter, since workers blocked for slices must learn that
        // none may follow.
        if (--listing_ == 0) ready_or_done_.notify_all();
        continue;
      }
      Slice* slice = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_or_done_.wait(lock, [&] { return !ready_.empty() || listing_ == 0; });
        // An empty queue with listing at 0 means no slice is left to take, so the worker returns.
        if (ready_.empty()) return;
        slice = ready_.back();
        ready_.pop_back();
      }
      fetch_facts(*slice);
    }
  }

  void publish(Slice* slice) {
    // Facts are sized before the slice is shared, so the fetch writes by index without growing the
    // vector; unfetched entries keep size -1.
    slice->facts.assign(slice->name.size(), Facts{});
    std::lock_guard lock(mutex_);
    ready_.push_back(slice);
    ready_or_done_.notify_one();
  }

private:
  std::vector<Group>& groups_;
  std::atomic<size_t> next_group_{0};
  std::mutex mutex_;
  std::condition_variable ready_or_done_;
  std::vector<Slice*> ready_;
  size_t listing_; // groups not listed to the end
};

void LogCatalog::add(int owner, std::string dir, Keep keep, uint64_t min_size, bool recursive) {
  Group g;
  g.owner = owner;
  g.dir = std::move(dir);
  g.keep = keep;
  g.min_size = min_size;
  g.recursive = recursive;
  groups_.push_back(std::move(g));
}

void LogCatalog::list(Group& g, const std::string& dir, Work& work) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened adds nothing.
  if (fd < 0) return;
  Slice* slice = nullptr; // being filled
  auto hand_out = [&] {
    if (slice) work.publish(slice);
    slice = nullptr;
  };
  auto keep_file = [&](std::string_view name) {
    if (!g.keep(name)) return;
    if (!slice) {
      g.slices.push_back(std::make_unique<Slice>());
      slice = g.slices.back().get();
      slice->dir = dir;
    }
    // Example: after "a.log" and "b.log", names holds "a.log\0b.log\0" and name holds 0 and 6.
    slice->name.push_back(static_cast<uint32_t>(slice->names.size()));
    slice->names.append(name);
    slice->names.push_back('\0');
    // A full slice is published at once so fetching starts while the listing goes on.
    if (slice->name.size() == kSliceNames) hand_out();
  };
  if (!g.recursive) {
    for_each_entry(fd, [&](std::string_view name, unsigned char type) {
      // DT_UNKNOWN entries are kept here; fetch_facts later drops any that are not regular files.
      if (type != DT_DIR) keep_file(name);
    });
    ::close(fd);
    hand_out();
    return;
  }
  // The whole listing first, so that the walk holds one folder open at a time.
  std::vector<std::pair<std::string, bool>> listed;
  for_each_entry(fd, [&](std::string_view name, unsigned char type) {
    bool is_dir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      std::string z(name);
      struct stat st {};
      // With no type from the file system the entry is checked without following links, so a link
      // to a folder is not walked.
      is_dir = ::fstatat(fd, z.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    listed.emplace_back(std::string(name), is_dir);
  });
  ::close(fd);
  for (const auto& [name, is_dir] : listed) {
    if (is_dir) {
      // Each slice holds a single dir, so the current slice is closed before the walk enters
      // another folder.
      hand_out(); // the subfolder's files come after the ones listed so far
      list(g, dir + "/" + name, work);
    } else {
      keep_file(name);
    }
  }
  hand_out();
}

void LogCatalog::fetch_facts(Slice& slice) {
  // O_PATH is enough for fstatat; flag 0 follows symbolic links, so a link to a regular file
  // counts with its target's facts.
  int fd = ::open(slice.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (size_t i = 0; i < slice.name.size(); ++i) {
    struct stat st {};
    if (::fstatat(fd, slice.names.c_str() + slice.name[i], &st, 0) != 0 || !S_ISREG(st.st_mode))
      continue;
    slice.facts[i] = {static_cast<int64_t>(st.st_size), file_time(st.st_mtim)};
  }
  ::close(fd);
}

void LogCatalog::scan(size_t threads) {
  Work work(groups_);
  // Never more threads than cores, with one core assumed when hardware_concurrency reports 0.
  run_workers(std::min<size_t>(threads, std::max(1u, std::thread::hardware_concurrency())),
              [&] { work.run(); });
}

std::vector<LogCatalog::File> LogCatalog::files(int owner) const {
  std::vector<File> out;
  // The first pass sums an upper bound so the second never reallocates.
  size_t most = 0;
  for (const auto& g : groups_)
    if (g.owner == owner)
      for (const auto& s : g.slices)
        most += s->facts.size();
  out.reserve(most);
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
    const Group& g = groups_[gi];
    if (g.owner != owner) continue;
    for (size_t si = 0; si < g.slices.size(); ++si) {
      const auto& facts = g.slices[si]->facts;
      for (size_t i = 0; i < facts.size(); ++i) {
        const Facts& f = facts[i];
        // Entries left at size -1 (gone, not regular, or not fetched) and those under the group's
        // min_size are skipped.
        if (f.size < 0 || static_cast<uint64_t>(f.size) < g.min_size) continue;
        out.push_back({static_cast<uint64_t>(f.size), f.modified, static_cast<uint32_t>(gi),
                       static_cast<uint32_t>(si), static_cast<uint32_t>(i)});
      }
    }
  }
  return out;
}

std::string LogCatalog::path(const File& file) const {
  const Slice& s = *groups_[file.group].slices[file.slice];
  // Each name ends in a NUL, so c_str() plus its offset reads exactly that one name.
  return s.dir + "/" + (s.names.c_str() + s.name[file.entry]);
}

bool NewestFirst::after(uint32_t a, uint32_t b) const {
  // Older comes after; on equal times the higher index does, so the heap's top is the newest and,
  // among ties, the earliest in catalog order.
  if (files_[a].modified != files_[b].modified) return files_[a].modified < files_[b].modified;
  return a > b;
}

NewestFirst::NewestFirst(const LogCatalog& logs, int owner)
    : logs_(logs), files_(logs.files(owner)) {
  heap_.resize(files_.size());
  for (size_t i = 0; i < heap_.size(); ++i)
    heap_[i] = static_cast<uint32_t>(i);
  // Building the heap is linear and each next() costs a logarithmic pop, so taking a few files
  // costs far less than a full sort.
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
