#include "app/app_handle.hpp"
#include "base/base64.hpp"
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
    ASSERT_TRUE(parsed && parsed->is_array());
    for (const auto& item : *parsed) {
      std::string m = item.get<std::string>();
      int t = std::stoi(m.substr(0, m.find(':')));
      EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[t]++);
      ++total;
    }
  }
  EXPECT_EQ(total, size_t(kThreads * kEach));
}

TEST(OutboundOutput, OneTerminalsOutputIsJoinedAndGoesAsBase64BesideTheBatch) {
  OutboundQueue q;
  int taken = 0;
  EXPECT_TRUE(q.push_output("pty-data-a", "hello ", [&taken] { ++taken; }));
  EXPECT_FALSE(q.push_output("pty-data-a", "world\xe2\x82", [&taken] { ++taken; }));
  q.push_output("pty-data-b", std::string("\0\xff", 2), [&taken] { ++taken; });
  q.push_event("\"between\"");
  q.push_output("pty-data-b", "\xac\n", [&taken] { ++taken; });
  EXPECT_EQ(q.waiting_events(), 4u);
  auto b = q.take_events(1 << 20, 4);
  ASSERT_TRUE(b);
  auto parsed = parse_json(b->text);
  ASSERT_TRUE(parsed && parsed->is_array());
  const json& m = *parsed;
  ASSERT_EQ(m.size(), 4u);
  // A character cut at a chunk's end, NUL and bytes that are no text travel as they are.
  struct Expected {
    std::string event;
    size_t at;
    std::string bytes;
  };
  std::vector<Expected> expected = {{"pty-data-a", 0, "hello world\xe2\x82"},
                                    {"pty-data-b", 1, std::string("\0\xff", 2)},
                                    {"", 0, ""},
                                    {"pty-data-b", 2, "\xac\n"}};
  ASSERT_EQ(b->strings.size(), 3u);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].event.empty()) {
      EXPECT_EQ(m[i], "between");
      continue;
    }
    EXPECT_EQ(m[i]["event"], expected[i].event);
    EXPECT_EQ(m[i]["payloadAt"], expected[i].at);
    EXPECT_FALSE(m[i].contains("payload")) << "the base64 text is not escaped inside the JSON";
    EXPECT_EQ(b->strings[expected[i].at], base64_encode(expected[i].bytes));
  }
  EXPECT_EQ(b->taken.size(), 4u);
  b->acknowledge();
  EXPECT_EQ(taken, 4);
}

TEST(OutboundOutput, JoinedOutputStopsAtItsCapAndBatchesStayNearTheirSize) {
  OutboundQueue q;
  std::string chunk(4096, 'x');
  size_t pushes = 2 * kOutputJoinBytes / chunk.size() + 1;
  for (size_t i = 0; i < pushes; ++i)
    q.push_output("pty-data-a", chunk);
  EXPECT_EQ(q.waiting_events(), 3u);
  size_t total = 0, batches = 0;
  while (auto b = q.take_events(kOutputJoinBytes, 8)) {
    q.batch_done();
    ++batches;
    for (const auto& s : b->strings) {
      auto bytes = base64_decode(s);
      ASSERT_TRUE(bytes);
      EXPECT_LE(bytes->size(), kOutputJoinBytes);
      total += bytes->size();
    }
  }
  EXPECT_EQ(batches, 3u);
  EXPECT_EQ(total, pushes * chunk.size());
}

TEST(OutboundMessages, AnswersAndEventsAsJsonValues) {
  EXPECT_EQ(answer_message(7, Answer::ok("term-1")),
            R"({"type":"answer","id":7,"ok":true,"value":"term-1"})");
  EXPECT_EQ(answer_message(8, Answer::fail("Terminal not found")),
            R"({"type":"answer","id":8,"ok":false,"error":"Terminal not found"})");
  // Texts that would break out of a script literal stay inside the JSON string.
  auto event = parse_json(event_message("pty-data-term-1", "</script>\"'\u2028"));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "pty-data-term-1");
  EXPECT_EQ((*event)["payload"], "</script>\"'\u2028");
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
  EXPECT_FALSE(emit(app, "bad name", nullptr).ok());
  EXPECT_TRUE(emit(app, "pty-exit-term-2", nullptr).ok());
  EXPECT_EQ(delivered, std::vector<std::string>{"pty-exit-term-2"});
}
