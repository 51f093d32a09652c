/*
 * Checks the usage scanner. The tests cover how one log line yields input and output counts, how
 * counts become a dollar cost and its text, and how get_usage_stats walks a home directory's
 * project logs into totals, per-day sums and per-project sums. Most tree tests build logs under a
 * temporary home with set file times, then scan at a fixed now in a fixed time zone. They compare
 * the result with reference::usage_stats, which holds the streaming, threaded and ranged scan to
 * the whole-line rules at many buffer, thread and range sizes. The last test compares each vector
 * form of the event search with variants[0] directly.
 */
#include "integrations/usage.hpp"
#include "integrations/usage_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/usage_reference.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>

namespace mirevolt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr int64_t kNow = 1'750'000'000; // 2025-06-15 17:06:40 in Berlin
// The largest count a line can give; it checks the top of the parse range and that sums stop there
// rather than wrap.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Turns seconds since the epoch into the clock's time point that scan passes as now.
std::chrono::system_clock::time_point at(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void set_mtime(const std::filesystem::path& p, int64_t seconds) {
  // Sets both the access time and the modification time. AT_SYMLINK_NOFOLLOW would change a link's
  // own time, so the tests call this only on real files.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Local dates need a zone with daylight saving, the same on every machine.
class UsageTest : public ::testing::Test {
protected:
  // tzset makes the C library reread TZ, so local dates in the stats follow the zone set here.
  // TearDown restores the variable and calls tzset again, so later tests see the restored zone.
  void SetUp() override {
    tz_.emplace("TZ", "Europe/Berlin");
    tzset();
  }
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  // The defaults are a 256 KiB read buffer, 8 MiB ranges and threads 0. Tests shrink buffer and
  // range to push lines, keys and digits across read borders and range borders.
  UsageStats scan(size_t buffer = 256u << 10, unsigned threads = 0, uint64_t range = 8u << 20) {
    return get_usage_stats({.home = home.path(),
                            .now = at(kNow),
                            .buffer_bytes = buffer,
                            .range_bytes = range,
                            .threads = threads});
  }
  std::filesystem::path projects() const { return home.path() / ".claude" / "projects"; }

  TempDir home;
  std::optional<ScopedEnv> tz_;
};

// One line with the counts expected from the input and output key lists; nullopt means no count is
// found.
struct CountCase {
  const char* name;
  std::string line;
  std::optional<uint64_t> input;
  std::optional<uint64_t> output;
};

TEST(UsageCount, LinesTable) {
  // Only the first occurrence of a key is read, and a key without a usable number passes to the
  // next key. In the fallback case input_tokens holds null, so inputTokens gives 4 although it
  // stands first in the line. A number past 18446744073709551615 counts as no number.
  const CountCase cases[] = {
      {"nested usage record, cache key not matched",
       R"({"message":{"usage":{"input_tokens":12,"cache_read_input_tokens":500,"output_tokens":34}}})",
       12, 34},
      {"camelCase with a space", R"({"usage":{"inputTokens": 7}})", 7, std::nullopt},
      {"null input gives no number, output still counts",
       R"({"usage":{"input_tokens": null,"output_tokens":5}})", std::nullopt, 5},
      {"spaces and tabs after the colon", "{\"input_tokens\": \t  42,\"output_tokens\":\t1}", 42,
       1},
      {"carriage return after the digits", "{\"input_tokens\":9,\"output_tokens\":3}\r", 9, 3},
      {"the u64 maximum", R"({"input_tokens":18446744073709551615})", kMax, std::nullopt},
      {"one past the maximum tries the next key",
       R"({"input_tokens":18446744073709551616,"inputTokens":3})", 3, std::nullopt},
      {"only the first occurrence", R"({"input_tokens":1,"input_tokens":2})", 1, std::nullopt},
      {"a first occurrence without a number hides later ones",
       R"({"input_tokens":"x","input_tokens":2})", std::nullopt, std::nullopt},
      {"snake-case without a number falls back to camelCase",
       R"({"inputTokens":4,"input_tokens":null})", 4, std::nullopt},
      {"leading zeros", R"({"output_tokens":007})", std::nullopt, 7},
      {"key at the end of the line", R"({"input_tokens":)", std::nullopt, std::nullopt},
      {"digits later in the line do not count", R"({"input_tokens":[1],"n":2})", std::nullopt,
       std::nullopt},
      {"a key must start with its quote", R"({"xinput_tokens":5})", std::nullopt, std::nullopt},
      {"negative numbers are not counts", R"({"input_tokens":-5})", std::nullopt, std::nullopt},
  };
  // Output counts are checked only against parse_token_count; the reference is asked for input
  // counts alone.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_token_count(c.line, kInputTokenKeys), c.input) << c.name;
    EXPECT_EQ(parse_token_count(c.line, kOutputTokenKeys), c.output) << c.name;
    // The reference states the same rule.
    EXPECT_EQ(reference::line_count(c.line, kInputTokenKeys), c.input) << c.name;
  }
}

TEST(UsageCost, Table) {
  struct {
    uint64_t in, out;
    double cost;
    const char* text;
  } cases[] = {
      {1'000'000, 1'000'000, 18.0, "$18.0000"},
      {1, 0, 0.0, "$0.0000"},
      {17, 0, 0.0001, "$0.0001"},
      {123, 0, 0.0004, "$0.0004"},
      {0, 7, 0.0001, "$0.0001"},
      {0, 0, 0.0, "$0.0000"},
  };
  // One token costs 0, yet 17 cost 0.0001, so the estimate is not a plain product. It comes back
  // already rounded to the four places the text shows, and 1,000,000 of each give exactly 18.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(estimate_cost_usd(c.in, c.out), c.cost) << c.in << " " << c.out;
    EXPECT_EQ(format_cost_usd(estimate_cost_usd(c.in, c.out)), c.text);
  }
}

// One log line ending in a line feed, with snake-case keys nested in message.usage, as the tree
// tests write it.
std::string usage_line(uint64_t in, uint64_t out) {
  return R"({"type":"assistant","message":{"usage":{"input_tokens":)" + std::to_string(in) +
         R"(,"output_tokens":)" + std::to_string(out) + "}}}\n";
}

TEST_F(UsageTest, TreeFixture) {
  TempDir elsewhere;
  auto p = projects();
  auto recent = home.write(".claude/projects/proj-a/recent.jsonl",
                           "{\"type\":\"user\"}\n" + usage_line(100, 10) + usage_line(23, 0));
  set_mtime(recent, kNow - 3600);
  auto old = home.write(".claude/projects/proj-a/old.jsonl", usage_line(1000, 2000));
  set_mtime(old, kNow - 8 * 86400);
  auto edge = home.write(".claude/projects/proj-b/edge.jsonl", usage_line(5, 5));
  set_mtime(edge, kNow - 604'800);
  // Invalid UTF-8 drops its line only; a camelCase line without a marker is ignored.
  auto mixed = home.write(".claude/projects/proj-b/mixed.jsonl",
                          "{\"usage\":{\"input_tokens\":900},\"t\":\"\xff\"}\n"
                          "{\"inputTokens\":800}\n"
                          "{\"usage\":{\"inputTokens\":7}}");
  set_mtime(mixed, kNow - 10 * 86400);
  auto none = home.write(".claude/projects/proj-b/none.jsonl", "{\"usage\":{}}\n{\"tokens\":1}\n");
  set_mtime(none, kNow);
  home.write(".claude/projects/proj-a/nested/deep.jsonl", usage_line(50'000, 0));
  home.write(".claude/projects/proj-a/notes.txt", usage_line(50'000, 0));
  std::filesystem::create_directories(p / "proj-a" / "x.jsonl");
  ASSERT_EQ(mkfifo((p / "proj-a" / "pipe.jsonl").c_str(), 0600), 0);
  elsewhere.write("linked/s.jsonl", usage_line(70'000, 0));
  std::filesystem::create_directory_symlink(elsewhere / "linked", p / "linked");
  auto bad_name = home.write(".claude/projects/proj-\xff/s.jsonl", usage_line(1, 1));
  set_mtime(bad_name, kNow - 20 * 86400);
  home.write(".claude/projects/loose.jsonl", usage_line(60'000, 0));

  // Five files are counted: recent, old, edge, mixed (only its last line, 7 input) and the file in
  // the bad-named project. That gives 100 + 23 + 1000 + 5 + 7 + 1 = 1136 input. Nothing counts
  // from none (no numbers, so no session although dated now), nested/deep, notes.txt, the x.jsonl
  // folder, the pipe, the linked folder or loose.jsonl lying directly under projects.
  UsageStats s = scan();
  EXPECT_EQ(s.totalInputTokens, 100u + 23 + 1000 + 5 + 7 + 1);
  EXPECT_EQ(s.totalOutputTokens, 10u + 2000 + 5 + 1);
  EXPECT_EQ(s.sessionsCount, 5u);
  EXPECT_DOUBLE_EQ(s.estimatedCostUsd, estimate_cost_usd(1136, 2016));
  // Only files within 604,800 seconds of now get days. Edge, exactly that far back, is in; old at
  // eight days is left out of perDay but still in the totals.
  ASSERT_EQ(s.perDay.size(), 2u);
  EXPECT_EQ(s.perDay[0].date, "2025-06-08"); // exactly at the window's start
  EXPECT_EQ(s.perDay[0].sums.inputTokens, 5u);
  EXPECT_EQ(s.perDay[1].date, "2025-06-15");
  EXPECT_EQ(s.perDay[1].sums.inputTokens, 123u);
  EXPECT_EQ(s.perDay[1].sums.sessionsCount, 1u);
  // proj-b holds 5 + 7 = 12 input. The bad byte in the folder name does not drop its project,
  // which appears under the changed name expected here.
  ASSERT_EQ(s.perProject.size(), 3u);
  EXPECT_EQ(s.perProject[0].project, "proj-a");
  EXPECT_EQ(s.perProject[0].sums.sessionsCount, 2u);
  EXPECT_EQ(s.perProject[1].project, "proj-b");
  EXPECT_EQ(s.perProject[1].sums.inputTokens, 12u);
  EXPECT_EQ(s.perProject[2].project, "proj-\xEF\xBF\xBD");
  // Beyond the fields checked above, the whole UsageStats must equal the reference's.
  EXPECT_EQ(s, reference::usage_stats(home.path(), at(kNow)));
}

// A log reached by a link counts as its target does, with the target's time; a link to a pipe,
// to a folder or to nothing counts nothing and holds nothing up.
TEST_F(UsageTest, LinkedLogsCountAsTheirTargets) {
  TempDir elsewhere;
  auto p = projects() / "proj";
  auto target = elsewhere.write("real.jsonl", usage_line(31, 4));
  set_mtime(target, kNow - 2 * 86400);
  home.write(".claude/projects/proj/plain.jsonl", usage_line(10, 1));
  std::filesystem::create_symlink(target, p / "linked.jsonl");
  ASSERT_EQ(mkfifo((elsewhere.path() / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(elsewhere.path() / "pipe", p / "to-pipe.jsonl");
  std::filesystem::create_symlink(elsewhere.path(), p / "to-folder.jsonl");
  std::filesystem::create_symlink(elsewhere.path() / "gone", p / "dangling.jsonl");

  // Only plain (10) and linked (31) count, 41 in 2 sessions. linked takes the target's time two
  // days back, so it forms the earlier of the two days.
  UsageStats s = scan();
  EXPECT_EQ(s.sessionsCount, 2u);
  EXPECT_EQ(s.totalInputTokens, 41u);
  ASSERT_EQ(s.perDay.size(), 2u);
  EXPECT_EQ(s.perDay[0].sums.inputTokens, 31u);
  EXPECT_EQ(s, reference::usage_stats(home.path(), at(kNow)));
}

TEST_F(UsageTest, EqualCostsComeInNameOrder) {
  for (const char* name : {"zeta", "alpha", "mid"})
    home.write(std::string(".claude/projects/") + name + "/s.jsonl", usage_line(10, 10));
  // All three projects have equal counts and were written in another order, so only the name
  // decides their order.
  auto s = scan();
  ASSERT_EQ(s.perProject.size(), 3u);
  EXPECT_EQ(s.perProject[0].project, "alpha");
  EXPECT_EQ(s.perProject[1].project, "mid");
  EXPECT_EQ(s.perProject[2].project, "zeta");
}

TEST_F(UsageTest, SumsSaturate) {
  home.write(".claude/projects/p/a.jsonl", usage_line(kMax, 1) + usage_line(kMax, 1));
  home.write(".claude/projects/p/b.jsonl", usage_line(5, 1));
  // Two kMax inputs in a.jsonl plus 5 in b.jsonl would wrap around. Instead both the grand total
  // and the project sum stay at kMax, while the outputs 1 + 1 + 1 = 3 add normally.
  auto s = scan();
  EXPECT_EQ(s.totalInputTokens, kMax);
  EXPECT_EQ(s.perProject.at(0).sums.inputTokens, kMax);
  EXPECT_EQ(s.totalOutputTokens, 3u);
}

TEST_F(UsageTest, CommandsAnswerRecordsAndRows) {
  // The commands find the logs through HOME, so it points at the temporary home.
  ScopedEnv h("HOME", home.path().c_str());
  testing::TestApp app;
  // With no projects folder, both commands still succeed, with zero rows and empty lists.
  Answer empty = app.call("get_usage_cmd");
  ASSERT_TRUE(empty.is_ok()) << empty.error;
  EXPECT_EQ(
      empty.value.dump(),
      R"([{"label":"Total Sessions","value":"0"},{"label":"Input Tokens","value":"0"},)"
      R"({"label":"Output Tokens","value":"0"},{"label":"Estimated Cost","value":"$0.0000"}])");
  EXPECT_EQ(app.call("get_usage_stats_cmd").value.dump(),
            R"({"totalInputTokens":0,"totalOutputTokens":0,"estimatedCostUsd":0.0,)"
            R"("sessionsCount":0,"perDay":[],"perProject":[]})");

  auto f = home.write(".claude/projects/p/s.jsonl", usage_line(123, 0));
  // The commands use the real clock, so the file is dated now to fall inside the week and make one
  // perDay entry.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  set_mtime(f, now);
  // GTK sets the C library's locale from the environment; a comma locale must not leak in.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // The current locale name is copied, because the next setlocale call may overwrite the text the
  // returned pointer shows.
  std::string saved = old ? old : "C";
  bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  Answer rows = app.call("get_usage_cmd");
  Answer stats = app.call("get_usage_stats_cmd");
  // The locale is restored before any ASSERT, which would leave the test early with the comma
  // locale still set.
  std::setlocale(LC_ALL, saved.c_str());
  // A missing locale fails the test, but the checks still run under the restored locale.
  if (!comma) ADD_FAILURE() << "the de_DE.UTF-8 locale is missing (scripts/setup.sh makes it)";
  ASSERT_TRUE(rows.is_ok());
  // Rows come as sessions, input, output and cost; the cost keeps its dot under the comma locale.
  EXPECT_EQ(rows.value[3]["value"], "$0.0004");
  EXPECT_EQ(rows.value[1]["value"], "123");
  EXPECT_EQ(rows.value[0]["value"], "1");
  const auto& s = stats.value;
  EXPECT_EQ(s["perDay"].size(), 1u);
  EXPECT_EQ(s["perProject"][0].dump(),
            R"({"project":"p","inputTokens":123,"outputTokens":0,"estimatedCostUsd":0.0004,)"
            R"("sessionsCount":1})");
}

// Generated logs from the shapes that matter, cut by tiny buffers at every possible place.
std::string random_log(std::mt19937& rng, bool final_lf) {
  // pick(n) draws evenly from 0 to n - 1.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const char* spaces[] = {"", " ", "  \t", "\r", " \r\n"};
  const char* multibyte[] = {"\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "x"};
  const char* invalid[] = {"\xFF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x97"};
  const char* numbers[] = {"0",
                           "7",
                           "123456",
                           "18446744073709551615",
                           "18446744073709551616",
                           "0000000000000000000000042",
                           "null",
                           "\"9\"",
                           "-3"};
  std::string text;
  size_t lines = 1 + pick(40);
  for (size_t i = 0; i < lines; ++i) {
    std::string line = "{\"type\":\"assistant\",\"pad\":\"";
    line += std::string(pick(4) == 0 ? pick(3000) : pick(40), 'a' + static_cast<char>(pick(26)));
    line += multibyte[pick(4)];
    line += "\",";
    switch (pick(7)) {
    case 0:
      line += "\"message\":{\"usage\":{\"input_tokens\":";
      line += std::string(spaces[pick(5)]) + numbers[pick(9)] + ",\"cache_read_input_tokens\":5,";
      line += multibyte[pick(4)];
      line += "\"output_tokens\":" + std::string(spaces[pick(5)]) + numbers[pick(9)] + "}}";
      break;
    case 1: {
      // camelCase keys count only with a marker, before them, after them, or nowhere.
      size_t marker = pick(3);
      if (marker == 2) line += "\"n\":\"tokens\",";
      line += "\"inputTokens\":" + std::string(numbers[pick(9)]) +
              ",\"outputTokens\":" + numbers[pick(9)] + (marker == 1 ? ",\"usage\":1" : "");
      break;
    }
    case 2:
      line += "\"text\":\"tokens 12 usage 34\"";
      break;
    case 3:
      line += "\"usage\":{\"output_tokens\":" + std::string(numbers[pick(9)]) + "},\"bad\":\"" +
              invalid[pick(5)] + "\"";
      break;
    case 4:
      line += "\"inputTokens\":3,\"input_tokens\":" + std::string(numbers[pick(9)]) +
              ",\"input_tokens\":11";
      break;
    default:
      line += "\"content\":\"plain " + std::to_string(pick(1000)) + "\"";
    }
    line += "}";
    // One line in three ends in CRLF.
    text += line + (pick(3) == 0 ? "\r\n" : "\n");
  }
  // Without a final line feed, a usage line cut to its first 60 to 79 bytes ends the log, mostly
  // stopping inside the output key, its count or the closing braces.
  if (!final_lf) text += usage_line(pick(100), pick(100)).substr(0, 60 + pick(20));
  return text;
}

TEST_F(UsageTest, StreamingMatchesTheReferenceAtEveryBufferSize) {
  std::mt19937 rng(20261214);
  // Four projects of eight logs each. Logs with f of 0, 3 and 6 end without a line feed. Times
  // step back 12 hours per log, up to 31 x 12 hours, so some logs fall inside the week and some
  // outside.
  for (int p = 0; p < 4; ++p)
    for (int f = 0; f < 8; ++f) {
      auto path = home.write(".claude/projects/proj" + std::to_string(p) + "/s" +
                                 std::to_string(f) + ".jsonl",
                             random_log(rng, f % 3 != 0));
      set_mtime(path, kNow - (p * 8 + f) * 43'200);
    }
  UsageStats want = reference::usage_stats(home.path(), at(kNow));
  // Fails at once if the seed yields too few counted logs for the comparison to mean much.
  ASSERT_GT(want.sessionsCount, 10u);
  // Buffers as small as one byte make every line, key and count cross reads.
  for (size_t buffer : {1, 2, 3, 5, 7, 13, 16, 17, 64, 1000, 256 << 10})
    for (unsigned threads : {1u, 3u})
      EXPECT_EQ(scan(buffer, threads), want) << "buffer " << buffer << ", threads " << threads;
  // Logs cut into ranges: borders fall inside lines, keys, digit runs, CRLF pairs and
  // multibyte sequences, and a line longer than its range spans several.
  for (uint64_t range : {3, 64, 333, 4096})
    for (size_t buffer : {2, 17, 256 << 10})
      EXPECT_EQ(scan(buffer, 3, range), want) << "range " << range << ", buffer " << buffer;
}

TEST_F(UsageTest, OneLongLineIsFollowedAcrossReads) {
  std::string line = "{\"usage\":{\"note\":\"" + std::string(3'000'000, 'z') +
                     "\xE6\x97\xA5\",\"input_tokens\": 4242,\"output_tokens\":17}}";
  home.write(".claude/projects/p/long.jsonl", line);
  // A 4096-byte buffer reads the 3,000,000-byte line in about 733 pieces, while the keys wait at
  // its end.
  auto s = scan(4096, 1);
  EXPECT_EQ(s.totalInputTokens, 4242u);
  EXPECT_EQ(s.totalOutputTokens, 17u);
  // Cut into ranges, the line is still counted once, by the range it starts in.
  EXPECT_EQ(scan(4096, 4, 100'000), s);
  // A bad byte 30 bytes in, about three million bytes before the keys, must still void the whole
  // line. With ranges, the bad byte lies in the first range while the counts lie in a later one.
  home.write(".claude/projects/p/long.jsonl", line.substr(0, 30) + "\xFF" + line.substr(30));
  EXPECT_EQ(scan(4096, 1).sessionsCount, 0u);
  EXPECT_EQ(scan(4096, 4, 100'000).sessionsCount, 0u);
}

// Long lines of tool results and tool calls, with the counts and the marker at their end, at
// their start or nowhere, broken or not, among short lines: the streamed lines must be judged as
// the reference judges the whole line, at every buffer size and range.
TEST_F(UsageTest, LongLinesWithKeysAtTheEndMatchTheReference) {
  // The body is 307,000 letters around one three-byte character, so each long line is longer than
  // the 50,000-byte range and than every buffer but the 1 MiB one.
  const std::string body = std::string(300'000, 'x') + "\xE2\x86\x92" + std::string(7'000, 'y');
  struct LongCase {
    const char* name;
    std::string line;
  };
  const std::vector<LongCase> cases = {
      {"snake keys at the end",
       R"({"content":")" + body + R"(","usage":{"input_tokens":11,"output_tokens":22}})"},
      {"camel keys, marker at the start",
       R"({"usage":1,"content":")" + body + R"(","inputTokens":3,"outputTokens":4})"},
      {"camel keys, marker only inside the body", R"({"content":")" + body.substr(0, 150'000) +
                                                      "usage" + body.substr(150'000) +
                                                      R"(","inputTokens":5,"outputTokens":6})"},
      {"camel keys, marker cut nowhere", R"({"content":")" + body + R"(","inputTokens":7})"},
      {"invalid byte at the start",
       "{\"c\":\"\xFF" + body + R"(","usage":{"input_tokens":13,"output_tokens":14}})"},
      {"sequence left open at the end",
       R"({"usage":{"input_tokens":15},"c":")" + body + "\xE2\x86"},
      {"no keys at all", R"({"content":")" + body + R"("})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Short lines on both sides, adding 1 + 3 input per file, test that a long line neither
    // swallows its neighbours nor is swallowed by them.
    std::string text = usage_line(1, 2) + cases[i].line + "\n" + usage_line(3, 4);
    auto path = home.write(".claude/projects/p/s" + std::to_string(i) + ".jsonl", text);
    set_mtime(path, kNow - 3600);
  }
  // Each of the seven files gives 4 from its short lines. Of the long lines, only snake 11, camel
  // with the marker at the start 3, and camel with the marker inside the body 5 count; camel keys
  // with no marker add nothing.
  UsageStats want = reference::usage_stats(home.path(), at(kNow));
  EXPECT_EQ(want.totalInputTokens, 7u * 4 + 11 + 3 + 5); // the last three long lines fail
  // The 50,000-byte ranges spread each long line over seven ranges, while 8 MiB keeps each file in
  // one.
  for (size_t buffer : {7, 4096, 100'000, 256 << 10, 1 << 20})
    for (uint64_t range : {uint64_t{50'000}, uint64_t{8} << 20})
      EXPECT_EQ(scan(buffer, 3, range), want) << "buffer " << buffer << ", range " << range;
}

// The one-pass search meets keys, line feeds and bytes above ASCII at every place of its
// vector blocks and of the reads: each log shifts one kind of line by one byte per line, so every
// seam is crossed, and the scan must judge every line as the reference does.
TEST_F(UsageTest, KeysLineEndsAndBadBytesAtEverySeamMatchTheReference) {
  const std::string usage = R"("usage":{"input_tokens":40,"output_tokens":2})";
  auto filler = [](size_t n) { return std::string(n, 'q'); };
  struct EdgeCase {
    const char* name;
    std::function<std::string(size_t)> line; // the line shifted by i bytes
  };
  const std::vector<EdgeCase> cases = {
      {"usage object at every offset",
       [&](size_t i) { return "{\"a\":\"" + filler(i) + "\"," + usage + "}"; }},
      {"digits of a count cut at every place",
       [&](size_t i) {
         // Counts i * 7919 run from one to seven digits, and the i % 70 filler shifts them, so
         // digit runs fall across seams.
         return "{" + filler(i % 70) + R"("usage":{"input_tokens":)" + std::to_string(i * 7919) +
                R"(,"output_tokens":)" + std::to_string(i) + "}}";
       }},
      {"a usage key only inside a tool result's text",
       [&](size_t i) {
         return R"({"type":"tool_result","content":"{\"usage\":{\"input_tokens\":)" +
                std::to_string(i) + R"(}} )" + filler(i) + R"("})";
       }},
      {"a key text inside a tool result's text, unescaped",
       [&](size_t i) {
         return R"({"type":"tool_result","content":"log: "input_tokens": )" + std::to_string(i) +
                " " + filler(i) + R"("})";
       }},
      {"an invalid byte at every place before and after the key",
       [&](size_t i) {
         std::string line =
             "{\"a\":\"" + filler(80) + "\"," + usage + ",\"b\":\"" + filler(80) + "\"}";
         // The line is 6 + 80 + 2 + 45 + 6 + 80 + 2 = 221 bytes, so for i from 221 to 259 the byte
         // lands at the end.
         line.insert(std::min(i, line.size()), "\xFF");
         return line;
       }},
      {"a character above ASCII at every place, valid",
       [&](size_t i) {
         std::string line =
             "{\"a\":\"" + filler(80) + "\"," + usage + ",\"b\":\"" + filler(80) + "\"}";
         line.insert(std::min(i, line.size()), "\xE2\x86\x92");
         return line;
       }},
      {"a key cut by a line feed, the count on the next line",
       [&](size_t i) { return "{" + filler(i) + R"("usage":{"input_tokens":)" + "\n" + "55}}"; }},
      {"anchor-like texts that are not keys",
       [&](size_t i) {
         return "{" + filler(i) + R"("kind":1,"okens":2,"tokens":3,"xinput_tokens":4,"usage":0})";
       }},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    std::string text;
    // Each log has 260 lines, one byte longer each time, and every fifth ends in CRLF.
    for (size_t i = 0; i < 260; ++i)
      text += cases[c].line(i) + (i % 5 == 0 ? "\r\n" : "\n");
    // Some logs end without a line feed, right after a count or a bad byte.
    if (c % 2 == 1) text += cases[c].line(3);
    auto path = home.write(".claude/projects/edges/c" + std::to_string(c) + ".jsonl", text);
    // Each log is an hour older than the one before, all within the week.
    set_mtime(path, kNow - 3600 * static_cast<int64_t>(c + 1));
  }
  UsageStats want = reference::usage_stats(home.path(), at(kNow));
  ASSERT_GT(want.totalInputTokens, 0u);
  // These buffer sizes put read ends just before, at and just after multiples of 64 and 128.
  for (size_t buffer : {1, 9, 63, 64, 65, 100, 127, 128, 129, 200, 4096, 256 << 10})
    EXPECT_EQ(scan(buffer, 2), want) << "buffer " << buffer;
  // Ranges of 97 and 1000 bytes with a 300-byte buffer cut the logs at places unrelated to line
  // lengths.
  for (uint64_t range : {uint64_t{97}, uint64_t{1000}})
    EXPECT_EQ(scan(300, 3, range), want) << "range " << range;
}

// Logs of more projects than keep their directory open are opened by their whole path.
TEST_F(UsageTest, ManyProjectsAreAllCounted) {
  for (int p = 0; p < 150; ++p)
    home.write(".claude/projects/p" + std::to_string(p) + "/s.jsonl", usage_line(p, 1));
  // Project p writes p input, so p0 gives 0 input and 1 output yet still counts as a session,
  // making 150.
  UsageStats want = reference::usage_stats(home.path(), at(kNow));
  EXPECT_EQ(want.sessionsCount, 150u);
  EXPECT_EQ(scan(4096, 3), want);
}

TEST_F(UsageTest, WithoutTheProjectsDirectoryEverythingIsZero) {
  // There is no projects folder under the temporary home, so the stats equal a default UsageStats
  // and the cost row still reads four decimals.
  auto s = scan();
  EXPECT_EQ(s, UsageStats{});
  EXPECT_EQ(usage_summary_rows(s)[3]["value"], "$0.0000");
}

// Each vector form of the line and key search finds the same places as the plain loop, on
// buffers dense with line feeds, the key anchor, its parts and bytes above ASCII.
TEST_F(UsageTest, EverySearchFormFindsThePlacesThePlainLoopFinds) {
  // variants[0] is taken as the plain loop whose answers every form must match, and it is checked
  // against itself too.
  auto variants = usage_detail::next_event_variants();
  ASSERT_FALSE(variants.empty());
  const std::vector<std::string> pieces = {
      "\n",       "okens\":",    "okens\"",      "k",       ":", "o", "\xc3\xa9",
      "abcdefgh", "\"usage\":{", "tokens\": 12", "        "};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string buf;
    // Buffers of 1 to 700 bytes are built piece by piece until they reach the target, so they may
    // run up to a piece past it.
    size_t target = 1 + rng() % 700;
    while (buf.size() < target) {
      size_t pick = rng() % pieces.size();
      // Mostly filler, so long stretches with no event cross whole vector blocks.
      if (rng() % 4) pick = pieces.size() - 1 - rng() % 2;
      buf += pieces[pick];
    }
    const size_t n = buf.size();
    for (size_t s = 0; s < n; s += 1 + rng() % 37) {
      // limit falls anywhere from s to n inclusive, so the empty stretch where s == limit is tried
      // too.
      size_t limit = s + rng() % (n - s + 1);
      bool plain_high = false;
      usage_detail::EventCursor plain_cursor;
      size_t want = variants[0].find(buf.data(), s, limit, n, plain_high, plain_cursor);
      for (const auto& v : variants) {
        bool high = false;
        usage_detail::EventCursor cursor;
        size_t got = v.find(buf.data(), s, limit, n, high, cursor);
        ASSERT_EQ(got, want) << v.name << " round " << round << " from " << s << " to " << limit;
        // The high flag may only widen. A form must report a byte above 127 wherever the plain
        // loop does, and may report one the plain loop does not only if such a byte lies between s
        // and 128 bytes past the place found.
        if (plain_high) {
          EXPECT_TRUE(high) << v.name << " round " << round;
        }
        if (high && !plain_high) {
          // Allowed only when such a byte stands a little past the place found.
          size_t end = std::min(n, got + 128);
          bool any = false;
          for (size_t i = s; i < end; ++i)
            any |= static_cast<unsigned char>(buf[i]) >= 0x80;
          EXPECT_TRUE(any) << v.name << " round " << round;
        }
      }
    }
    // As the scan searches: on from each place found, with the cursor kept, to one limit; the
    // places and which stretches between them hold a byte above ASCII are the plain loop's.
    const size_t limit = n - rng() % std::min<size_t>(n, 8);
    auto walk = [&](usage_detail::NextEvent find) {
      std::vector<std::pair<size_t, bool>> out;
      usage_detail::EventCursor cursor;
      // Each step starts one past the last place, with the same cursor. A form that carries wrong
      // state between calls therefore fails here even where single calls agree. The walk ends once
      // a place reaches limit - 1 or beyond.
      for (size_t s = 0; s < limit;) {
        bool high = false;
        size_t at = find(buf.data(), s, limit, n, high, cursor);
        out.emplace_back(at, high);
        s = at + 1;
      }
      return out;
    };
    auto want = walk(variants[0].find);
    for (const auto& v : variants) {
      auto got = walk(v.find);
      ASSERT_EQ(got.size(), want.size()) << v.name << " round " << round;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].first, want[i].first) << v.name << " round " << round << " event " << i;
        // Only the plain loop's true flags must be matched here; an extra true from a form is not
        // checked in the walk.
        if (want[i].second) {
          EXPECT_TRUE(got[i].second) << v.name << " round " << round << " event " << i;
        }
      }
    }
  }
}

} // namespace
} // namespace mirevolt
