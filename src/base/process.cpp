/*
 * Starts children with posix_spawnp and either collects them or lets them go. run_process pipes
 * stdout and stderr and polls both until they close, output_complete reports enough, or the
 * deadline passes. It then reaps the child by pid, killing its whole process group on a time-out.
 * spawn_detached hands reaping to the blocking pool, and spawn_long_lived leaves it to
 * kill_and_reap. Every environment goes through build_environment, which drops the names stored by
 * withhold_from_children; that list is a plain static, so it must be set before threads start
 * children.
 */
#include "base/process.hpp"

#include "base/runtime.hpp"
#include "base/spawn_setup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mirevolt {
namespace {

// Reads one chunk per call. Bytes beyond cap are still read and dropped, so the pipe keeps
// draining. EINTR and EAGAIN keep the stream open; end of file or any other error closes it.
void read_into(int fd, std::string& buf, size_t cap, bool& open) {
  char chunk[65536];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    size_t room = cap > buf.size() ? cap - buf.size() : 0;
    buf.append(chunk, std::min(room, static_cast<size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

// Written once before any thread starts, only read afterwards.
std::vector<std::string>& withheld_names() {
  static std::vector<std::string> names;
  return names;
}

} // namespace

void withhold_from_children(std::vector<std::string> names) {
  withheld_names() = std::move(names);
}

std::vector<std::string> build_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  // Each inherited NAME=value is kept unless a change or a withheld name matches it, and an entry
  // without '=' counts whole as its name. Changes with a value are appended afterwards, so a
  // change replaces a variable and a removal just drops it.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    bool replaced = false;
    for (const auto& c : changes)
      replaced |= (c.name == name);
    for (const auto& w : withheld_names())
      replaced |= (w == name);
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& c : changes)
    if (c.value) env.push_back(c.name + "=" + *c.value);
  return env;
}

std::optional<std::string> find_on_path(const std::string& program,
                                        std::optional<std::string_view> search_path) {
  if (program.empty()) return std::nullopt;
  // A name containing a slash is not searched: it is returned as given when it is executable.
  if (program.find('/') != std::string::npos)
    return access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
  const char* path = getenv("PATH");
  std::string_view rest = search_path ? *search_path
                          : path      ? std::string_view(path)
                                      : std::string_view("/usr/local/bin:/usr/bin:/bin");
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element, as in "a::b" or a leading colon, means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::nullopt;
}

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult result;
  if (options.argv.empty()) {
    result.spawn_error = os_error_text(EINVAL);
    return result;
  }
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of any child another thread spawns meanwhile; this child
  // gets its ends through dup2, which clears the flag on the new descriptor.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.spawn_error = os_error_text(errno);
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.spawn_error = os_error_text(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }

  SpawnAttrs sa;
  // Either way the child leads its own process group, which a time-out kills whole.
  if (options.new_session) {
    sa.reset_child_signals(POSIX_SPAWN_SETSID);
  } else {
    sa.reset_child_signals(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, options.cwd->c_str());

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> envv = build_environment(options.env);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(envv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &sa.actions, &sa.attr, cargv.data(), cenv.data());
  // The parent's write ends must close here, or the read ends would never reach end of file after
  // the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.spawn_error = os_error_text(rc);
    return result;
  }
  result.started = true;

  auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                  : std::chrono::steady_clock::time_point::max();
  bool out_open = true, err_open = true;
  bool complete = false;
  while ((out_open || err_open) && !complete) {
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    int wait_ms = -1;
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // Clamped to 2^30 ms so that the poll argument fits in an int.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int ready = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // POLLHUP and POLLERR also lead to a read, which returns 0 or an error and closes that
      // stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == out_pipe[0])
        read_into(out_pipe[0], result.out, options.max_output, out_open);
      else
        read_into(err_pipe[0], result.err, options.max_output, err_open);
    }
    // Checked after each round of reads against all output so far; for the login-shell probe it
    // turns true once both markers have arrived.
    complete = options.output_complete && options.output_complete(result.out);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);

  int status = 0;
  if (complete && options.timeout) {
    // The pipes may still be open in descendants: wait for the process alone, up to the limit.
    while (true) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The process was reaped within the limit, so its status is final and its process group is
    // left alone.
    if (!result.timed_out) {
      if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
      return result;
    }
  }
  // A negative pid signals the whole group, so descendants holding the pipes die too. Without a
  // time-out, the waitpid below waits as long as the child runs.
  if (result.timed_out) kill(-pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Only stdin is redirected: the child shares this process's stdout and stderr, and setsid detaches
// it from the terminal and from our process group.
Status spawn_detached(const std::vector<std::string>& argv_in, const std::vector<EnvChange>& env) {
  if (argv_in.empty()) return failure(os_error_text(EINVAL));
  SpawnAttrs sa;
  sa.reset_child_signals(POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envv = build_environment(env);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(envv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &sa.actions, &sa.attr, cargv.data(), cenv.data());
  if (rc != 0) return failure(os_error_text(rc));
  // Reaped by its own pid, so no zombie is left and no other child is taken.
  auto reaper = process_runtime().blocking_pool().submit([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  // A refused reaper job is only reported, and the spawn still returns success.
  if (!reaper)
    std::fprintf(stderr, "mirevolt: child %d is not reaped: %s\n", static_cast<int>(pid),
                 reaper.error().c_str());
  return {};
}

Result<LongLivedChild> spawn_long_lived(const std::vector<std::string>& argv_in, bool pipe_stderr) {
  if (argv_in.empty()) return failure(os_error_text(EINVAL));
  int err_pipe[2] = {-1, -1};
  if (pipe_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) return failure(os_error_text(errno));
  SpawnAttrs sa;
  sa.reset_child_signals(POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
  if (pipe_stderr) posix_spawn_file_actions_adddup2(&sa.actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envv = build_environment({});
  auto cargv = c_strings(argv);
  auto cenv = c_strings(envv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &sa.actions, &sa.attr, cargv.data(), cenv.data());
  // Closing the write end here leaves the child's processes as its only writers, so the reader
  // sees end of file once all of them exit.
  if (pipe_stderr) close(err_pipe[1]);
  if (rc != 0) {
    if (pipe_stderr) close(err_pipe[0]);
    return failure(os_error_text(rc));
  }
  return LongLivedChild{pid, pipe_stderr ? err_pipe[0] : -1};
}

void kill_and_reap(const LongLivedChild& child) {
  if (child.pid <= 0) return;
  // The group is signalled first and then the child directly, which still reaches the child if it
  // has left the group.
  kill(-child.pid, SIGKILL);
  kill(child.pid, SIGKILL);
  int status;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

} // namespace mirevolt
