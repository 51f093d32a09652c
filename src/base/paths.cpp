/*
 * Finds the user's home directory and the running program's path, checks and repairs UTF-8, and
 * compares paths one component at a time. utf8_lossy and is_valid_utf8 both rest on the decoder
 * from base/unicode.hpp. env_utf8 uses the validity check to refuse a variable with malformed
 * bytes.
 */
#include "base/paths.hpp"

#include "base/unicode.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace mirevolt {

std::filesystem::path home_dir() {
  const char* h = getenv("HOME");
  if (h && *h) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system gives no bound, and 16384 bytes then serves as the
  // getpwuid_r buffer.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return {};
}

Result<std::filesystem::path> executable_path() {
  char buf[PATH_MAX];
  // One byte is held back and the length is taken from n, because readlink writes no terminating
  // NUL.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return failure(os_error_text(errno));
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

namespace {
size_t utf8_seq(std::string_view s, size_t i) {
  char32_t cp;
  return utf8_decode(s, i, cp);
}
} // namespace

bool is_valid_utf8(std::string_view s) {
  return valid_utf8(s);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // A zero length from the decoder marks an invalid sequence: only its first byte is replaced,
      // and decoding resumes at the next byte.
      ++i;
    }
  }
  return out;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool path_is_within(const std::filesystem::path& child, const std::filesystem::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue; // trailing separator
    if (c == child.end() || *c != *r) return false;
    ++c;
  }
  return true;
}

} // namespace mirevolt
