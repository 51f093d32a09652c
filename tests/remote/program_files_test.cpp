// The guarded file commands, invoked by a logged-in browser over the proxy socket, against the
// default workspace root: the configuration's own folder.
#include "app/config_search.hpp"
#include "base/file_lock.hpp"
#include "remote/remote_fixture.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

class ProgramFiles : public LoggedInTest {
protected:
  WsClient ws;
  uint64_t next_id = 1;

  void SetUp() override {
    LoggedInTest::SetUp();
    ASSERT_EQ(ws.connect(port, "/ws/proxy", {{"Cookie", cookie}, {"Origin", own_origin(port)}}),
              101);
  }

  // The reply's data: the answer, or the error text.
  json invoke(const std::string& cmd, json args, bool* ok = nullptr) {
    uint64_t id = next_id++;
    ws.send(dump_json(json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}));
    while (auto frame = ws.read_json()) {
      if (frame->value("id", uint64_t{0}) != id || frame->value("type", "") == "event") continue;
      if (ok) *ok = (*frame)["type"] == "result";
      return (*frame)["data"];
    }
    ADD_FAILURE() << cmd << ": no reply";
    return nullptr;
  }
};

} // namespace

TEST_F(ProgramFiles, ConfigurationWorkflowsAndTheirCompanionsAreRefused) {
  ASSERT_TRUE(t.call("save_custom_workflows_cmd", {{"workflows", json::array()}}).is_ok());
  std::filesystem::path dir = config_path().parent_path();
  ASSERT_EQ(load_config().workspaceRoot, dir.string());
  std::string hash = *load_config().remotePassword;
  for (const char* name :
       {".mirevolt.json.lock", ".mirevolt.json.tmp-0123456789abcdef", "mirevolt.json.invalid",
        "corvalind.json", "corvalind-workflows.json", "mirevolt-workflows.json.bak"})
    cfg.write(name, hash);
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_symlink(dir / "mirevolt.json", dir / "sub" / "settings-link");
  ASSERT_EQ(link((dir / "mirevolt.json").c_str(), (dir / "sub" / "hard").c_str()), 0);
  cfg.write("sub/mirevolt.json", "a user's file of that name elsewhere");
  cfg.write("notes.md", "notes");

  const std::string denied = "Access denied: path outside workspace or agent config: ";
  for (std::string_view name :
       {"mirevolt.json", ".mirevolt.json.lock", ".mirevolt.json.tmp-0123456789abcdef",
        "mirevolt.json.invalid", "corvalind.json", "mirevolt-workflows.json",
        ".mirevolt-workflows.json.lock", "mirevolt-workflows.json.bak", "corvalind-workflows.json",
        "sub/settings-link", "sub/../mirevolt.json", "sub/hard"}) {
    std::string path = (dir / name).string();
    bool ok = true;
    json read = invoke("read_file_cmd", {{"path", path}}, &ok);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(read, denied + path) << name;
    EXPECT_EQ(read.dump().find(hash), std::string::npos) << name;
    if (name == "sub/hard") continue; // a save replaces the link's name, never the file
    json saved = invoke("save_file_cmd", {{"path", path}, {"content", "{}"}}, &ok);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(saved, denied + path) << name;
  }
  EXPECT_EQ(load_config().remotePassword, hash);
  EXPECT_EQ(TempDir::read(dir / "corvalind.json"), hash);

  // Other files of the folder, and a file of the same name in a folder below, stay open.
  bool ok = false;
  EXPECT_EQ(invoke("read_file_cmd", {{"path", (dir / "notes.md").string()}}, &ok), "notes");
  EXPECT_TRUE(ok);
  EXPECT_EQ(invoke("read_file_cmd", {{"path", (dir / "sub/mirevolt.json").string()}}, &ok),
            "a user's file of that name elsewhere");
  EXPECT_TRUE(ok);
  invoke("save_file_cmd", {{"path", (dir / "new.md").string()}, {"content", "x"}}, &ok);
  EXPECT_TRUE(ok);
}

// A configuration file in a folder nearer to the program would take over (and bring its own
// password): none can be written in any folder the configuration is looked for in.
TEST_F(ProgramFiles, NoConfigurationCanBePlantedWhereTheSearchLooks) {
  std::filesystem::path found = config_path();
  std::filesystem::create_directories(cfg / "app" / "bin");
  set_config_search_start(cfg / "app" / "bin");
  ASSERT_EQ(config_path(), found);
  ASSERT_EQ(load_config().workspaceRoot, cfg.path().string());
  for (const char* rel : {"app/bin/mirevolt.json", "app/bin/corvalind.json", "app/mirevolt.json",
                          "app/.mirevolt.json.lock"}) {
    std::string path = (cfg / rel).string();
    bool ok = true;
    json saved = invoke("save_file_cmd", {{"path", path}, {"content", "{}"}}, &ok);
    EXPECT_FALSE(ok) << rel;
    EXPECT_EQ(saved, "Access denied: path outside workspace or agent config: " + path);
    EXPECT_FALSE(std::filesystem::exists(path)) << rel;
  }
  EXPECT_EQ(config_path(), found);
  EXPECT_TRUE(load_config().remotePassword);
}

// The lock files of our saves, kept in the runtime folder: here inside the workspace.
TEST_F(ProgramFiles, TheLockFilesOfOurSavesAreRefused) {
  ScopedEnv run("XDG_RUNTIME_DIR", (cfg / "run").c_str());
  ASSERT_TRUE(t.call("save_config_cmd", {{"data", {{"gridCols", 4}}}}).is_ok());
  std::filesystem::path lock = lock_file_for(config_path());
  ASSERT_TRUE(lock.string().starts_with((cfg / "run").string())) << lock;
  ASSERT_TRUE(std::filesystem::exists(lock));
  for (const std::filesystem::path& path : {lock, lock.parent_path() / "new.lock"}) {
    bool ok = true;
    invoke("save_file_cmd", {{"path", path.string()}, {"content", ""}}, &ok);
    EXPECT_FALSE(ok) << path;
    invoke("read_file_cmd", {{"path", path.string()}}, &ok);
    EXPECT_FALSE(ok) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(lock.parent_path() / "new.lock"));
}
