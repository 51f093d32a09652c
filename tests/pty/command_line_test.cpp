/*
 * Table tests for finding the session id in a resume command line and a terminal's name, plus a
 * check that ReplayRing keeps exactly its last bytes.
 */
#include "pty/command_line.hpp"
#include "pty/replay_ring.hpp"

#include <gtest/gtest.h>

namespace mirevolt {
namespace {

// One command line and the id expected from it, nullopt where none.
struct SessionIdCase {
  const char* command;
  std::optional<std::string> id;
};

TEST(CommandLine, ResumedSessionId) {
  // An id is the word after "--resume", or after "resume" once a program precedes it; quotes are
  // stripped. A word starting with '-' or an empty one gives none, and a later "--resume y" still
  // counts.
  const SessionIdCase cases[] = {
      {"claude --resume 'abc'", "abc"},
      {"claude --resume '\"abc\"'", "abc"},
      {"claude  --resume\tabc  --verbose", "abc"},
      {"codex resume xyz", "xyz"},
      {"resume xyz", std::nullopt},
      {"claude --resume -x x", std::nullopt},
      {"claude --resume -x --resume y", "y"},
      {"claude --resume", std::nullopt},
      {"claude --resume ''", std::nullopt},
      {"", std::nullopt},
      {"--resume abc", "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resumed_session_id(c.command), c.id) << c.command;
}

TEST(CommandLine, TerminalName) {
  EXPECT_EQ(terminal_name("claude --resume abc"), "claude");
  EXPECT_EQ(terminal_name("  codex"), "codex");
  // Empty or blank commands fall back to "Terminal".
  EXPECT_EQ(terminal_name(""), "Terminal");
  EXPECT_EQ(terminal_name("   "), "Terminal");
}

TEST(ReplayRing, KeepsExactlyTheLastBytesAcrossWraps) {
  // With room for 10: "abc", "defgh", "ij" fill it exactly; "klmnopq" leaves "hijklmnopq"; a
  // 16-byte piece leaves its own last ten, "6789ABCDEF".
  ReplayRing ring(10);
  std::string all;
  const char* pieces[] = {"abc", "defgh", "ij", "klmnopq", "r", "0123456789ABCDEF", "xyz"};
  for (const char* p : pieces) {
    ring.append(p);
    all += p;
    size_t keep = std::min<size_t>(all.size(), 10);
    EXPECT_EQ(ring.contents(), all.substr(all.size() - keep)) << "after " << p;
  }
}

} // namespace
} // namespace mirevolt
