#include "app/app_handle.hpp"
#include "shell/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace mirevolt;
using namespace mirevolt::shell;

std::string texts(const std::optional<OutboundBatch>& b) {
  return b ? b->text : "none";
}

TEST(OutboundQueue, OneDrainPerPeriodAndAnswersNeverWaitForEvents) {
  OutboundQueue q;
  EXPECT_TRUE(q.push_event("1"));  // idle: schedule a drain
  EXPECT_FALSE(q.push_event("2")); // already scheduled
  EXPECT_FALSE(q.push_answer("a"));
  q.begin_drain();
  EXPECT_EQ(texts(q.take_answers()), "[a]");
  EXPECT_EQ(texts(q.take_events(1000, 1)), "[1,2]");
  EXPECT_TRUE(q.push_event("3")); // a new drain is due after the last began
  EXPECT_TRUE(q.push_answer("b") == false);
  q.begin_drain();
  // One batch is out and the cap is one: events wait, the answer does not.
  EXPECT_EQ(texts(q.take_events(1000, 1)), "none");
  EXPECT_EQ(texts(q.take_answers()), "[b]");
  EXPECT_EQ(texts(q.take_answers()), "none");
  q.batch_done();
  EXPECT_EQ(texts(q.take_events(1000, 1)), "[3]");
  EXPECT_EQ(q.in_flight(), 1u);
}

TEST(OutboundQueue, WithABatchOutOnlyAFullOneFollows) {
  OutboundQueue q;
  q.push_event("\"a\"");
  EXPECT_EQ(texts(q.take_events(8, 4)), "[\"a\"]");
  q.push_event("\"b\"");
  EXPECT_EQ(texts(q.take_events(8, 4)), "none"); // waits to fill up
  q.push_event("\"c\"");
  q.push_event("\"d\"");
  EXPECT_EQ(texts(q.take_events(8, 4)), "[\"b\",\"c\"]");
  q.batch_done();
  q.batch_done();
  EXPECT_EQ(texts(q.take_events(8, 4)), "[\"d\"]"); // nothing out: goes as it is
}

TEST(OutboundQueue, BatchesStayNearTheSizeAndCarryTheirAcknowledgements) {
  OutboundQueue q;
  int taken = 0;
  for (int i = 0; i < 10; ++i)
    q.push_event(std::string(30, char('a' + i)), [&taken] { ++taken; });
  q.push_event(std::string(500, 'z')); // larger than a batch: goes alone
  std::vector<size_t> sizes;
  while (auto b = q.take_events(100, 100)) {
    EXPECT_LE(b->text.size(), b->taken.empty() ? 502u : 100u);
    sizes.push_back(b->taken.size());
    b->acknowledge();
    b->acknowledge(); // once only
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 1, 0}));
  EXPECT_EQ(taken, 10);
}

TEST(OutboundQueue, ManyProducersLoseNothingAndKeepEachOrder) {
  OutboundQueue q;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i)
        q.push_event("\"" + std::to_string(t) + ":" + std::to_string(i) + "\"");
    });
  for (auto& t : threads)
    t.join();
  std::vector<int> next(kThreads, 0);
  size_t total = 0;
  while (auto batch = q.take_events(4096, 1)) {
    q.batch_done();
    auto parsed = parse_json(batch->text);
    ASSERT_TRUE(parsed.value && parsed.value->is_array());
    for (const auto& item : *parsed.value) {
      std::string m = item.get<std::string>();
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
