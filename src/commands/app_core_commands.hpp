#pragma once
#include <cstddef>
#include <string>

namespace mirevolt {

class Dispatcher;

// get_config, save_config_cmd.
void register_config_commands(Dispatcher& d);
// get_e2e_runtime, set_e2e_fixture, clear_e2e_fixture.
void register_e2e_commands(Dispatcher& d);
// open_new_window, launch_pinned_workspaces, send_notification, quit_app,
// update_tray_tooltip, get_home_dir, get_host_os_cmd.
void register_app_commands(Dispatcher& d);

// get_cloud_status, cloud_sign_out.
void register_cloud_commands(Dispatcher& d);

std::string tray_tooltip_text(size_t terminals);

} // namespace mirevolt
