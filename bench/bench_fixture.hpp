#pragma once
// What the benches set up alike: a private home for the run, the remote password, the program's
// state and dispatcher on the process runtime, and the remote host on a free loopback port.
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "base/runtime.hpp"
#include "commands/registry.hpp"
#include "commands/remote_door.hpp"
#include "remote/client.hpp"
#include "remote/host_server.hpp"
#include "remote/password.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bench {

inline constexpr const char* kBenchPassword = "bench password";

// A temporary home for the run (HOME, SHELL=/bin/bash, the configuration looked for under
// `config_start`, inside it), at /tmp/{name}-XXXXXX. Empty when it could not be made. The benches
// end with _exit, so `remove` is called, not a destructor.
struct BenchHome {
  std::string path;

  explicit BenchHome(const std::string& name, const std::string& config_start = "") {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    path = pattern;
    setenv("HOME", path.c_str(), 1);
    setenv("SHELL", "/bin/bash", 1);
    std::filesystem::path start = std::filesystem::path(path) / config_start;
    std::filesystem::create_directories(start);
    mirevolt::set_config_search_start(start);
  }
  bool ok() const { return !path.empty(); }
  void remove() const {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Stores the bench password as the remote password; its hash, or none when that failed.
inline std::optional<std::string> set_bench_password() {
  auto hash = mirevolt::remote_password_hash(kBenchPassword);
  if (!hash) return std::nullopt;
  std::string stored = *hash;
  if (!mirevolt::update_config([&](mirevolt::Config& c) { c.remotePassword = stored; }))
    return std::nullopt;
  return stored;
}

// The program as `main` builds it: state, handle (events go nowhere until a bench says
// otherwise) and a dispatcher with every command, on the process runtime.
struct BenchApp {
  mirevolt::Runtime& runtime = mirevolt::process_runtime();
  mirevolt::AppStatePtr state = std::make_shared<mirevolt::AppState>();
  mirevolt::AppHandlePtr app = std::make_shared<mirevolt::AppHandle>();
  mirevolt::Dispatcher dispatcher{mirevolt::DispatchContext{state, app, &runtime}};

  BenchApp() {
    app->deliver_event = [](const std::string&, const mirevolt::json&) {};
    state->app_handle.set(app);
    dispatcher.add(mirevolt::all_commands());
    mirevolt::install_remote_commands(*state);
  }

  // Starts the remote host on a free port with no sweep of stale servers; its port, or 0 (said
  // on stderr).
  uint16_t start_remote_host(const BenchHome& home) {
    mirevolt::remote_host_settings().first_port = 0;
    mirevolt::remote_host_settings().last_port = 0;
    mirevolt::remote_host_settings().sweep_program = std::filesystem::path(home.path) / "none";
    mirevolt::Answer started = dispatcher.call("start_remote_host");
    if (!started.is_ok()) {
      std::fprintf(stderr, "%s\n", started.error.c_str());
      return 0;
    }
    return started.value["port"].get<uint16_t>();
  }
};

// The session cookie ("name=value") of a login with the bench password; empty when it failed.
inline std::string bench_login_cookie(uint16_t port) {
  return mirevolt::testing::session_cookie_of(mirevolt::testing::login_post(port, kBenchPassword));
}

} // namespace bench
