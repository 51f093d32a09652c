// The clipboard commands on a virtual display of each test's own, with xclip as the other
// client.
#include "base/process.hpp"
#include "remote/clipboard.hpp"
#include "commands/remote_door.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// Xvfb on a free display number; DISPLAY names it while the object lives.
class VirtualDisplay {
public:
  // Xvfb writes its chosen display number and a newline to the descriptor named by -displayfd; the
  // child inherits the write end, and closing the parent's copy lets read hit end of file, instead
  // of blocking forever, if Xvfb exits without writing.
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd,          "-screen",
                                     "0",    "320x240x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // On spawn failure pid_ becomes -1, the read loop is skipped, number_ stays empty and DISPLAY
    // is left alone, so ok() reports false.
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    close(fds[1]);
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      number_.push_back(c);
    close(fds[0]);
    if (!number_.empty()) display_.emplace("DISPLAY", (":" + number_).c_str());
  }
  // DISPLAY is reset before the server is stopped, and waitpid reaps the server so no zombie stays
  // behind.
  ~VirtualDisplay() {
    display_.reset();
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return !number_.empty(); }

private:
  pid_t pid_ = -1;
  std::string number_;
  std::optional<ScopedEnv> display_;
};

// display is declared before t, so DISPLAY is set when the app is built, and the app is destroyed
// before the server stops.
class Clipboard : public ::testing::Test {
protected:
  VirtualDisplay display;
  TestApp t;

  Result<json> run(std::string_view name, const json& args = json::object()) {
    return remote_proxy_dispatch(t.state, name, args, t.app);
  }
  // Reads the clipboard selection through xclip, giving up after five seconds.
  static ProcessResult xclip_out() {
    return run_process({.argv = {"xclip", "-selection", "clipboard", "-o"}, .timeout = 5s});
  }
};

TEST_F(Clipboard, SetTextStaysAvailableAfterTheCommand) {
  ASSERT_TRUE(display.ok());
  // Non-ASCII letters and a newline check that the bytes pass through unchanged.
  const std::string text = "héllo wörld ✓\nline two";
  auto set = run("set_clipboard", {{"text", text}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, true);
  ProcessResult out = xclip_out();
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(out.out, text);
  // Read back through the command too, and replaced by a second set.
  EXPECT_EQ(run("get_clipboard").value_or(json()), text);
  ASSERT_TRUE(run("set_clipboard", {{"text", ""}}));
  EXPECT_EQ(run("get_clipboard").value_or(json()), "");
}

TEST_F(Clipboard, GetReadsAnotherClientsText) {
  ASSERT_TRUE(display.ok());
  TempDir dir;
  auto file = dir.write("in.txt", "from xclip ünïcode");
  // The detached xclip takes the selection in its own time, so the loop polls up to 100 times at
  // 50 ms, about five seconds in all.
  ASSERT_TRUE(spawn_detached({"xclip", "-selection", "clipboard", "-i", file.string()}));
  Result<json> got = failure("");
  for (int i = 0; i < 100; ++i) {
    got = run("get_clipboard");
    if (got && *got == "from xclip ünïcode") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "from xclip ünïcode");
  // Another client taking the selection ends ours; xclip then leaves.
  ASSERT_TRUE(run("set_clipboard", {{"text", "ours"}}));
  EXPECT_EQ(xclip_out().out, "ours");
}

TEST_F(Clipboard, EmptySelectionHasItsText) {
  ASSERT_TRUE(display.ok());
  // On a fresh display no client owns the clipboard, so reading fails with this text.
  auto got = run("get_clipboard");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The clipboard contents were not available in the requested format or "
                         "the clipboard is empty.");
}

TEST(ClipboardWithoutDisplay, IsNotSupported) {
  ScopedEnv no_display("DISPLAY", nullptr);
  TestApp t;
  const std::string text =
      "The selected clipboard is not supported with the current system configuration.";
  auto got = remote_proxy_dispatch(t.state, "get_clipboard", json::object(), t.app);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), text);
  auto set = remote_proxy_dispatch(t.state, "set_clipboard", {{"text", "x"}}, t.app);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), text);
  // A DISPLAY naming a display the test didn't start gives the same text as no DISPLAY at all.
  ScopedEnv dead_display("DISPLAY", ":987");
  EXPECT_EQ(remote_proxy_dispatch(t.state, "get_clipboard", json::object(), t.app).error(), text);
}

} // namespace
