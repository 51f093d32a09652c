/*
 * LogCatalog scanning is checked against a plain listing built from list_dir, collect_jsonl_paths
 * and log_file_facts. The tree has one large folder, thirty small ones and odd entries, and the
 * scan runs at several thread counts. Each add call tags its folders with an owner number, which
 * files(owner) returns them by. NewestFirst must give a stable newest-first order, and missing
 * folders must give nothing. A Claude scan over one large and many small project folders must list
 * the newest sessions once each.
 */
#include "core/log_catalog.hpp"
#include "core/session_files.hpp"
#include "sessions/session_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace mirevolt::testing {
namespace {

namespace fs = std::filesystem;

// Size floor handed to the catalog and applied by plain_listing alike.
constexpr uint64_t kMin = 1000;

// Path, size and modification time in nanoseconds. The defaulted == lets whole lists be compared,
// and the << below prints them on failure.
struct Fact {
  std::string path;
  uint64_t size;
  int64_t mtime_ns;
  bool operator==(const Fact&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Fact& f) {
  return os << f.path << " " << f.size << " " << f.mtime_ns;
}

int64_t ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Fact fact(const LogFile& f) {
  return {f.path, f.size, ns(f.modified)};
}

// The files as a plain one-by-one listing finds them: a folder's entries in listing order,
// each stat'ed by its path.
std::vector<Fact> plain_listing(const fs::path& dir, bool recursive) {
  std::vector<std::string> paths;
  if (recursive) {
    collect_jsonl_paths(dir.native(), paths);
  } else if (auto entries = list_dir(dir)) {
    for (const auto& e : *entries)
      if (!e.is_dir && has_jsonl_extension(e.name)) paths.push_back(dir.native() + "/" + e.name);
  }
  std::vector<Fact> out;
  for (const auto& p : paths)
    if (auto f = log_file_facts(p); f && f->size >= kMin) out.push_back(fact(*f));
  return out;
}

// One owner's files in catalog order, with each path rebuilt through logs.path.
std::vector<Fact> catalog_files(const LogCatalog& logs, int owner) {
  std::vector<Fact> out;
  for (const auto& f : logs.files(owner))
    out.push_back({logs.path(f), f.size, ns(f.modified)});
  return out;
}

// One large folder (several slices of files), many small ones, and entries that are not
// regular logs: a folder named like a log, links to a file, to nowhere and to a folder, a FIFO.
struct Tree {
  TempDir dir;
  std::vector<fs::path> small;

  Tree() {
    for (int i = 0; i < 700; ++i) {
      // Every seventh file (i = 0, 7, ..., 693, 100 in all) is 500 bytes and below kMin. That
      // leaves 600 large ones of 1000 + i bytes.
      auto p = dir.write("big/f" + std::to_string(i) + ".jsonl",
                         std::string(i % 7 == 0 ? 500 : 1000 + i, 'x'));
      set_mtime(p, kNow - i % 50, i);
    }
    dir.write("big/notes.txt", std::string(2000, 'x'));
    // A folder named like a log: it is left out of the flat listing of big, but its inner file
    // counts in the recursive one.
    dir.write("big/sub.jsonl/inner.jsonl", std::string(2000, 'x'));
    fs::create_symlink(dir / "big/f1.jsonl", dir / "big/link.jsonl");
    fs::create_symlink(dir / "missing", dir / "big/dead.jsonl");
    // The recursive total of 601 + 1 + 90 shows small0 is not reached a second time through this
    // link.
    fs::create_directory_symlink(dir / "small0", dir / "big/away");
    ::mkfifo((dir / "big/pipe.jsonl").c_str(), 0600);
    for (int k = 0; k < 30; ++k) {
      small.push_back(dir / ("small" + std::to_string(k)));
      for (int i = 0; i < 3; ++i) {
        auto p = dir.write("small" + std::to_string(k) + "/s" + std::to_string(i) + ".jsonl",
                           std::string(1200, 'y'));
        set_mtime(p, kNow - 10 - (k + i) % 4);
      }
    }
  }
};

TEST(LogCatalog, FindsWhatAPlainListingFinds) {
  Tree t;
  for (size_t threads : {1u, 3u, 8u}) {
    LogCatalog logs;
    // Owner 0 is big alone, owner 1 the small folders, and owner 2 the whole tree searched
    // recursively.
    logs.add(0, (t.dir / "big").native(), has_jsonl_extension, kMin);
    for (const auto& s : t.small)
      logs.add(1, s.native(), has_jsonl_extension, kMin);
    logs.add(2, t.dir.path().native(), has_jsonl_extension, kMin, true);
    logs.scan(threads);

    auto big = plain_listing(t.dir / "big", false);
    EXPECT_EQ(big.size(), 601u); // 600 large enough, and the link to one of them
    // Vector equality also checks order, so the catalog must keep each folder's listing order
    // whatever the thread count.
    EXPECT_EQ(catalog_files(logs, 0), big) << threads << " threads";
    std::vector<Fact> small;
    for (const auto& s : t.small)
      for (auto& f : plain_listing(s, false))
        small.push_back(std::move(f));
    EXPECT_EQ(small.size(), 90u);
    EXPECT_EQ(catalog_files(logs, 1), small) << threads << " threads";
    auto all = plain_listing(t.dir.path(), true);
    EXPECT_EQ(all.size(), 601u + 1 + 90); // the folder named like a log is searched
    EXPECT_EQ(catalog_files(logs, 2), all) << threads << " threads";
  }
}

TEST(LogCatalog, NewestFirstIsAStableSortByTime) {
  Tree t;
  LogCatalog logs;
  logs.add(0, (t.dir / "big").native(), has_jsonl_extension, kMin);
  for (const auto& s : t.small)
    logs.add(0, s.native(), has_jsonl_extension, kMin);
  logs.scan(4);
  auto expected = catalog_files(logs, 0);
  // Equal times keep catalog order, since the expected list is a stable sort of it.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Fact& a, const Fact& b) { return a.mtime_ns > b.mtime_ns; });
  std::vector<Fact> taken;
  NewestFirst newest(logs, 0);
  while (auto f = newest.next())
    taken.push_back(fact(*f));
  EXPECT_EQ(taken, expected);
}

TEST(LogCatalog, MissingFoldersGiveNoFiles) {
  TempDir dir;
  LogCatalog logs;
  // Both the flat and the recursive add point at a folder that does not exist.
  logs.add(0, (dir / "none").native(), has_jsonl_extension, 0);
  logs.add(0, (dir / "none").native(), has_jsonl_extension, 0, true);
  logs.scan(2);
  EXPECT_TRUE(logs.files(0).empty());
  EXPECT_FALSE(NewestFirst(logs, 0).next());
}

// Big logs have ages 10, 13, 16 and so on, small ones 11, 14, 17, so the two kinds alternate among
// the newest: big0, p0-0, big1, p0-1, big2, p1-0.
TEST(ClaudeScan, OneLargeFolderAmongSmallOnesListsEachNewestOnce) {
  AgentHome h;
  // The large folder's logs and the small folders' ones alternate among the newest.
  std::vector<std::pair<int64_t, std::string>> by_age;
  for (int i = 0; i < 600; ++i) {
    std::string id = "big" + std::to_string(i);
    h.claude("-home-u-ws-big", id, padded({claude_user("/home/u/ws/big", "main", id)}, 2048),
             10 + 3 * i);
    by_age.emplace_back(10 + 3 * i, id);
  }
  for (int k = 0; k < 40; ++k)
    for (int i = 0; i < 2; ++i) {
      int j = 2 * k + i;
      std::string id = "p" + std::to_string(k) + "-" + std::to_string(i);
      h.claude("-home-u-ws-p" + std::to_string(k), id,
               padded({claude_user("/home/u/ws/p" + std::to_string(k), "dev", id)}, 3072),
               11 + 3 * j);
      by_age.emplace_back(11 + 3 * j, id);
    }
  std::sort(by_age.begin(), by_age.end());
  auto list = scan_claude_sessions(input(h));
  ASSERT_EQ(list.size(), kClaudeSessionCap);
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    EXPECT_EQ(s.id, by_age[i].second) << "place " << i;
    // A repeated id would fail this insert.
    EXPECT_TRUE(seen.insert(s.id).second) << s.id;
    bool big = s.id.starts_with("big");
    EXPECT_EQ(s.name, s.id);
    EXPECT_EQ(s.branch, big ? "main" : "dev");
    EXPECT_EQ(s.cwd, big ? "/home/u/ws/big" : "/home/u/ws/" + s.id.substr(0, s.id.find('-')));
    EXPECT_EQ(s.project, big ? "big" : s.id.substr(0, s.id.find('-')));
    // 2048-byte logs report 2 KB and 3072-byte ones 3 KB.
    EXPECT_EQ(s.sizeKb, big ? 2u : 3u);
    // Age text is whole minutes, so the first entry, 10 seconds old, reads 0m ago.
    EXPECT_EQ(s.age, std::to_string(by_age[i].first / 60) + "m ago");
    EXPECT_EQ(s.ts, rfc3339_local(at(kNow - by_age[i].first)));
    EXPECT_EQ(s.agent, "claude");
  }
}

} // namespace
} // namespace mirevolt::testing
