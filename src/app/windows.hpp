#pragma once
// Other windows of this program (each its own process) and desktop notifications.
#include "base/result.hpp"

#include <string>

namespace mirevolt {

// Starts a new process of this program as a window on `workspace`: true, or
// "Failed to launch new window: {}".
Result<bool> open_workspace_window(const std::string& workspace);

// One new window per pinned workspace other than the workspace root; false in a workspace
// window. A window that fails to start is skipped.
Result<bool> launch_pinned_workspaces();

// Shows a desktop notification through `notify-send`; a failure to start it is ignored.
void send_desktop_notification(const std::string& title, const std::string& body);

} // namespace mirevolt
