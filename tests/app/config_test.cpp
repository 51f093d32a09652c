#include "app/config.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mirevolt;
using mirevolt::testing::ScopedEnv;
using mirevolt::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const char* kMinimal = R"({"workspaceRoot":"/ws","skipPermissions":false})";

struct ConfigFixture : ::testing::Test {
  TempDir dir;
  fs::path start = dir / "a/b/c/d/e/f/g";
  ScopedEnv no_ws{"MIREVOLT_WORKSPACE", nullptr};
  ScopedEnv no_legacy_ws{"CORVALIND_WORKSPACE", nullptr};
  ScopedEnv no_e2e{"MIREVOLT_E2E", nullptr};

  void SetUp() override {
    fs::create_directories(start);
    set_config_search_start(start);
  }
  void TearDown() override { set_config_search_start({}); }

  fs::path put(const fs::path& where, std::string_view text, mode_t mode = 0600) {
    std::ofstream(where) << text;
    chmod(where.c_str(), mode);
    return where;
  }
};

} // namespace

TEST_F(ConfigFixture, PathSearch) {
  EXPECT_EQ(config_path(), start / "mirevolt.json");

  // Sixth ancestor (one beyond the five nearest) is not looked at.
  put(dir / "a/mirevolt.json", kMinimal);
  EXPECT_EQ(config_path(), start / "mirevolt.json");

  put(dir / "a/b/mirevolt.json", kMinimal);
  EXPECT_EQ(config_path(), dir / "a/b/mirevolt.json");

  // A nearer legacy file wins over a new name further up.
  put(dir / "a/b/c/corvalind.json", kMinimal);
  EXPECT_EQ(config_path(), dir / "a/b/c/corvalind.json");

  // Within one directory the new name wins.
  put(dir / "a/b/c/mirevolt.json", kMinimal);
  EXPECT_EQ(config_path(), dir / "a/b/c/mirevolt.json");

  // A file writable by others is passed over.
  put(dir / "a/b/c/d/mirevolt.json", kMinimal, 0666);
  EXPECT_EQ(config_path(), dir / "a/b/c/mirevolt.json");

  // A directory of that name counts, and loads as the fresh record.
  fs::create_directories(start / "mirevolt.json");
  EXPECT_EQ(config_path(), start / "mirevolt.json");
  EXPECT_EQ(load_config().workspaceRoot, start.string());
}

TEST_F(ConfigFixture, StrictParseFailuresGiveTheFreshRecord) {
  const char* invalid[] = {
      R"({"workspaceRoot":"/ws"})",
      R"({"skipPermissions":true})",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"gridCols":null})",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"updateChannel":null})",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"remoteExposureMode":"everywhere"})",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"gridCols":-1})",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"gridCols":4294967296})",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"gridRows":2.5})",
      R"({"workspaceRoot":"/ws","workspaceRoot":"/x","skipPermissions":true})",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"openSessions":[{"sessionId":"s","name":"n"}]})",
      R"({"workspaceRoot":"/ws","skipPermissions":true} trailing)",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"pinnedSessions":[1]})",
      "{\"workspaceRoot\":\"/w\xff\",\"skipPermissions\":true}",
      "[1,2]",
  };
  for (const char* text : invalid) {
    put(start / "mirevolt.json", text);
    Config c = load_config();
    EXPECT_EQ(c.workspaceRoot, start.string()) << text;
    EXPECT_TRUE(c.skipPermissions) << text;
  }
}

TEST_F(ConfigFixture, AbsentKeysTakeDefaultsAndUnknownKeysAreIgnored) {
  put(start / "mirevolt.json",
      R"({"workspaceRoot":"/ws","skipPermissions":false,"extra":{"x":1},
          "openSessions":[["s1","one","/p"],{"sessionId":"s2","name":"two","cwd":"/q","more":1}]})");
  Config c = load_config();
  EXPECT_EQ(c.workspaceRoot, "/ws");
  EXPECT_FALSE(c.skipPermissions);
  EXPECT_EQ(c.gridCols, 3u);
  EXPECT_EQ(c.gridRows, 2u);
  EXPECT_EQ(c.remoteSessionExpiry, 3600u);
  EXPECT_EQ(c.remoteExposureMode, RemoteExposureMode::LoopbackOnly);
  EXPECT_EQ(c.defaultAgent, "claude");
  ASSERT_EQ(c.openSessions.size(), 2u);
  EXPECT_EQ(c.openSessions[0].cwd, "/p");
  EXPECT_EQ(c.openSessions[1].name, "two");
}

TEST_F(ConfigFixture, WrittenFormByteForByte) {
  Config c = default_config("/ws/mirevolt.json");
  c.openSessions = {{"abc", "claude 1", "/ws/p"}};
  c.pinnedSessions = {"abc"};
  std::string expected = R"({
  "workspaceRoot": "/ws",
  "skipPermissions": true,
  "openSessions": [
    {
      "sessionId": "abc",
      "name": "claude 1",
      "cwd": "/ws/p"
    }
  ],
  "hideSettingsToast": false,
  "gridCols": 3,
  "gridRows": 2,
  "pinnedSessions": [
    "abc"
  ],
  "workspacePaths": [],
  "pinnedWorkspaces": [],
  "remotePassword": null,
  "remoteSessionExpiry": 3600,
  "remoteExposureMode": "loopbackOnly",
  "remoteAllowedOrigins": [],
  "updateChannel": "",
  "cloudInstanceId": null,
  "cloudUserEmail": null,
  "cloudEnabled": false,
  "cloudControllerDeviceId": null,
  "cloudControllerEmail": null,
  "cloudControllerName": null,
  "cloudControllerType": null,
  "cloudControllerDisplayName": null,
  "cloudControllerPlatform": null,
  "cloudControllerEnabled": false,
  "cloudControllerOrgId": null,
  "cloudControllerOrgName": null,
  "cloudControllerOrgRole": null,
  "cloudControllerOrgType": null,
  "cloudControllerBillingModel": null,
  "cloudControllerOwnershipModel": null,
  "cloudControllerEffectivePlan": null,
  "cloudControllerEffectivePlanSource": null,
  "cloudControllerEnforcedPlan": null,
  "cloudControllerPlanModelAligned": null,
  "defaultAgent": "claude"
})";
  EXPECT_EQ(config_to_text(c), expected);
  auto back = config_from_text(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(config_to_text(*back), expected);
}

TEST_F(ConfigFixture, MergeTable) {
  struct Case {
    const char* data;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"cloudInstanceId":"i-1"})",
       [](const Config& c) { EXPECT_EQ(c.cloudInstanceId, "i-1"); }},
      {R"({"cloudInstanceId":null})", [](const Config& c) { EXPECT_FALSE(c.cloudInstanceId); }},
      {R"({"cloudControllerEmail":5})",
       [](const Config& c) { EXPECT_FALSE(c.cloudControllerEmail); }},
      {R"({"workspaceRoot":null})", [](const Config& c) { EXPECT_EQ(c.workspaceRoot, "/ws"); }},
      {R"({"workspaceRoot":"/other"})",
       [](const Config& c) { EXPECT_EQ(c.workspaceRoot, "/other"); }},
      {R"({"gridCols":-1,"gridRows":2.5})",
       [](const Config& c) {
         EXPECT_EQ(c.gridCols, 4u);
         EXPECT_EQ(c.gridRows, 1u);
       }},
      {R"({"gridCols":4294967296})", [](const Config& c) { EXPECT_EQ(c.gridCols, 4u); }},
      {R"({"gridCols":5,"gridRows":0})",
       [](const Config& c) {
         EXPECT_EQ(c.gridCols, 5u);
         EXPECT_EQ(c.gridRows, 0u);
       }},
      {R"({"openSessions":[{"sessionId":"a","name":"b"}]})",
       [](const Config& c) { EXPECT_EQ(c.openSessions.size(), 1u); }},
      {R"({"openSessions":[]})", [](const Config& c) { EXPECT_TRUE(c.openSessions.empty()); }},
      {R"({"pinnedSessions":["a",1]})",
       [](const Config& c) { EXPECT_EQ(c.pinnedSessions.size(), 1u); }},
      {R"({"remoteSessionExpiry":60,"remotePassword":"x","cloudControllerOrgId":"o"})",
       [](const Config& c) {
         EXPECT_EQ(c.remoteSessionExpiry, 3600u);
         EXPECT_FALSE(c.remotePassword);
         EXPECT_FALSE(c.cloudControllerOrgId);
       }},
      {R"("a string")", [](const Config& c) { EXPECT_EQ(c.gridCols, 4u); }},
      {R"({"skipPermissions":"yes","cloudEnabled":true})",
       [](const Config& c) {
         EXPECT_FALSE(c.skipPermissions);
         EXPECT_TRUE(c.cloudEnabled);
       }},
  };
  for (const auto& k : cases) {
    Config c;
    c.workspaceRoot = "/ws";
    c.skipPermissions = false;
    c.gridCols = 4;
    c.gridRows = 1;
    c.openSessions = {{"x", "y", "z"}};
    c.pinnedSessions = {"p"};
    merge_config(c, json::parse(k.data));
    SCOPED_TRACE(k.data);
    k.check(c);
  }
}

TEST_F(ConfigFixture, CommandsSaveWithMode0600AndKeepAnInvalidFileBeside) {
  mirevolt::testing::TestApp app;
  Answer fresh = app.call("get_config");
  ASSERT_TRUE(fresh.is_ok());
  EXPECT_EQ(fresh.value["workspaceRoot"], start.string());
  EXPECT_EQ(fresh.value.size(), 35u);
  EXPECT_EQ(fresh.value.begin().key(), "workspaceRoot");

  Answer saved = app.call("save_config_cmd", {{"data", {{"gridCols", 4}}}});
  ASSERT_TRUE(saved.is_ok()) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  struct stat st;
  ASSERT_EQ(stat((start / "mirevolt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(app.call("get_config").value["gridCols"], 4);

  put(start / "mirevolt.json", "{broken");
  ASSERT_TRUE(app.call("save_config_cmd", {{"data", nullptr}}).is_ok());
  EXPECT_EQ(TempDir::read(start / "mirevolt.json.invalid"), "{broken");
  EXPECT_EQ(app.call("get_config").value["gridCols"], 3);

  Answer missing = app.call("save_config_cmd", json::object());
  EXPECT_FALSE(missing.is_ok());
  EXPECT_NE(missing.error.find("data"), std::string::npos);
}

TEST_F(ConfigFixture, FailedWriteIsReported) {
  mirevolt::testing::TestApp app;
  fs::create_directories(start / "mirevolt.json" / "inner"); // a non-empty directory in the way
  Answer a = app.call("save_config_cmd", {{"data", json::object()}});
  ASSERT_FALSE(a.is_ok());
  EXPECT_EQ(a.error.rfind("Failed to write " + (start / "mirevolt.json").string() + ": ", 0), 0u)
      << a.error;
}

TEST_F(ConfigFixture, WorkspaceOverridesAndE2eAppData) {
  put(start / "mirevolt.json",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"openSessions":[["a","b","c"]]})");
  std::string before = TempDir::read(start / "mirevolt.json");
  {
    ScopedEnv ws("MIREVOLT_WORKSPACE", "/elsewhere");
    Config c = load_config();
    EXPECT_EQ(c.workspaceRoot, "/elsewhere");
    EXPECT_TRUE(c.openSessions.empty());
    EXPECT_TRUE(workspace_env_override());
    EXPECT_FALSE(save_config(c));
    EXPECT_EQ(TempDir::read(start / "mirevolt.json"), before);
  }
  {
    ScopedEnv ws("MIREVOLT_WORKSPACE", "");
    ScopedEnv legacy("CORVALIND_WORKSPACE", "/legacy");
    EXPECT_EQ(load_config().workspaceRoot, "/ws"); // an empty new variable hides the legacy one
    EXPECT_FALSE(workspace_env_override());
  }
  {
    ScopedEnv legacy("CORVALIND_WORKSPACE", "/legacy");
    EXPECT_EQ(load_config().workspaceRoot, "/legacy");
  }
  put(start / "mirevolt.json",
      R"({"workspaceRoot":"C:/Users/u/AppData/x","skipPermissions":true,"openSessions":[["a","b","c"]]})");
  EXPECT_EQ(load_config().workspaceRoot, "C:/Users/u/AppData/x");
  ScopedEnv e2e("MIREVOLT_E2E", "1");
  Config c = load_config();
  EXPECT_EQ(c.workspaceRoot, fs::current_path().string());
  EXPECT_TRUE(c.openSessions.empty());
}
