// Browser test host: serves the embedded front end on 127.0.0.1 with a WebSocket bridge to the
// real dispatcher, for browser tests only. Prints the port on standard output.
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "base/login_shell.hpp"
#include "base/runtime.hpp"
#include "cloud/secret_store.hpp"
#include "commands/registry.hpp"
#include "commands/remote_door.hpp"
#include "controls.hpp"
#include "remote/host_server.hpp"
#include "remote/tunnel_release.hpp"
#include "server.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

using namespace mirevolt;

int main(int argc, char** argv) {
  std::string config_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config-dir") == 0 && i + 1 < argc) config_dir = argv[++i];
    // The remote host's port range, so that parallel runs do not meet on 3210-3215.
    if (std::strcmp(argv[i], "--remote-ports") == 0 && i + 1 < argc) {
      unsigned first = 0, last = 0;
      if (std::sscanf(argv[++i], "%u-%u", &first, &last) == 2 && first <= last && last < 65536) {
        remote_host_settings().first_port = static_cast<uint16_t>(first);
        remote_host_settings().last_port = static_cast<uint16_t>(last);
      }
    }
    // Where the tunnel program's download comes from, and its digest: a loopback server of the
    // test. The product has no such option.
    if (std::strcmp(argv[i], "--cloudflared-release") == 0 && i + 2 < argc) {
      cloudflared_release_setting().base_url = argv[++i];
      cloudflared_release_setting().sha256 = argv[++i];
    }
    // The cloud keys in memory: the browser tests have no Secret Service on a session bus.
    if (std::strcmp(argv[i], "--memory-keyring") == 0)
      set_secret_store(std::make_shared<MemorySecretStore>());
    // The fresh record as the program writes it, so the tests need not restate its keys.
    if (std::strcmp(argv[i], "--default-config") == 0) {
      std::cout << config_to_text(default_config("mirevolt.json")) << std::endl;
      return 0;
    }
  }
  if (config_dir.empty()) {
    std::cerr << "usage: mirevolt_test_host --config-dir DIR | --default-config\n";
    return 2;
  }
  set_config_search_start(config_dir);
  shell_path_learner().start(login_shell());

  auto state = std::make_shared<AppState>();
  auto app = std::make_shared<AppHandle>();
  // The program's own runtime, so the browser tests see its lanes.
  Runtime& runtime = process_runtime();
  Dispatcher dispatcher(DispatchContext{state, app, &runtime});
  dispatcher.add(all_commands());
  install_remote_commands(*state);
  test_host::HostControls controls;

  boost::asio::io_context io;
  auto server = std::make_shared<test_host::Server>(io, dispatcher, app, controls);
  std::weak_ptr<test_host::Server> weak = server;
  app->deliver_event = [weak](const std::string& event, const json& payload) {
    if (auto s = weak.lock()) s->deliver_event(event, payload);
  };
  // Paced: a page that falls behind a flood holds the terminal back instead of being dropped.
  app->deliver_output = [weak](const std::string& event, const json& payload,
                               std::function<void()> taken) {
    if (auto s = weak.lock())
      s->deliver_output(event, payload, std::move(taken));
    else if (taken)
      taken();
  };
  app->set_tray_tooltip = [&controls](const std::string& text) {
    controls.call("tray.setTooltip", json{{"text", text}});
  };
  app->exit_now = [&controls](int code) { controls.record_exit(code); };
  state->app_handle.set(app);

  uint16_t port = 0;
  try {
    port = server->start();
  } catch (const std::exception& e) {
    std::cerr << "test host: " << e.what() << "\n";
    return 1;
  }
  std::cout << port << std::endl;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  remote_host_stop(*state);
  // The runtime is never stopped: the bodies that still run end first, then the process, as the
  // program's does, without destructors that running threads could still need.
  dispatcher.wait_idle(std::chrono::seconds(10));
  std::fflush(nullptr);
  _exit(0);
}
