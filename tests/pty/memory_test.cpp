// Memory of ended terminals: a closed terminal's buffers were allocated on its reader's thread,
// and the process gives them back to the system when it goes.
#include "terminal_fixture.hpp"

#include <fstream>
#include <string>

namespace mirevolt::testing {
namespace {

// Resident anonymous memory of this process, in KiB.
long anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

TEST_F(TerminalTest, ClosedTerminalsLeaveNoMemoryBehind) {
  // The output is taken and dropped, as a window that has drawn it.
  t.app->deliver_output = [](const std::string&, const json&, std::function<void()> taken) {
    if (taken) taken();
  };
  auto round = [&] {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(spawn("seq 1 100000"));
    for (const auto& id : ids) ASSERT_TRUE(wait_exit(id));
    for (const auto& id : ids) ASSERT_TRUE(t.call("pty_kill", {{"termId", id}}).is_ok());
    ASSERT_TRUE(eventually([&] { return t.call("list_running_terminals").value.empty(); }));
    t.recorder->clear();
  };
  round();
  // The readers' own last steps follow their exit events.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = anon_kib();
  ASSERT_GT(before, 0);
  for (int r = 0; r < 5; ++r) round();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long grown = anon_kib() - before;
  EXPECT_LT(grown, 3584) << grown << " KiB more after five rounds of eight terminals";
}

} // namespace
} // namespace mirevolt::testing
