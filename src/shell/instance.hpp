#pragma once
// One process per workspace: the first takes a lock and listens on a socket beside it; a
// later launch for the same workspace asks it to show its window and ends.
#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt::shell {

// Names the instance of this executable (its configuration lives beside it) for a workspace
// window's folder, or for the main window when `workspace` is empty.
std::string instance_key(std::string_view executable, std::string_view workspace);

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};
InstancePaths instance_paths(const std::filesystem::path& runtime_dir, std::string_view key);

// An exclusive lock held while the descriptor is open; not inherited by child processes.
class InstanceLock {
public:
  // Null when another process holds it; the error text when the file cannot be opened.
  static Result<std::optional<InstanceLock>> take(const std::filesystem::path& path);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  void release();

private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The listening socket of the running instance (a stale file is replaced), owner-only.
Result<int> listen_instance_socket(const std::filesystem::path& path);

// Asks the running instance to show its window; true once it answered.
bool ask_to_show(const std::filesystem::path& socket, std::chrono::milliseconds timeout);

// Reads one request from an accepted connection and answers it; true for "show".
bool read_show_request(int connection, std::chrono::milliseconds timeout);

} // namespace mirevolt::shell
