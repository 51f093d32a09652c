#include "terminal_fixture.hpp"

#include <atomic>
#include <deque>

namespace mirevolt::testing {
namespace {

TEST(OutputFlow, PausesAtTheHighMarkAndResumesAtTheLowMark) {
  OutputFlow flow(100, 40);
  struct Step {
    bool hand; // else take
    size_t n;
    bool paused_after;
  } steps[] = {
      {true, 99, false}, {true, 1, true},   {false, 30, true}, {false, 29, true},
      {false, 1, false}, {true, 59, false}, {true, 1, true},   {false, 1000, false},
  };
  for (const auto& s : steps) {
    if (s.hand)
      flow.handed(s.n);
    else
      flow.taken(s.n);
    EXPECT_EQ(flow.paused(), s.paused_after) << (s.hand ? "hand " : "take ") << s.n;
  }
  EXPECT_EQ(flow.outstanding(), 0u);
}

TEST(OutputFlow, WaitingReaderWakesOnRoomOrClose) {
  for (bool by_close : {false, true}) {
    OutputFlow flow(10, 5);
    flow.handed(10);
    std::atomic<bool> woke{false};
    std::thread reader([&] {
      flow.wait_for_room();
      woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke);
    if (by_close)
      flow.close();
    else
      flow.taken(5);
    reader.join();
    EXPECT_TRUE(woke);
  }
}

// A window that takes output only when told to, or slowly on a thread of its own.
struct SlowWindow {
  std::mutex m;
  std::deque<std::pair<size_t, std::function<void()>>> held;
  size_t held_bytes = 0;
  size_t most_held = 0;

  void attach(TestApp& t) {
    t.app->deliver_output = [this, rec = t.recorder](const std::string& name, const json& payload,
                                                     std::function<void()> taken) {
      size_t n = decode(payload).size();
      rec->record(name, payload);
      std::lock_guard g(m);
      held.emplace_back(n, std::move(taken));
      held_bytes += n;
      most_held = std::max(most_held, held_bytes);
    };
  }
  size_t bytes() {
    std::lock_guard g(m);
    return held_bytes;
  }
  // Takes the oldest item; false when none is held.
  bool take_one() {
    std::function<void()> taken;
    {
      std::lock_guard g(m);
      if (held.empty()) return false;
      held_bytes -= held.front().first;
      taken = std::move(held.front().second);
      held.pop_front();
    }
    taken();
    return true;
  }
};

// Waits until the held output stops growing for a while.
size_t settled_bytes(SlowWindow& w) {
  size_t last = SIZE_MAX;
  while (true) {
    size_t now = w.bytes();
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

TEST_F(TerminalTest, ReaderWaitsForASlowWindowAndLosesNothing) {
  SlowWindow window;
  window.attach(t);
  constexpr int kLines = 1000000; // about 7.9 MB with the terminal's line ends
  std::string id = spawn("stty -echo; seq 1 " + std::to_string(kLines));

  // Nothing taken: the reader stops at the high mark and the program waits.
  size_t held = settled_bytes(window);
  EXPECT_GE(held, kOutputHighWater);
  EXPECT_LE(held, kOutputHighWater + kTerminalReadBytes);
  EXPECT_TRUE(session(id)->flow->paused());
  EXPECT_TRUE(t.recorder->named("pty-exit-" + id).empty());

  // Taking a little, still above the low mark, does not resume it.
  while (window.bytes() > kOutputLowWater + 64 * 1024)
    window.take_one();
  EXPECT_EQ(settled_bytes(window), window.bytes());
  EXPECT_TRUE(session(id)->flow->paused());

  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop) {
      if (!window.take_one()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_TRUE(wait_exit(id));
  stop = true;
  taker.join();
  while (window.take_one()) {
  }

  std::string expected;
  for (int i = 1; i <= kLines; ++i)
    expected += std::to_string(i) + "\r\n";
  std::string got = streamed(id);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "output differs from what the program wrote";
  EXPECT_LE(window.most_held, kOutputHighWater + kTerminalReadBytes);
  EXPECT_EQ(session(id)->flow->outstanding(), 0u);
}

TEST_F(TerminalTest, KillWhilePausedEndsCleanly) {
  SlowWindow window;
  window.attach(t);
  std::string id = spawn("exec cat /dev/zero");
  ASSERT_TRUE(eventually([&] { return session(id) && session(id)->flow->paused(); }));
  pid_t pid = session(id)->child.pid;
  ASSERT_TRUE(t.call("pty_kill", {{"termId", id}}).is_ok());
  EXPECT_TRUE(wait_exit(id)); // the paused reader woke and ended
  EXPECT_NE(::kill(pid, 0), 0);
  // Output taken after the end goes nowhere and harms nothing.
  while (window.take_one()) {
  }
}

TEST_F(TerminalTest, OutputNobodyPacesIsTakenAtOnce) {
  // The recording application has no paced path: a flood ends without anyone taking it.
  std::string id = spawn("head -c 4000000 /dev/zero");
  ASSERT_TRUE(wait_exit(id));
  EXPECT_EQ(streamed(id).size(), 4000000u);
  EXPECT_EQ(session(id)->flow->outstanding(), 0u);
}

} // namespace
} // namespace mirevolt::testing
