/*
 * Checks the path guard at three levels. is_path_allowed is run against a table of paths inside,
 * outside and around the workspace and the agent directory. open_dir_beneath must refuse linked or
 * climbing components. read_file_cmd and save_file_cmd are driven through TestApp, pinning exact
 * error texts and checking that refused paths create and change nothing, that file modes survive a
 * save, that hard links to secret files stay unreadable and that paths beyond PATH_MAX still work.
 */
#include "agent_env.hpp"
#include "integrations/dir_io.hpp"
#include "integrations/file_guard.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace mirevolt::testing {
namespace {

// name labels a failing case in the test output; allowed is the expected answer of
// is_path_allowed.
struct GuardCase {
  const char* name;
  std::string path;
  bool allowed;
};

TEST(FileGuard, AdmitsOnlyTheWorkspaceAndTheAgentDirectory) {
  AgentEnv env;
  AgentEnv::write(env.ws / "notes.md", "n");
  AgentEnv::write(env.outside / "secret.txt", "s");
  fs::create_directories(env.ws / "sub");
  fs::create_directories(env.base / "ws2");
  // Links in every direction: to a file, to nothing and to a folder outside, from outside back in,
  // and from the workspace to the credentials file.
  fs::create_symlink(env.outside / "secret.txt", env.ws / "link_out");
  fs::create_symlink(env.outside / "new.txt", env.ws / "dangling");
  fs::create_symlink(env.outside, env.ws / "dir_out");
  fs::create_symlink(env.ws / "notes.md", env.outside / "link_in");
  AgentEnv::write(env.home / ".claude" / ".credentials.json", "{}");
  fs::create_symlink(env.home / ".claude" / ".credentials.json", env.ws / "creds");

  std::string ws = env.ws.string();
  // ws2 shares ws as a string prefix but is a sibling, so a plain prefix comparison would admit
  // it. The climb through "missing" must be judged without that folder existing. The NUL case
  // passes 26 bytes so the string keeps its NUL and the hosts path after it.
  std::vector<GuardCase> cases = {
      {"file inside", ws + "/notes.md", true},
      {"new file inside", ws + "/new.md", true},
      {"new file two levels down", ws + "/a/b/new.md", true},
      {"the root itself", ws, true},
      {"dot-dot staying inside", ws + "/sub/../notes.md", true},
      {"prefix look-alike", env.base.string() + "/ws2/notes.md", false},
      {"system file", "/etc/hosts", false},
      {"dot-dot out of the root", ws + "/../outside/secret.txt", false},
      {"climb out through a missing directory", ws + "/missing/../../outside/x.txt", false},
      {"link to a file outside", ws + "/link_out", false},
      {"dangling link to outside", ws + "/dangling", false},
      {"through a directory link to outside", ws + "/dir_out/secret.txt", false},
      {"link from outside into the workspace", env.outside.string() + "/link_in", true},
      {"any file of the agent directory", env.home.string() + "/.claude/notes/x.md", true},
      {"credentials file", env.home.string() + "/.claude/.credentials.json", false},
      {"credentials file through a link", ws + "/creds", false},
      {"NUL byte", ws + std::string("/notes.md\0/../../etc/hosts", 26), false},
      {"empty path", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_path_allowed(c.path), c.allowed) << c.name;
}

// An empty root admits no workspace files at all, while the agent directory stays open.
TEST(FileGuard, EmptyWorkspaceRootAdmitsOnlyTheAgentDirectory) {
  AgentEnv env;
  env.set_workspace_root("");
  EXPECT_FALSE(is_path_allowed((env.ws / "notes.md").string()));
  EXPECT_TRUE(is_path_allowed((env.home / ".claude" / "settings.json").string()));
}

// A component that is a symbolic link is refused, even when the third argument is true, and
// nothing appears outside.
TEST(FileGuard, DescriptorWalkRefusesALinkedComponent) {
  AgentEnv env;
  fs::create_directories(env.ws / "real");
  fs::create_symlink(env.outside, env.ws / "swapped");
  EXPECT_TRUE(open_dir_beneath(env.ws, "real", false));
  EXPECT_FALSE(open_dir_beneath(env.ws, "swapped", false));
  EXPECT_FALSE(open_dir_beneath(env.ws, "swapped/deeper", true));
  EXPECT_FALSE(fs::exists(env.outside / "deeper"));
  // A ".." component fails with the text of EINVAL.
  auto outside = open_dir_beneath(env.ws, "../outside", false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), os_error_text(EINVAL));
}

class GuardedFiles : public ::testing::Test {
protected:
  AgentEnv env;
  TestApp app;
  std::string p(const fs::path& path) { return path.string(); }
  Answer read(const fs::path& path) { return app.call("read_file_cmd", {{"path", p(path)}}); }
  Answer save(const fs::path& path, std::string content) {
    return app.call("save_file_cmd", {{"path", p(path)}, {"content", content}});
  }
};

TEST_F(GuardedFiles, ReadsAndWritesInsideTheRoots) {
  Answer a = save(env.ws / "a" / "b" / "new.md", "hello");
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_TRUE(a.value.is_null());
  Answer r = read(env.ws / "a" / "b" / "new.md");
  ASSERT_TRUE(r.is_ok()) << r.error;
  EXPECT_EQ(r.value, "hello");

  // Empty content still creates the file, with size 0.
  ASSERT_TRUE(save(env.ws / "empty.md", "").is_ok());
  EXPECT_EQ(fs::file_size(env.ws / "empty.md"), 0u);

  // Missing folders below the agent directory are created too.
  ASSERT_TRUE(save(env.home / ".claude" / "projects" / "p" / "memory" / "m.md", "mem").is_ok());
  EXPECT_EQ(AgentEnv::read(env.home / ".claude" / "projects" / "p" / "memory" / "m.md"), "mem");
}

// A save replaces the content but keeps the existing 0600 mode.
TEST_F(GuardedFiles, SaveKeepsTheFileMode) {
  auto file = AgentEnv::write(env.ws / "private.md", "old");
  chmod(file.c_str(), 0600);
  ASSERT_TRUE(save(file, "new").is_ok());
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(AgentEnv::read(file), "new");
}

TEST_F(GuardedFiles, RefusedPathsAreNeitherReadNorWritten) {
  AgentEnv::write(env.outside / "secret.txt", "s");
  fs::create_symlink(env.outside / "secret.txt", env.ws / "link_out");
  fs::create_symlink(env.outside / "created.txt", env.ws / "dangling");
  auto creds = AgentEnv::write(env.home / ".claude" / ".credentials.json", "{\"token\":1}");

  // Each refusal is the same fixed text followed by the path as given.
  std::string denied = "Access denied: path outside workspace or agent config: ";
  for (const fs::path& path : {env.outside / "secret.txt", env.ws / "link_out", creds}) {
    Answer r = read(path);
    EXPECT_FALSE(r.is_ok());
    EXPECT_EQ(r.error, denied + path.string());
  }
  fs::path climbing = env.ws / "missing" / ".." / ".." / "outside" / "x.txt";
  // Writes through a dangling link, a climb through a missing folder, and a write onto the
  // credentials must create nothing and leave the credentials unchanged.
  for (const fs::path& path : {env.ws / "dangling", climbing, creds}) {
    Answer w = save(path, "pwned");
    EXPECT_EQ(w.error, denied + path.string());
  }
  EXPECT_FALSE(fs::exists(env.outside / "created.txt"));
  EXPECT_FALSE(fs::exists(env.ws / "missing"));
  EXPECT_FALSE(fs::exists(env.outside / "x.txt"));
  EXPECT_EQ(AgentEnv::read(creds), "{\"token\":1}");
}

// A hard link has no target to follow; the guard must still recognise the credentials file behind
// a harmless workspace name.
TEST_F(GuardedFiles, CredentialsHardLinkIsNotRead) {
  auto creds = AgentEnv::write(env.home / ".claude" / ".credentials.json", "{\"token\":1}");
  fs::create_hard_link(creds, env.ws / "innocent.json");
  Answer r = read(env.ws / "innocent.json");
  EXPECT_FALSE(r.is_ok());
  EXPECT_NE(r.error.find("Access denied"), std::string::npos);
}

// What the configuration's and the workflows' saves leave beside them holds the same secrets
// (the password hash): a hard link to any of them in the workspace is refused like the file.
TEST_F(GuardedFiles, HardLinksToTheProgramFilesCompanionsAreNotRead) {
  const std::string secret = "$2b$10$secretsecretsecretsecretsecretsecretsecretsecretsecre";
  const char* companions[] = {
      "mirevolt.json.invalid",
      ".mirevolt.json.tmp-0123456789abcdef",
      "mirevolt-workflows.json",
      "mirevolt-workflows.json.bak",
      "mirevolt-workflows.json.bak.1",
      ".mirevolt-workflows.json.tmp-abcdef0123456789",
      "corvalind.json",
      "corvalind.json.invalid",
  };
  // n gives each link its own name.
  int n = 0;
  for (const char* name : companions) {
    SCOPED_TRACE(name);
    auto file = AgentEnv::write(env.cfg / name, secret);
    fs::path link = env.ws / ("innocent-" + std::to_string(n++) + ".txt");
    fs::create_hard_link(file, link);
    Answer r = read(link);
    EXPECT_FALSE(r.is_ok());
    EXPECT_EQ(r.error, "Access denied: path outside workspace or agent config: " + link.string());
    // Neither the error nor the value may carry the secret text.
    EXPECT_EQ(r.value.dump().find("secretsecret"), std::string::npos);
  }
  // Another file of that folder, linked the same way, stays readable.
  fs::create_hard_link(AgentEnv::write(env.cfg / "notes.md", "notes"), env.ws / "notes-link.md");
  Answer r = read(env.ws / "notes-link.md");
  ASSERT_TRUE(r.is_ok()) << r.error;
  EXPECT_EQ(r.value, "notes");
}

TEST_F(GuardedFiles, ReadFailuresNameThePath) {
  // A lone 0xE9 byte is not valid UTF-8.
  auto bad = AgentEnv::write(env.ws / "latin1.txt", "caf\xe9");
  fs::path fifo = env.ws / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path big = env.ws / "big.bin";
  {
    std::ofstream(big, std::ios::binary) << "";
    // The file is one byte over the 32 MiB read limit; resize_file extends it without writing
    // data.
    fs::resize_file(big, (32u << 20) + 1);
  }
  fs::create_directories(env.ws / "dir");
  struct Case {
    fs::path path;
    const char* detail;
  };
  for (const auto& c : std::vector<Case>{{bad, "UTF-8"},
                                         {fifo, "not a regular file"},
                                         {big, "larger than 32 MiB"},
                                         {env.ws / "dir", "Is a directory"},
                                         {env.ws / "nope.txt", "No such file"}}) {
    Answer r = read(c.path);
    ASSERT_FALSE(r.is_ok()) << c.path;
    // rfind at position 0 returns 0 only when the error starts with this prefix.
    EXPECT_EQ(r.error.rfind("Failed to read " + c.path.string() + ": ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.detail), std::string::npos) << r.error;
  }
}

TEST_F(GuardedFiles, SaveOntoADirectoryFails) {
  fs::create_directories(env.ws / "dir");
  Answer w = save(env.ws / "dir", "x");
  EXPECT_EQ(w.error, "Failed to write " + (env.ws / "dir").string() + ": Is a directory");
}

// Paths longer than the system takes whole are resolved one component at a time; a name the
// system refuses is reported as such, not as a denial.
TEST_F(GuardedFiles, LongPathsWorkAndTooLongNamesAreReportedAsSuch) {
  fs::path deep = env.ws;
  // Twenty components of 255 characters each come to over 5000 bytes, well past PATH_MAX, as the
  // assertion checks.
  for (int i = 0; i < 20; ++i)
    deep /= std::string(255, static_cast<char>('a' + i));
  deep /= "notes.md";
  ASSERT_GT(deep.string().size(), size_t{PATH_MAX});
  Answer w = save(deep, "deep");
  ASSERT_TRUE(w.is_ok()) << w.error;
  Answer r = read(deep);
  ASSERT_TRUE(r.is_ok()) << r.error;
  EXPECT_EQ(r.value, "deep");
  // remove_tree_at works from an open workspace descriptor, so removing the tree of 255 'a's never
  // needs the full path.
  UniqueFd ws(open(env.ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status removed =
      remove_tree_at(ws.get(), std::string(255, 'a')); // too deep for path-based removal
  EXPECT_TRUE(removed) << removed.error();

  // A single 300-character component exceeds the 255-byte name limit usual on Linux, so the
  // system's own error text is expected.
  fs::path long_name = env.ws / std::string(300, 'n');
  EXPECT_EQ(save(long_name, "x").error,
            "Failed to write " + long_name.string() + ": File name too long");
  EXPECT_EQ(read(long_name).error, "Failed to read " + long_name.string() + ": File name too long");

  // Outside the trees the same failure stays a denial.
  fs::path outside = env.outside / std::string(300, 'n');
  EXPECT_EQ(read(outside).error,
            "Access denied: path outside workspace or agent config: " + outside.string());
}

} // namespace
} // namespace mirevolt::testing
