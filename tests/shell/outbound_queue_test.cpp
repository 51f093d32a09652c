/*
 * Tests OutboundQueue, which gathers messages for the page and hands them out as JSON-array
 * batches. push_event and push_answer queue JSON texts and return true only when a drain must be
 * scheduled, and begin_drain marks the drain as begun. take_events cuts a batch bounded by a byte
 * size and by a cap on batches in flight, which batch_done lowers again, while answers come
 * through take_answers and do not wait on that cap. Output from push_output is joined per event
 * name, shared across terminals and carried as base64 strings beside the JSON, with a quick lane
 * for small output while every slot is taken.
 */
#include "app/app_handle.hpp"
#include "base/base64.hpp"
#include "shell/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace mirevolt;
using namespace mirevolt::shell;

// A batch's text, or "none" when no batch came, so each expectation is one string compare.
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
  // Up to 1000 bytes and at most one batch in flight; both waiting events fit, giving "[1,2]".
  auto first = q.take_events(1000, 1);
  EXPECT_EQ(texts(first), "[1,2]");
  EXPECT_TRUE(q.push_event("3")); // a new drain is due after the last began
  EXPECT_TRUE(q.push_answer("b") == false);
  q.begin_drain();
  // One batch is out and the cap is one: events wait, the answer does not.
  EXPECT_EQ(texts(q.take_events(1000, 1)), "none");
  EXPECT_EQ(texts(q.take_answers()), "[b]");
  EXPECT_EQ(texts(q.take_answers()), "none");
  q.batch_done(*first);
  EXPECT_EQ(texts(q.take_events(1000, 1)), "[3]");
  EXPECT_EQ(q.in_flight(), 1u);
}

TEST(OutboundQueue, WithABatchOutOnlyAFullOneFollows) {
  OutboundQueue q;
  q.push_event("\"a\"");
  // With nothing in flight, a batch of one item goes at once.
  auto first = q.take_events(8, 4);
  EXPECT_EQ(texts(first), "[\"a\"]");
  q.push_event("\"b\"");
  EXPECT_EQ(texts(q.take_events(8, 4)), "none"); // waits to fill up
  q.push_event("\"c\"");
  q.push_event("\"d\"");
  // With one batch out, a new one goes only once it is full: the three-byte items b and c together
  // stay within 8 bytes, adding d would not, so d stays.
  auto second = q.take_events(8, 4);
  EXPECT_EQ(texts(second), "[\"b\",\"c\"]");
  q.batch_done(*first);
  q.batch_done(*second);
  // With nothing in flight, the lone d goes without waiting to fill.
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
    // Text stays within 100 bytes, except the batch holding only the 500-byte item, which has no
    // acknowledgement and so an empty taken list; its 502 bytes are the item and its brackets.
    EXPECT_LE(b->text.size(), b->taken.empty() ? 502u : 100u);
    sizes.push_back(b->taken.size());
    b->acknowledge();
    b->acknowledge(); // once only
  }
  // Thirty-byte items go three to a batch (94 bytes with brackets and commas, a fourth would pass
  // 100), so ten make 3, 3, 3 and 1, then the large item goes alone.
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
  // With a cap of one and each batch marked done at once, everything drains, and each thread's
  // numbers must come out in the order that thread pushed them.
  while (auto batch = q.take_events(4096, 1)) {
    q.batch_done(*batch);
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

// A batch's messages in order: an output event as its name and decoded bytes, any other
// message as its JSON text.
struct Item {
  // Empty for a message that is not output; bytes then hold that message's JSON text.
  std::string event;
  std::string bytes;
};

// An output message points by payloadAt to an index in the batch's strings, whose base64 text is
// decoded into bytes; any other message is kept as its dumped JSON.
std::vector<Item> items_of(const OutboundBatch& b) {
  std::vector<Item> items;
  auto parsed = parse_json(b.text);
  EXPECT_TRUE(parsed && parsed->is_array());
  if (!parsed || !parsed->is_array()) return items;
  for (const auto& m : *parsed) {
    if (!m.is_object() || !m.contains("payloadAt")) {
      items.push_back({"", dump_json(m)});
      continue;
    }
    EXPECT_FALSE(m.contains("payload")) << "the base64 text is not escaped inside the JSON";
    size_t at = m["payloadAt"].get<size_t>();
    EXPECT_LT(at, b.strings.size());
    std::string bytes;
    if (at < b.strings.size()) {
      auto decoded = base64_decode(b.strings[at]);
      EXPECT_TRUE(decoded);
      if (decoded) bytes = *decoded;
    }
    items.push_back(Item{m["event"].get<std::string>(), bytes});
  }
  return items;
}

TEST(OutboundOutput, OneTerminalsOutputIsJoinedAndGoesAsBase64BesideTheBatch) {
  OutboundQueue q;
  int taken = 0;
  // The first push returns true to schedule a drain; later output of the same terminal joins its
  // waiting message.
  EXPECT_TRUE(q.push_output("pty-data-a", "hello ", [&taken] { ++taken; }));
  EXPECT_FALSE(q.push_output("pty-data-a", "world\xe2\x82", [&taken] { ++taken; }));
  q.push_output("pty-data-b", std::string("\0\xff", 2), [&taken] { ++taken; });
  q.push_event("\"between\"");
  q.push_output("pty-data-b", "\xac\n", [&taken] { ++taken; });
  // Three messages wait: one per terminal, since output joins per name, and the event.
  EXPECT_EQ(q.waiting_events(), 3u);
  auto b = q.take_events(1 << 20, 4);
  ASSERT_TRUE(b);
  auto items = items_of(*b);
  // A character cut at a chunk's end, NUL and bytes that are no text travel as they are; a
  // terminal's output is one message with one base64 string; the event follows the output
  // pushed before it. The one with less waiting comes first.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].event, "pty-data-b");
  EXPECT_EQ(items[0].bytes, std::string("\0\xff\xac\n", 4));
  EXPECT_EQ(items[1].event, "pty-data-a");
  EXPECT_EQ(items[1].bytes, "hello world\xe2\x82");
  EXPECT_EQ(items[2].event, "");
  EXPECT_EQ(items[2].bytes, "\"between\"");
  // One base64 string per terminal, and four acknowledgements from the four output pushes; the
  // event had none.
  EXPECT_EQ(b->strings.size(), 2u);
  EXPECT_EQ(b->taken.size(), 4u);
  b->acknowledge();
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(q.waiting_events(), 0u);
}

TEST(OutboundOutput, OneTerminalsFloodGoesInBatchesNearTheirSize) {
  OutboundQueue q;
  std::string chunk(4096, 'x');
  // Just over twice the join size in 4096-byte chunks, so one terminal's output needs three
  // batches.
  size_t pushes = 2 * kOutputJoinBytes / chunk.size() + 1;
  for (size_t i = 0; i < pushes; ++i)
    q.push_output("pty-data-a", chunk);
  // All of the flood waits as one message until it is taken.
  EXPECT_EQ(q.waiting_events(), 1u);
  size_t total = 0, batches = 0;
  while (auto b = q.take_events(kOutputJoinBytes, 8)) {
    q.batch_done(*b);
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

// What the page gets, batch after batch, with every batch taken at once.
struct Received {
  std::map<std::string, std::string> bytes; // per output event, joined
  std::vector<std::string> events;          // other messages, in order
  // Per other message: how many bytes of each terminal had come before it.
  std::vector<std::map<std::string, size_t>> seen_before;
  size_t batches = 0;
  size_t taken = 0;
};

// Takes batches until none is left, acknowledging and finishing each at once, so the cap of four
// never holds one back; each non-output message records the bytes each terminal had delivered
// before it.
void take_all(OutboundQueue& q, Received& r, size_t max_bytes = 64u << 10) {
  while (auto b = q.take_events(max_bytes, 4)) {
    ++r.batches;
    for (auto& item : items_of(*b)) {
      if (item.event.empty()) {
        r.events.push_back(item.bytes);
        std::map<std::string, size_t> sizes;
        for (const auto& [name, bytes] : r.bytes)
          sizes[name] = bytes.size();
        r.seen_before.push_back(sizes);
      } else {
        r.bytes[item.event] += item.bytes;
      }
    }
    r.taken += b->taken.size();
    b->acknowledge();
    q.batch_done(*b);
  }
}

// Bytes cycling through seven characters from tag, shifted by from; for example pattern('a', 3, 5)
// is "fga", so pieces of one stream join back into the same text only in the right order.
std::string pattern(char tag, size_t n, size_t from = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += char(tag + (from + i) % 7);
  return s;
}

TEST(OutboundOutput, AQuietTerminalsOutputGoesInTheNextBatchAheadOfAFlood) {
  OutboundQueue q;
  for (int i = 0; i < 1024; ++i) // 4 MiB
    q.push_output("pty-data-flood", pattern('a', 4096, i * 4096));
  q.push_output("pty-data-quiet", "k");
  // Even behind 4 MiB of waiting flood, the one byte pushed last leads the first 256 KiB batch.
  auto first = q.take_events(256u << 10, 8);
  ASSERT_TRUE(first);
  auto items = items_of(*first);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front().event, "pty-data-quiet");
  EXPECT_EQ(items.front().bytes, "k");
}

TEST(OutboundOutput, EveryTerminalHasItsShareOfEachBatchAndItsBytesInOrder) {
  OutboundQueue q;
  const std::vector<std::pair<std::string, size_t>> terminals = {
      {"pty-data-1", 1u << 20}, {"pty-data-2", 1u << 20}, {"pty-data-3", 300u << 10}};
  std::map<std::string, std::string> sent;
  // Interleaved pushes of a read's size, as the readers make them.
  for (size_t at = 0; at < (1u << 20); at += 4096)
    for (const auto& [name, size] : terminals)
      if (at < size) {
        std::string piece = pattern(name.back(), std::min<size_t>(4096, size - at), at);
        sent[name] += piece;
        q.push_output(name, piece);
      }
  // The first 256 KiB batch is shared among the three terminals, each getting 80 to 90 KiB; a
  // third of 256 KiB is about 85 KiB.
  auto b = q.take_events(256u << 10, 8);
  ASSERT_TRUE(b);
  auto items = items_of(*b);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    EXPECT_GE(item.bytes.size(), 80u << 10) << item.event;
    EXPECT_LE(item.bytes.size(), 90u << 10) << item.event;
  }
  Received r;
  for (const auto& item : items)
    r.bytes[item.event] += item.bytes;
  q.batch_done(*b);
  // The batches taken after the first is done must complete each terminal's bytes in order.
  take_all(q, r, 256u << 10);
  EXPECT_EQ(r.bytes, sent);
}

TEST(OutboundOutput, EventsKeepTheirOrderAndFollowTheOutputPushedBeforeThem) {
  OutboundQueue q;
  std::map<std::string, std::string> sent;
  std::vector<std::map<std::string, size_t>> before;
  int pushes = 0;
  // Each piece continues its terminal's pattern from the bytes already sent.
  auto push = [&](const std::string& name, size_t n) {
    std::string piece = pattern(name.back(), n, sent[name].size());
    sent[name] += piece;
    q.push_output(name, piece, [] {});
    ++pushes;
  };
  // Records each terminal's sent size when the event is pushed; the page must have that much of
  // each before the event.
  auto event = [&](int i) {
    q.push_event("\"e" + std::to_string(i) + "\"", [] {});
    before.push_back(
        {{"pty-data-1", sent["pty-data-1"].size()}, {"pty-data-2", sent["pty-data-2"].size()}});
  };
  Received r;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 40; ++i)
      push("pty-data-1", 4096);
    event(round * 2);
    push("pty-data-2", 10);
    event(round * 2 + 1);
    // Taking only every other round lets output and events pile up over two rounds before batches
    // are cut.
    if (round % 2) take_all(q, r);
  }
  take_all(q, r);
  EXPECT_EQ(r.bytes, sent);
  ASSERT_EQ(r.events.size(), before.size());
  for (size_t i = 0; i < r.events.size(); ++i) {
    EXPECT_EQ(r.events[i], "\"e" + std::to_string(i) + "\"");
    for (const auto& [name, n] : before[i])
      EXPECT_GE(r.seen_before[i][name], n) << r.events[i] << " came before output of " << name;
  }
  // Each push and each event carried an acknowledgement, so taken must equal both counts together.
  EXPECT_EQ(r.taken, size_t(pushes) + r.events.size());
  EXPECT_EQ(q.waiting_events(), 0u);
}

TEST(OutboundOutput, AQuietTerminalHasAQuickLaneWhileEveryBatchSlotIsTaken) {
  OutboundQueue q;
  for (int i = 0; i < 1024; ++i)
    q.push_output("pty-data-flood", std::string(4096, 'x'));
  std::vector<OutboundBatch> out;
  // With a cap of two, two flood batches go out and the rest of the flood waits.
  while (auto b = q.take_events(64u << 10, 2))
    out.push_back(std::move(*b));
  ASSERT_EQ(out.size(), 2u);
  // The flood, with its batches out, never takes the quick lane.
  EXPECT_EQ(texts(q.take_events(64u << 10, 2)), "none");

  // A small output of another terminal goes at once, in a batch marked quick.
  q.push_output("pty-data-cat", "a");
  auto echo = q.take_events(64u << 10, 2);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->quick);
  auto items = items_of(*echo);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].event, "pty-data-cat");
  EXPECT_EQ(items[0].bytes, "a");
  // Its next output waits until its quick batch is taken, so it stays in order behind it.
  q.push_output("pty-data-cat", "b");
  EXPECT_EQ(texts(q.take_events(64u << 10, 2)), "none");
  q.batch_done(*echo);
  auto next = q.take_events(64u << 10, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(items_of(*next)[0].bytes, "b");
  // The lane has its own cap; more than a little output waits for a normal batch.
  q.push_output("pty-data-other", "c");
  // One byte past kQuickOutputBytes keeps this terminal out of the quick lane.
  q.push_output("pty-data-large", std::string(kQuickOutputBytes + 1, 'l'));
  auto third = q.take_events(64u << 10, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(items_of(*third)[0].event, "pty-data-other");
  q.push_output("pty-data-late", "d");
  // With both quick batches still out, the lane's cap holds d back.
  EXPECT_EQ(texts(q.take_events(64u << 10, 2)), "none");
  q.batch_done(*next);
  q.batch_done(*third);
  // Finishing the two quick batches leaves the two flood batches in flight.
  EXPECT_EQ(q.in_flight(), 2u);
  q.batch_done(out[0]);
  // Once a normal slot frees, messages go with the least waiting first: late, then large, then
  // flood.
  auto normal = q.take_events(64u << 10, 2);
  ASSERT_TRUE(normal);
  EXPECT_FALSE(normal->quick);
  auto normal_items = items_of(*normal);
  ASSERT_GE(normal_items.size(), 3u);
  EXPECT_EQ(normal_items[0].event, "pty-data-late");
  EXPECT_EQ(normal_items[1].event, "pty-data-large");
  EXPECT_EQ(normal_items[2].event, "pty-data-flood");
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
  // batch_text joins the JSON texts as an array as they are, with nothing added.
  EXPECT_EQ(batch_text({}), "[]");
  EXPECT_EQ(batch_text({"1", "{}"}), "[1,{}]");
}

// Accepted names use ASCII letters, digits, '-', '_', ':' and '/'; the empty name, spaces, dots,
// quotes, newlines, semicolons, question marks and non-ASCII letters are refused.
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
  // A refused name makes emit fail and never reaches deliver_event.
  EXPECT_FALSE(emit(app, "bad name", nullptr).ok());
  EXPECT_TRUE(emit(app, "pty-exit-term-2", nullptr).ok());
  EXPECT_EQ(delivered, std::vector<std::string>{"pty-exit-term-2"});
}
