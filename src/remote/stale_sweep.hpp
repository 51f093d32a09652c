#pragma once
// Before binding: ends stale copies of this program that still listen on our ports, as
// `netstat -ano` lists them. Nothing else is ever killed.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

namespace mirevolt {

// Pids on lines that hold ":{port}" (the whole port: no digit follows) and "LISTENING" for a
// port of the range, read from the line's last field; never 0 or `own_pid`.
std::set<uint32_t> listening_pids(std::string_view netstat_output, uint16_t first_port,
                                  uint16_t last_port, uint32_t own_pid);

// Runs the sweep: kills a listed pid only when /proc/<pid>/exe is `program` and its owner is
// us. True when something was killed (the caller waits a second before binding).
bool sweep_stale_listeners(uint16_t first_port, uint16_t last_port,
                           const std::filesystem::path& program);

} // namespace mirevolt
