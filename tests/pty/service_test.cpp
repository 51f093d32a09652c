/*
 * Drives the terminal service through the app's commands (pty_spawn, pty_write, pty_resize,
 * pty_kill, list_running_terminals, get_pty_output_buffer) and checks what comes back. Each test
 * spawns terminals through the fixture, waits for the "pty-exit-<id>" event where it needs the
 * program finished, and compares the recorded "pty-data" output, the recorded events or the
 * command answers. A terminal stays in the app state after its program ends, until pty_kill
 * removes it; the fixture's destructor kills whatever is left. The last test looks at this
 * process's own descriptors while a child starts.
 */
#include "terminal_fixture.hpp"

#include <fcntl.h>
#include <filesystem>

namespace mirevolt::testing {
namespace {

// Ids come from a counter that advances only on a successful spawn: the first spawn gets term-1,
// the bad-shell and nul-byte attempts fail without taking a number, and the next success is
// term-2.
TEST_F(TerminalTest, IdsCountUpAndAFailedSpawnUsesNoNumber) {
  // Subscribing before any spawn puts the first remote pty-created event in this queue, where
  // try_recv finds it at the end.
  auto sub = t.state->remote_events.subscribe();
  EXPECT_EQ(spawn("claude --resume 'abc'"), "term-1");
  {
    // SHELL points to a missing file, so the spawn fails with the system error text. The variable
    // is scoped to this block, so the later spawns use bash again.
    ScopedEnv bad_shell("SHELL", "/nonexistent/shell");
    Answer failed = t.call("pty_spawn", {{"cwd", "/"}, {"command", "true"}});
    EXPECT_FALSE(failed.is_ok());
    EXPECT_NE(failed.error.find("No such file or directory"), std::string::npos) << failed.error;
  }
  // The length 6 keeps the embedded '\0' in the string. The command is refused with this error,
  // which also takes no id.
  Answer nul = t.call("pty_spawn", {{"cwd", "/"}, {"command", std::string("rm x\0y", 6)}});
  EXPECT_EQ(nul.error, "nul byte found in provided data");
  // An empty command opens a plain shell: its event is named "Terminal", with an empty command and
  // a null sessionId.
  EXPECT_EQ(spawn(""), "term-2");

  auto created = t.recorder->named("pty-created");
  ASSERT_EQ(created.size(), 2u);
  // For claude --resume 'abc', the name is taken from the first word and the sessionId from the
  // quoted resume argument; cwd is the home the fixture passes.
  EXPECT_EQ(dump_json(created[0].payload),
            R"({"command":"claude --resume 'abc'","cwd":")" + home.path().string() +
                R"(","id":"term-1","name":"claude","sessionId":"abc"})");
  EXPECT_EQ(created[1].payload["name"], "Terminal");
  EXPECT_EQ(created[1].payload["command"], "");
  EXPECT_TRUE(created[1].payload["sessionId"].is_null());

  // try_recv does not block. The remote copy is the text form of the first local pty-created
  // payload.
  auto remote = sub.try_recv();
  ASSERT_EQ(remote.status, RecvStatus::Item);
  EXPECT_EQ(*remote.item, remote_event_text("pty-created", created[0].payload));
}

// An existing directory is used as given. A missing or empty one falls back to HOME, yet the
// pty-created payload still reports the requested value.
TEST_F(TerminalTest, WorkingDirectoryFallsBackToHome) {
  TempDir project;
  struct Case {
    std::string requested;
    std::string runs_in;
  } cases[] = {{project.path().string(), project.path().string()},
               {(project / "missing").string(), home.path().string()},
               {"", home.path().string()}};
  for (const auto& c : cases) {
    // The brackets let the exact directory be found in the output, whatever the shell prints
    // around it.
    Answer a = t.call("pty_spawn", {{"cwd", c.requested}, {"command", "printf '[%s]' \"$PWD\""}});
    ASSERT_TRUE(a.is_ok()) << a.error;
    std::string id = a.value.get<std::string>();
    ASSERT_TRUE(wait_exit(id));
    EXPECT_NE(streamed(id).find("[" + c.runs_in + "]"), std::string::npos) << streamed(id);
    EXPECT_EQ(t.recorder->named("pty-created").back().payload["cwd"], c.requested);
  }
}

// CLAUDECODE is unset and PYTHONIOENCODING is latin-1 in this process. The child sees CLAUDECODE
// set but empty and PYTHONIOENCODING as utf-8. TERM defaults to xterm-256color when unset here,
// and is passed through otherwise, as vt100 shows.
TEST_F(TerminalTest, Environment) {
  ScopedEnv claudecode("CLAUDECODE", nullptr);
  ScopedEnv python("PYTHONIOENCODING", "latin-1");
  const std::string show =
      R"(printf '<%s|%s|%s>' "${TERM-none}" "${CLAUDECODE-unset}" "$PYTHONIOENCODING")";
  struct Case {
    const char* term;
    std::string expected;
  } cases[] = {{nullptr, "<xterm-256color||utf-8>"}, {"vt100", "<vt100||utf-8>"}};
  for (const auto& c : cases) {
    ScopedEnv term("TERM", c.term);
    std::string id = spawn(show);
    ASSERT_TRUE(wait_exit(id));
    EXPECT_NE(streamed(id).find(c.expected), std::string::npos) << streamed(id);
  }
}

TEST_F(TerminalTest, BufferKeepsExactlyTheLastBytes) {
  // stty -opost stops output processing, so each random byte arrives unchanged (no \n to \r\n) and
  // exactly 300000 are streamed.
  std::string id = spawn("stty -opost; head -c 300000 /dev/urandom");
  ASSERT_TRUE(wait_exit(id));
  std::string all = streamed(id);
  ASSERT_EQ(all.size(), 300000u);
  // The replay buffer holds exactly the last kReplayBufferBytes of the stream.
  EXPECT_EQ(buffer(id), all.substr(all.size() - kReplayBufferBytes));
}

// A terminal whose program has ended stays listed and its buffer stays readable. Writing to it is
// answered with the input/output error until pty_kill removes it.
TEST_F(TerminalTest, EndedTerminalStaysUntilKilled) {
  std::string id = spawn("printf done");
  ASSERT_TRUE(wait_exit(id));
  EXPECT_EQ(buffer(id), "done");

  Answer list = t.call("list_running_terminals");
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["id"], id);
  EXPECT_EQ(list.value[0]["command"], "printf done");
  EXPECT_TRUE(list.value[0]["createdAt"].is_number_unsigned());

  Answer write = t.call("pty_write", {{"termId", id}, {"data", base64_encode("x")}});
  EXPECT_EQ(write.error, "Input/output error");

  EXPECT_TRUE(t.call("pty_kill", {{"termId", id}}).is_ok());
  // The kill emits a single pty-destroyed event carrying only the id; afterwards the listing is
  // empty and the buffer lookup fails.
  auto destroyed = t.recorder->named("pty-destroyed");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].payload, json({{"id", id}}));
  EXPECT_EQ(t.call("list_running_terminals").value, ordered_json::array());
  EXPECT_EQ(t.call("get_pty_output_buffer", {{"termId", id}}).error, "Terminal not found");
}

// The listing's `idle`: whether closing the terminal would end a program beyond its shell.
TEST_F(TerminalTest, ListingSaysWhetherClosingEndsAProgram) {
  // There are three states: a shell at its prompt, a shell running a command, and an ended
  // program.
  std::string shell = spawn("");
  std::string command = spawn("sleep 60");
  std::string ended = spawn("true");
  ASSERT_TRUE(wait_exit(ended));
  // Finds the id in the listing and returns its idle flag; an unlisted id is a test failure and
  // counts as not idle.
  auto idle = [&](const std::string& id) {
    for (const auto& entry : t.call("list_running_terminals").value)
      if (entry["id"] == id) return entry["idle"].get<bool>();
    ADD_FAILURE() << id << " not listed";
    return false;
  };
  ASSERT_TRUE(t.call("pty_write", {{"termId", shell}, {"data", base64_encode("echo ready\n")}})
                  .is_ok());
  // The echoed word shows the shell has started and read its input. idle is then polled, since it
  // can change after the output appears.
  ASSERT_TRUE(wait_output(shell, "ready"));
  EXPECT_TRUE(eventually([&] { return idle(shell); }));
  EXPECT_FALSE(idle(command));
  EXPECT_TRUE(idle(ended));

  // A job in the shell's foreground counts until it ends.
  ASSERT_TRUE(t.call("pty_write", {{"termId", shell}, {"data", base64_encode("sleep 3\n")}})
                  .is_ok());
  EXPECT_TRUE(eventually([&] { return !idle(shell); }));
  EXPECT_TRUE(eventually([&] { return idle(shell); }));
}

// data is base64-decoded before the terminal is looked up. An unknown term-99 with bad padding
// gets the decode error; only valid base64 reaches "Terminal not found". Empty data decodes to
// nothing and succeeds with a null value.
TEST_F(TerminalTest, WriteChecksDataBeforeTheTerminal) {
  std::string id = spawn("");
  struct Case {
    std::string term;
    std::string data;
    std::string error; // empty: success
  } cases[] = {
      {id, "YWI", "Invalid padding"},
      {id, "Y", "Invalid input length: 1"},
      {id, "Y!==", "Invalid symbol 33, offset 1."},
      {id, "YR==", "Invalid last symbol 82, offset 1."},
      {"term-99", "YWI", "Invalid padding"},
      {"term-99", "YWI=", "Terminal not found"},
      {id, "", ""},
      {id, base64_encode("echo hi\n"), ""},
  };
  for (const auto& c : cases) {
    Answer a = t.call("pty_write", {{"termId", c.term}, {"data", c.data}});
    EXPECT_EQ(a.error, c.error) << c.term << " " << c.data;
    if (c.error.empty()) {
      EXPECT_TRUE(a.value.is_null());
    }
  }
}

TEST_F(TerminalTest, ResizeAgreesWithTheProgram) {
  // stty size runs only after each newline is written, so each resize has been applied before the
  // program asks for the size.
  std::string id = spawn("read line; stty size; read line; stty size");
  ASSERT_TRUE(t.call("pty_resize", {{"termId", id}, {"rows", 40}, {"cols", 120}}).is_ok());
  ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode("\n")}}).is_ok());
  ASSERT_TRUE(wait_output(id, "40 120"));
  EXPECT_EQ(session(id)->size.rows, 40);
  EXPECT_EQ(session(id)->size.cols, 120);

  // 65535 is the largest value of the 16-bit winsize fields; 70000 rows does not fit and is
  // refused.
  ASSERT_TRUE(t.call("pty_resize", {{"termId", id}, {"rows", 1}, {"cols", 65535}}).is_ok());
  ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode("\n")}}).is_ok());
  ASSERT_TRUE(wait_output(id, "1 65535"));

  EXPECT_EQ(t.call("pty_resize", {{"termId", "term-9"}, {"rows", 1}, {"cols", 1}}).error,
            "Terminal not found");
  EXPECT_FALSE(t.call("pty_resize", {{"termId", id}, {"rows", 70000}, {"cols", 1}}).is_ok());
}

} // namespace
} // namespace mirevolt::testing

namespace mirevolt::testing {
namespace {

// Our descriptors that a child must never inherit.
std::vector<std::string> inheritable_terminal_fds() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Only pty masters and eventfds are counted. If read_symlink fails its path is empty, matches
    // neither target, and is skipped.
    if (target != "/dev/ptmx" && target != "anon_inode:[eventfd]") continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    // A descriptor without FD_CLOEXEC would stay open across exec in a spawned child.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(target);
  }
  return out;
}

TEST_F(TerminalTest, ChildHasTheTerminalAndNothingElse) {
  // The redirect from /dev/tty succeeds only if the child has a controlling terminal. Because of
  // exec, ls lists its own descriptors, so any extra inherited descriptor would show up. The \r\n
  // endings come from the terminal's output processing.
  std::string id = spawn(": </dev/tty && echo ctty; exec ls -1 /proc/self/fd");
  EXPECT_TRUE(inheritable_terminal_fds().empty());
  ASSERT_TRUE(wait_exit(id));
  // ls sees its three standard descriptors and the directory it lists.
  EXPECT_EQ(streamed(id), "ctty\r\n0\r\n1\r\n2\r\n3\r\n");
}

} // namespace
} // namespace mirevolt::testing
