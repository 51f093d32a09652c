// The back end's folders stand on each other in one direction: a folder includes only the
// folders below it. An include that runs upward fails here, naming the file and the line.
#include <gtest/gtest.h>

#include "support/source_tree.hpp"
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each floor and the floors it may include besides itself. A sub-folder named here is a floor
// of its own; one not named (cloud/relay) belongs to the floor of the folder that holds it.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"base", {}},
    {"embed", {}},
    {"app", {"base"}},
    {"pty", {"base", "app"}},
    {"core", {"base", "app"}},
    {"core/sessions", {"base", "app", "core"}},
    {"core/projects", {"base", "app", "core"}},
    {"integrations", {"base", "app", "core"}},
    {"remote", {"base", "app", "embed", "pty"}},
    {"cloud", {"base", "app", "pty", "remote"}},
    {"cloud/controller", {"base", "app", "pty", "remote", "cloud"}},
    {"commands",
     {"base", "app", "pty", "core", "core/sessions", "core/projects", "integrations", "remote",
      "cloud", "cloud/controller"}},
    {"shell", {"base", "app", "embed"}},
};

// Single headers a lower floor may take from a higher one: plain constants, no code.
const std::set<std::pair<std::string, std::string>> kHeaderExceptions = {
    {"cloud", "shell/endpoints.hpp"}, // the cloud's and updates' addresses
};

// The floor of a file under src/: the longest table entry its folder lies in.
std::optional<std::string> floor_of(const std::string& file) {
  auto slash = file.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string dir = file.substr(0, slash);
  std::optional<std::string> best;
  for (const auto& [floor, _] : kMayInclude)
    if ((dir == floor || dir.starts_with(floor + "/")) && (!best || floor.size() > best->size()))
      best = floor;
  return best;
}

// Why `file` may not include `header` (both relative to src/), or nothing when it may.
std::optional<std::string> upward(const std::string& file, const std::string& header) {
  auto from = floor_of(file);
  auto to = floor_of(header);
  if (!from) return "no floor for " + file;
  if (!to || *to == *from || kMayInclude.at(*from).contains(*to)) return std::nullopt;
  if (kHeaderExceptions.contains({*from, header})) return std::nullopt;
  return header + " is above the floor " + *from;
}

} // namespace

TEST(FolderFloors, TheRuleSeesUpwardIncludes) {
  struct Case {
    const char* file;
    const char* header;
    bool allowed;
  };
  const Case cases[] = {
      {"cloud/relay/host.cpp", "cloud/heartbeat.hpp", true}, // grouping inside one floor
      {"cloud/heartbeat.cpp", "cloud/relay/log.hpp", true},
      {"cloud/controller/fleet.cpp", "cloud/http.hpp", true},     // down one floor
      {"core/projects/list.cpp", "core/session_files.hpp", true}, // the shared ground of core
      {"commands/session_commands.cpp", "core/sessions/list.hpp", true},
      {"cloud/heartbeat.cpp", "cloud/controller/client.hpp", false}, // up into the controller
      {"cloud/relay/host.cpp", "cloud/controller/fleet.hpp", false},
      {"core/sessions/list.cpp", "core/projects/text.hpp", false}, // sideways between siblings
      {"core/session_files.cpp", "core/sessions/list.hpp", false}, // from the ground up
      {"integrations/usage.cpp", "core/sessions/list.hpp", false},
      {"remote/dispatcher.cpp", "commands/registry.hpp", false},
      {"app/config.cpp", "cloud/controller/client.hpp", false},
      {"shell/policy.cpp", "base/json.hpp", true},
      {"cloud/settings.cpp", "shell/endpoints.hpp", true}, // the one header exception
      {"cloud/settings.cpp", "shell/policy.hpp", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!upward(c.file, c.header).has_value(), c.allowed) << c.file << " -> " << c.header;
}

TEST(FolderFloors, NoIncludeRunsUpward) {
  const fs::path src = fs::path(mirevolt::testing::source_dir()) / "src";
  const std::regex include(R"re(^\s*#\s*include\s+"([a-z_]+/[^"]+)")re");
  size_t files = 0;
  std::set<std::string> floors_seen;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::string rel = fs::relative(entry.path(), src).generic_string();
    if (rel.find('/') == std::string::npos) continue; // main.cpp
    auto floor = floor_of(rel);
    ASSERT_TRUE(floor) << "folder of " << rel << " has no floor";
    floors_seen.insert(*floor);
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      if (auto why = upward(rel, m[1])) ADD_FAILURE() << rel << ":" << n << ": " << *why;
    }
  }
  EXPECT_GT(files, 100u);
  // Every floor of the table holds files: a folder renamed away leaves no stale row.
  for (const auto& [floor, _] : kMayInclude)
    EXPECT_TRUE(floors_seen.contains(floor)) << floor;
}

TEST(FolderFloors, TheTableHasNoCycle) {
  // Walking down from any floor never comes back to it.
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
