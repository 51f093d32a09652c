#include "terminal_fixture.hpp"

#include <csignal>
#include <future>
#include <re2/re2.h>

namespace mirevolt::testing {
namespace {

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

size_t index_of(const std::vector<RecordedEvent>& events, const std::string& name) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].name == name) return i;
  return events.size();
}

TEST_F(TerminalTest, KillEndsTheProgramAndItsReader) {
  struct Case {
    const char* what;
    std::string command;
    bool needs_sigkill;
  } cases[] = {
      {"plain", "echo pid:0; sleep 100", false},
      // Ignores SIGHUP, and so does the sleep that keeps the terminal open after the kill.
      {"traps HUP", "trap '' HUP; sleep 100 & echo pid:$!; wait", true},
      // A descendant in its own session keeps the terminal open after the kill.
      {"setsid descendant", "setsid sleep 100 & echo pid:$!; wait", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = spawn(c.command);
    ASSERT_TRUE(wait_output(id, "\n"));
    int leftover = 0;
    ASSERT_TRUE(RE2::PartialMatch(streamed(id), R"(pid:(\d+))", &leftover));
    auto rx = session(id)->stream.subscribe();
    pid_t shell_pid = session(id)->child.pid;

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.call("pty_kill", {{"termId", id}}).is_ok());
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(process_exists(shell_pid)); // ended and reaped
    if (c.needs_sigkill) {
      EXPECT_GE(took, std::chrono::milliseconds(150));
    }
    auto item = rx.try_recv();
    ASSERT_EQ(item.status, RecvStatus::Item);
    EXPECT_EQ(item.item->kind, RemoteTerminalEvent::Kind::Exit);

    ASSERT_TRUE(wait_exit(id)); // the reader ends even while the terminal is held open
    auto events = t.recorder->events();
    EXPECT_LT(index_of(events, "pty-destroyed"), index_of(events, "pty-exit-" + id));
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    if (leftover > 0) ::kill(leftover, SIGKILL);
    t.recorder->clear();
  }
  EXPECT_TRUE(t.call("pty_kill", {{"termId", "term-77"}}).is_ok());
  EXPECT_TRUE(t.recorder->events().empty());
}

TEST_F(TerminalTest, ExitCleanUpEndsEveryTerminalSilently) {
  std::string a = spawn("echo up; sleep 100");
  std::string b = spawn("trap '' HUP; echo up; while :; do sleep 1; done");
  ASSERT_TRUE(wait_output(a, "up") && wait_output(b, "up"));
  auto rx = session(b)->stream.subscribe();
  pid_t pids[] = {session(a)->child.pid, session(b)->child.pid};

  kill_all_terminals(*t.state);
  EXPECT_TRUE(t.state->pty_sessions.lock()->empty());
  for (pid_t pid : pids)
    EXPECT_FALSE(process_exists(pid));
  auto item = rx.try_recv();
  ASSERT_EQ(item.status, RecvStatus::Item);
  EXPECT_EQ(item.item->kind, RemoteTerminalEvent::Kind::Exit);
  EXPECT_TRUE(t.recorder->named("pty-destroyed").empty());
}

// A program in raw mode that floods output and never reads blocks a large write; the
// other terminals and the commands must go on.
TEST_F(TerminalTest, BlockedWriteFreezesNothingElse) {
  std::string stuck = spawn("stty raw -echo; while :; do echo flood; done");
  std::string other = spawn("while :; do echo tick; sleep 0.02; done");
  ASSERT_TRUE(wait_output(stuck, "flood"));

  std::string big(200 * 1024, 'x');
  auto writing = std::async(std::launch::async, [&] {
    return t.dispatcher.run_here("pty_write", {{"termId", stuck}, {"data", base64_encode(big)}});
  });
  ASSERT_EQ(writing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the write was expected to block";

  size_t ticks = t.recorder->named("pty-data-" + other).size();
  EXPECT_TRUE(eventually([&] { return t.recorder->named("pty-data-" + other).size() >= ticks + 5; },
                         std::chrono::seconds(10)));
  auto listing = std::async(std::launch::async, [&] { return t.call("list_running_terminals"); });
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(listing.get().value.size(), 2u);

  // Killing the terminal releases the blocked write with the I/O error.
  ASSERT_TRUE(t.call("pty_kill", {{"termId", stuck}}).is_ok());
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(writing.get().error, "Input/output error");
}

} // namespace
} // namespace mirevolt::testing
