#include "terminal_fixture.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <re2/re2.h>
#include <sys/wait.h>

namespace mirevolt::testing {
namespace {

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Running, not merely a zombie waiting for a parent that may never reap it.
bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// An ended child of this process that nobody has reaped yet.
bool is_zombie_child(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

size_t index_of(const std::vector<RecordedEvent>& events, const std::string& name) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].name == name) return i;
  return events.size();
}

// The kill answers once the hang-up is sent; the grace, the SIGKILL and the reaping follow.
TEST_F(TerminalTest, KillAnswersAtOnceThenEndsTheProgramAndItsReader) {
  // The event loop's own descriptors are made with the first terminal and kept for the process.
  ASSERT_TRUE(wait_exit(spawn("true")));
  size_t before = open_descriptors();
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
    // An interactive shell may first print its job notice for the background sleep.
    ASSERT_TRUE(eventually([&] { return RE2::PartialMatch(streamed(id), R"(pid:\d+\r?\n)"); }));
    int leftover = 0;
    ASSERT_TRUE(RE2::PartialMatch(streamed(id), R"(pid:(\d+))", &leftover));
    auto rx = session(id)->feed->subscribe(false);
    pid_t shell_pid = session(id)->child.pid;

    ASSERT_TRUE(t.call("pty_kill", {{"termId", id}}).is_ok());
    if (c.needs_sigkill) {
      EXPECT_TRUE(process_running(shell_pid)) << "answered only after the hang-up grace";
    }
    EXPECT_EQ(rx.next().kind, FeedItem::Kind::Exit);
    // Ended and reaped: no zombie is left.
    EXPECT_TRUE(eventually([&] { return !process_exists(shell_pid); }, std::chrono::seconds(5)));

    ASSERT_TRUE(wait_exit(id)); // the reader ends even while the terminal is held open
    auto events = t.recorder->events();
    EXPECT_LT(index_of(events, "pty-destroyed"), index_of(events, "pty-exit-" + id));
    EXPECT_EQ(rx.next().kind, FeedItem::Kind::Closed);
    if (leftover > 0) ::kill(leftover, SIGKILL);
    t.recorder->clear();
  }
  EXPECT_TRUE(t.call("pty_kill", {{"termId", "term-77"}}).is_ok());
  EXPECT_TRUE(t.recorder->events().empty());
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }, std::chrono::seconds(5)))
      << open_descriptors() << " open, " << before << " before";
}

TEST_F(TerminalTest, ExitCleanUpEndsEveryTerminalSilently) {
  std::string a = spawn("echo up; sleep 100");
  std::string b = spawn("trap '' HUP; echo up; while :; do sleep 1; done");
  // Killed just before: still in its grace when the clean-up comes.
  std::string c = spawn("trap '' HUP; echo up; while :; do sleep 1; done");
  ASSERT_TRUE(wait_output(a, "up") && wait_output(b, "up") && wait_output(c, "up"));
  auto rx = session(b)->feed->subscribe(false);
  pid_t pids[] = {session(a)->child.pid, session(b)->child.pid, session(c)->child.pid};
  ASSERT_TRUE(t.call("pty_kill", {{"termId", c}}).is_ok());
  t.recorder->clear();

  kill_all_terminals(*t.state);
  EXPECT_TRUE(t.state->pty_sessions.lock()->empty());
  for (pid_t pid : pids)
    EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(rx.next().kind, FeedItem::Kind::Exit);
  EXPECT_TRUE(t.recorder->named("pty-destroyed").empty());
}

// A program in raw mode that floods output and never reads cannot take a large write; the
// write is answered at once and queued, and the other terminals and commands go on.
TEST_F(TerminalTest, BlockedWriteFreezesNothingElse) {
  std::string stuck = spawn("stty raw -echo; while :; do echo flood; done");
  std::string other = spawn("while :; do echo tick; sleep 0.02; done");
  ASSERT_TRUE(wait_output(stuck, "flood"));

  std::string big(200 * 1024, 'x');
  auto writing = std::async(std::launch::async, [&] {
    return t.call("pty_write", {{"termId", stuck}, {"data", base64_encode(big)}});
  });
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(writing.get().is_ok());
  std::shared_ptr<PtyWriter> writer = (*t.state->pty_sessions.lock())[stuck]->writer;
  EXPECT_GT(writer->pending_bytes(), 0u) << "the program was expected not to read";

  size_t ticks = t.recorder->named("pty-data-" + other).size();
  EXPECT_TRUE(eventually([&] { return t.recorder->named("pty-data-" + other).size() >= ticks + 5; },
                         std::chrono::seconds(10)));
  auto listing = std::async(std::launch::async, [&] { return t.call("list_running_terminals"); });
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(listing.get().value.size(), 2u);
  // Later input to another terminal is not held up either.
  auto small = std::async(std::launch::async, [&] {
    return t.call("pty_write", {{"termId", other}, {"data", base64_encode("echo hi\n")}});
  });
  ASSERT_EQ(small.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // Killing the terminal releases the queued bytes and the drain thread.
  ASSERT_TRUE(t.call("pty_kill", {{"termId", stuck}}).is_ok());
  EXPECT_TRUE(eventually([&] { return writer->pending_bytes() == 0 && !writer->draining; },
                         std::chrono::seconds(10)));
  EXPECT_EQ(writer->write("x").error(), "Input/output error");
}

TEST_F(TerminalTest, QueuedInputArrivesWholeAndInOrder) {
  // The reader starts late, so most writes queue up behind each other.
  std::string id =
      spawn("stty raw -echo; echo READY; sleep 0.5; head -c 300000 > in.bin; echo DONE");
  ASSERT_TRUE(wait_output(id, "READY")); // canonical mode would cut long lines
  std::string all;
  for (int i = 0; i < 30; ++i) {
    std::string piece(10000, static_cast<char>('a' + i % 26));
    all += piece;
    ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode(piece)}}).is_ok());
  }
  ASSERT_TRUE(wait_output(id, "DONE"));
  EXPECT_TRUE(TempDir::read(home / "in.bin") == all);
}

// Closing a terminal hangs up its whole process group, so descendants that ignore the hang-up
// (started with nohup, or in a shell that traps it) end with it.
TEST_F(TerminalTest, KillEndsTheWholeProcessGroup) {
  // Inside the program (a non-interactive shell here): the interactive shell that runs a
  // command gives its own background jobs groups of their own, as in the user's terminal.
  const char* commands[] = {
      "sh -c 'nohup sleep 100 >/dev/null 2>&1 & echo pid:$!; wait'",
      "sh -c 'trap \"\" HUP; sleep 100 & echo pid:$!; wait'",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    std::string id = spawn(command);
    ASSERT_TRUE(eventually([&] { return RE2::PartialMatch(streamed(id), R"(pid:\d+\r?\n)"); }));
    int descendant = 0;
    ASSERT_TRUE(RE2::PartialMatch(streamed(id), R"(pid:(\d+))", &descendant));
    ASSERT_TRUE(t.call("pty_kill", {{"termId", id}}).is_ok());
    EXPECT_TRUE(eventually([&] { return !process_running(descendant); }, std::chrono::seconds(5)));
    if (process_running(descendant)) ::kill(descendant, SIGKILL);
  }
}

// The hang-up grace of one terminal holds up no other: the terminal leaves the map at once and
// the map is free while its program is being ended.
TEST_F(TerminalTest, KillHoldsNoLockWhileTheProgramEnds) {
  std::string stubborn = spawn("trap '' HUP; echo up; while :; do sleep 1; done");
  std::string other = spawn("echo up; sleep 100");
  ASSERT_TRUE(wait_output(stubborn, "up") && wait_output(other, "up"));

  auto killing = std::async(std::launch::async, [&] {
    return t.call("pty_kill", {{"termId", stubborn}});
  });
  ASSERT_TRUE(eventually([&] { return session(stubborn) == nullptr; }, std::chrono::seconds(5)));
  json listed = list_running_terminals(*t.state); // takes the terminals lock
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], other);

  EXPECT_TRUE(killing.get().is_ok());
  ASSERT_TRUE(wait_exit(stubborn));
  auto events = t.recorder->events();
  EXPECT_LT(index_of(events, "pty-destroyed"), index_of(events, "pty-exit-" + stubborn));
}

// A program that ends by itself is reaped and its descriptors released when its output ends;
// the terminal stays listed, its buffer readable.
TEST_F(TerminalTest, ProgramEndingByItselfLeavesNoZombieNorDescriptors) {
  // The event loop's own descriptors are made with the first terminal and kept for the process.
  ASSERT_TRUE(wait_exit(spawn("true")));
  size_t before = open_descriptors();
  std::vector<std::pair<std::string, pid_t>> ended;
  for (int i = 0; i < 20; ++i) {
    std::string id = spawn("echo bye");
    ended.emplace_back(id, session(id)->child.pid);
  }
  for (const auto& [id, pid] : ended) {
    ASSERT_TRUE(wait_exit(id));
    EXPECT_FALSE(is_zombie_child(pid)) << id;
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }, std::chrono::seconds(5)))
      << open_descriptors() << " open, " << before << " before";
  EXPECT_EQ(t.call("list_running_terminals").value.size(), ended.size() + 1);
  const std::string& last = ended.back().first;
  EXPECT_NE(buffer(last).find("bye"), std::string::npos);
  EXPECT_TRUE(t.call("pty_resize", {{"termId", last}, {"rows", 30}, {"cols", 100}}).is_ok());
  EXPECT_EQ(t.call("pty_write", {{"termId", last}, {"data", base64_encode("x")}}).error,
            "Input/output error");
  ASSERT_TRUE(t.call("pty_kill", {{"termId", last}}).is_ok());
  EXPECT_EQ(t.recorder->named("pty-destroyed").size(), 1u);
}

// A program may close its terminal and keep running: the terminal has not ended until the
// program has, and the program is then reaped, not hung up and left a zombie.
TEST_F(TerminalTest, ProgramThatClosesItsTerminalEndsOnlyWithItsProcess) {
  std::string id = spawn("echo up; exec </dev/null >/dev/null 2>&1; trap '' HUP; sleep 1.5; "
                         "exec touch closed-then-ended");
  ASSERT_TRUE(wait_output(id, "up"));
  pid_t pid = session(id)->child.pid;
  auto viewer = subscribe_terminal(*t.state, id, false);
  ASSERT_TRUE(viewer);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(t.recorder->named("pty-exit-" + id).empty()) << "ended while the program runs";
  EXPECT_EQ(viewer->next().kind, FeedItem::Kind::Empty);
  EXPECT_TRUE(process_running(pid));

  ASSERT_TRUE(wait_exit(id));
  EXPECT_TRUE(std::filesystem::exists(home / "closed-then-ended")); // never hung up
  EXPECT_EQ(viewer->next().kind, FeedItem::Kind::Exit);
  EXPECT_FALSE(is_zombie_child(pid));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(t.call("pty_write", {{"termId", id}, {"data", base64_encode("x")}}).error,
            "Input/output error");
}

// A shell that ends while a descendant keeps its terminal open has ended: the terminal reports
// the exit with the output written before it, and the shell is reaped, while the descendant
// still runs.
TEST_F(TerminalTest, ShellEndingWhileADescendantHoldsItsTerminalEndsIt) {
  std::string id = spawn("sleep 30 & echo pid:$!; echo last words; exit 0");
  ASSERT_TRUE(eventually([&] { return RE2::PartialMatch(streamed(id), R"(pid:\d+\r?\n)"); }));
  int descendant = 0;
  ASSERT_TRUE(RE2::PartialMatch(streamed(id), R"(pid:(\d+))", &descendant));
  pid_t shell = session(id)->child.pid;
  auto viewer = subscribe_terminal(*t.state, id, false);
  ASSERT_TRUE(viewer);

  ASSERT_TRUE(t.recorder->wait_for("pty-exit-" + id, std::chrono::seconds(10)));
  EXPECT_TRUE(process_running(descendant)) << "the exit came only with the descendant's end";
  EXPECT_NE(streamed(id).find("last words"), std::string::npos);
  EXPECT_FALSE(is_zombie_child(shell));
  EXPECT_FALSE(process_exists(shell));
  EXPECT_EQ(viewer->next().kind, FeedItem::Kind::Exit);
  EXPECT_EQ(t.call("pty_write", {{"termId", id}, {"data", base64_encode("x")}}).error,
            "Input/output error");
  EXPECT_EQ(t.call("list_running_terminals").value.at(0)["idle"], true);
  ::kill(descendant, SIGKILL);
}

// One that keeps running after closing its terminal is ended, and reaped, by the kill.
TEST_F(TerminalTest, KillReapsAProgramThatClosedItsTerminal) {
  std::string id = spawn("echo up; exec </dev/null >/dev/null 2>&1; trap '' HUP; exec sleep 100");
  ASSERT_TRUE(wait_output(id, "up"));
  pid_t pid = session(id)->child.pid;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(t.recorder->named("pty-exit-" + id).empty());
  ASSERT_TRUE(t.call("pty_kill", {{"termId", id}}).is_ok());
  ASSERT_TRUE(wait_exit(id));
  EXPECT_FALSE(is_zombie_child(pid));
  EXPECT_FALSE(process_exists(pid));
}

} // namespace
} // namespace mirevolt::testing
