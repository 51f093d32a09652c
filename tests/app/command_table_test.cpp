/*
 * Holds the command surface to two fixed tables. kCatalogue lists the desktop command names with
 * their run modes in a set order, and kRemoteCatalogue lists what remote callers may run and how.
 * The first test walks each subsystem's list function, then the dispatcher TestApp builds, then
 * all_commands. The second compares the remote kind declared on every command with the remote
 * table. row_of turns a name into its kCatalogue index, which serves both membership and order
 * checks.
 */
#include "commands/registry.hpp"
#include "commands/remote_door.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>

using namespace mirevolt;

namespace {

using enum RunMode;

// One desktop command: its IPC name and whether it runs Inline, Spawned or Async.
struct Row {
  std::string_view name;
  RunMode mode;
};

// The IPC surface in its documented order: every command and how it runs. A command file may
// build any of these; a name outside this table is not a command.
constexpr std::array<Row, 93> kCatalogue = {{
    {"get_e2e_runtime", Inline},
    {"set_e2e_fixture", Inline},
    {"clear_e2e_fixture", Inline},
    {"get_config", Inline},
    {"save_config_cmd", Inline},
    {"get_sessions_cmd", Spawned},
    {"detect_installed_agents_cmd", Spawned},
    {"pty_spawn", Inline},
    {"pty_write", Inline},
    {"pty_resize", Inline},
    {"pty_kill", Inline},
    {"list_running_terminals", Inline},
    {"get_pty_output_buffer", Inline},
    {"start_remote_host", Spawned},
    {"get_remote_host_status", Inline},
    {"stop_remote_host", Inline},
    {"get_skills_cmd", Inline},
    {"get_mcps_cmd", Inline},
    {"get_memory_files_cmd", Inline},
    {"get_agent_settings_cmd", Inline},
    {"read_file_cmd", Inline},
    {"save_file_cmd", Inline},
    {"delete_skill_cmd", Inline},
    {"save_mcp_cmd", Inline},
    {"delete_mcp_cmd", Inline},
    {"get_hooks_cmd", Inline},
    {"set_agent_setting", Inline},
    {"open_new_window", Inline},
    {"send_notification", Inline},
    {"get_git_branch", Spawned},
    {"get_github_info_cmd", Inline},
    {"get_usage_stats_cmd", Inline},
    {"get_project_info_cmd", Inline},
    {"get_custom_workflows_cmd", Inline},
    {"save_custom_workflows_cmd", Inline},
    {"open_agent_config_dir", Inline},
    {"get_workspace_projects_cmd", Inline},
    {"get_sessions_for_project_cmd", Inline},
    {"get_workspace_files_cmd", Inline},
    {"detect_workspaces", Inline},
    {"launch_pinned_workspaces", Inline},
    {"get_agent_account_cmd", Spawned},
    {"export_session_cmd", Inline},
    {"get_tunnel_status", Inline},
    {"start_tunnel", Spawned},
    {"stop_tunnel", Inline},
    {"download_cloudflared", Spawned},
    {"set_remote_password", Inline},
    {"clear_remote_password", Inline},
    {"get_remote_auth_info", Inline},
    {"cloud_sign_in", Spawned},
    {"cloud_sign_out", Inline},
    {"get_cloud_status", Inline},
    {"controller_sign_in", Spawned},
    {"controller_step_up", Spawned},
    {"controller_sign_out", Inline},
    {"get_controller_status", Inline},
    {"get_pending_rotations", Spawned},
    {"approve_pending_rotation", Spawned},
    {"reject_pending_rotation", Spawned},
    {"get_controller_devices", Spawned},
    {"revoke_controller_device", Spawned},
    {"get_org_context", Spawned},
    {"get_org_members", Spawned},
    {"get_org_security_policy", Spawned},
    {"get_audit_events", Spawned},
    {"get_relay_status", Inline},
    {"get_cloud_devices", Spawned},
    {"quit_app", Inline},
    {"update_tray_tooltip", Inline},
    {"get_home_dir", Inline},
    {"get_usage_cmd", Inline},
    {"get_cloud_devices_ticket", Spawned},
    {"kick_client", Inline},
    {"get_host_os_cmd", Inline},
    {"relay_client_connect", Spawned},
    {"relay_client_invoke", Async},
    {"relay_client_listen", Async},
    {"relay_client_disconnect", Spawned},
    {"list_dispatch_runs", Spawned},
    {"create_dispatch_run", Spawned},
    {"get_dispatch_run", Spawned},
    {"update_dispatch_run_status", Spawned},
    {"update_dispatch_target_run", Spawned},
    {"list_target_groups", Spawned},
    {"create_target_group", Spawned},
    {"delete_target_group", Spawned},
    {"list_saved_snippets", Spawned},
    {"create_saved_snippet", Spawned},
    {"delete_saved_snippet", Spawned},
    {"get_instance_tags", Spawned},
    {"update_instance_tags", Spawned},
    {"update_org_security_policy", Spawned},
}};

using enum RemoteKind;
// One remote command and its RemoteKind: AsIs, Own, Refused, Fixed or Only.
struct RemoteRow {
  std::string_view name;
  RemoteKind kind;
};

// What a remote caller may run: the desktop body as is, its own remote body, a refusal, a
// fixed answer, or one of the five commands only remote callers have.
constexpr std::array<RemoteRow, 57> kRemoteCatalogue = {{
    {"get_config", Own},
    {"save_config_cmd", Own},
    {"get_sessions_cmd", AsIs},
    {"pty_spawn", AsIs},
    {"pty_write", AsIs},
    {"pty_resize", AsIs},
    {"pty_get_size", Only},
    {"list_running_terminals", AsIs},
    {"get_pty_output_buffer", AsIs},
    {"pty_kill", AsIs},
    {"list_clients", Only},
    {"kick_client", AsIs},
    {"get_remote_host_status", AsIs},
    {"start_remote_host", Refused},
    {"stop_remote_host", Refused},
    {"start_tunnel", Refused},
    {"stop_tunnel", Refused},
    {"download_cloudflared", Refused},
    {"get_tunnel_status", AsIs},
    {"get_skills_cmd", AsIs},
    {"get_mcps_cmd", AsIs},
    {"get_memory_files_cmd", AsIs},
    {"get_agent_settings_cmd", AsIs},
    {"get_hooks_cmd", AsIs},
    {"read_file_cmd", AsIs},
    {"save_file_cmd", Own},
    {"delete_skill_cmd", Own},
    {"save_mcp_cmd", Own},
    {"delete_mcp_cmd", Own},
    {"set_agent_setting", Own},
    {"get_git_branch", AsIs},
    {"get_home_dir", AsIs},
    {"get_host_os_cmd", AsIs},
    {"get_github_info_cmd", AsIs},
    {"get_usage_stats_cmd", AsIs},
    {"get_usage_cmd", AsIs},
    {"get_project_info_cmd", AsIs},
    {"get_custom_workflows_cmd", AsIs},
    {"save_custom_workflows_cmd", Own},
    {"get_workspace_projects_cmd", AsIs},
    {"get_sessions_for_project_cmd", AsIs},
    {"get_workspace_files_cmd", AsIs},
    {"detect_workspaces", AsIs},
    {"get_agent_account_cmd", AsIs},
    {"export_session_cmd", AsIs},
    {"open_new_window", Own},
    {"send_notification", Fixed},
    {"launch_pinned_workspaces", Fixed},
    {"update_tray_tooltip", Fixed},
    {"set_remote_password", AsIs},
    {"clear_remote_password", AsIs},
    {"get_remote_auth_info", AsIs},
    {"get_cloud_status", AsIs},
    {"cloud_sign_out", AsIs},
    {"get_cloud_devices_ticket", Own},
    {"get_clipboard", Only},
    {"set_clipboard", Only},
}};

// Linear search by name. The returned index is also the position used for the order check, and
// nullopt means the name is not a command.
std::optional<size_t> row_of(std::string_view name) {
  for (size_t i = 0; i < kCatalogue.size(); ++i)
    if (kCatalogue[i].name == name) return i;
  return std::nullopt;
}

} // namespace

// Each list function is taken as a function value and called inside the loop. Its desktop commands
// are then checked against the table for name, mode and order.
TEST(CommandCatalogue, AssembledCommandsFollowTheTable) {
  // Each subsystem's list: names of the table, with its run mode, in its order.
  for (auto list : {e2e_commands, config_commands, app_commands, cloud_commands, terminal_commands,
                    workspace_commands, agent_config_commands, session_commands, usage_commands,
                    remote_commands, controller_commands, workstation_commands, fleet_commands,
                    governance_commands}) {
    size_t last = 0;
    // A flag marks the first command because index 0 is a valid row, so last cannot serve as a
    // sentinel.
    bool first = true;
    for (const Command& c : list()) {
      // Remote-only commands are skipped because they have no desktop row.
      if (!c.on_desktop()) continue;
      auto row = row_of(c.name);
      ASSERT_TRUE(row) << c.name << " is not in the table";
      EXPECT_EQ(c.mode, kCatalogue[*row].mode) << c.name;
      if (!first) {
        // Requiring a strictly larger index keeps each list in table order and also rejects a name
        // repeated within one list.
        EXPECT_GT(*row, last) << c.name << " is out of the table's order";
      }
      last = *row;
      first = false;
    }
  }

  // The assembled set holds each list once; every other table name answers not-found.
  mirevolt::testing::TestApp app;
  std::set<std::string_view> built;
  // insert reports false for a name already present, which catches one command added by two lists.
  for (const Command& c : app.dispatcher.commands())
    EXPECT_TRUE(built.insert(c.name).second) << c.name << " added twice";
  size_t desktop = 0;
  for (const Command& c : all_commands())
    desktop += c.on_desktop();
  // Counting on_desktop over all_commands gives exactly how many distinct names the dispatcher
  // must hold.
  EXPECT_EQ(built.size(), desktop);
  for (const Row& row : kCatalogue) {
    if (built.contains(row.name)) continue;
    Answer a = app.call(row.name);
    EXPECT_EQ(a.error, command_not_found_text(row.name));
  }
}

TEST(CommandCatalogue, RemoteUseIsDeclaredOnEachCommand) {
  std::map<std::string_view, RemoteKind> declared;
  for (const Command& c : all_commands()) {
    // None means the command cannot be reached remotely, so it takes no part in the remote table.
    if (c.remote.kind == RemoteKind::None) continue;
    EXPECT_TRUE(declared.emplace(c.name, c.remote.kind).second) << c.name << " declared twice";
    // A remote-only command never reaches the desktop's table; every other is one of its 92.
    EXPECT_EQ(row_of(c.name).has_value(), c.on_desktop()) << c.name;
    // Own and Only need a remote body of their own; AsIs, Refused and Fixed must not carry one.
    bool needs_body = c.remote.kind == RemoteKind::Own || c.remote.kind == RemoteKind::Only;
    EXPECT_EQ(bool(c.remote.own), needs_body) << c.name;
  }
  std::map<std::string_view, RemoteKind> expected;
  for (const RemoteRow& row : kRemoteCatalogue)
    expected.emplace(row.name, row.kind);
  // The maps compare names and kinds regardless of table order.
  EXPECT_EQ(declared, expected);
  // remote_command_names must also name 57 commands, matching kRemoteCatalogue's size.
  EXPECT_EQ(remote_command_names().size(), 57u);
}
