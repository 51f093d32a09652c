#pragma once
// Writes claude agent logs of real bytes shaped like a heavy user's: most logs small, a few
// large; short prompts, assistant replies with the usage object near the end of the line,
// tool calls and tool results whose single lines run from a few KiB to a MiB, escapes and
// non-ASCII text. A few odd logs (CRLF, no final line feed, invalid UTF-8, camelCase keys)
// keep the comparison with the reference honest.
#include "session_home_gen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>

namespace mirevolt::bench {

class ClaudeLogMaker {
public:
  explicit ClaudeLogMaker(uint64_t seed) : rng_(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937_64& rng() { return rng_; }

  // One record, without its line feed.
  std::string line() {
    size_t kind = pick(100);
    if (kind < 10) return user_prompt();
    if (kind < 45) return assistant(text_part(prose(80 + pick(2500))));
    if (kind < 60) return assistant(tool_use(tool_input_bytes()));
    if (kind < 92) return tool_result(tool_result_bytes());
    if (kind < 97) return progress();
    return summary();
  }

private:
  std::string envelope() {
    return R"("parentUuid":")" + bench::uuid(rng_) +
           R"(","isSidechain":false,"userType":"external","cwd":"/home/user/work/project","sessionId":")" +
           bench::uuid(rng_) + R"(","version":"1.0.98","gitBranch":"main",)";
  }

  // The record's last members, without its closing brace.
  std::string trailer_fields(const char* type) {
    return std::string(R"("type":")") + type + R"(","uuid":")" + bench::uuid(rng_) +
           R"(","timestamp":"2025-06-14T10:21:)" + std::to_string(10 + pick(50)) + R"(.512Z")";
  }
  std::string trailer(const char* type) { return trailer_fields(type) + "}"; }

  // JSON string body text: words, escaped quotes and line feeds, one word in 40 non-ASCII
  // (accents, dashes, arrows, box drawing, CJK, emoji).
  std::string prose(size_t bytes) {
    static const char* words[] = {"the",    "parser", "function", "returns", "value",  "tokens",
                                  "buffer", "stream", "config",   "test",    "error",  "const",
                                  "std::",  "{",      "}",        "\\n",     "\\\"",    "if",
                                  "for",    "\\t",    "=>",       "0x1f",    "return", "path/to/file.cpp"};
    static const char* other[] = {"caf\xC3\xA9", "\xE2\x80\x94", "\xE2\x86\x92", "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80",
                                  "\xE6\x97\xA5\xE6\x9C\xAC", "\xE2\x9C\x85", "\xF0\x9F\x9A\x80"};
    std::string out;
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
      out += pick(40) == 0 ? other[pick(std::size(other))] : words[pick(std::size(words))];
      out += ' ';
    }
    return out;
  }

  size_t tool_input_bytes() {
    if (pick(40) == 0) return 50'000 + pick(250'000);
    return 200 + pick(pick(4) == 0 ? 20'000 : 2'000);
  }
  size_t tool_result_bytes() {
    if (pick(25) == 0) return 100'000 + pick(900'000);
    return 300 + pick(pick(3) == 0 ? 20'000 : 3'000);
  }

  std::string text_part(const std::string& text) {
    return R"([{"type":"text","text":")" + text + R"("}])";
  }
  std::string tool_use(size_t bytes) {
    return R"([{"type":"tool_use","id":"toolu_01)" + std::to_string(rng_()) +
           R"(","name":"Write","input":{"file_path":"/home/user/work/project/src/module.cpp","content":")" +
           prose(bytes) + R"("}}])";
  }

  std::string usage() {
    if (pick(50) == 0)
      return R"("usage":{"inputTokens": )" + std::to_string(pick(400)) + R"(,"outputTokens":)" +
             std::to_string(pick(400)) + "}";
    return R"("usage":{"input_tokens":)" + std::to_string(pick(60)) +
           R"(,"cache_creation_input_tokens":)" + std::to_string(pick(9000)) +
           R"(,"cache_read_input_tokens":)" + std::to_string(pick(90000)) +
           R"(,"output_tokens":)" + std::to_string(pick(2000)) + R"(,"service_tier":"standard"})";
  }

  std::string assistant(const std::string& content) {
    return "{" + envelope() + R"("message":{"id":"msg_01)" + std::to_string(rng_()) +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":)" +
           content + R"(,"stop_reason":null,"stop_sequence":null,)" + usage() +
           R"(},"requestId":"req_011)" + std::to_string(rng_()) + R"(",)" + trailer("assistant");
  }

  std::string user_prompt() {
    return "{" + envelope() + R"("message":{"role":"user","content":")" + prose(20 + pick(600)) +
           R"("},)" + trailer("user");
  }

  // The result travels twice, as the agent writes it: in the message and in toolUseResult.
  std::string tool_result(size_t bytes) {
    std::string text = prose(bytes / 2);
    return "{" + envelope() +
           R"("message":{"role":"user","content":[{"tool_use_id":"toolu_01)" +
           std::to_string(rng_()) + R"(","type":"tool_result","content":")" + text +
           R"("}]},)" + trailer_fields("user") +
           R"(,"toolUseResult":{"stdout":")" + text +
           R"(","stderr":"","interrupted":false,"isImage":false}})";
  }

  std::string progress() {
    return "{" + envelope() +
           R"("data":{"type":"hook_progress","hookEvent":"PostToolUse","tool":"Read"},)" +
           trailer("progress");
  }

  std::string summary() {
    return R"({"type":"summary","summary":"About tokens and usage of )" + prose(40) +
           R"(","leafUuid":")" + bench::uuid(rng_) + R"("})";
  }

  std::mt19937_64 rng_;
};

struct ClaudeLogOdds {
  bool crlf = false;
  bool final_lf = true;
};

// Writes at least `bytes` bytes of whole records.
inline void write_claude_log(const std::filesystem::path& path, uint64_t bytes,
                             ClaudeLogMaker& m, ClaudeLogOdds odds = {}) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::string chunk;
  uint64_t written = 0;
  while (written < bytes) {
    std::string l = m.line();
    if (m.pick(2000) == 0) l.insert(l.size() / 2, "\xFF"); // invalid UTF-8
    l += odds.crlf ? "\r\n" : "\n";
    written += l.size();
    chunk += l;
    if (chunk.size() > (1u << 20)) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      chunk.clear();
    }
  }
  if (!odds.final_lf && !chunk.empty()) chunk.pop_back();
  std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fclose(f);
}

inline void set_file_mtime(const std::filesystem::path& p, int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// About `total_mib` MiB of logs in 40 projects: log sizes log-normal around 40 KiB (a mean near
// 200 KiB), capped at 96 MiB; a handful of nested or other-named files the scan must pass over.
inline void generate_claude_tree(const std::filesystem::path& home, uint64_t total_mib,
                                 int64_t now) {
  constexpr int64_t kDay = 86'400;
  auto base = home / ".claude" / "projects";
  ClaudeLogMaker m(42);
  std::lognormal_distribution<double> size_kib(std::log(40.0), 1.8);
  const uint64_t budget = total_mib << 20;
  uint64_t used = 0;
  for (int p = 0; used < budget; p = (p + 1) % 40) {
    auto dir = base / ("-home-user-work-project-" + std::to_string(p));
    std::filesystem::create_directories(dir);
    uint64_t bytes = std::clamp<uint64_t>(static_cast<uint64_t>(size_kib(m.rng()) * 1024), 600,
                                          96u << 20);
    bytes = std::min(bytes, budget - used + 1);
    auto file = dir / (std::to_string(m.rng()()) + ".jsonl");
    write_claude_log(file, bytes, m, {.crlf = m.pick(50) == 0, .final_lf = m.pick(10) != 0});
    set_file_mtime(file, now - static_cast<int64_t>(m.pick(30 * kDay)));
    used += std::filesystem::file_size(file);
    if (m.pick(400) == 0) {
      std::filesystem::create_directories(dir / "nested");
      write_claude_log(dir / "nested" / "deep.jsonl", 4096, m);
      write_claude_log(dir / "notes.txt", 4096, m);
    }
  }
}

} // namespace mirevolt::bench
