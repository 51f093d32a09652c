/*
 * Tests how the app finds, parses, merges and saves its JSON config. config_path searches upward
 * from a start folder for mirevolt.json or the legacy corvalind.json, passing over files others
 * could change. load_config parses strictly and falls back to a fresh record, and merge_config
 * applies a partial update key by key. update_config and save_config_cmd write the file back with
 * mode 0600. The fixture starts the search seven folders deep in a temporary tree, with the
 * workspace and E2E variables unset, so each test controls every candidate.
 */
#include "app/config.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mirevolt;
using mirevolt::testing::ScopedEnv;
using mirevolt::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The two keys strict parsing requires; dropping either makes the file invalid.
const char* kMinimal = R"({"workspaceRoot":"/ws","skipPermissions":false})";

struct ConfigFixture : ::testing::Test {
  TempDir dir;
  // Seven levels deep, so that an ancestor beyond the search limit can exist.
  fs::path start = dir / "a/b/c/d/e/f/g";
  ScopedEnv no_ws{"MIREVOLT_WORKSPACE", nullptr};
  ScopedEnv no_legacy_ws{"CORVALIND_WORKSPACE", nullptr};
  ScopedEnv no_e2e{"MIREVOLT_E2E", nullptr};

  void SetUp() override {
    fs::create_directories(start);
    set_config_search_start(start);
  }
  void TearDown() override { set_config_search_start({}); }

  // Writes text and sets its mode. The default is 0600 so the file is not passed over as writable
  // by others.
  fs::path put(const fs::path& where, std::string_view text, mode_t mode = 0600) {
    std::ofstream(where) << text;
    chmod(where.c_str(), mode);
    return where;
  }
};

} // namespace

TEST_F(ConfigFixture, PathSearch) {
  // With no file anywhere, the path names where a new file would go: start itself.
  EXPECT_EQ(config_path(), start / "mirevolt.json");

  // Sixth ancestor (one beyond the five nearest) is not looked at.
  put(dir / "a/mirevolt.json", kMinimal);
  // start's five nearest ancestors are f, e, d, c and b. a is the sixth, so its file is ignored.
  EXPECT_EQ(config_path(), start / "mirevolt.json");

  put(dir / "a/b/mirevolt.json", kMinimal);
  // b is the fifth ancestor, so its file is found.
  EXPECT_EQ(config_path(), dir / "a/b/mirevolt.json");

  // A nearer legacy file wins over a new name further up.
  put(dir / "a/b/c/corvalind.json", kMinimal);
  EXPECT_EQ(config_path(), dir / "a/b/c/corvalind.json");

  // Within one directory the new name wins.
  put(dir / "a/b/c/mirevolt.json", kMinimal);
  EXPECT_EQ(config_path(), dir / "a/b/c/mirevolt.json");

  // A file writable by others is passed over.
  put(dir / "a/b/c/d/mirevolt.json", kMinimal, 0666);
  // The search goes on past d's 0666 file up to c.
  EXPECT_EQ(config_path(), dir / "a/b/c/mirevolt.json");

  // A directory of that name counts, and loads as the fresh record.
  fs::create_directories(start / "mirevolt.json");
  EXPECT_EQ(config_path(), start / "mirevolt.json");
  // The folder is taken as the config path but loads as the fresh record, whose workspaceRoot is
  // the folder holding that path.
  EXPECT_EQ(load_config().workspaceRoot, start.string());
}

TEST_F(ConfigFixture, StrictParseFailuresGiveTheFreshRecord) {
  using namespace std::string_literals;
  // Each text fails strict parsing. The causes are: a required key missing, null for a typed
  // field, or an unknown enum word. A number negative, past 32 bits (4294967296 is 2^32) or
  // fractional also fails. So do a duplicated key, a session object without cwd, trailing text, or
  // a wrongly typed list element. The last cases are an invalid UTF-8 byte, a top-level array, and
  // bytes after a NUL.
  const std::string invalid[] = {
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
      // Nothing after a NUL byte is read: the file is not one JSON value.
      "{\"workspaceRoot\":\"/ws\",\"skipPermissions\":true}\0{\"gridCols\":7} junk"s,
      "{\"workspaceRoot\":\"/ws\",\"skipPermissions\":true}\0\xff"s,
  };
  for (const std::string& text : invalid) {
    put(start / "mirevolt.json", text);
    Config c = load_config();
    // The fresh record takes the config's folder as workspaceRoot and sets skipPermissions to
    // true.
    EXPECT_EQ(c.workspaceRoot, start.string()) << text;
    EXPECT_TRUE(c.skipPermissions) << text;
  }
}

TEST_F(ConfigFixture, AbsentKeysTakeDefaultsAndUnknownKeysAreIgnored) {
  put(start / "mirevolt.json",
      R"({"workspaceRoot":"/ws","skipPermissions":false,"extra":{"x":1},
          "openSessions":[["s1","one","/p"],{"sessionId":"s2","name":"two","cwd":"/q","more":1}]})");
  // openSessions accepts both the three-element array form and an object, ignoring the object's
  // extra key.
  Config c = load_config();
  EXPECT_EQ(c.workspaceRoot, "/ws");
  EXPECT_FALSE(c.skipPermissions);
  // Absent keys take defaults: a 3 by 2 grid, a remote expiry of 3600 and loopback-only exposure.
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
  // default_config takes the file path: workspaceRoot becomes its folder, /ws, and skipPermissions
  // starts true.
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
  // Output uses two-space indent, a fixed key order, and null for unset optional fields.
  EXPECT_EQ(config_to_text(c), expected);
  auto back = config_from_text(expected);
  ASSERT_TRUE(back);
  // Parsing the text and writing it again yields the same bytes.
  EXPECT_EQ(config_to_text(*back), expected);
}

// merge_config is lenient where loading is strict. It keeps the current value for a key of the
// wrong type or range, drops non-string list elements, accepts a session without cwd, and ignores
// some keys entirely.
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
         // -1 and 2.5 do not fit the unsigned grid fields, so the base values 4 and 1 stay.
         EXPECT_EQ(c.gridCols, 4u);
         EXPECT_EQ(c.gridRows, 1u);
       }},
      {R"({"gridCols":4294967296})", [](const Config& c) { EXPECT_EQ(c.gridCols, 4u); }},
      {R"({"gridCols":5,"gridRows":0})",
       [](const Config& c) {
         EXPECT_EQ(c.gridCols, 5u);
         // 0 is accepted for gridRows in a merge.
         EXPECT_EQ(c.gridRows, 0u);
       }},
      {R"({"openSessions":[{"sessionId":"a","name":"b"}]})",
       [](const Config& c) { EXPECT_EQ(c.openSessions.size(), 1u); }},
      {R"({"openSessions":[]})", [](const Config& c) { EXPECT_TRUE(c.openSessions.empty()); }},
      {R"({"pinnedSessions":["a",1]})",
       [](const Config& c) { EXPECT_EQ(c.pinnedSessions.size(), 1u); }},
      {R"({"remoteSessionExpiry":60,"remotePassword":"x","cloudControllerOrgId":"o"})",
       [](const Config& c) {
         // remoteSessionExpiry, remotePassword and cloudControllerOrgId are not taken from merged
         // data. The expiry stays 3600 and both optionals stay unset.
         EXPECT_EQ(c.remoteSessionExpiry, 3600u);
         EXPECT_FALSE(c.remotePassword);
         EXPECT_FALSE(c.cloudControllerOrgId);
       }},
      {R"("a string")", [](const Config& c) { EXPECT_EQ(c.gridCols, 4u); }},
      {R"({"skipPermissions":"yes","cloudEnabled":true})",
       [](const Config& c) {
         // A string for skipPermissions is ignored while cloudEnabled in the same object still
         // applies, so each key is merged on its own.
         EXPECT_FALSE(c.skipPermissions);
         EXPECT_TRUE(c.cloudEnabled);
       }},
  };
  for (const auto& k : cases) {
    // Each case starts from the same base. Its grid of 4 by 1 tells an untouched value apart from
    // the 3 by 2 defaults.
    Config c;
    c.workspaceRoot = "/ws";
    c.skipPermissions = false;
    c.gridCols = 4;
    c.gridRows = 1;
    c.openSessions = {{"x", "y", "z"}};
    c.pinnedSessions = {"p"};
    // A top-level string parses as JSON but is not an object, so the merge leaves everything as it
    // was.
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
  // get_config answers all 35 fields in written order, with workspaceRoot first.
  EXPECT_EQ(fresh.value.size(), 35u);
  EXPECT_EQ(fresh.value.begin().key(), "workspaceRoot");

  // The data object is merged into the loaded config and the result is written.
  Answer saved = app.call("save_config_cmd", {{"data", {{"gridCols", 4}}}});
  ASSERT_TRUE(saved.is_ok()) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  struct stat st;
  ASSERT_EQ(stat((start / "mirevolt.json").c_str(), &st), 0);
  // The saved file's permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(app.call("get_config").value["gridCols"], 4);

  put(start / "mirevolt.json", "{broken");
  // Null data merges nothing, yet the save succeeds. The unparsable text is kept beside the file
  // as mirevolt.json.invalid, and the file is rewritten from defaults, so gridCols is 3 again.
  ASSERT_TRUE(app.call("save_config_cmd", {{"data", nullptr}}).is_ok());
  EXPECT_EQ(TempDir::read(start / "mirevolt.json.invalid"), "{broken");
  EXPECT_EQ(app.call("get_config").value["gridCols"], 3);

  // Without a data argument the call fails, and its error names the missing argument.
  Answer missing = app.call("save_config_cmd", json::object());
  EXPECT_FALSE(missing.is_ok());
  EXPECT_NE(missing.error.find("data"), std::string::npos);
}

TEST_F(ConfigFixture, FailedWriteIsReported) {
  mirevolt::testing::TestApp app;
  fs::create_directories(start / "mirevolt.json" / "inner"); // a non-empty directory in the way
  Answer a = app.call("save_config_cmd", {{"data", json::object()}});
  ASSERT_FALSE(a.is_ok());
  // rfind at position 0 tests for a prefix; the write error goes on to give a reason.
  EXPECT_EQ(a.error.rfind("Failed to write " + (start / "mirevolt.json").string() + ": ", 0), 0u)
      << a.error;
}

TEST_F(ConfigFixture, WorkspaceOverridesAndE2eAppData) {
  put(start / "mirevolt.json",
      R"({"workspaceRoot":"/ws","skipPermissions":true,"openSessions":[["a","b","c"]]})");
  std::string before = TempDir::read(start / "mirevolt.json");
  {
    ScopedEnv ws("MIREVOLT_WORKSPACE", "/elsewhere");
    // MIREVOLT_WORKSPACE replaces workspaceRoot and drops the file's open sessions.
    Config c = load_config();
    EXPECT_EQ(c.workspaceRoot, "/elsewhere");
    EXPECT_TRUE(c.openSessions.empty());
    EXPECT_TRUE(workspace_env_override());
    // Saving under the override reports success but leaves the file's bytes untouched.
    EXPECT_TRUE(save_config(c).ok());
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
    // The legacy variable on its own does override.
    EXPECT_EQ(load_config().workspaceRoot, "/legacy");
  }
  put(start / "mirevolt.json",
      R"({"workspaceRoot":"C:/Users/u/AppData/x","skipPermissions":true,"openSessions":[["a","b","c"]]})");
  // Outside E2E mode this workspaceRoot is kept as written.
  EXPECT_EQ(load_config().workspaceRoot, "C:/Users/u/AppData/x");
  ScopedEnv e2e("MIREVOLT_E2E", "1");
  Config c = load_config();
  // With MIREVOLT_E2E set, this file loads with the current directory as root and no open
  // sessions.
  EXPECT_EQ(c.workspaceRoot, fs::current_path().string());
  EXPECT_TRUE(c.openSessions.empty());
}

namespace {

// A user id other than the test's, used only by the cases that need root to change owners.
constexpr uid_t kOtherUser = 65534;

struct FileState {
  bool regular = false;
  bool link = false;
  mode_t mode = 0;
  uid_t owner = 0;
};

// Uses lstat, so a link describes itself rather than its target. A missing path yields the
// all-false, zero state. The mode keeps the special bits along with the permissions.
FileState state_of(const fs::path& p) {
  struct stat st;
  FileState s;
  if (lstat(p.c_str(), &st) != 0) return s;
  s.regular = S_ISREG(st.st_mode);
  s.link = S_ISLNK(st.st_mode);
  s.mode = st.st_mode & 07777;
  s.owner = st.st_uid;
  return s;
}

} // namespace

// A planted file is never read, at any level, and the first save replaces it with our own.
TEST_F(ConfigFixture, UntrustedCandidatesAreNeverReadAndAreReplacedOnSave) {
  // Each case leaves a config the loader must not read. It may be writable by group or others, sit
  // in a folder others can write, or be a link to such a file. It may also be a dangling link, or
  // an entry owned by another user.
  const char* planted = R"({"workspaceRoot":"/planted","skipPermissions":false})";
  fs::path cfg = start / "mirevolt.json";
  fs::path secret = dir / "secret";
  fs::path loose = dir / "loose";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool needs_root; // changes owners
  } cases[] = {
      {"world-writable file", [&] { put(cfg, planted, 0666); }, false},
      {"group-writable file", [&] { put(cfg, planted, 0620); }, false},
      {"file in a folder others can write",
       [&] {
         put(cfg, planted);
         chmod(start.c_str(), 0777);
       },
       false},
      {"link to a file others can write",
       [&] {
         put(secret, planted, 0666);
         fs::create_symlink(secret, cfg);
       },
       false},
      {"link to a file in a folder others can write",
       [&] {
         fs::create_directories(loose);
         chmod(loose.c_str(), 0777);
         put(loose / "secret", planted);
         fs::create_symlink(loose / "secret", cfg);
       },
       false},
      {"dangling link", [&] { fs::create_symlink(dir / "nowhere", cfg); }, false},
      {"another user's file",
       [&] {
         put(cfg, planted);
         ASSERT_EQ(chown(cfg.c_str(), kOtherUser, kOtherUser), 0);
       },
       true},
      {"another user's link to our file",
       [&] {
         put(secret, planted);
         fs::create_symlink(secret, cfg);
         ASSERT_EQ(lchown(cfg.c_str(), kOtherUser, kOtherUser), 0);
       },
       true},
      {"link in another user's folder",
       [&] {
         put(secret, planted);
         fs::create_symlink(secret, cfg);
         ASSERT_EQ(chown(start.c_str(), kOtherUser, kOtherUser), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    // Owner-changing cases need root and are skipped otherwise.
    if (c.needs_root && geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    c.plant();
    // The link target's text is kept so the test can show later that the save never wrote through
    // the link.
    std::string secret_before = TempDir::read(secret);

    Config loaded = load_config();
    // Loading ignores the planted record and gives the fresh one, while config_path still names
    // cfg as the place to write.
    EXPECT_EQ(loaded.workspaceRoot, start.string());
    EXPECT_TRUE(loaded.skipPermissions);
    EXPECT_EQ(config_path(), cfg);

    // update_config loads, changes and saves, and it must succeed even with the planted entry in
    // the way.
    ASSERT_TRUE(update_config([](Config& cfg) { cfg.gridCols = 5; }).ok());
    // Our file in a folder others could write is still not trusted: hand the folder back first.
    chmod(start.c_str(), 0755);
    (void)chown(start.c_str(), geteuid(), getegid());
    // The save has replaced the entry with a regular 0600 file owned by the test's user.
    FileState after = state_of(cfg);
    EXPECT_TRUE(after.regular);
    EXPECT_EQ(after.mode, 0600u);
    EXPECT_EQ(after.owner, geteuid());
    // Reloading now reads the saved file: gridCols 5 with the fresh workspaceRoot.
    EXPECT_EQ(load_config().gridCols, 5u);
    EXPECT_EQ(load_config().workspaceRoot, start.string());
    EXPECT_EQ(TempDir::read(secret), secret_before); // never written through the link

    // Removes everything the case left, so the next case starts with no candidate.
    fs::remove_all(loose);
    fs::remove(secret);
    fs::remove(cfg);
    fs::remove(cfg.string() + ".invalid");
  }
}

// A planted file further up is passed over as well, and the search goes on past it.
TEST_F(ConfigFixture, UntrustedAncestorIsPassedOver) {
  put(dir / "a/b/c/mirevolt.json", R"({"workspaceRoot":"/trusted","skipPermissions":false})");
  put(dir / "a/b/c/d/e/mirevolt.json", R"({"workspaceRoot":"/planted","skipPermissions":false})",
      0666);
  // The 0666 file in e is passed over, and the search continues up to c.
  EXPECT_EQ(load_config().workspaceRoot, "/trusted");
  fs::remove(dir / "a/b/c/mirevolt.json");
  // With c's file gone no acceptable file remains, so the fresh record loads instead of the
  // planted one.
  EXPECT_EQ(load_config().workspaceRoot, start.string());
}

// People keep the file as a link into their dotfiles: read and written through, link kept.
TEST_F(ConfigFixture, TrustedLinkIsReadAndWrittenThrough) {
  fs::create_directories(dir / "dotfiles");
  fs::path real = put(dir / "dotfiles/mirevolt.json", kMinimal);
  // The config entry is a link, owned by the test's user, to a 0600 file.
  fs::create_symlink(real, start / "mirevolt.json");
  EXPECT_EQ(load_config().workspaceRoot, "/ws");
  ASSERT_TRUE(update_config([](Config& c) { c.gridRows = 7; }).ok());
  // After the save the entry is still a link, and the new value appears in the target's text.
  EXPECT_TRUE(state_of(start / "mirevolt.json").link);
  EXPECT_EQ(load_config().gridRows, 7u);
  EXPECT_NE(TempDir::read(real).find("\"gridRows\": 7"), std::string::npos);
}

// The copy of an invalid file is written like every other file: never through a link.
TEST_F(ConfigFixture, InvalidCopyReplacesALinkInsteadOfWritingThroughIt) {
  fs::path victim = put(dir / "victim", "precious");
  put(start / "mirevolt.json", "{broken");
  // The .invalid name is already a link to an unrelated file when the save copies the broken text
  // there.
  fs::create_symlink(victim, start / "mirevolt.json.invalid");
  ASSERT_TRUE(update_config([](Config&) {}).ok());
  EXPECT_EQ(TempDir::read(victim), "precious");
  FileState copy = state_of(start / "mirevolt.json.invalid");
  // The copy replaced the link with a regular 0600 file holding the broken text, and the victim
  // kept its content.
  EXPECT_TRUE(copy.regular);
  EXPECT_EQ(copy.mode, 0600u);
  EXPECT_EQ(TempDir::read(start / "mirevolt.json.invalid"), "{broken");
}

// A file that does not parse is replaced only once its copy is written; when the copy cannot be
// written (here a folder holds its name) the file stays and the save answers why.
TEST_F(ConfigFixture, InvalidFileStaysWhenItsCopyCannotBeWritten) {
  mirevolt::testing::TestApp app;
  fs::path cfg = put(start / "mirevolt.json", "{broken");
  // A folder with the copy's name makes writing the copy fail.
  fs::create_directory(cfg.string() + ".invalid");
  Answer saved = app.call("save_config_cmd", {{"data", {{"skipPermissions", false}}}});
  ASSERT_FALSE(saved.is_ok());
  // The error names the copy, not the config.
  EXPECT_EQ(saved.error.rfind("Failed to write " + cfg.string() + ".invalid: ", 0), 0u)
      << saved.error;
  EXPECT_EQ(TempDir::read(cfg), "{broken");
  // update_config fails the same way, and its error carries the same prefix.
  std::string said = update_config([](Config& c) { c.gridRows = 5; }).error();
  EXPECT_EQ(said.rfind("Failed to write " + cfg.string() + ".invalid: ", 0), 0u) << said;
  EXPECT_EQ(TempDir::read(cfg), "{broken");
}

// A file that exists but cannot be read holds settings we never saw: it is not replaced.
TEST_F(ConfigFixture, UnreadableFileIsNotReplaced) {
  fs::path cfg = start / "mirevolt.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool as_root;
  } cases[] = {
      {"no read permission", [&] { put(cfg, kMinimal, 0000); }, false},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(cfg.c_str(), 0600), 0); }, true},
      {"larger than the reader takes",
       [&] {
         put(cfg, kMinimal);
         // Grows the file to 64 MiB plus one byte.
         fs::resize_file(cfg, (64u << 20) + 1);
       },
       true},
  };
  mirevolt::testing::TestApp app;
  for (const auto& c : cases) {
    if (!c.as_root && geteuid() == 0) continue; // root reads anything
    SCOPED_TRACE(c.what);
    c.make();
    FileState before = state_of(cfg);
    // Each save must fail rather than overwrite settings that could not be read.
    Answer a = app.call("save_config_cmd", {{"data", {{"skipPermissions", true}}}});
    ASSERT_FALSE(a.is_ok());
    EXPECT_EQ(a.error.rfind("Failed to write " + cfg.string() + ": ", 0), 0u) << a.error;
    // The prefix must be followed by a reason.
    EXPECT_GT(a.error.size(), ("Failed to write " + cfg.string() + ": ").size());
    FileState after = state_of(cfg);
    // The file keeps its type and mode, and no .invalid copy is made of a file that was never
    // read.
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.regular, before.regular);
    EXPECT_FALSE(fs::exists(cfg.string() + ".invalid"));
    EXPECT_EQ(app.call("get_config").value["workspaceRoot"], start.string()); // defaults meanwhile
    fs::remove(cfg);
  }
}

// Interrupted saves leave temporaries; the next save removes ours and nothing else.
TEST_F(ConfigFixture, SaveRemovesStaleTemporaries) {
  // Ours are a leading dot, the config name or its .invalid name, then .tmp- and sixteen hex
  // digits.
  const char* ours[] = {".mirevolt.json.tmp-0123456789abcdef",
                        ".mirevolt.json.invalid.tmp-fedcba9876543210"};
  // Each of these differs in one part: a non-hex suffix, another file name, or no leading dot.
  const char* others[] = {".mirevolt.json.tmp-notours", ".other.json.tmp-0123456789abcdef",
                          "mirevolt.json.tmp-0123456789abcdef"};
  for (const char* name : ours)
    put(start / name, "partial");
  for (const char* name : others)
    put(start / name, "keep");
  // Even a save that changes nothing clears our stale temporaries.
  ASSERT_TRUE(update_config([](Config&) {}).ok());
  for (const char* name : ours)
    EXPECT_FALSE(fs::exists(start / name)) << name;
  for (const char* name : others)
    EXPECT_TRUE(fs::exists(start / name)) << name;
}

// Two processes changing the file at once lose nothing: each load-change-save holds the lock.
TEST_F(ConfigFixture, ConcurrentProcessesKeepEveryChange) {
  constexpr int kChanges = 500;
  // Two forked children each apply 500 updates that append a unique tag, so any lost update shows
  // up as a missing entry.
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      for (int i = 0; i < kChanges; ++i) {
        std::string tag = std::to_string(p) + "-" + std::to_string(i);
        // A failed update makes the child exit with 1, which the parent reports.
        if (!update_config([&](Config& c) { c.pinnedSessions.push_back(tag); })) _exit(1);
      }
      // _exit keeps the child from running the rest of the test program and its static
      // destructors.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All 1000 tags from both children must be present.
  EXPECT_EQ(load_config().pinnedSessions.size(), 2u * kChanges);
}
