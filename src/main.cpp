// The desktop program: back end and window in one process.
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/e2e.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "base/free_memory.hpp"
#include "base/login_shell.hpp"
#include "base/runtime.hpp"
#include "cloud/credentials.hpp"
#include "cloud/start.hpp"
#include "commands/registry.hpp"
#include "commands/remote_door.hpp"
#include "pty/service.hpp"
#include "remote/host_server.hpp"
#include "remote/tunnel.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/relaunch.hpp"
#include "shell/shell_config.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace mirevolt;

// A few arenas keep the threads' allocations apart enough; freed memory is reused across them.
constexpr int kAllocatorArenas = 4;

int main(int argc, char** argv) {
  // Before any thread exists: no child of this process may inherit it.
  remove_inherited_agent_env();
  limit_allocator_arenas(kAllocatorArenas);
  // Idle connections to the remote host must not leave the terminals without descriptors.
  raise_open_files_limit();
  // What a restart after an update starts again: this file, these arguments, this environment.
  shell::record_launch(argc, argv);
  // After the record: a restart sets them again itself.
  shell::prepare_web_process_environment();
  // Agents found through the user's start-up files are the ones its terminals can start.
  shell_path_learner().start(login_shell());

  auto state = std::make_shared<AppState>();
  auto app = std::make_shared<AppHandle>();

  shell::ShellSetup setup;
  setup.state = state;
  setup.app = app;
  // The configuration decides here; the credential store is asked off the main thread, where
  // an unlock prompt cannot freeze the window.
  setup.setup.cloud_credentials_configured = [](AppState&) {
    return cloud_link_in_config(load_config());
  };
  setup.setup.start_cloud = [state](AppState&) { start_cloud_link(state); };
  setup.exit_hooks = ExitHooks{
      .kill_terminals = kill_all_terminals,
      .stop_remote_host =
          [](const std::shared_ptr<RemoteHostHandle>& host) {
            if (host->shutdown) host->shutdown();
          },
      .stop_tunnel = end_tunnel,
  };

  // The program takes no arguments; WebKitWebDriver's start is accepted in end-to-end mode only.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0 && is_e2e_mode()) setup.automation = true;

  // The command table is made while the page's web process starts; the runtime already runs,
  // since the shell probe above.
  setup.make_dispatcher = [state, app] {
    // Lives until the process ends with _exit: no destructor runs.
    auto* runtime = &process_runtime();
    auto* dispatcher = new Dispatcher(DispatchContext{state, app, runtime});
    dispatcher->add(all_commands());
    install_remote_commands(*state);
    return dispatcher;
  };

  std::optional<Result<shell::ShellConfig>> config;
  Status thread_started =
      run_on_thread_with_stack(kConfigThreadStack, [&] { config = shell::build_shell_config(); });
  if (!thread_started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 thread_started.error().c_str());
    std::fflush(nullptr);
    _exit(101);
  }
  if (!config || !*config) {
    std::fprintf(stderr, "the generated configuration failed during its creation: %s\n",
                 config ? config->error().c_str() : "");
    std::fflush(nullptr);
    _exit(101);
  }
  setup.config = std::move(**config);
  shell::run_shell(std::move(setup));
}
