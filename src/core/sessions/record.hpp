#pragma once
// A past agent session found in the agents' own logs, and the texts derived from a log's time.
#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

struct Session {
  std::string id;
  std::string name;
  std::string branch;
  std::string project;
  std::string cwd;
  std::string age;
  uint64_t sizeKb = 0;
  std::string ts;
  std::string preview;
  std::string agent;
};

// The ten fields in declared order.
ordered_json to_json(const Session& session);

// "{}m ago" below an hour, "{}h ago" below a day, else "{}d ago", counts rounded down.
std::string session_age_text(uint64_t seconds);

// Whole seconds from `modified` to `now`; 0 when `modified` lies in the future.
uint64_t seconds_since(std::chrono::system_clock::time_point modified,
                       std::chrono::system_clock::time_point now);

// RFC 3339 in the local time zone with a numeric offset; the fraction only when not zero,
// with 3, 6 or 9 digits.
std::string rfc3339_local(std::chrono::system_clock::time_point time);

} // namespace mirevolt
