#pragma once
// The agents' log files and their facts. Folders are listed on one thread each; as a listing
// goes, its names are handed out in slices whose facts any thread fetches, so one large folder
// does not hold a scan to a single core. Paths are built only for the files a caller reads.
#include "core/session_files.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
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
    uint32_t slice = 0;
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
  struct Facts {
    int64_t size = -1; // not a regular file, or gone
    std::chrono::system_clock::time_point modified;
  };
  // Up to a few hundred names of one folder, in listing order, and their facts once fetched.
  struct Slice {
    std::string dir;
    std::string names;          // each ends in a NUL
    std::vector<uint32_t> name; // offsets in `names`
    std::vector<Facts> facts;
  };
  struct Group {
    int owner = 0;
    std::string dir;
    Keep keep = nullptr;
    uint64_t min_size = 0;
    bool recursive = false;
    std::vector<std::unique_ptr<Slice>> slices;
  };
  class Work;

  static void list(Group& group, const std::string& dir, Work& work);
  static void fetch_facts(Slice& slice);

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
