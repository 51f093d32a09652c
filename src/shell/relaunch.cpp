/*
 * Records how this process was started and starts the program again from such a record.
 * record_launch fills one function-local static LaunchRecord, which launch_record hands out;
 * start_again takes any record, copies its argv and environment into C string arrays and
 * posix_spawns the recorded executable in a new session. Only descriptors 0 to 2 reach the child.
 */
#include "shell/relaunch.hpp"

#include "base/paths.hpp"
#include "base/spawn_setup.hpp"

#include <cstring>

extern char** environ;

namespace mirevolt::shell {

namespace {
LaunchRecord& record_slot() {
  static LaunchRecord record;
  return record;
}
} // namespace

void record_launch(int argc, char** argv) {
  LaunchRecord& r = record_slot();
  std::error_code ec;
  if (auto exe = executable_path()) {
    auto real = std::filesystem::canonical(*exe, ec);
    // canonical resolves symlinks; if that fails, the unresolved path is kept rather than leaving
    // the field empty.
    r.executable = ec ? *exe : real;
  }
  r.argv.assign(argv, argv + argc);
  r.environment.clear();
  // The copy is the environment at this moment, so later setenv or unsetenv calls do not reach the
  // record.
  for (char** e = environ; e && *e; ++e)
    r.environment.emplace_back(*e);
}

const LaunchRecord& launch_record() {
  return record_slot();
}

Status start_again(const LaunchRecord& record) {
  if (record.executable.empty()) return failure("The program's own path is unknown");
  std::vector<std::string> argv = record.argv;
  // With no recorded argv, the executable path becomes argv[0], so the child still gets a program
  // name.
  if (argv.empty()) argv.push_back(record.executable.string());
  std::vector<std::string> env = record.environment;
  SpawnAttrs sa;
  sa.reset_child_signals(POSIX_SPAWN_SETSID);
  // In the child, every descriptor from 3 upward is closed.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, record.executable.c_str(), &sa.actions, &sa.attr, cargv.data(),
                       cenv.data());
  // posix_spawn returns its error number instead of setting errno, so rc is what gets turned into
  // text.
  if (rc != 0) return failure(os_error_text(rc));
  return {};
}

} // namespace mirevolt::shell
