/*
 * Process-start helpers: clearing an inherited variable, raising the open-file limit, and running
 * a function on a joined thread with a chosen stack size.
 */
#include "app/startup.hpp"

#include "base/result.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace mirevolt {

void remove_inherited_agent_env() {
  unsetenv("CLAUDECODE");
}

uint64_t raise_open_files_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised{rl.rlim_max, rl.rlim_max};
    // If setrlimit fails, the old soft limit is reported.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // RLIM_INFINITY maps to UINT64_MAX, while 0 means the limits could not be read.
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur;
}

namespace {
void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
} // namespace

Status run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return failure(os_error_text(rc));
  // A stack-size error, such as a size below PTHREAD_STACK_MIN, skips thread creation but still
  // destroys attr.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0)
    rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc) return failure(os_error_text(rc));
  pthread_join(thread, nullptr);
  return {};
}

} // namespace mirevolt
