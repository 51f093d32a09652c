/*
 * AgentEnv builds a throwaway tree under a canonical temporary path, points HOME and
 * XDG_RUNTIME_DIR into it, sets both workspace variables with null, and writes a 0600
 * configuration whose workspace root is ws; the destructor resets the configuration search start.
 * Members initialise in declaration order, so tmp and base come before everything built from them.
 */
#pragma once
// A temporary HOME, workspace and configuration directory for the agent configuration tests.
#include "app/config.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace mirevolt::testing {

namespace fs = std::filesystem;

struct AgentEnv {
  TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path home = base / "home";
  fs::path ws = base / "ws";
  fs::path cfg = base / "cfg";
  fs::path outside = base / "outside";
  ScopedEnv home_env{"HOME", (base / "home").c_str()};
  // The program's lock files go to a runtime folder of the test's own.
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (base / "run").c_str()};
  ScopedEnv ws_env{"MIREVOLT_WORKSPACE", nullptr};
  ScopedEnv legacy_ws_env{"CORVALIND_WORKSPACE", nullptr};

  AgentEnv() {
    for (const auto& d : {home, ws, cfg, outside})
      fs::create_directories(d);
    set_workspace_root(ws.string());
    set_config_search_start(cfg);
  }
  ~AgentEnv() { set_config_search_start({}); }

  void set_workspace_root(const std::string& root) const {
    Config c;
    c.workspaceRoot = root;
    write(cfg / "mirevolt.json", config_to_text(c));
    chmod((cfg / "mirevolt.json").c_str(), 0600);
  }

  static fs::path write(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    // Binary mode keeps the content byte for byte and replaces any existing file.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const fs::path& p) { return TempDir::read(p); }
};

} // namespace mirevolt::testing
