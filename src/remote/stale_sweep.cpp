/*
 * Ends stale copies of this program that still listen on our ports. sweep_stale_listeners runs
 * `netstat -ano`, and listening_pids turns its LISTENING lines for each port in the range into
 * process ids. Each id is killed with SIGKILL only when ours confirms that it belongs to our user
 * and runs `program`.
 */
#include "remote/stale_sweep.hpp"

#include "base/paths.hpp"
#include "base/process.hpp"

#include <cctype>
#include <charconv>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {
namespace {

std::string_view last_field(std::string_view line) {
  auto end = line.find_last_not_of(" \t\r");
  if (end == std::string_view::npos) return {};
  line = line.substr(0, end + 1);
  auto start = line.find_last_of(" \t");
  return start == std::string_view::npos ? line : line.substr(start + 1);
}

// The line holds ":{port}" not followed by another digit: ":3210" is not ":32100".
bool has_port(std::string_view line, std::string_view needle) {
  // Every occurrence is tried, so a line holding ":32100" and later ":3210 " still matches port
  // 3210.
  for (size_t at = line.find(needle); at != std::string_view::npos;
       at = line.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return true;
  }
  return false;
}

// The pid's /proc entry must have our uid and its exe link must equal `program` made canonical;
// any failure to read either counts as not ours.
bool ours(uint32_t pid, const std::filesystem::path& program) {
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  if (stat(proc.c_str(), &st) != 0 || st.st_uid != getuid()) return false;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec) return false;
  auto want = std::filesystem::weakly_canonical(program, ec);
  return !ec && exe == want;
}

} // namespace

std::set<uint32_t> listening_pids(std::string_view out, uint16_t first_port, uint16_t last_port,
                                  uint32_t own_pid) {
  std::set<uint32_t> pids;
  // The counter is 32-bit, so a range ending at 65535 stops instead of wrapping.
  for (uint32_t port = first_port; port <= last_port; ++port) {
    std::string needle = ":" + std::to_string(port);
    std::string_view rest = out;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!has_port(line, needle) || line.find("LISTENING") == std::string_view::npos) continue;
      std::string_view field = last_field(line);
      uint32_t pid = 0;
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
      // The last field must be all digits; a header line or a stray word is skipped.
      if (ec != std::errc() || end != field.data() + field.size()) continue;
      if (pid != 0 && pid != own_pid) pids.insert(pid);
    }
  }
  return pids;
}

bool sweep_stale_listeners(uint16_t first_port, uint16_t last_port,
                           const std::filesystem::path& program) {
  ProcessResult listing = run_process(
      {.argv = {"netstat", "-ano"}, .timeout = std::chrono::seconds(10), .max_output = 4 << 20});
  // When netstat cannot be started, nothing is killed and the result is false.
  if (!listing.started) return false;
  bool killed = false;
  for (uint32_t pid : listening_pids(utf8_lossy(listing.out), first_port, last_port,
                                     static_cast<uint32_t>(getpid()))) {
    if (!ours(pid, program)) continue;
    // The result is true when at least one kill succeeded.
    killed |= ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  }
  return killed;
}

} // namespace mirevolt
