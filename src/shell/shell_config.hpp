#pragma once
// The configuration the shell opens its window with: identity, the one window, the
// content security policy and the update settings. Built once at start.
#include "base/result.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt::shell {

struct WindowSettings {
  std::string label = "main";
  std::string title = "Mirevolt";
  std::string url;
  int width = 820;
  int height = 600;
  int min_width = 600;
  int min_height = 400;
  bool decorations = false;
  bool file_drop = true;
  bool devtools = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints; // URL templates; empty when none is configured
  std::string pubkey;
};

struct ShellConfig {
  std::string product_name = "Mirevolt";
  std::string version;
  std::string identifier = "app.mirevolt.desktop";
  std::string description = "Agent Control Center for AI coding tools";
  WindowSettings window;
  std::string csp;
  UpdaterSettings updater;
};

// Fails (with the reason) when the embedded front end lacks its page.
Result<ShellConfig> build_shell_config();

// Fills "{{target}}", "{{arch}}" and "{{current_version}}" of an endpoint template.
std::string update_endpoint_url(std::string_view tmpl, std::string_view target,
                                std::string_view arch, std::string_view version);

} // namespace mirevolt::shell
