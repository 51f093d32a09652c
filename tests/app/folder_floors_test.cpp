// The back end's folders stand on each other in one direction: a folder includes only the
// folders below it. An include that runs upward fails here, naming the file and the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include "support/source_tree.hpp"

namespace fs = std::filesystem;

namespace {

// Each folder and the folders it may include besides itself.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"base", {}},
    {"embed", {}},
    {"app", {"base"}},
    {"pty", {"base", "app"}},
    {"core", {"base", "app"}},
    {"integrations", {"base", "app", "core"}},
    {"remote", {"base", "app", "embed", "pty"}},
    {"cloud", {"base", "app", "pty", "remote"}},
    {"commands", {"base", "app", "pty", "core", "integrations", "remote", "cloud"}},
    {"shell", {"base", "app", "embed"}},
};

// Single headers a lower folder may take from a higher one: plain constants, no code.
const std::set<std::pair<std::string, std::string>> kHeaderExceptions = {
    {"cloud", "shell/endpoints.hpp"}, // the cloud's and updates' addresses
};

} // namespace

TEST(FolderFloors, NoIncludeRunsUpward) {
  const fs::path src = fs::path(mirevolt::testing::source_dir()) / "src";
  const std::regex include(R"re(^\s*#\s*include\s+"([a-z_]+)/([^"]+)")re");
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    auto rel = fs::relative(entry.path(), src);
    if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) continue; // main.cpp
    std::string folder = rel.begin()->string();
    auto allowed = kMayInclude.find(folder);
    ASSERT_NE(allowed, kMayInclude.end()) << "folder " << folder << " has no floor";
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      std::string target = m[1];
      if (target == folder || allowed->second.contains(target)) continue;
      if (kHeaderExceptions.contains({folder, target + "/" + m[2].str()})) continue;
      if (!kMayInclude.contains(target)) continue; // a library's own folder
      ADD_FAILURE() << rel.string() << ":" << n << " includes " << target << "/" << m[2]
                    << ", above its floor";
    }
  }
  EXPECT_GT(files, 100u);
}

TEST(FolderFloors, TheTableHasNoCycle) {
  // Walking down from any folder never comes back to it.
  for (const auto& [start, _] : kMayInclude) {
    std::set<std::string> seen;
    std::vector<std::string> todo(kMayInclude.at(start).begin(), kMayInclude.at(start).end());
    while (!todo.empty()) {
      std::string f = todo.back();
      todo.pop_back();
      ASSERT_NE(f, start) << start << " reaches itself";
      if (!seen.insert(f).second) continue;
      for (const auto& g : kMayInclude.at(f))
        todo.push_back(g);
    }
  }
}
