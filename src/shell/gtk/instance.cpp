/*
 * Keeps one running window per instance key. The first launch takes a lock file and listens on a
 * socket; later launches ask the holder through that socket to show its window, then exit.
 * claim_instance retries for up to kAskFor while the holder may still be starting. on_connection
 * runs on the main loop and reads one show request per connection. release_instance removes the
 * watch, socket and lock.
 */
#include "shell/instance.hpp"
#include "shell/gtk/context.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace mirevolt::shell {

namespace {

using namespace std::chrono_literals;

// How long a second launch waits for the first one to answer: it may still be starting.
constexpr auto kAskFor = 10s;
// Each ask waits up to one second; kRequestWait also bounds how long an accepted connection may
// keep the main loop waiting for its request.
constexpr auto kAskEach = 1s;
constexpr auto kRequestWait = 1s;

struct Instance {
  std::optional<InstanceLock> lock;
  std::filesystem::path socket_path;
  int listener = -1;
  guint watch = 0;
};
Instance g_instance;

// A failed accept keeps the watch; an accepted connection is closed whether or not it asked to
// show.
gboolean on_connection(gint listener, GIOCondition, gpointer) {
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return G_SOURCE_CONTINUE;
  bool show = read_show_request(connection, kRequestWait);
  close(connection);
  if (show) show_main_window();
  return G_SOURCE_CONTINUE;
}

} // namespace

bool claim_instance(const std::string& key) {
  InstancePaths paths = instance_paths(g_get_user_runtime_dir(), key);
  auto deadline = std::chrono::steady_clock::now() + kAskFor;
  for (;;) {
    // Either an error (no lock file usable), an empty value (another process holds it), or the
    // lock.
    auto taken = InstanceLock::take(paths.lock);
    if (!taken) {
      // Without a lock file there is no way to find another instance: run as the only one.
      std::fprintf(stderr, "mirevolt: no single-instance lock (%s): %s\n", paths.lock.c_str(),
                   taken.error().c_str());
      return true;
    }
    if (*taken) {
      g_instance.lock = std::move(*taken);
      break;
    }
    // False tells the caller the running instance took over.
    if (ask_to_show(paths.socket, kAskEach)) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "mirevolt: another instance holds %s and does not answer\n",
                   paths.lock.c_str());
      std::fflush(nullptr);
      // fflush first, because _exit skips stdio flushing and destructors.
      _exit(1);
    }
    // Asks of up to 1 s alternate with 100 ms pauses until 10 s have passed.
    std::this_thread::sleep_for(100ms);
  }
  auto listener = listen_instance_socket(paths.socket);
  // This instance still runs and keeps the lock when it cannot listen.
  if (!listener) {
    std::fprintf(stderr, "mirevolt: a second launch cannot reach this window: %s\n",
                 listener.error().c_str());
    return true;
  }
  g_instance.socket_path = paths.socket;
  g_instance.listener = *listener;
  g_instance.watch = g_unix_fd_add(*listener, G_IO_IN, on_connection, nullptr);
  return true;
}

void release_instance() {
  if (g_instance.watch) g_source_remove(g_instance.watch);
  g_instance.watch = 0;
  if (g_instance.listener >= 0) {
    close(g_instance.listener);
    // Unlinked only here, since socket_path is set only after listening succeeded.
    unlink(g_instance.socket_path.c_str());
  }
  g_instance.listener = -1;
  if (g_instance.lock) g_instance.lock->release();
  g_instance.lock.reset();
}

} // namespace mirevolt::shell
