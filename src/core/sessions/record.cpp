/*
 * Produces the JSON form of a Session and the texts derived from a log's modification time: a
 * coarse age and an RFC 3339 local timestamp. seconds_since feeds session_age_text and clamps
 * times after `now` to zero. rfc3339_local splits a time into whole seconds and a fraction,
 * converts the seconds to local time and appends the offset.
 */
#include "core/sessions/record.hpp"
#include "base/record_json.hpp"

#include <cstdio>
#include <ctime>

namespace mirevolt {

ordered_json to_json(const Session& s) {
  // The field table is built once; its order sets the key order of the ordered_json output.
  static constexpr auto kFields =
      std::tuple{field("id", &Session::id),           field("name", &Session::name),
                 field("branch", &Session::branch),   field("project", &Session::project),
                 field("cwd", &Session::cwd),         field("age", &Session::age),
                 field("sizeKb", &Session::sizeKb),   field("ts", &Session::ts),
                 field("preview", &Session::preview), field("agent", &Session::agent)};
  return fields_to_json(s, kFields);
}

std::string session_age_text(uint64_t seconds) {
  // Counts round down: 59 gives "0m ago", 3599 gives "59m ago", 7200 gives "2h ago", 90000 gives
  // "1d ago".
  if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
  return std::to_string(seconds / 86400) + "d ago";
}

uint64_t seconds_since(std::chrono::system_clock::time_point modified,
                       std::chrono::system_clock::time_point now) {
  // A modified time at or after `now` reads as 0, so it shows as "0m ago".
  if (modified >= now) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
}

std::string rfc3339_local(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so times before the epoch give a negative fraction. That
  // fraction is moved into range: -1.5 s first gives secs -1 and frac -500000000, then secs -2 and
  // frac 500000000.
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  tm local{};
  // If the local conversion fails, the UTC fields are used instead.
  if (!localtime_r(&t, &local)) gmtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    // Uses the shortest of 3, 6 or 9 digits that is exact: 250 ms gives ".250", and 1500 µs gives
    // ".001500".
    if (frac % 1'000'000 == 0)
      std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1000 == 0)
      std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac / 1000));
    else
      std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    out += digits;
  }
  // tm_gmtoff is seconds east of UTC; -16200 gives "-04:30".
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  out += buf;
  return out;
}

} // namespace mirevolt
