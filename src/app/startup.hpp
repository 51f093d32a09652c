#pragma once
// Process start: environment clean-up and the configuration thread with a large stack.
#include <functional>
#include <optional>
#include <string>

namespace mirevolt {

// Removes CLAUDECODE from this process's environment; call before any thread exists.
void remove_inherited_agent_env();

inline constexpr size_t kConfigThreadStack = 8u << 20;

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it. Returns the
// system's error text when the thread cannot be created.
std::optional<std::string> run_on_thread_with_stack(size_t stack_bytes,
                                                    const std::function<void()>& fn);

} // namespace mirevolt
