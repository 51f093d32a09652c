#pragma once
// The desktop shell: one window "main" showing the embedded front end, its bridge to the
// dispatcher, the tray, and the process's end.
#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "shell/shell_config.hpp"

#include <functional>

namespace mirevolt::shell {

struct ShellSetup {
  ShellConfig config;
  AppStatePtr state;
  AppHandlePtr app; // its members are filled in by the shell
  // Builds the dispatcher once the page has begun to load, while its web process starts.
  std::function<Dispatcher*()> make_dispatcher;
  Dispatcher* dispatcher = nullptr; // set by the shell from make_dispatcher
  SetupSteps setup;                 // the tray step is the shell's own when left empty
  ExitHooks exit_hooks;
  bool automation = false; // driven by WebKitWebDriver (end-to-end mode only)
};

// Settings the web process takes from the environment it inherits; the terminals and other
// children do not inherit them. Called before any thread starts.
void prepare_web_process_environment();

// Runs the event loop until the process ends; never returns.
[[noreturn]] void run_shell(ShellSetup setup);

} // namespace mirevolt::shell
