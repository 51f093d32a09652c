#pragma once
// The agents' log files and their facts. Each folder's names are listed on one thread; the
// files' facts are then fetched in slices spread over every thread, so one large folder does
// not hold a scan to a single core. Paths are built only for the files a caller reads.
#include "core/session_files.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

class LogCatalog {
public:
  using Keep = bool (*)(std::string_view name);

  struct File {
    uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
    uint32_t group = 0;
    uint32_t entry = 0;
  };

  // The files of `dir` whose names pass `keep` and that hold at least `min_size` bytes, for
  // `owner`. Real subdirectories are passed over, or with `recursive` searched depth first in
  // listing order (links to directories are not followed).
  void add(int owner, std::string dir, Keep keep, uint64_t min_size, bool recursive = false);

  // Lists the folders added and fetches their files' facts on up to `threads` threads.
  void scan(size_t threads);

  // `owner`'s regular files (facts follow symbolic links): folders in the order added, each in
  // listing order.
  std::vector<File> files(int owner) const;
  std::string path(const File& file) const;

private:
  struct Entry {
    uint32_t dir = 0;  // in Group::dirs
    uint32_t name = 0; // offset of a NUL-terminated name in Group::names
  };
  struct Facts {
    int64_t size = -1; // not a regular file, or gone
    std::chrono::system_clock::time_point modified;
  };
  struct Group {
    int owner = 0;
    Keep keep = nullptr;
    uint64_t min_size = 0;
    bool recursive = false;
    std::vector<std::string> dirs; // the first is the folder added
    std::string names;
    std::vector<Entry> entries;
    std::vector<Facts> facts;
  };

  static void list(Group& group, uint32_t dir);
  void fetch_facts(size_t begin, size_t end, const std::vector<size_t>& starts);

  std::vector<Group> groups_;
};

// Hands out an owner's files newest first, equal times in catalog order. Only the files taken
// are ordered, so a scan that stops after a few dozen does not sort tens of thousands.
class NewestFirst {
public:
  NewestFirst(const LogCatalog& logs, int owner);
  std::optional<LogFile> next();

private:
  bool after(uint32_t a, uint32_t b) const; // files_[a] comes after files_[b]
  const LogCatalog& logs_;
  std::vector<LogCatalog::File> files_;
  std::vector<uint32_t> heap_;
};

} // namespace mirevolt
