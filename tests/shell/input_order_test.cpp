#include "shell/input_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mirevolt::shell::InputOrder;
using Kind = InputOrder::Kind;
using namespace std::chrono_literals;

namespace {

// Drives an InputOrder as the window does and records what reached the page, by name.
struct Window {
  InputOrder order;
  InputOrder::Clock::time_point now{};
  uint32_t next_time = 1;
  std::vector<std::pair<std::string, InputOrder::Event>> held;
  std::vector<std::string> page;

  InputOrder::Event make(Kind kind, uint32_t code = 38) { return {kind, next_time++, code}; }

  void input(const std::string& name, const InputOrder::Event& event) {
    if (order.pass(event, now))
      page.push_back(name);
    else
      held.emplace_back(name, event);
    send_ready();
  }
  void key(const std::string& name) { input(name, make(Kind::KeyPress)); }
  void press(const std::string& name) { input(name, make(Kind::ButtonPress)); }
  void send_ready() {
    size_t ready = order.take_ready(now);
    ASSERT_LE(ready, held.size());
    for (size_t i = 0; i < ready; ++i)
      page.push_back(held[i].first);
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready));
  }
  void saw_key() {
    order.page_saw_key(now);
    send_ready();
  }
  void saw_press() {
    order.page_saw_press(now);
    send_ready();
  }
  void wait(InputOrder::Clock::duration d) {
    now += d;
    send_ready();
  }
};

using Names = std::vector<std::string>;

} // namespace

TEST(InputOrder, AnIdlePageGetsEverythingAtOnceButWhatFollowsAPress) {
  Window w;
  w.key("a");
  w.key("b");
  w.saw_key();
  w.saw_key();
  w.press("click");
  w.key("c");
  w.input("release", w.make(Kind::Other));
  EXPECT_EQ(w.page, (Names{"a", "b", "click"}));
  EXPECT_TRUE(w.order.deadline());
  w.saw_press();
  EXPECT_EQ(w.page, (Names{"a", "b", "click", "c", "release"}));
  EXPECT_FALSE(w.order.deadline()) << "nothing is waited for";
}

TEST(InputOrder, APressWaitsForTheKeysSentBeforeIt) {
  Window w;
  w.key("a");
  w.key("b");
  w.press("click");
  w.key("c");
  EXPECT_EQ(w.page, (Names{"a", "b"}));
  w.saw_key();
  EXPECT_EQ(w.page, (Names{"a", "b"}));
  w.saw_key();
  EXPECT_EQ(w.page, (Names{"a", "b", "click"})) << "the press goes once the page has both keys";
  w.saw_press();
  EXPECT_EQ(w.page, (Names{"a", "b", "click", "c"}));
}

TEST(InputOrder, PressesAndKeysKeepTheirOrderOverManyClicks) {
  Window w;
  Names typed;
  for (int panel = 0; panel < 3; ++panel) {
    std::string click = "click" + std::to_string(panel);
    w.press(click);
    typed.push_back(click);
    for (int k = 0; k < 5; ++k) {
      std::string name = std::to_string(panel) + "-" + std::to_string(k);
      w.key(name);
      typed.push_back(name);
    }
  }
  // The page answers slowly, one event at a time, in the order it receives them.
  for (size_t seen = 0; seen < w.page.size(); ++seen) {
    if (w.page[seen].starts_with("click"))
      w.saw_press();
    else
      w.saw_key();
  }
  EXPECT_EQ(w.page, typed);
  EXPECT_TRUE(w.held.empty());
}

// A double click: WebKit sends one mousedown for a press and its multi-press that come from
// the display together, and one for each when they were held.
TEST(InputOrder, AMultiPressGoesWithItsPress) {
  Window live;
  live.press("click");
  live.input("double", live.make(Kind::MultiPress));
  live.key("a");
  EXPECT_EQ(live.page, (Names{"click", "double"}));
  live.saw_press();
  EXPECT_EQ(live.page, (Names{"click", "double", "a"}));

  Window held;
  held.key("a");
  held.press("click");
  held.input("double", held.make(Kind::MultiPress));
  held.key("b");
  held.saw_key();
  EXPECT_EQ(held.page, (Names{"a", "click", "double"}));
  held.saw_press();
  EXPECT_EQ(held.page, (Names{"a", "click", "double"})) << "both went as mousedowns";
  held.saw_press();
  EXPECT_EQ(held.page, (Names{"a", "click", "double", "b"}));
}

// WebKit hands a key the page did not take back to the view: that second pass must go on at
// once, uncounted, even while events are held and the page is far behind.
TEST(InputOrder, TheSecondPassOfAKeyGoesOnUncounted) {
  Window w;
  auto shift = w.make(Kind::KeyPress, 50);
  w.input("shift", shift);
  for (int k = 0; k < 600; ++k) {
    w.key("k" + std::to_string(k));
    w.input("up" + std::to_string(k), w.make(Kind::KeyRelease));
  }
  w.press("click");
  w.key("after");
  w.saw_key(); // the page has the shift key and passes it back
  EXPECT_TRUE(w.order.pass(shift, w.now)) << "a second pass is never held";
  for (int k = 0; k < 600; ++k)
    w.saw_key();
  EXPECT_EQ(w.page.back(), "click") << "the second pass did not count as a key to wait for";
  w.saw_press();
  EXPECT_EQ(w.page.back(), "after");
}

TEST(InputOrder, WaitsEndWithoutWordFromThePage) {
  Window unseen_press;
  unseen_press.press("click");
  unseen_press.key("c");
  unseen_press.wait(InputOrder::kSilentAtMost - 1ms);
  EXPECT_EQ(unseen_press.page, (Names{"click"}));
  unseen_press.wait(2ms);
  EXPECT_EQ(unseen_press.page, (Names{"click", "c"}));

  Window unseen_keys;
  unseen_keys.key("a");
  unseen_keys.key("b");
  unseen_keys.press("click");
  unseen_keys.key("c");
  unseen_keys.wait(InputOrder::kSilentAtMost - 1ms);
  unseen_keys.saw_key(); // word from the page starts the bound again
  unseen_keys.wait(InputOrder::kSilentAtMost - 1ms);
  EXPECT_EQ(unseen_keys.page, (Names{"a", "b"}));
  unseen_keys.wait(2ms);
  EXPECT_EQ(unseen_keys.page, (Names{"a", "b", "click"}));
  unseen_keys.wait(InputOrder::kSilentAtMost);
  EXPECT_EQ(unseen_keys.page, (Names{"a", "b", "click", "c"}));
}

// A page busy with floods takes seconds per key but goes on talking: its input is waited for
// until it has reported none for much longer.
TEST(InputOrder, APageThatTalksIsWaitedForLongerThanASilentOne) {
  Window w;
  w.key("a");
  w.press("click");
  for (auto waited = 0ms; waited < InputOrder::kUnreportedAtMost - 1s; waited += 1s) {
    w.wait(1s);
    w.order.page_spoke(w.now);
  }
  EXPECT_EQ(w.page, (Names{"a"})) << "the press still waits for the key";
  w.wait(1s);
  EXPECT_EQ(w.page, (Names{"a", "click"})) << "a key never reported holds the press no longer";
}

TEST(InputOrder, ANewPageIsNotWaitedForAndHeldEventsAreBounded) {
  Window w;
  w.key("a");
  w.press("click");
  w.key("b");
  w.order.new_page();
  w.send_ready();
  EXPECT_EQ(w.page, (Names{"a", "click"}));
  w.order.new_page();
  w.send_ready();
  EXPECT_EQ(w.page, (Names{"a", "click", "b"}));

  Window full;
  full.press("click");
  for (size_t k = 0; k + 1 < InputOrder::kMaxHeld; ++k)
    full.key("k");
  EXPECT_EQ(full.held.size(), InputOrder::kMaxHeld - 1);
  full.key("last");
  EXPECT_TRUE(full.held.empty()) << "past the bound everything held goes";
  EXPECT_EQ(full.page.back(), "last");
}
