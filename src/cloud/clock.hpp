#pragma once
// The cloud clock and the waits of the cloud loops, both replaceable by tests.
#include "base/task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace mirevolt {

// Epoch milliseconds of the system clock (0 before the epoch), or of the installed clock.
int64_t cloud_now_ms();
// An empty function restores the system clock.
void set_cloud_clock(std::function<int64_t()> clock);

// Waits `seconds` or until the task is aborted; false when aborted.
using CloudSleeper = std::function<bool(TaskControl&, std::chrono::seconds)>;
bool cloud_sleep(TaskControl& task, std::chrono::seconds seconds);
// An empty function restores the task's own abortable sleep.
void set_cloud_sleeper(CloudSleeper sleeper);

} // namespace mirevolt
