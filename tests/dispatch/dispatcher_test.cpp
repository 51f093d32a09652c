// The remote command dispatcher, called directly with a recording application handle, a
// temporary HOME, configuration and workspace, and real terminals.
#include "app/config.hpp"
#include "base/process.hpp"
#include "cloud/secret_store.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/mcp.hpp"
#include "integrations/workflows.hpp"
#include "pty/terminal_fixture.hpp"
#include "remote/clients.hpp"
#include "commands/remote_door.hpp"
#include "remote/dispatcher.hpp"
#include "remote/password.hpp"


#include <future>
#include <gtest/gtest.h>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// open_new_window starts this very executable: started so, it records the workspace it was
// given and leaves before any test runs.
const bool recorded_launch = [] {
  // Runs during static initialization, before any test: when the record directory and a workspace
  // are both in the environment, it writes the workspace to launch-<pid> in that directory and
  // ends with _exit, skipping the tests and static destructors.
  const char* dir = getenv("MIREVOLT_TEST_LAUNCH_RECORD");
  const char* ws = getenv("MIREVOLT_WORKSPACE");
  if (dir && ws) {
    std::ofstream(std::string(dir) + "/launch-" + std::to_string(getpid())) << ws;
    _exit(0);
  }
  return false;
}();

// One dispatch result: the value on success, the error text otherwise.
struct Outcome {
  bool ok = false;
  json value;
  std::string error;
};

// Each test gets a fresh temporary tree with canonical workspace and config paths, so paths built
// here match ones the code resolves; dirs is declared first because both paths are built from it.
class RemoteDispatch : public TerminalTest {
protected:
  TempDir dirs;
  fs::path ws = fs::canonical(dirs.path()) / "ws";
  fs::path cfg = fs::canonical(dirs.path()) / "cfg";
  ScopedEnv no_ws{"MIREVOLT_WORKSPACE", nullptr};

  // Config lookup starts in cfg, the workspace root points at ws, and secrets go to an in-memory
  // store, so config and secrets stay in the temporary tree and in memory.
  void SetUp() override {
    fs::create_directories(ws);
    fs::create_directories(cfg);
    set_config_search_start(cfg);
    configure([&](Config& c) { c.workspaceRoot = ws.string(); });
    set_secret_store(std::make_shared<MemorySecretStore>());
  }
  // Undoes the search start set in SetUp before dirs is removed.
  void TearDown() override { set_config_search_start({}); }

  // ASSERT_TRUE here returns only from this helper, so the calling test keeps running after a
  // failed update, with the failure recorded.
  void configure(const std::function<void(Config&)>& change) {
    ASSERT_TRUE(update_config(change).ok());
  }

  Outcome run(std::string_view name, const json& args = json::object()) {
    auto r = remote_proxy_dispatch(t.state, name, args, t.app);
    if (r) return {true, *r, {}};
    return {false, nullptr, r.error()};
  }
  // error_of and value_of each record a failure when the outcome is the other one, but still
  // return the text or value, so the checks after them keep running.
  std::string error_of(std::string_view name, const json& args = json::object()) {
    Outcome o = run(name, args);
    EXPECT_FALSE(o.ok) << name << " answered " << o.value.dump();
    return o.error;
  }
  json value_of(std::string_view name, const json& args = json::object()) {
    Outcome o = run(name, args);
    EXPECT_TRUE(o.ok) << name << ": " << o.error;
    return o.value;
  }
};

// Names that differ only by case or a trailing space, the empty name and desktop-only commands all
// come back as unknown, quoting the name exactly as sent.
TEST_F(RemoteDispatch, OtherNamesAreUnknownAsSent) {
  for (std::string name :
       {"GET_CONFIG", "quit_app", "detect_installed_agents_cmd", "get_controller_status",
        "get_app_version", "set_e2e_fixture", "get_config ", ""})
    EXPECT_EQ(error_of(name), "Unknown command: " + name);
}

TEST_F(RemoteDispatch, RemoteAccessItselfIsRefused) {
  for (auto name : {"start_remote_host", "stop_remote_host", "start_tunnel", "stop_tunnel",
                    "download_cloudflared"})
    EXPECT_EQ(error_of(name), "Not available in remote mode") << name;
}

// Pinned workspaces and a record directory are set, so any window that launch_pinned_workspaces
// started would leave a file; the 200 ms wait gives it time, and records must stay empty along
// with tooltips.
TEST_F(RemoteDispatch, DesktopWindowCommandsDoNothing) {
  configure([&](Config& c) { c.pinnedWorkspaces = {"/elsewhere"}; });
  ScopedEnv rec("MIREVOLT_TEST_LAUNCH_RECORD", (dirs / "records").c_str());
  fs::create_directories(dirs / "records");
  spawn("");
  EXPECT_EQ(value_of("send_notification", {{"title", "t"}, {"body", "b"}}), nullptr);
  // A notification whose arguments are a number, not an object, still answers null.
  EXPECT_EQ(value_of("send_notification", 7), nullptr);
  EXPECT_EQ(value_of("launch_pinned_workspaces"), false);
  EXPECT_EQ(value_of("update_tray_tooltip"), nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(t.tooltips.empty());
  EXPECT_TRUE(fs::is_empty(dirs / "records"));
}

TEST_F(RemoteDispatch, AbsentOrIllTypedArgumentsNameTheFirstRequiredKey) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"pty_spawn", "cwd"},
      {"pty_write", "termId"},
      {"pty_resize", "termId"},
      {"pty_get_size", "termId"},
      {"get_pty_output_buffer", "termId"},
      {"pty_kill", "termId"},
      {"kick_client", "clientId"},
      {"read_file_cmd", "path"},
      {"save_file_cmd", "path"},
      {"delete_skill_cmd", "path"},
      {"save_mcp_cmd", "name"},
      {"delete_mcp_cmd", "name"},
      {"set_agent_setting", "key"},
      {"get_github_info_cmd", "workspace"},
      {"get_project_info_cmd", "workspace"},
      {"get_sessions_for_project_cmd", "projectPath"},
      {"export_session_cmd", "sessionId"},
      {"open_new_window", "workspace"},
      {"set_remote_password", "password"},
      {"get_cloud_devices_ticket", "instanceId"},
      {"set_clipboard", "text"}};
  // Null, an array, a string and a number are each refused, naming the row's first required key.
  for (const auto& [name, key] : rows)
    for (const json& args : {json(nullptr), json::array({"x"}), json("x"), json(5)})
      EXPECT_EQ(error_of(name, args), "Missing arg: " + key) << name << " " << args.dump();
  // Read in order: a later key is named only when the earlier ones are fine.
  EXPECT_EQ(error_of("pty_spawn", {{"cwd", "/"}, {"command", 1}}), "Missing arg: command");
  EXPECT_EQ(error_of("save_mcp_cmd", {{"name", "n"}, {"command", "c"}}), "Missing arg: scope");
  EXPECT_EQ(error_of("set_agent_setting", {{"key", "k"}, {"value", 1}}), "Missing arg: scope");
  // Commands without arguments answer as usual.
  EXPECT_EQ(value_of("get_host_os_cmd", nullptr), "linux");
  EXPECT_EQ(value_of("list_clients", json::array()), json::array());
}

TEST_F(RemoteDispatch, SixteenBitArgumentsAreRangeChecked) {
  std::string id = spawn("");
  // rows must be an integer from 0 to 65535: 70000 and 65536 are above, -1 below, 24.5 is
  // fractional, "24" is a string, and 24e0 parses as a floating number even though its value is
  // whole.
  for (const json& rows : {json(70000), json(-1), json(24.5), json("24"), json(nullptr),
                           json(65536), json::parse("24e0")}) {
    EXPECT_EQ(error_of("pty_resize", {{"termId", id}, {"rows", rows}}), "Missing arg: rows")
        << rows.dump();
  }
  EXPECT_EQ(error_of("pty_resize", {{"termId", id}, {"rows", 30}, {"cols", 70000}}),
            "Missing arg: cols");
  // A fresh terminal starts at 80 columns by 24 rows.
  EXPECT_EQ(value_of("pty_get_size", {{"termId", id}}), (json{{"cols", 80}, {"rows", 24}}));
  EXPECT_EQ(value_of("pty_resize", {{"termId", id}, {"rows", 30}, {"cols", 100}}), nullptr);
  EXPECT_EQ(value_of("pty_get_size", {{"termId", id}}), (json{{"cols", 100}, {"rows", 30}}));
  EXPECT_EQ(error_of("pty_get_size", {{"termId", "term-none"}}), "Terminal not found");
}

TEST_F(RemoteDispatch, ConfigNeverShowsThePasswordHash) {
  configure([&](Config& c) { c.remotePassword = *remote_password_hash("secret"); });
  json cfg = value_of("get_config");
  // The member stays in the answer, but as null.
  EXPECT_TRUE(cfg.contains("remotePassword"));
  EXPECT_EQ(cfg["remotePassword"], nullptr);
  EXPECT_EQ(cfg["workspaceRoot"], ws.string());
  EXPECT_EQ(dump_json(cfg).find("$2"), std::string::npos);
  EXPECT_EQ(value_of("get_remote_auth_info"),
            (json{{"hasPassword", true}, {"sessionExpiry", 3600}}));
}

TEST_F(RemoteDispatch, SaveConfigTakesOnlyTheDesktopMembers) {
  // Members are taken from the arguments themselves when there is no data member.
  EXPECT_EQ(value_of("save_config_cmd", {{"gridCols", 4}}), true);
  EXPECT_EQ(load_config().gridCols, 4u);

  // Inside data, a string gridCols leaves the value at 4, and cloudEnabled from a remote save
  // stays false.
  EXPECT_EQ(value_of("save_config_cmd", {{"data", {{"gridCols", "4"}, {"cloudEnabled", true}}}}),
            true);
  EXPECT_EQ(load_config().gridCols, 4u);
  EXPECT_FALSE(load_config().cloudEnabled);

  EXPECT_EQ(value_of("save_config_cmd", {{"data",
                                          {{"gridRows", 5},
                                           {"defaultAgent", "codex"},
                                           {"pinnedSessions", {"a", 1}},
                                           {"remotePassword", "x"},
                                           {"remoteExposureMode", "lan"},
                                           {"remoteAllowedOrigins", {"http://evil"}},
                                           {"cloudInstanceId", "inst"}}}}),
            true);
  // Only gridRows and defaultAgent are taken; pinnedSessions with a non-string element is saved
  // empty, and the password, exposure mode, allowed origins and instance id stay as they were.
  Config c = load_config();
  EXPECT_EQ(c.gridRows, 5u);
  EXPECT_EQ(c.defaultAgent, "codex");
  EXPECT_TRUE(c.pinnedSessions.empty());
  EXPECT_FALSE(c.remotePassword);
  EXPECT_EQ(c.remoteExposureMode, RemoteExposureMode::LoopbackOnly);
  EXPECT_TRUE(c.remoteAllowedOrigins.empty());
  EXPECT_FALSE(c.cloudInstanceId);
  // Arguments that are not an object save the loaded configuration unchanged.
  EXPECT_EQ(value_of("save_config_cmd", nullptr), true);
  EXPECT_EQ(load_config().gridRows, 5u);
}

TEST_F(RemoteDispatch, WriteDecodesStrictBase64AndWritesNothingOnError) {
  std::string id = spawn("cat");
  // Each malformed row gets its own decoder message, and none of them writes anything to the
  // terminal.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"aGVsbG8", "Invalid padding"},
      {"aGVs bG8=", "Invalid symbol 32, offset 4."},
      {"aGVsb", "Invalid input length: 5"},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6."}};
  for (const auto& [data, text] : rows)
    EXPECT_EQ(error_of("pty_write", {{"termId", id}, {"data", data}}), text);
  // Empty data is a valid write of nothing.
  EXPECT_EQ(value_of("pty_write", {{"termId", id}, {"data", ""}}), nullptr);
  EXPECT_EQ(value_of("pty_write", {{"termId", id}, {"data", base64_encode("marker\n")}}), nullptr);
  ASSERT_TRUE(wait_output(id, "marker"));
  // cat echoes what it gets, so once the marker arrives, the streamed output shows that the
  // refused rows were never written.
  EXPECT_EQ(streamed(id).find("hello"), std::string::npos);
  EXPECT_EQ(error_of("pty_write", {{"termId", "term-none"}, {"data", "YQ=="}}),
            "Terminal not found");
}

TEST_F(RemoteDispatch, KillAnnouncesTheEndOnBothRoads) {
  auto remote = t.state->remote_events.subscribe();
  // Killing an unknown id is a quiet null, with no event on either road.
  EXPECT_EQ(value_of("pty_kill", {{"termId", "term-none"}}), nullptr);
  EXPECT_TRUE(t.recorder->named("pty-destroyed").empty());
  EXPECT_EQ(remote.try_recv().status, RecvStatus::Empty);

  std::string id = spawn("sleep 60");
  // Drains events emitted while the terminal started, so only the kill's event is left to check.
  while (remote.try_recv().status == RecvStatus::Item) {
  }
  EXPECT_EQ(value_of("pty_kill", {{"termId", id}}), nullptr);
  auto destroyed = t.recorder->named("pty-destroyed");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].payload, (json{{"id", id}}));
  auto item = remote.try_recv();
  ASSERT_EQ(item.status, RecvStatus::Item);
  // The remote copy is JSON text with members in sorted order.
  EXPECT_EQ(*item.item,
            R"({"event":"pty-destroyed","payload":{"id":")" + id + R"("},"type":"event"})");
  EXPECT_EQ(remote.try_recv().status, RecvStatus::Empty);
  // After the kill, the dispatcher no longer knows the terminal either.
  EXPECT_EQ(error_of("get_pty_output_buffer", {{"termId", id}}), "Terminal not found");
}

TEST_F(RemoteDispatch, TerminalListAndBufferUseSortedKeys) {
  std::string id = spawn("echo listed-output; sleep 60");
  ASSERT_TRUE(wait_output(id, "listed-output"));
  json list = value_of("list_running_terminals");
  ASSERT_EQ(list.size(), 1u);
  // Sorted keys put command first in each listed terminal.
  EXPECT_TRUE(dump_json(list).starts_with(R"([{"command":"echo listed-output; sleep 60",)"));
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["idle"], false); // the command still runs
  std::string buf = decode(value_of("get_pty_output_buffer", {{"termId", id}}));
  EXPECT_NE(buf.find("listed-output"), std::string::npos);
  EXPECT_TRUE(dump_json(value_of("get_remote_host_status"))
                  .starts_with(R"({"hostName":null,"port":null,"running":false)"));
}

TEST_F(RemoteDispatch, SkillRemovalKeepsItsGuard) {
  fs::path skill = ws / ".claude/skills/demo";
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: demo\n---\n";
  std::ofstream(ws / "keep.txt") << "keep";

  // Paths above a skill directory, including the workspace root, and paths outside the workspace
  // are refused with Access denied; a missing skill directory gets its own message, and none of
  // them removes anything.
  EXPECT_EQ(error_of("delete_skill_cmd", {{"path", ws.string()}}), "Access denied: " + ws.string());
  EXPECT_EQ(error_of("delete_skill_cmd", {{"path", (ws / ".claude").string()}}),
            "Access denied: " + (ws / ".claude").string());
  EXPECT_EQ(error_of("delete_skill_cmd", {{"path", "/etc"}}), "Access denied: /etc");
  std::string missing = (ws / ".claude/skills/none").string();
  EXPECT_EQ(error_of("delete_skill_cmd", {{"path", missing}}),
            "Skill directory not found: " + missing);
  EXPECT_TRUE(fs::exists(ws / "keep.txt"));
  EXPECT_TRUE(fs::exists(skill / "SKILL.md"));

  EXPECT_EQ(value_of("save_file_cmd", {{"path", (skill / "notes.md").string()}, {"content", "x"}}),
            true);
  EXPECT_EQ(value_of("read_file_cmd", {{"path", (skill / "notes.md").string()}}), "x");
  // Only a real skill directory is removed, extra files and all, while the rest of the workspace
  // stays.
  EXPECT_EQ(value_of("delete_skill_cmd", {{"path", skill.string()}}), true);
  EXPECT_FALSE(fs::exists(skill));
  EXPECT_TRUE(fs::exists(ws / "keep.txt"));
}

TEST_F(RemoteDispatch, McpWithIllTypedOptionalMembersSavesThemEmpty) {
  // An args list with a non-string element and an env with a non-string value are saved as an
  // empty list and an empty or absent env, while command is kept.
  EXPECT_EQ(value_of("save_mcp_cmd", {{"name", "srv"},
                                      {"command", "run"},
                                      {"args", {"a", 2}},
                                      {"env", {{"A", "x"}, {"B", 1}}},
                                      {"scope", "global"}}),
            true);
  auto saved = parse_json(TempDir::read(mcp_file_for_scope("global")));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const json& entry = (*saved)["mcpServers"]["srv"];
  EXPECT_EQ(entry["command"], "run");
  EXPECT_EQ(entry["args"], json::array());
  EXPECT_EQ(entry.value("env", json::object()), json::object());

  // With every member well typed, args and env are saved as given.
  EXPECT_EQ(value_of("save_mcp_cmd", {{"name", "two"},
                                      {"command", "run"},
                                      {"args", {"a", "b"}},
                                      {"env", {{"A", "x"}}},
                                      {"scope", "global"}}),
            true);
  saved = parse_json(TempDir::read(mcp_file_for_scope("global")));
  EXPECT_EQ((*saved)["mcpServers"]["two"]["args"], (json{"a", "b"}));
  EXPECT_EQ((*saved)["mcpServers"]["two"]["env"], (json{{"A", "x"}}));
  EXPECT_EQ(value_of("delete_mcp_cmd", {{"name", "two"}, {"scope", "global"}}), true);
  // A setting without a value still succeeds.
  EXPECT_EQ(value_of("set_agent_setting", {{"key", "theme"}, {"scope", "global"}}), true);
}

TEST_F(RemoteDispatch, WorkflowsRows) {
  // With no workflows member, an empty list is saved.
  EXPECT_EQ(value_of("save_custom_workflows_cmd"), true);
  EXPECT_EQ(*parse_json(TempDir::read(workflows_path())), json::array());
  EXPECT_EQ(value_of("save_custom_workflows_cmd", {{"workflows", {1, {{"a", 2}}}}}), true);
  EXPECT_EQ(value_of("get_custom_workflows_cmd"), (json{1, {{"a", 2}}}));
  EXPECT_EQ(value_of("save_custom_workflows_cmd", {{"workflows", {{"a", 2}}}}), true);
  // A file holding an object instead of a list reads back as an empty list.
  std::ofstream(workflows_path(), std::ios::trunc) << R"({"not":"a list"})";
  EXPECT_EQ(value_of("get_custom_workflows_cmd"), json::array());
}

TEST_F(RemoteDispatch, GitBranchInsideAndOutsideARepository) {
  // Outside a repository the branch is the empty string, not an error.
  EXPECT_EQ(value_of("get_git_branch"), "");
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", ws.string()});
    ASSERT_TRUE(run_process({.argv = args}).success());
  };
  git({"init", "-q", "-b", "remote-branch"});
  // The -c options give the commit an identity without relying on any user config in the temporary
  // HOME.
  git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "x"});
  EXPECT_EQ(value_of("get_git_branch"), "remote-branch");
}

TEST_F(RemoteDispatch, UsageLinesAreFormatted) {
  json lines = value_of("get_usage_cmd");
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> labels = {"Total Sessions", "Input Tokens", "Output Tokens",
                                           "Estimated Cost"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i]["label"], labels[i]);
    EXPECT_EQ(lines[i].size(), 2u);
  }
  // With no sessions recorded the values are zero, and the cost has four decimals.
  EXPECT_EQ(lines[0]["value"], "0");
  EXPECT_EQ(lines[3]["value"], "$0.0000");
}

TEST_F(RemoteDispatch, NewWindowStartsThisExecutableForTheWorkspace) {
  ScopedEnv rec("MIREVOLT_TEST_LAUNCH_RECORD", (dirs / "records").c_str());
  fs::create_directories(dirs / "records");
  // The space in the workspace path checks that the path reaches the child whole.
  EXPECT_EQ(value_of("open_new_window", {{"workspace", "/some where/ws"}}), true);
  std::string recorded;
  // The child writes its record asynchronously, so the directory is polled until a file with
  // content appears.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : fs::directory_iterator(dirs / "records"))
      recorded = TempDir::read(e.path());
    return !recorded.empty();
  }));
  EXPECT_EQ(recorded, "/some where/ws");
}

TEST_F(RemoteDispatch, TicketNeedsTheInstanceKeyAndNeverAnswersAToken) {
  // With the in-memory store empty there is no instance key, so the command fails.
  EXPECT_EQ(error_of("get_cloud_devices_ticket", {{"instanceId", "inst-1"}}),
            "Instance private key not found in keyring");
}

TEST_F(RemoteDispatch, ClientsAreListedAndKickedOnce) {
  EXPECT_EQ(value_of("list_clients"), json::array());
  EXPECT_EQ(error_of("kick_client", {{"clientId", "nobody"}}), "Client not found");
  int kicks = 0;
  auto client = std::make_shared<RemoteClient>();
  client->kick = [&] { ++kicks; };
  client->device_name = "Phone";
  client->ip = "127.0.0.1";
  client->connected_at = 1700000000;
  t.state->remote_clients.lock()->emplace("c1", client);
  EXPECT_EQ(
      dump_json(value_of("list_clients")),
      R"([{"clientId":"c1","connectedAt":1700000000,"deviceName":"Phone","ip":"127.0.0.1"}])");
  // The first kick runs the client's callback; the second still answers true without running it
  // again.
  EXPECT_EQ(value_of("kick_client", {{"clientId", "c1"}}), true);
  EXPECT_EQ(value_of("kick_client", {{"clientId", "c1"}}), true);
  EXPECT_EQ(kicks, 1);
}

TEST_F(RemoteDispatch, PasswordRows) {
  // An empty password is refused; a set one is stored in config, and clear removes it.
  EXPECT_EQ(error_of("set_remote_password", {{"password", ""}}), "Password cannot be empty");
  EXPECT_EQ(value_of("set_remote_password", {{"password", "pw"}}), true);
  EXPECT_TRUE(load_config().remotePassword);
  EXPECT_EQ(value_of("clear_remote_password"), true);
  EXPECT_FALSE(load_config().remotePassword);
}

TEST_F(RemoteDispatch, BlockingRunAnswersOnThePool) {
  BlockingPool pool(BlockingPoolLimits{.max_threads = 2});
  std::promise<std::pair<std::thread::id, std::string>> done;
  // The command runs on a pool thread and the callback reports from there; the promise carries the
  // thread id and the result text back to this thread.
  remote_dispatch_blocking(
      pool, t.state, t.app, "get_host_os_cmd", json::object(), [&](Result<json> r) {
        done.set_value({std::this_thread::get_id(), r ? r->dump() : r.error()});
      });
  auto [thread, text] = done.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(text, "\"linux\"");
  // The pool is stopped and joined before done and the state it captured go out of scope.
  pool.stop();
  pool.join();
}

} // namespace
