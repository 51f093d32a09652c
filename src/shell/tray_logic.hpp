#pragma once
// The tray's menu and what its entries and clicks do, apart from any tray library.
#include "app/state.hpp"
#include "base/json.hpp"

#include <array>
#include <functional>
#include <string_view>

namespace mirevolt::shell {

inline constexpr std::string_view kTrayId = "main";

struct TrayMenuEntry {
  std::string_view id; // empty for a separator
  std::string_view text;
};
inline constexpr std::array<TrayMenuEntry, 3> kTrayMenu = {
    {{"show", "Show Mirevolt"}, {"", ""}, {"quit", "Quit"}}};

// What the handlers need of the shell.
struct TrayActions {
  std::function<void()> show_main_window;
  std::function<void(int code)> exit_orderly;
  std::function<void(std::string_view event, const json& payload)> emit;
};

void handle_tray_menu(AppState& state, const TrayActions& actions, std::string_view id);

enum class TrayClick { Single, Double, Enter, Move, Leave };
enum class TrayButton { Left, Middle, Right };
struct TrayIconEvent {
  TrayClick kind = TrayClick::Single;
  TrayButton button = TrayButton::Left;
  bool released = true;
};

void handle_tray_icon(const TrayActions& actions, const TrayIconEvent& event);

} // namespace mirevolt::shell
