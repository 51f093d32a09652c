/*
 * Builds a synthetic agent-log home under .claude/projects, .codex/sessions (plus
 * .codex/session_index.jsonl) and .gemini/tmp. generate_home builds each log's opening and closing
 * text and passes it to write_sparse, which places the two pieces and sets the file time. A single
 * fixed-seed mt19937_64 supplies ids, sizes and ages in one fixed draw order, so the same counts
 * give the same ids and sizes on every run. File times still follow the current clock.
 */
#pragma once
// Writes a synthetic home with agent logs of realistic sizes. The middle of a large log is
// left as a hole (sparse file): scans read only heads and tails, and the disk stays small.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt::bench {

// Log counts per agent. The workspace is the cwd prefix for most sessions and the root of their
// proj folders.
struct GenCounts {
  int claude = 20000;
  int codex = 5000;
  int gemini = 1000;
  int claude_folders = 200; // project folders the claude logs are spread over
  std::string workspace = "/home/bench/ws";
};

// Head goes at offset 0 and tail ends exactly at size; e.g. head 3000, tail 7100, size 40960 puts
// the tail at 33860, leaving 3000..33860 unwritten. If the file cannot be opened, nothing is
// written and no error is reported.
inline void write_sparse(const std::filesystem::path& p, const std::string& head,
                         const std::string& tail, uint64_t size, time_t mtime) {
  std::filesystem::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A size too small for both pieces is raised so the tail never overlaps the head.
  if (size < head.size() + tail.size()) size = head.size() + tail.size();
  ssize_t w = ::pwrite(fd, head.data(), head.size(), 0);
  w = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
  (void)w;
  // When the tail is empty its pwrite writes nothing, so ftruncate is what gives the file its
  // length.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) perror("ftruncate");
  ::close(fd);
  // Access and modification times are both set to mtime, with whole seconds.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Two 64-bit draws are formatted into 8-4-4-4-12 hex groups; no version or variant bits are set.
inline std::string uuid(std::mt19937_64& rng) {
  char buf[40];
  uint64_t a = rng(), b = rng();
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return buf;
}

// Repeats the line until at least `bytes` are reached, so the result overshoots by up to one line.
inline std::string filler_lines(const std::string& line, size_t bytes) {
  std::string out;
  while (out.size() < bytes)
    out += line + "\n";
  return out;
}

inline void generate_home(const std::filesystem::path& home, const GenCounts& n) {
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> size_kb(3.7, 1.5); // median about 40 KiB
  std::uniform_int_distribution<int> age_s(0, 365 * 86400);
  time_t now = time(nullptr);
  // Draws are clamped to 1..20000 KiB, then raised to `min` so the caller's head and tail always
  // fit.
  auto pick_size = [&](uint64_t min) {
    double kb = std::min(20000.0, std::max(1.0, size_kb(rng)));
    return std::max<uint64_t>(min, static_cast<uint64_t>(kb * 1024));
  };
  // Seven of every ten indices land in the workspace (i=3 gives ws/proj3); the rest go to
  // other0..other10 (i=8 gives other8).
  auto cwd_for = [&](int i) {
    return i % 10 < 7 ? n.workspace + "/proj" + std::to_string(i % 37)
                      : std::string("/home/bench/other") + std::to_string(i % 11);
  };
  std::string progress =
      R"({"type":"progress","data":{"type":"hook_progress","hookEvent":"PostToolUse","tool":"Read"},"uuid":"2f1c0d8e-0000-4000-8000-000000000000","timestamp":"2025-06-01T10:00:00.000Z"})";

  for (int i = 0; i < n.claude; ++i) {
    std::string id = uuid(rng);
    std::string cwd = cwd_for(i);
    std::string head =
        R"({"type":"summary","summary":"Session about things","leafUuid":"x"})"
        "\n"
        R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":")" +
        cwd + R"(","sessionId":")" + id + R"(","version":"2.0.1","gitBranch":"feature/)" +
        std::to_string(i % 50) +
        R"(","type":"user","message":{"role":"user","content":"Please refactor the parser module number )" +
        std::to_string(i) +
        R"("},"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z"})"
        "\n";
    for (int k = 0; k < 20; ++k)
      head += progress + "\n";
    std::string tail =
        filler_lines(progress, 7000) +
        R"({"type":"assistant","message":{"role":"assistant","content":"Done: the parser now streams its input."}})"
        "\n";
    // The folder comes from i modulo claude_folders, independent of the cwd in the log; std::max
    // keeps a zero folder count from dividing by zero.
    auto path = home / ".claude/projects" /
                ("-home-bench-ws-proj" + std::to_string(i % std::max(1, n.claude_folders))) /
                (id + ".jsonl");
    write_sparse(path, head, tail, pick_size(head.size() + tail.size()), now - age_s(rng));
  }

  std::string index;
  for (int i = 0; i < n.codex; ++i) {
    std::string id = uuid(rng);
    // One draw serves as both the file time and the UTC date directory, so a log's path date
    // matches its mtime.
    time_t t = now - age_s(rng);
    tm g{};
    gmtime_r(&t, &g);
    char dir[32];
    std::snprintf(dir, sizeof dir, "%04d/%02d/%02d", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday);
    std::string head =
        R"({"timestamp":"2025-06-01T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
        R"(","timestamp":"2025-06-01T10:00:00Z","cwd":")" + cwd_for(i) +
        R"(","originator":"codex_cli_rs","cli_version":"0.40.0","instructions":null}})"
        "\n"
        R"({"type":"event_msg","payload":{"type":"user_message","content":"Add tests for module )" +
        std::to_string(i) +
        R"(","images":[]}})"
        "\n";
    for (int k = 0; k < 30; ++k)
      head += progress + "\n";
    std::string tail =
        filler_lines(progress, 7000) +
        R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"All tests pass."}]}})"
        "\n";
    // The 512 minimum is below head plus tail, so write_sparse's raise usually decides the floor.
    write_sparse(home / ".codex/sessions" / dir / ("rollout-" + id + ".jsonl"), head, tail,
                 pick_size(512), t);
    // Every third codex log (i = 0, 3, 6, ...) gets an index entry.
    if (i % 3 == 0)
      index += R"({"id":")" + id + R"(","thread_name":"Thread )" + std::to_string(i) +
               R"(","updated_at":"2025-06-01T10:00:00Z"})"
               "\n";
  }
  {
    std::filesystem::create_directories(home / ".codex");
    // The index is written once after the loop; if the open fails, the file is skipped.
    FILE* f = std::fopen((home / ".codex/session_index.jsonl").c_str(), "wb");
    if (f) {
      std::fwrite(index.data(), 1, index.size(), f);
      std::fclose(f);
    }
  }

  for (int i = 0; i < n.gemini; ++i) {
    std::string id = uuid(rng);
    std::string doc = R"({"sessionId":")" + id +
                      R"(","projectHash":"h","startTime":"2025-06-01T10:00:00Z","messages":[)";
    // Between 4 and 63 messages, with even m from the user and odd m from gemini.
    int messages = 4 + static_cast<int>(rng() % 60);
    for (int m = 0; m < messages; ++m) {
      if (m) doc += ",";
      doc +=
          m % 2
              ? R"({"id":"m","type":"gemini","content":"Here is a longer answer with some explanation of the code and what changed in it."})"
              : R"({"id":"m","type":"user","content":[{"text":"Explain file )" + std::to_string(m) +
                    R"("}]})";
    }
    doc += "]}";
    // The whole document is the head, with an empty tail and size equal to its length, so no hole
    // is left.
    write_sparse(home / ".gemini/tmp" / ("hash" + std::to_string(i % 50)) / "chats" /
                     ("session-" + id + ".json"),
                 doc, "", doc.size(), now - age_s(rng));
  }
}

} // namespace mirevolt::bench
