/*
 * Session record helpers are checked one by one: age texts and seconds_since, and RFC 3339 local
 * timestamps under set time zones. Further tests cover the Session JSON key order, list order
 * across a clock change, LineReader on long, invalid and FIFO inputs, and collect_jsonl_files.
 */
#include "core/session_files.hpp"
#include "core/sessions/list.hpp"
#include "core/sessions/record.hpp"
#include "sessions/session_fixtures.hpp"
#include "support/test_app.hpp"

#include <ctime>
#include <gtest/gtest.h>

namespace mirevolt::testing {
namespace {

TEST(SessionRecord, AgeTexts) {
  // Ages are floored to whole minutes, hours, then days: 3599 seconds is 59m, 86399 is 23h.
  struct Case {
    uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0m ago"},    {59, "0m ago"},     {60, "1m ago"},    {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {10 * 86400 + 5, "10d ago"}};
  for (const auto& c : cases)
    EXPECT_EQ(session_age_text(c.seconds), c.text) << c.seconds;
  // A modification time in the future counts as zero.
  EXPECT_EQ(seconds_since(at(kNow + 100), at(kNow)), 0u); // modified in the future
  // 61 seconds back plus 999999999 ns is 60.999999999 seconds old, floored to 60.
  EXPECT_EQ(seconds_since(at(kNow - 61, 999'999'999), at(kNow)), 60u);
}

struct ScopedTz {
  ScopedEnv env;
  // tzset makes the C library reread TZ, so local-time conversion uses the new zone.
  explicit ScopedTz(const char* tz) : env("TZ", tz) { tzset(); }
  ~ScopedTz() { tzset(); }
};

TEST(SessionRecord, Rfc3339LocalTime) {
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(rfc3339_local(at(0)), "1970-01-01T00:00:00+00:00");
    // The fraction uses 3, 6 or 9 digits, the fewest that hold it exactly, and is left out for
    // whole seconds.
    EXPECT_EQ(rfc3339_local(at(1'700'000'000, 500'000'000)), "2023-11-14T22:13:20.500+00:00");
    EXPECT_EQ(rfc3339_local(at(1'700'000'000, 1'500'000)), "2023-11-14T22:13:20.001500+00:00");
    EXPECT_EQ(rfc3339_local(at(1'700'000'000, 1)), "2023-11-14T22:13:20.000000001+00:00");
  }
  {
    // POSIX TZ offsets count west as positive, so EST5 is -05:00 and IST-5:30 is +05:30.
    ScopedTz tz("EST5");
    EXPECT_EQ(rfc3339_local(at(1'700'000'000)), "2023-11-14T17:13:20-05:00");
  }
  {
    ScopedTz tz("IST-5:30");
    EXPECT_EQ(rfc3339_local(at(1'700'000'000)), "2023-11-15T03:43:20+05:30");
  }
}

TEST(SessionRecord, JsonFieldOrder) {
  // The positional fields follow the same order as the JSON keys.
  Session s{"i", "n", "b", "p", "c", "1m ago", 3, "t", "v", "claude"};
  EXPECT_EQ(
      dump_json(to_json(s)),
      R"({"id":"i","name":"n","branch":"b","project":"p","cwd":"c","age":"1m ago","sizeKb":3,"ts":"t","preview":"v","agent":"claude"})");
}

// Across the autumn clock change a later session can have the smaller text.
TEST(SessionRecord, OrderFollowsTimeAcrossClockChange) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  AgentHome h;
  // 2024-10-27 00:30 UTC is 02:30+02:00; 01:10 UTC is 02:10+01:00, forty minutes later.
  int64_t before = 1729989000, after = 1729991400;
  auto p1 = h.claude("p", "earlier", padded({claude_user("/w", "m", "a")}, 2048));
  auto p2 = h.claude("p", "later", padded({claude_user("/w", "m", "b")}, 2048));
  set_mtime(p1, before);
  set_mtime(p2, after);
  // As text, 02:10 would sort before 02:30, yet the later session still comes first.
  auto list = get_sessions({h.home(), "/w", at(after + 10)});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "later");
  EXPECT_EQ(list[0].ts, "2024-10-27T02:10:00+01:00");
  EXPECT_EQ(list[1].ts, "2024-10-27T02:30:00+02:00");
}

TEST(LineReader, OverlongAndInvalidLinesAreSkippedButCounted) {
  TempDir dir;
  auto p = dir.write("l.jsonl", "short\r\n" + std::string(100, 'x') + "\nbad\xff\nlast");
  // 50 is the line-length limit. The 100-character line comes back empty and unusable, and the
  // invalid-byte line whole but unusable. CRLF is cut off the text, and a final line without a
  // newline is still read.
  LineReader reader(p, 50);
  std::string line;
  bool usable = false;
  std::vector<std::pair<std::string, bool>> got;
  while (reader.next(line, usable))
    got.push_back({line, usable});
  std::vector<std::pair<std::string, bool>> want = {
      {"short", true}, {"", false}, {"bad\xff", false}, {"last", true}};
  EXPECT_EQ(got, want);
}

TEST(LineReader, RefusesFifoWithoutBlocking) {
  TempDir dir;
  auto p = dir / "f.jsonl";
  // Opening a FIFO for reading blocks while it has no writer, so both calls must refuse it.
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  LineReader reader(p);
  EXPECT_FALSE(reader.is_open());
  EXPECT_FALSE(log_file_facts(p).has_value());
}

TEST(CollectJsonl, DepthFirstOnlyJsonl) {
  TempDir dir;
  dir.write("a/b/one.jsonl", "x");
  dir.write("a/two.jsonl", "x");
  dir.write("a/three.json", "x");
  // A file named only .jsonl is not collected, and neither is three.json.
  dir.write(".jsonl", "x");
  std::vector<std::filesystem::path> out;
  collect_jsonl_files(dir.path(), out);
  std::vector<std::string> names;
  for (auto& p : out)
    names.push_back(p.filename().string());
  // Sorting drops the walk order, so only the set of names is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.jsonl", "two.jsonl"}));
  out.clear();
  // A missing folder adds nothing.
  collect_jsonl_files(dir / "missing", out);
  EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace mirevolt::testing
