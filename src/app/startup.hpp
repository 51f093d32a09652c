#pragma once
// Process start: environment clean-up and the configuration thread with a large stack.
#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mirevolt {

// Removes CLAUDECODE from this process's environment; call before any thread exists.
void remove_inherited_agent_env();

// Raises the soft open-files limit to the hard limit: the remote host's connections, the
// terminals and the files all draw on it. The limit in force afterwards.
uint64_t raise_open_files_limit();

inline constexpr size_t kConfigThreadStack = 8u << 20;

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it. Fails with the
// system's error text when the thread cannot be created.
Status run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

} // namespace mirevolt
