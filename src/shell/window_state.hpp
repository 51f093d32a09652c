#pragma once
// The main window's size, position and maximised state, kept between runs in the program's
// own state folder (not in the configuration).
#include "base/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt::shell {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
};

struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

ordered_json to_json(const WindowGeometry& g);
// Null for anything but an object with integer x, y, width, height and a boolean maximized.
std::optional<WindowGeometry> window_geometry_from_json(std::string_view text);

// The file of one instance (see `instance_key`) below the state folder.
std::filesystem::path window_state_path(const std::filesystem::path& state_dir,
                                        std::string_view instance_key);

std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& path);
// Written atomically; the error text on failure.
Status save_window_geometry(const std::filesystem::path& path, const WindowGeometry& g);

// What to open with: the size at least the minimum and at most the screen, the position
// kept only when the window's title strip stays on the screen.
struct OpeningPlacement {
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> position; // else centred
  bool maximized = false;
};
OpeningPlacement opening_placement(const WindowGeometry& saved, const ScreenArea& screen,
                                   int min_width, int min_height);

} // namespace mirevolt::shell
