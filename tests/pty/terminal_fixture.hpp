/*
 * Gives each test a headless TestApp whose terminals run /bin/bash, with HOME pointing at a fresh
 * temporary directory. It also provides helpers that spawn terminals through the command interface
 * and read back the events the app recorded. Members are built in declaration order: home exists
 * before home_env reads its path, and both variables are set before the app is built.
 */
#pragma once
// A headless application whose terminals run /bin/bash with HOME in a temporary directory.
#include "base/base64.hpp"
#include "pty/service.hpp"
#include "pty/session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace mirevolt::testing {

// A payload that is not a string of valid base64 is reported as a test failure and decodes to "".
inline std::string decode(const json& payload) {
  auto d = base64_decode(payload.get<std::string>());
  EXPECT_TRUE(d) << d.error();
  return std::move(d).value_or("");
}

class TerminalTest : public ::testing::Test {
protected:
  TempDir home;
  ScopedEnv shell{"SHELL", "/bin/bash"};
  ScopedEnv home_env{"HOME", home.path().c_str()};
  TestApp t;

  // The destructor body runs before members are destroyed, so terminals are killed while the app
  // state, HOME and SHELL still exist.
  ~TerminalTest() override { kill_all_terminals(*t.state); }

  std::string spawn(const std::string& command, const std::string& cwd = "") {
    Answer a = t.call("pty_spawn",
                      {{"cwd", cwd.empty() ? home.path().string() : cwd}, {"command", command}});
    EXPECT_TRUE(a.is_ok()) << a.error;
    return a.is_ok() ? a.value.get<std::string>() : std::string();
  }

  bool wait_exit(const std::string& id) {
    // Gives up after 30 seconds, returning false.
    return t.recorder->wait_for("pty-exit-" + id, std::chrono::seconds(30));
  }

  // Everything the terminal has sent as "pty-data" events so far, in order.
  std::string streamed(const std::string& id) {
    std::string out;
    for (auto& e : t.recorder->named("pty-data-" + id))
      out += decode(e.payload);
    return out;
  }

  bool wait_output(const std::string& id, const std::string& needle) {
    return eventually([&] { return streamed(id).find(needle) != std::string::npos; });
  }

  std::string buffer(const std::string& id) {
    Answer a = t.call("get_pty_output_buffer", {{"termId", id}});
    EXPECT_TRUE(a.is_ok()) << a.error;
    // The answer is a base64 string; it is wrapped back into json so decode can check it.
    return a.is_ok() ? decode(json(a.value.get<std::string>())) : std::string();
  }

  std::shared_ptr<PtySession> session(const std::string& id) {
    // The session map is locked only during the lookup. The shared_ptr keeps the session alive
    // even if it is removed afterwards.
    auto sessions = t.state->pty_sessions.lock();
    auto it = sessions->find(id);
    return it == sessions->end() ? nullptr : it->second;
  }
};

} // namespace mirevolt::testing
