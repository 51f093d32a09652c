// Rewrites of the agent's files beside the agent: a concurrent writer of ~/.claude.json loses
// nothing, locks stay out of the agent's folders, failures name the file, and saves killed
// half-way leave no temporaries for ever.
#include "agent_env.hpp"
#include "base/atomic_file.hpp"
#include "base/file_lock.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/agent_json.hpp"
#include "integrations/guarded_files.hpp"
#include "integrations/mcp.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mirevolt::testing {
namespace {

using namespace std::chrono_literals;

// What the agent does to ~/.claude.json, as traced: mkdir "{file}.lock", read, write a temporary,
// rename it over the file, rmdir the lock. `count` members "w{i}" are added one by one.
[[noreturn]] void agent_like_writer(const fs::path& file, int count, int go_fd) {
  // Blocks until the parent writes one byte to the pipe, so the writer starts only after the
  // TestApp exists and both sides race from the same moment; a short read exits with 4.
  char go;
  if (read(go_fd, &go, 1) != 1) _exit(4);
  std::string lock = file.string() + ".lock";
  for (int i = 0; i < count; ++i) {
    // mkdir is atomic: it fails with EEXIST while another writer holds the lock folder, so the
    // loop retries every 100 µs; any other error exits with 2.
    while (mkdir(lock.c_str(), 0777) != 0) {
      if (errno != EEXIST) _exit(2);
      usleep(100);
    }
    // Parses without exceptions; a torn or non-object document exits with 3, which the parent sees
    // as a nonzero exit status.
    json doc = json::parse(TempDir::read(file), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) _exit(3);
    doc["w" + std::to_string(i)] = i;
    // The process id and the counter make each temporary name unique, and rename replaces the file
    // in one step, so a reader sees either the old or the new whole document.
    fs::path tmp = file.string() + ".tmp." + std::to_string(getpid()) + "." + std::to_string(i);
    AgentEnv::write(tmp, doc.dump(2));
    if (rename(tmp.c_str(), file.c_str()) != 0) _exit(5);
    rmdir(lock.c_str());
  }
  // _exit skips exit-time handlers and stdio flushing, so the forked child runs none of the
  // parent's cleanup a second time.
  _exit(0);
}

// Both writers add 500 members each to the same file at once; the test passes only if every member
// of both sets is present at the end, so neither side ever overwrote the other's change.
TEST(AgentFiles, AConcurrentWriterOfTheUserFileAndTheProgramLoseNothing) {
  constexpr int kEach = 500;
  AgentEnv env;
  fs::path user = env.home / ".claude.json";
  // A member neither writer touches, checked at the end to show the program keeps fields it does
  // not know.
  AgentEnv::write(user, R"({"firstStartTime": "2026-01-01", "projects": {}})");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child never returns from agent_like_writer; only the parent runs the code below.
  if (child == 0) agent_like_writer(user, kEach, go[0]);
  close(go[0]);
  TestApp app;
  // Released only now, after TestApp is built, so both writers start together.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  for (int i = 0; i < kEach; ++i) {
    Answer a = app.call("save_mcp_cmd", {{"name", "s" + std::to_string(i)},
                                         {"command", "run"},
                                         {"args", json::array()},
                                         {"env", json::object()},
                                         {"scope", "global"}});
    ASSERT_TRUE(a.is_ok()) << a.error;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A nonzero exit code names the child's failure: 2 lock error, 3 unreadable document, 4 no go
  // byte, 5 failed rename.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  json doc = json::parse(AgentEnv::read(user));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(doc["mcpServers"].contains("s" + std::to_string(i))) << i;
    EXPECT_EQ(doc.value("w" + std::to_string(i), -1), i);
  }
  EXPECT_EQ(doc["firstStartTime"], "2026-01-01");
  // Neither writer may leave the agent's lock folder behind.
  EXPECT_FALSE(fs::exists(user.string() + ".lock"));
}

// update_json_object_file must notice that the file changed after its read. The first callback run
// writes a foreign change, so that result is dropped and the callback runs again on the new
// contents, giving calls 2 and ours 2 beside theirs.
TEST(AgentFiles, AChangeMadeBetweenTheReadAndTheRenameIsKept) {
  AgentEnv env;
  fs::path file = env.home / ".mcp.json";
  AgentEnv::write(file, R"({"a": 1})");
  int calls = 0;
  Status done = update_json_object_file(file, {}, [&](json& object) {
    if (++calls == 1) AgentEnv::write(file, R"({"a": 1, "theirs": true})");
    object["ours"] = calls;
    return Status();
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(json::parse(AgentEnv::read(file)),
            json::parse(R"({"a": 1, "theirs": true, "ours": 2})"));
}

TEST(AgentFiles, TheAgentsLockIsWaitedForAndAnAbandonedOneTakenOver) {
  AgentEnv env;
  TestApp app;
  fs::path user = env.home / ".claude.json";
  AgentEnv::write(user, "{}");
  fs::path lock = user.string() + ".lock";
  // The thread below holds the agent's lock folder for 300 ms, so the save must wait at least
  // about 250 ms and must then keep the agent's write.
  ASSERT_EQ(mkdir(lock.c_str(), 0777), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    AgentEnv::write(user, R"({"agent": 1})");
    rmdir(lock.c_str());
  });
  auto started = std::chrono::steady_clock::now();
  Answer a = app.call("save_mcp_cmd", {{"name", "n"},
                                       {"command", "c"},
                                       {"args", json::array()},
                                       {"env", json::object()},
                                       {"scope", "global"}});
  release.join();
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(json::parse(AgentEnv::read(user))["agent"], 1);

  // A lock folder nobody touched for a minute belongs to a writer that is gone.
  ASSERT_EQ(mkdir(lock.c_str(), 0777), 0);
  // Sets both access and modification times 60 seconds back, so the folder looks abandoned; the
  // delete must then remove it and go on instead of waiting.
  timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  a = app.call("delete_mcp_cmd", {{"name", "n"}, {"scope", "global"}});
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(json::parse(AgentEnv::read(user))["mcpServers"], json::object());
}

// Recursively collects every entry whose name contains ".lock"; an iteration error just ends the
// walk, so a missing folder yields an empty list.
std::vector<std::string> lock_like_entries(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(".lock") != std::string::npos)
      found.push_back(it->path().string());
  return found;
}

TEST(AgentFiles, LocksStayInTheProgramsRuntimeFolder) {
  AgentEnv env;
  TestApp app;
  auto save = [&](const std::string& scope) {
    return app.call("save_mcp_cmd", {{"name", "n"},
                                     {"command", "c"},
                                     {"args", json::array()},
                                     {"env", json::object()},
                                     {"scope", scope}});
  };
  // Every kind of save runs in both scopes, so every agent file is written at least once before
  // the search for lock files.
  for (const char* scope : {"global", "project"}) {
    ASSERT_TRUE(
        app.call("set_agent_setting", {{"key", "k"}, {"value", 1}, {"scope", scope}}).is_ok());
    ASSERT_TRUE(save(scope).is_ok());
    ASSERT_TRUE(app.call("delete_mcp_cmd", {{"name", "n"}, {"scope", scope}}).is_ok());
  }
  ASSERT_TRUE(app.call("save_custom_workflows_cmd", {{"workflows", json::array()}}).is_ok());
  EXPECT_EQ(lock_like_entries(env.home), std::vector<std::string>{});
  EXPECT_EQ(lock_like_entries(env.ws), std::vector<std::string>{});

  // One lock per file path, in the runtime folder, kept after use.
  fs::path runtime_locks = env.base / "run" / "mirevolt" / "locks";
  // AgentEnv pointed XDG_RUNTIME_DIR at base/run, so the program's lock folder is
  // base/run/mirevolt/locks.
  EXPECT_EQ(lock_dir(), runtime_locks);
  for (const fs::path& file :
       {env.home / ".claude" / "settings.json", env.ws / ".claude" / "settings.local.json",
        env.home / ".claude.json", env.ws / ".mcp.json"}) {
    EXPECT_EQ(lock_file_for(file).parent_path(), runtime_locks);
    EXPECT_TRUE(fs::exists(lock_file_for(file))) << file;
  }
  // Lock files are keyed by the normalised path: "x/.." collapses to the same lock, while the same
  // name in another folder gets a different one.
  EXPECT_EQ(lock_file_for(env.ws / "x" / ".." / ".mcp.json"), lock_file_for(env.ws / ".mcp.json"));
  EXPECT_NE(lock_file_for(env.ws / ".mcp.json"), lock_file_for(env.home / ".mcp.json"));
  struct stat st;
  ASSERT_EQ(stat(runtime_locks.c_str(), &st), 0);
  // The lock folder grants nothing to group or others.
  EXPECT_EQ(st.st_mode & 077, 0u);

  {
    // A runtime folder that cannot be made: the saves still lock, in /tmp.
    fs::path blocker = AgentEnv::write(env.base / "not-a-folder", "");
    ScopedEnv broken{"XDG_RUNTIME_DIR", blocker.c_str()};
    Answer a = app.call("set_agent_setting", {{"key", "k"}, {"value", 2}, {"scope", "global"}});
    EXPECT_TRUE(a.is_ok()) << a.error;
  }

  // Without a runtime folder: the state folder under HOME.
  ScopedEnv no_runtime{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv no_state{"XDG_STATE_HOME", nullptr};
  // With both variables null, the fallback is under HOME/.local/state.
  EXPECT_EQ(lock_dir(), env.home / ".local" / "state" / "mirevolt" / "locks");
}

// A FileLock held by a child process for 300 ms must make set_agent_setting wait. The expected
// document holds both the child's held 1 and after 1, so the read happened only after the child's
// write and release.
TEST(AgentFiles, TheLockStillKeepsOtherProcessesOut) {
  AgentEnv env;
  fs::path settings = env.home / ".claude" / "settings.json";
  AgentEnv::write(settings, R"({"held": 0})");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock held(settings);
    // The child reports ready only once it holds the lock; without the lock it exits with 1.
    if (!held.status() || write(ready[1], "r", 1) != 1) _exit(1);
    usleep(300 * 1000);
    AgentEnv::write(settings, R"({"held": 1})");
    _exit(0);
  }
  close(ready[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  auto started = std::chrono::steady_clock::now();
  Status set = set_agent_setting("after", 1, "global");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_TRUE(set) << set.error();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(json::parse(AgentEnv::read(settings)), json::parse(R"({"after": 1, "held": 1})"));
}

// blocker is a regular file used as a parent folder, so creating anything below it fails with
// ENOTDIR; each save must name its own target file in the error.
TEST(AgentFiles, FailedWritesNameTheFile) {
  AgentEnv env;
  TestApp app;
  fs::path blocker = AgentEnv::write(env.base / "blocker", "a file, not a folder");
  std::string not_dir = os_error_text(ENOTDIR);
  auto save_mcp = [&](const char* scope) {
    return app.call("save_mcp_cmd", {{"name", "n"},
                                     {"command", "c"},
                                     {"args", json::array()},
                                     {"env", json::object()},
                                     {"scope", scope}});
  };
  auto setting = [&](const char* scope) {
    return app.call("set_agent_setting", {{"key", "k"}, {"value", 1}, {"scope", scope}});
  };
  env.set_workspace_root((blocker / "ws").string());
  // HOME and the workspace root both move below the blocker; the four answers are taken while this
  // ScopedEnv is alive.
  ScopedEnv home{"HOME", (blocker / "home").c_str()};
  struct Case {
    Answer answer;
    fs::path file;
  } cases[] = {
      {setting("project"), blocker / "ws" / ".claude" / "settings.local.json"},
      {setting("global"), blocker / "home" / ".claude" / "settings.json"},
      {save_mcp("project"), blocker / "ws" / ".mcp.json"},
      {save_mcp("global"), blocker / "home" / ".claude.json"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.answer.error, "Failed to write " + c.file.string() + ": " + not_dir);
}

// Looks only at the direct entries of each folder whose names contain ".tmp-"; a folder that
// cannot be read adds nothing.
std::vector<fs::path> temporaries_in(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> found;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(".tmp-") != std::string::npos)
        found.push_back(it->path());
  }
  return found;
}

// Sets both times 60 seconds back on the entry itself, not on a link's target, so the entry looks
// old to the cleanup.
void make_old(const fs::path& file) {
  timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

TEST(AgentFiles, SavesKilledHalfWayLeaveNoTemporaryForEver) {
  AgentEnv env;
  fs::path skill = env.home / ".claude" / "skills" / "big" / "SKILL.md";
  AgentEnv::write(skill, "---\nname: big\n---\n");
  std::vector<fs::path> dirs = {env.home / ".claude", env.ws, skill.parent_path()};
  // 256 KiB values make each write long enough for a kill to land inside it.
  const std::string big(256u << 10, 'x');
  // Every kind of agent-file save, over and over, until killed.
  auto save_all = [&] {
    Status a = set_agent_setting("big", big, "global");
    Status b = save_mcp("big", "c", {big}, {}, "project");
    Status c = guarded::save_file(skill.string(), big);
    return a && b && c;
  };
  ASSERT_TRUE(save_all());
  // A fixed seed keeps the random kill delays the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    size_t before = temporaries_in(dirs).size();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;)
        save_all();
    }
    // Killed while a temporary of its is being written, or at a random moment.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // Even rounds wait up to 3 seconds for a new temporary to appear; odd rounds kill after 0 to
    // 39 ms.
    if (round % 2 == 0)
      while (temporaries_in(dirs).size() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100us);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::vector<fs::path> left = temporaries_in(dirs);
  // Unless some kill left a temporary behind, the cleanup below would prove nothing.
  ASSERT_FALSE(left.empty()) << "no save was interrupted half-way";
  for (const fs::path& t : left)
    make_old(t);

  // A temporary still held by a live writer, and a fresh one, are not touched.
  fs::path live = env.home / ".claude" / ".settings.json.tmp-00000000000000aa";
  int live_fd = open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(flock(live_fd, LOCK_EX), 0);
  make_old(live);
  // A dot, the file name, ".tmp-" and sixteen hex digits form .mcp.json's temporary pattern, but
  // this one has a current time.
  fs::path fresh = AgentEnv::write(env.ws / "..mcp.json.tmp-00000000000000bb", "x");
  // Another file's temporaries and a lookalike name are not ours to remove.
  fs::path other = AgentEnv::write(env.ws / ".other.json.tmp-00000000000000cc", "x");
  // "zz" stands where the hex digits belong, so the name only looks like a temporary.
  fs::path lookalike = AgentEnv::write(env.ws / "..mcp.json.tmp-zz", "x");
  for (const fs::path& f : {other, lookalike})
    make_old(f);

  // A successful save removes only the old, unlocked temporaries of its own files, so exactly
  // these four stay.
  ASSERT_TRUE(save_all());
  std::vector<fs::path> kept = temporaries_in(dirs);
  std::sort(kept.begin(), kept.end());
  std::vector<fs::path> expected = {fresh, lookalike, other, live};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);

  // Closing the descriptor drops the flock, and fresh is aged, so the next saves remove both.
  close(live_fd);
  make_old(fresh);
  ASSERT_TRUE(save_all());
  kept = temporaries_in(dirs);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<fs::path>{lookalike, other}));
}

} // namespace
} // namespace mirevolt::testing
