/*
 * Codex and Gemini scanners run against fake agent homes built with AgentHome. Each test writes
 * rollout logs, index lines or chat files of chosen content, size and age. It then runs
 * scan_codex_sessions, scan_gemini_sessions or get_sessions on input(h) and checks the Session
 * records that come back. The helpers below paste their values into JSON text unescaped, so
 * callers pass plain text. The merge tests show per-agent caps (30 claude, 20 codex, 20 gemini)
 * applied before the overall cut, with ties in age ordered claude, codex, gemini.
 */
#include "core/sessions/list.hpp"
#include "sessions/session_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace mirevolt::testing {
namespace {

// The two ids differ only in their last character, so a lookup must match the whole id.
constexpr const char* kId1 = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kId2 = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

// One session_meta line: the payload id becomes the session id, and the payload cwd decides the
// workspace filter and the project.
std::string meta(std::string_view id, std::string_view cwd) {
  return std::string(
             R"({"timestamp":"2025-06-01T10:00:00Z","type":"session_meta","payload":{"id":")") +
         std::string(id) + R"(","cwd":")" + std::string(cwd) + R"("}})";
}
// An event_msg user_message line; when the index gives no name, the tests expect its content as
// the session name.
std::string user_message(std::string_view text) {
  return std::string(R"({"type":"event_msg","payload":{"type":"user_message","content":")") +
         std::string(text) + R"("}})";
}
// A response_item with one output_text part; the last such text in a log is the preview.
std::string output_text(std::string_view text) {
  return std::string(
             R"({"type":"response_item","payload":{"content":[{"type":"output_text","text":")") +
         std::string(text) + R"("}]}})";
}

// Six rollouts go in and four come out. rollout-small is one byte under the 512 bytes that
// rollout-a passes with. rollout-outside has cwd /home/u/wsx, which shares the text prefix of the
// workspace /home/u/ws but is not inside it.
TEST(CodexScan, RecordsFromRollouts) {
  AgentHome h;
  // kId1 appears on two index lines; the later one is the name expected below.
  h.dir.write(".codex/session_index.jsonl",
              std::string(R"({"id":")") + kId1 + R"(","thread_name":"old name"})" + "\n" +
                  R"({"id":")" + kId1 + R"(","thread_name":"Fix the parser"})" + "\n");
  h.codex(
      "2025/06/01/rollout-a.jsonl",
      padded({meta(kId1, "/home/u/ws/app"), user_message("parse it"), output_text("parsed")}, 512));
  h.codex("2025/06/02/rollout-b.jsonl",
          padded({meta(kId2, "/home/u/ws"), user_message("second task")}, 600));
  // No session_meta line here. The checks on c below expect the file stem as id, its first 12
  // characters (rollout-nome) as name, and the cwd from the turn_context payload.
  h.codex("rollout-nometa.jsonl",
          padded({R"({"type":"turn_context","payload":{"cwd":"/home/u/ws/z"}})"}, 600));
  // The cwd appears only inside a <cwd> tag in message text.
  h.codex("rollout-tag.jsonl",
          padded({R"({"type":"message","text":"<cwd>/home/u/ws/tagged</cwd>"})"}, 600));
  h.codex("rollout-small.jsonl", padded({meta("small", "/home/u/ws")}, 511));
  h.codex("rollout-outside.jsonl", padded({meta("out", "/home/u/wsx")}, 600));

  auto list = scan_codex_sessions(input(h));
  ASSERT_EQ(list.size(), 4u);
  const Session* a = find(list, kId1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "Fix the parser"); // the index name wins over the user message
  // The project is the first path component under the workspace; b below has its cwd equal to the
  // workspace and gets (root).
  EXPECT_EQ(a->project, "app");
  EXPECT_EQ(a->preview, "parsed");
  // Codex records carry no branch and get the placeholder "-".
  EXPECT_EQ(a->branch, "-");
  EXPECT_EQ(a->agent, "codex");
  const Session* b = find(list, kId2);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "second task");
  EXPECT_EQ(b->project, "(root)");
  // b has no output_text line, so its preview stays empty.
  EXPECT_EQ(b->preview, "");
  const Session* c = find(list, "rollout-nometa");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "rollout-nome");
  EXPECT_EQ(c->cwd, "/home/u/ws/z");
  const Session* d = find(list, "rollout-tag");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cwd, "/home/u/ws/tagged");
}

TEST(CodexScan, ThreadNamesFromTheIndex) {
  struct Case {
    std::string index;
    std::string name;
  };
  // Each case pairs an index text with the name expected for the logged session. Key order does
  // not matter, and only a top-level id counts, not thread_id or a nested id. Repeated keys and
  // repeated lines resolve to the later value, and a trailing CR is dropped. A line cut off
  // mid-string, or an index ending in an invalid byte, leaves the user message from the log as the
  // name.
  const Case cases[] = {
      {R"({"id":"s1","thread_name":"A"})", "A"},
      {R"({"thread_name":"A","id":"s1"})", "A"},
      {R"({"thread_id":"s1","thread_name":"A"})", "from log"},
      {R"({"id":"","id":"s1","thread_name":"A"})", "A"},
      {R"({"id":"s2","x":{"id":"s1"},"thread_name":"A"})", "from log"},
      {R"({"id":"s1","thread_name":"","thread_name":"B"})", "B"},
      {R"({"id":"s1","thread_name":"A"})"
       "\n"
       R"({"id":"s1","thread_name":"B"})",
       "B"},
      {R"({"id":"s1","thread_name":"B"})"
       "\r\n",
       "B"},
      {R"({"id":"s1","thread_name":"A)", "from log"},
      {R"({"id":"s1","thread_name":"Ünïcode \"x"})", "Ünïcode \\"},
      {R"({"id":"s1","thread_name":"A"})"
       "\n\xff",
       "from log"},
  };
  // "s1" is the logged session, "s2" another.
  auto ids = [](std::string text) {
    // Replaces each short placeholder with its full id. Resuming the search at the replaced spot
    // cannot loop, since neither full id contains s1 or s2.
    for (auto [from, to] : {std::pair{"s1", kId1}, std::pair{"s2", kId2}})
      for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p))
        text.replace(p, 2, to);
    return text;
  };
  // A fresh home per case keeps one case's index from reaching the next.
  for (const auto& c : cases) {
    AgentHome h;
    h.dir.write(".codex/session_index.jsonl", ids(c.index));
    h.codex("2025/06/01/rollout-a.jsonl",
            padded({meta(kId1, "/home/u/ws"), user_message("from log")}, 600));
    auto list = scan_codex_sessions(input(h));
    ASSERT_EQ(list.size(), 1u) << c.index;
    EXPECT_EQ(list[0].name, c.name) << c.index;
  }
}

TEST(CodexScan, PreviewIsTheLastOutputTextCut) {
  std::string long_reply(500, 'c');
  std::string reasoning =
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"think"}]}})";
  // The last output_text wins even when long, and is cut to 120 characters. Escapes such as \"
  // stay as written. A two-character escape that would straddle the cut is dropped whole, leaving
  // 119 characters. A later reasoning item does not replace the reply.
  const PreviewCase cases[] = {
      {"long reply cut, not skipped",
       {output_text("short"), output_text(long_reply)},
       long_reply.substr(0, 120)},
      {"escaped quotes kept whole", {output_text(R"(say \"hi\" twice)")}, R"(say \"hi\" twice)"},
      {"escape across the cut",
       {output_text(std::string(119, 'c') + R"(\nmore)")},
       std::string(119, 'c')},
      {"reasoning after the reply", {output_text("the answer"), reasoning}, "the answer"},
  };
  for (const auto& c : cases) {
    AgentHome h;
    // Every log starts with session_meta, so it has an id and a cwd inside the workspace.
    std::vector<std::string> lines = {meta(kId1, "/home/u/ws")};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    // Padding to 2000 bytes keeps each log above the size floor whatever the case adds.
    h.codex("rollout-a.jsonl", padded(lines, 2000));
    auto list = scan_codex_sessions(input(h));
    ASSERT_EQ(list.size(), 1u) << c.label;
    EXPECT_EQ(list[0].preview, c.preview) << c.label;
  }
}

// An index with entries but no rollout logs yields an empty list, so index names alone never
// create sessions.
TEST(CodexScan, NoSessionsDirectoryMeansNoList) {
  AgentHome h;
  h.dir.write(".codex/session_index.jsonl", R"({"id":"x","thread_name":"y"})");
  EXPECT_TRUE(scan_codex_sessions(input(h)).empty());
}

// Builds a Gemini chat file. id_member is pasted in raw and must carry its own trailing comma; an
// empty one leaves the id out. Messages are comma-joined, and a 300-byte pad keeps the file above
// the 256-byte floor tested in SizeThreshold.
std::string chat(std::string_view id_member, std::vector<std::string> messages) {
  std::string text =
      "{" + std::string(id_member) + R"("startTime":"2025-06-01T10:00:00Z","messages":[)";
  for (size_t i = 0; i < messages.size(); ++i)
    text += (i ? "," : "") + messages[i];
  text += R"(],"pad":")" + std::string(300, 'p') + "\"}";
  return text;
}
// content is raw JSON: either a part array or a plain string.
std::string gemini_user(std::string_view content) {
  return std::string(R"({"id":"m","type":"user","content":)") + std::string(content) + "}";
}

TEST(GeminiScan, RecordsFromChats) {
  AgentHome h;
  std::string long_text(90, 'g');
  h.gemini("hash1/chats/session-a.json", chat(R"("sessionId":"gem-aaaaaaaaaaaa-1",)",
                                              {gemini_user(R"([{"text":"hello gemini"}])"),
                                               R"({"type":"gemini","content":"hi"})"}));
  // The expected name is the first non-empty text part of a user message. The empty part and the
  // plain string are passed over, the part without text is skipped, and the 90-character text is
  // cut to 80.
  h.gemini("hash1/chats/session-b.json",
           chat(R"("sessionId":"gem-bbbbbbbbbbbb-2",)",
                {gemini_user(R"([{"text":""}])"), gemini_user(R"("plain")"),
                 gemini_user(R"([{"x":1},{"text":")" + long_text + R"("}])")}));
  // No user text at all, so the name falls back to the first 12 characters of the id.
  h.gemini("hash2/chats/session-c.json",
           chat(R"("sessionId":"gem-cccccccccccc-3",)", {gemini_user(R"([{"text":""}])")}));
  h.gemini("hash2/chats/session-missing.json", chat("", {gemini_user(R"([{"text":"x"}])")}));
  h.gemini("hash2/chats/session-empty.json",
           chat(R"("sessionId":"",)", {gemini_user(R"([{"text":"x"}])")}));
  h.gemini("hash2/chats/other.json", chat(R"("sessionId":"other",)", {}));
  h.gemini("hash2/chats/session-bad.json", std::string(300, '{'));
  h.gemini("hash2/chats/session-small.json", R"({"sessionId":"small","messages":[]})");

  // Gemini chats give no cwd here; as the loop checks, each record takes the cwd passed to input
  // and the fixed project (gemini).
  auto list = scan_gemini_sessions(input(h, "/home/u/ws"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(find(list, "gem-aaaaaaaaaaaa-1")->name, "hello gemini");
  EXPECT_EQ(find(list, "gem-bbbbbbbbbbbb-2")->name, std::string(80, 'g'));
  EXPECT_EQ(find(list, "gem-cccccccccccc-3")->name, "gem-cccccccc");
  for (const auto& s : list) {
    EXPECT_EQ(s.project, "(gemini)");
    EXPECT_EQ(s.cwd, "/home/u/ws");
    EXPECT_EQ(s.branch, "-");
    EXPECT_EQ(s.preview, "");
    EXPECT_EQ(s.agent, "gemini");
  }
}

TEST(GeminiScan, SizeThreshold) {
  for (size_t size : {255u, 256u}) {
    AgentHome h;
    std::string text = R"({"sessionId":"s","messages":[],"pad":")";
    // The 2 accounts for the closing quote and brace added after the pad, so the file is exactly
    // size bytes.
    text += std::string(size - text.size() - 2, 'p') + "\"}";
    ASSERT_EQ(text.size(), size);
    h.gemini("h/chats/session-s.json", text);
    // 256 bytes is the smallest size accepted.
    EXPECT_EQ(scan_gemini_sessions(input(h)).size(), size == 256 ? 1u : 0u) << size;
  }
}

// Ages step by 3 per agent and are offset by one, so no two sessions tie. Each agent keeps its
// newest: claude ages 100 to 187, codex 101 to 158, gemini 102 to 159. Of those 70, everything up
// to age 147 is 48 sessions, then claude16 at 148 and codex16 at 149 fill places 49 and 50.
TEST(SessionMerge, CapsPerAgentThenOverall) {
  AgentHome h;
  // Ages interleave the agents so that the caps decide which sessions survive.
  for (int i = 0; i < 40; ++i)
    h.claude("p", "claude" + std::to_string(i),
             padded({claude_user("/home/u/ws", "main", "c")}, 2048), 100 + i * 3);
  for (int i = 0; i < 25; ++i)
    h.codex("rollout-" + std::to_string(i) + ".jsonl",
            padded({R"({"type":"session_meta","payload":{"sessionId":"codex)" + std::to_string(i) +
                    R"(","cwd":"/home/u/ws"}})"},
                   600),
            101 + i * 3);
  for (int i = 0; i < 25; ++i)
    h.gemini("h/chats/session-" + std::to_string(i) + ".json",
             chat(R"("sessionId":"gemini)" + std::to_string(i) + "\",", {}), 102 + i * 3);

  auto all = get_sessions(input(h));
  ASSERT_EQ(all.size(), 50u);
  // Expected: each agent's newest (30, 20, 20) merged by age, the 50 newest of those.
  std::vector<std::pair<int, std::string>> expected;
  for (int i = 0; i < 30; ++i)
    expected.push_back({100 + i * 3, "claude" + std::to_string(i)});
  for (int i = 0; i < 20; ++i)
    expected.push_back({101 + i * 3, "codex" + std::to_string(i)});
  for (int i = 0; i < 20; ++i)
    expected.push_back({102 + i * 3, "gemini" + std::to_string(i)});
  // Ascending age is newest first, the order get_sessions returns.
  std::sort(expected.begin(), expected.end());
  for (size_t i = 0; i < 50; ++i)
    EXPECT_EQ(all[i].id, expected[i].second) << i;
  // Each scanner on its own already applies its cap.
  EXPECT_EQ(scan_claude_sessions(input(h)).size(), 30u);
  EXPECT_EQ(scan_codex_sessions(input(h)).size(), 20u);
  EXPECT_EQ(scan_gemini_sessions(input(h)).size(), 20u);
}

// All three share age 500 and are written gemini first, yet the result follows agent order.
TEST(SessionMerge, EqualTimesKeepAgentOrder) {
  AgentHome h;
  h.gemini("h/chats/session-g.json", chat(R"("sessionId":"g",)", {}), 500);
  h.codex(
      "r.jsonl",
      padded({R"({"type":"session_meta","payload":{"sessionId":"x","cwd":"/home/u/ws"}})"}, 600),
      500);
  h.claude("p", "c", padded({claude_user("/home/u/ws", "m", "c")}, 2048), 500);
  auto all = get_sessions(input(h));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].agent, "claude");
  EXPECT_EQ(all[1].agent, "codex");
  EXPECT_EQ(all[2].agent, "gemini");
}

TEST(SessionMerge, SideBySideScansGiveTheSequentialMerge) {
  AgentHome h;
  // Every age is shared by all three agents, so only the merge rule orders equal times.
  for (int i = 0; i < 35; ++i) {
    std::string n = std::to_string(i);
    // Each agent is spread over several folders (p0 to p2, three dated directories, h0 and h1), so
    // each scan combines several sources.
    h.claude("p" + std::to_string(i % 3), "claude" + n,
             padded({claude_user("/home/u/ws", "main", "c")}, 2048), 100 + i);
    h.codex("2025/06/0" + std::to_string(i % 3 + 1) + "/rollout-" + n + ".jsonl",
            padded({R"({"type":"session_meta","payload":{"sessionId":"codex)" + n +
                    R"(","cwd":"/home/u/ws"}})"},
                   600),
            100 + i);
    h.gemini("h" + std::to_string(i % 2) + "/chats/session-" + n + ".json",
             chat(R"("sessionId":"gemini)" + n + "\",", {}), 100 + i);
  }
  // Each agent's newest up to its cap, then newest first with claude, codex, gemini on ties.
  struct Entry {
    int age;
    int agent;
    std::string id;
  };
  std::vector<Entry> expected;
  // These caps match the per-agent counts asserted in CapsPerAgentThenOverall.
  const std::pair<const char*, int> agents[] = {{"claude", 30}, {"codex", 20}, {"gemini", 20}};
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < agents[a].second; ++i)
      expected.push_back({100 + i, a, agents[a].first + std::to_string(i)});
  // Sorting by age, then by agent index, gives the tie order claude, codex, gemini.
  std::sort(expected.begin(), expected.end(), [](const Entry& x, const Entry& y) {
    return std::tie(x.age, x.agent) < std::tie(y.age, y.agent);
  });
  expected.resize(kSessionCap);

  // Twenty runs must each give exactly this order, so the result must not vary from run to run.
  for (int run = 0; run < 20; ++run) {
    auto all = get_sessions(input(h));
    ASSERT_EQ(all.size(), kSessionCap);
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i].id, expected[i].id) << "run " << run << ", place " << i;
      ASSERT_EQ(all[i].agent, agents[expected[i].agent].first);
    }
  }
}

TEST(SessionMerge, FilteredLogsDoNotUseUpTheCap) {
  AgentHome h;
  // The 40 newest logs are outside the workspace; the 30 older ones inside must all be found.
  for (int i = 0; i < 40; ++i)
    h.claude("p", "out" + std::to_string(i), padded({claude_user("/elsewhere", "m", "o")}, 2048),
             10 + i);
  // Only the 30 newest of these 35 are kept: in0 to in29, ages 1000 to 1029.
  for (int i = 0; i < 35; ++i)
    h.claude("p", "in" + std::to_string(i), padded({claude_user("/home/u/ws", "m", "i")}, 2048),
             1000 + i);
  // The forty newer logs outside the workspace are passed over without counting toward the cap.
  auto list = scan_claude_sessions(input(h));
  ASSERT_EQ(list.size(), 30u);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(list[i].id, "in" + std::to_string(i));
}

} // namespace
} // namespace mirevolt::testing
