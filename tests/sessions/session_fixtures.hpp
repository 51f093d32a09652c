#pragma once
#include "core/sessions/list.hpp"
// Agent log fixtures in a temporary home: compact JSON lines, exact sizes, chosen times.
#include "support/temp_dir.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace mirevolt::testing {

// Seconds since the epoch used as "now" by the scans in tests.
inline constexpr int64_t kNow = 1'750'000'000;

inline std::chrono::system_clock::time_point at(int64_t seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanos));
}

inline void set_mtime(const std::filesystem::path& p, int64_t seconds, int64_t nanos = 0) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The lines joined with "\n", then a padding line so the text is exactly `size` bytes.
inline std::string padded(const std::vector<std::string>& lines, size_t size = 0) {
  std::string text;
  for (const auto& l : lines)
    text += l + "\n";
  if (size > text.size()) {
    std::string head = R"({"type":"pad","p":")";
    std::string tail = "\"}\n";
    size_t fill = size - text.size();
    if (fill >= head.size() + tail.size())
      text += head + std::string(fill - head.size() - tail.size(), 'x') + tail;
    else
      text += std::string(fill - 1, ' ') + "\n";
  }
  return text;
}

inline std::string claude_user(std::string_view cwd, std::string_view branch,
                               std::string_view text) {
  return std::string(R"({"type":"user","cwd":")") + std::string(cwd) + R"(","gitBranch":")" +
         std::string(branch) + R"(","message":{"role":"user","content":")" + std::string(text) +
         R"("}})";
}

inline std::string claude_reply(std::string_view text) {
  return std::string(R"({"type":"assistant","message":{"role":"assistant","content":")") +
         std::string(text) + R"("}})";
}

// An assistant line as the agent writes it: the reply in content parts, the line's own
// "type" after the message object.
inline std::string claude_parts(std::string_view parts) {
  return std::string(
             R"({"parentUuid":"5b0c","isSidechain":false,"cwd":"/home/u/ws","sessionId":"s1",)"
             R"("version":"2.1.39","gitBranch":"main","message":{"model":"claude-opus",)"
             R"("id":"msg_01","type":"message","role":"assistant","content":[)") +
         std::string(parts) +
         R"(],"stop_reason":null,"usage":{"input_tokens":4,"output_tokens":12}},)"
         R"("type":"assistant","uuid":"9d1e","timestamp":"2026-01-05T10:00:00.000Z"})";
}

inline std::string text_part(std::string_view text) {
  return R"({"type":"text","text":")" + std::string(text) + R"("})";
}

// Lines that follow a log's head, and the preview they must give.
struct PreviewCase {
  std::string label;
  std::vector<std::string> lines;
  std::string preview;
};

struct AgentHome {
  TempDir dir;
  const std::filesystem::path& home() const { return dir.path(); }

  std::filesystem::path claude(std::string_view project, std::string_view id,
                               const std::string& text, int64_t age_seconds = 60) const {
    auto p = dir.write(
        ".claude/projects/" + std::string(project) + "/" + std::string(id) + ".jsonl", text);
    set_mtime(p, kNow - age_seconds);
    return p;
  }
  std::filesystem::path codex(std::string_view rel, const std::string& text,
                              int64_t age_seconds = 60) const {
    auto p = dir.write(".codex/sessions/" + std::string(rel), text);
    set_mtime(p, kNow - age_seconds);
    return p;
  }
  std::filesystem::path gemini(std::string_view rel, const std::string& text,
                               int64_t age_seconds = 60) const {
    auto p = dir.write(".gemini/tmp/" + std::string(rel), text);
    set_mtime(p, kNow - age_seconds);
    return p;
  }
};

// A scan of `h` for the workspace `root` at the fixed clock.
inline SessionScanInput input(const AgentHome& h, std::string root = "/home/u/ws") {
  return {h.home(), std::move(root), at(kNow)};
}

inline const Session* find(const std::vector<Session>& list, std::string_view id) {
  for (const auto& s : list)
    if (s.id == id) return &s;
  return nullptr;
}

} // namespace mirevolt::testing
