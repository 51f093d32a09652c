// Agents installed through the user's start-up files: found, probed and started like in
// their own terminal, while this process's PATH lacks their directory.
#include "base/login_shell.hpp"
#include "integrations/agents.hpp"
#include "terminal_fixture.hpp"

#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace mirevolt::testing {
namespace {

// Debian's skeleton: a login bash reads .bashrc through .profile.
constexpr const char* kProfile = "if [ -n \"$BASH_VERSION\" ]; then\n"
                                 "  if [ -f \"$HOME/.bashrc\" ]; then . \"$HOME/.bashrc\"; fi\n"
                                 "fi\n";
constexpr const char* kGuard = "case $- in\n  *i*) ;;\n  *) return;;\nesac\n";
// What /etc/profile does, here in the home so that it runs after it.
constexpr const char* kPathReset = "PATH=/usr/local/bin:/usr/bin:/bin\n";

class LoginShellTest : public TerminalTest {
protected:
  std::filesystem::path stubs() const { return home / "agents" / "bin"; }

  // Stub agents that record their arguments; the `.bashrc` line is the only place that
  // puts their directory on PATH.
  void write_home(bool bashrc_adds_stubs, bool profile_resets_path,
                  const std::string& bashrc_extra = "") {
    for (const char* agent : {"claude", "codex", "gemini"}) {
      auto p = home.write("agents/bin/" + std::string(agent),
                          std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/") + agent +
                              "-argv\"\n"
                              "if [ \"$1\" = --version ]; then echo '  9.9.9 (" +
                              agent + " stub)'; else echo " + agent + "-stub-ran; fi\n");
      chmod(p.c_str(), 0755);
    }
    home.write(".profile", std::string(profile_resets_path ? kPathReset : "") + kProfile);
    std::string bashrc = kGuard + bashrc_extra;
    if (bashrc_adds_stubs) bashrc += "export PATH=\"" + stubs().string() + ":$PATH\"\n";
    home.write(".bashrc", bashrc);
  }

  static bool on_path(const std::optional<std::string>& path, const std::filesystem::path& dir) {
    return path && (":" + *path + ":").find(":" + dir.string() + ":") != std::string::npos;
  }
};

TEST_F(LoginShellTest, AgentsAddedInBashrcAreFoundProbedAndStarted) {
  ASSERT_FALSE(on_path(std::string(getenv("PATH")), stubs()));
  const std::string all = R"({"claude":true,"codex":true,"gemini":true})";
  const std::string none = R"({"claude":false,"codex":false,"gemini":false})";
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "PATH reset in .profile" : "plain .profile");
    write_home(true, reset);
    auto path = probe_shell_path("/bin/bash");
    ASSERT_TRUE(on_path(path, stubs())) << path.value_or("(none)");
    EXPECT_EQ(dump_json(detect_installed_agents(path)), all);
    EXPECT_EQ(get_agent_account(path).version, "9.9.9 (claude stub)");
    // This process's own PATH alone finds none of them.
    EXPECT_EQ(dump_json(detect_installed_agents(std::nullopt)), none);
    EXPECT_EQ(get_agent_account(std::nullopt).version, "");

    std::filesystem::remove(home / "claude-argv");
    std::string id = spawn("claude --resume 'abc 1'");
    ASSERT_TRUE(wait_exit(id));
    EXPECT_NE(streamed(id).find("claude-stub-ran"), std::string::npos) << streamed(id);
    EXPECT_EQ(TempDir::read(home / "claude-argv"), "--resume\nabc 1\n");
  }
}

TEST_F(LoginShellTest, WithoutTheBashrcLineNothingChanges) {
  write_home(false, false);
  auto path = probe_shell_path("/bin/bash");
  ASSERT_TRUE(path);
  EXPECT_FALSE(on_path(path, stubs()));
  EXPECT_EQ(dump_json(detect_installed_agents(path)),
            R"({"claude":false,"codex":false,"gemini":false})");
  EXPECT_FALSE(get_agent_account(path).hasAgent);

  std::string id = spawn("claude");
  ASSERT_TRUE(wait_exit(id));
  EXPECT_NE(streamed(id).find("claude: command not found"), std::string::npos) << streamed(id);
  EXPECT_FALSE(std::filesystem::exists(home / "claude-argv"));
}

TEST_F(LoginShellTest, StartupNoiseAroundThePathIsIgnored) {
  write_home(true, false, "echo hello from bashrc\nprintf 'no newline'\necho oops >&2\n");
  auto path = probe_shell_path("/bin/bash");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->find('\n'), std::string::npos) << *path;
  EXPECT_EQ(path->find("hello"), std::string::npos) << *path;
  EXPECT_TRUE(on_path(path, stubs())) << *path;
}

TEST_F(LoginShellTest, AnotherLoginShellReadsItsOwnFiles) {
  if (!std::filesystem::exists("/usr/bin/dash")) GTEST_SKIP() << "no dash";
  home.write(".profile", "export PATH=\"$HOME/dash-bin:$PATH\"\n");
  EXPECT_TRUE(on_path(probe_shell_path("/usr/bin/dash"), home / "dash-bin"));
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  // A killed child of an ended shell may wait as a zombie for its new parent to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(LoginShellTest, HangingBashrcFallsBackToOwnPathWithinTheLimit) {
  // The sleep runs in the shell's own process group, which the time-out must end.
  write_home(true, false, "sleep 60 & echo $! > \"$HOME/sleep-pid\"\nwait\n");
  ShellPathLearner learner;
  auto start = std::chrono::steady_clock::now();
  learner.start("/bin/bash", std::chrono::milliseconds(1000));
  auto path = learner.path();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(path);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(dump_json(detect_installed_agents(path)),
            R"({"claude":false,"codex":false,"gemini":false})");

  auto pid_text = TempDir::read(home / "sleep-pid");
  ASSERT_FALSE(pid_text.empty());
  pid_t sleeper = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }, std::chrono::seconds(5)));
}

TEST_F(LoginShellTest, LearnerAnswersOnceLearnedAndNothingWhenNeverStarted) {
  write_home(true, false);
  ShellPathLearner idle;
  EXPECT_FALSE(idle.path());
  ShellPathLearner learner;
  learner.start("/bin/bash");
  learner.start("/nonexistent/shell"); // a second start changes nothing
  EXPECT_TRUE(on_path(learner.path(), stubs()));
  EXPECT_TRUE(on_path(learner.path(), stubs()));
  EXPECT_FALSE(probe_shell_path("/nonexistent/shell"));
}

} // namespace
} // namespace mirevolt::testing
