#pragma once
// Past sessions of the `claude`, `codex` and `gemini` agents, read from their own logs.
// Readers never fail: whatever is missing or unreadable is left out.
#include "core/sessions/record.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

struct SessionScanInput {
  std::filesystem::path home;
  std::string workspaceRoot;
  std::chrono::system_clock::time_point now;
};

// Per-agent caps and the cap of the merged list.
inline constexpr size_t kClaudeSessionCap = 30;
inline constexpr size_t kCodexSessionCap = 20;
inline constexpr size_t kGeminiSessionCap = 20;
inline constexpr size_t kSessionCap = 50;
inline constexpr size_t kProjectSessionCap = 20;

// Every agent's sessions inside the workspace, newest first. Reads the configuration.
std::vector<Session> get_sessions();
std::vector<Session> get_sessions(const SessionScanInput& input);

// One agent's sessions, newest first, at most its cap.
std::vector<Session> scan_claude_sessions(const SessionScanInput& input);
std::vector<Session> scan_codex_sessions(const SessionScanInput& input);
std::vector<Session> scan_gemini_sessions(const SessionScanInput& input);

// The `claude` sessions run in a project folder or below it, without previews, newest first.
std::vector<Session> get_sessions_for_project(std::string_view projectPath);
std::vector<Session> get_sessions_for_project(std::string_view projectPath,
                                              const std::filesystem::path& home,
                                              std::chrono::system_clock::time_point now);

} // namespace mirevolt
