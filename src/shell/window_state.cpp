/*
 * Keeps the main window's geometry as a five-member JSON object, one file per instance. Loading
 * reads at most kMaxStateBytes and parses strictly. Saving creates the parent folders first and
 * writes atomically. opening_placement then fits a loaded geometry to the current screen: it
 * clamps the size between the minimum and the screen, and keeps the position only when the title
 * strip can still be grabbed.
 */
#include "shell/window_state.hpp"

#include "base/atomic_file.hpp"

#include <algorithm>

namespace mirevolt::shell {

namespace {

constexpr size_t kMaxStateBytes = 4096;
// Enough of the title strip to grab the window by.
constexpr int kGrabWidth = 100;
constexpr int kGrabHeight = 30;

// Accepts only an integer member within ±100000, so the cast to int cannot overflow; on failure
// out keeps its previous value.
bool read_int(const json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  if (v < -100000 || v > 100000) return false;
  out = static_cast<int>(v);
  return true;
}

} // namespace

ordered_json to_json(const WindowGeometry& g) {
  return ordered_json{
      {"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
}

std::optional<WindowGeometry> window_geometry_from_json(std::string_view text) {
  auto parsed = parse_json(text, kStrictJson);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  WindowGeometry g;
  if (!read_int(j, "x", g.x) || !read_int(j, "y", g.y) || !read_int(j, "width", g.width) ||
      !read_int(j, "height", g.height))
    return std::nullopt;
  auto m = j.find("maximized");
  if (m == j.end() || !m->is_boolean()) return std::nullopt;
  g.maximized = m->get<bool>();
  // Checked only after every field has parsed: a width or height of 0 or below rejects the whole
  // file.
  if (g.width <= 0 || g.height <= 0) return std::nullopt;
  return g;
}

std::filesystem::path window_state_path(const std::filesystem::path& state_dir,
                                        std::string_view instance_key) {
  return state_dir / "mirevolt" / ("window-" + std::string(instance_key) + ".json");
}

std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& path) {
  auto read = read_file(path, kMaxStateBytes);
  if (!read) return std::nullopt;
  return window_geometry_from_json(*read);
}

Status save_window_geometry(const std::filesystem::path& path, const WindowGeometry& g) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failure(ec.message());
  return write_file_atomic(path, dump_json(to_json(g)) + "\n", {.new_file_mode = 0600});
}

OpeningPlacement opening_placement(const WindowGeometry& saved, const ScreenArea& screen,
                                   int min_width, int min_height) {
  OpeningPlacement p;
  p.maximized = saved.maximized;
  // A screen size of 0 or below means unknown, so the saved size becomes its own upper bound.
  // Taking the max with the minimum keeps clamp's lower bound at or under the upper one on a
  // screen smaller than the minimum.
  int max_width = screen.width > 0 ? std::max(screen.width, min_width) : saved.width;
  int max_height = screen.height > 0 ? std::max(screen.height, min_height) : saved.height;
  p.width = std::clamp(saved.width, min_width, std::max(min_width, max_width));
  p.height = std::clamp(saved.height, min_height, std::max(min_height, max_height));
  // On a 1920×1080 screen at 0,0 with width 800, x may run from −700 (right edge 100 in) to 1820,
  // and y from 0 to 1050; an unknown screen keeps any position.
  bool grabbable = screen.width <= 0 ||
                   (saved.x + p.width >= screen.x + kGrabWidth &&
                    saved.x <= screen.x + screen.width - kGrabWidth && saved.y >= screen.y &&
                    saved.y <= screen.y + screen.height - kGrabHeight);
  if (grabbable) p.position = std::make_pair(saved.x, saved.y);
  return p;
}

} // namespace mirevolt::shell
