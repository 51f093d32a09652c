#include "app/app_handle.hpp"
#include "shell/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace mirevolt;
using namespace mirevolt::shell;

TEST(OutboundQueue, OneDrainPerIdlePeriodAndArrivalOrder) {
  OutboundQueue q;
  EXPECT_TRUE(q.push("a"));  // idle: schedule a drain
  EXPECT_FALSE(q.push("b")); // already scheduled
  EXPECT_FALSE(q.push("c"));
  EXPECT_EQ(q.take(2), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(q.push("d")); // still draining
  EXPECT_EQ(q.take(10), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(q.push("e")); // idle again
  EXPECT_EQ(q.take(10), (std::vector<std::string>{"e"}));
  EXPECT_TRUE(q.take(10).empty());
}

TEST(OutboundQueue, ManyProducersLoseNothingAndKeepEachOrder) {
  OutboundQueue q;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i)
        q.push(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& t : threads)
    t.join();
  std::vector<int> next(kThreads, 0);
  size_t total = 0;
  for (auto batch = q.take(256); !batch.empty(); batch = q.take(256)) {
    for (const auto& m : batch) {
      int t = std::stoi(m.substr(0, m.find(':')));
      EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[t]++);
      ++total;
    }
  }
  EXPECT_EQ(total, size_t(kThreads * kEach));
}

TEST(OutboundMessages, AnswersAndEventsAsJsonValues) {
  EXPECT_EQ(answer_message(7, Answer::ok("term-1")),
            R"({"type":"answer","id":7,"ok":true,"value":"term-1"})");
  EXPECT_EQ(answer_message(8, Answer::fail("Terminal not found")),
            R"({"type":"answer","id":8,"ok":false,"error":"Terminal not found"})");
  // Texts that would break out of a script literal stay inside the JSON string.
  auto event = parse_json(event_message("pty-data-term-1", "</script>\"'\u2028"));
  ASSERT_TRUE(event.value);
  EXPECT_EQ((*event.value)["event"], "pty-data-term-1");
  EXPECT_EQ((*event.value)["payload"], "</script>\"'\u2028");
  EXPECT_EQ(batch_text({}), "[]");
  EXPECT_EQ(batch_text({"1", "{}"}), "[1,{}]");
}

TEST(EventNames, OnlyTheAllowedCharacters) {
  for (const char* ok : {"pty-data-term-1", "mirevolt://drag-drop", "tray-quit-requested",
                         "relay_client:1/pty", "A9"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (const char* bad :
       {"", "pty data", "a.b", "x\"y", "evt'); alert(1); ('", "é", "a\nb", "a;b", "a?b"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(EventNames, RefusedNamesAreNeverDelivered) {
  AppHandle app;
  std::vector<std::string> delivered;
  app.deliver_event = [&](const std::string& name, const json&) { delivered.push_back(name); };
  EXPECT_TRUE(emit(app, "bad name", nullptr).has_value());
  EXPECT_FALSE(emit(app, "pty-exit-term-2", nullptr).has_value());
  EXPECT_EQ(delivered, std::vector<std::string>{"pty-exit-term-2"});
}
