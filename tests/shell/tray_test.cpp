/*
 * Drives the tray's menu and icon handlers through a fake shell that counts show requests and
 * records exit codes and emitted events. The handlers look at AppState's terminal map only for its
 * size. Quit exits with code 0 when the map is empty; otherwise it sends the front end one event
 * holding the count, and neither exits nor removes anything. The file also checks the pixel
 * conversion used for the status notifier icon.
 */
#include "shell/status_notifier.hpp"
#include "shell/tray_logic.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;
using namespace mirevolt::shell;

namespace {

struct FakeShell {
  int shown = 0;
  std::vector<int> exits;
  std::vector<std::pair<std::string, json>> events;
  // Each callback captures this, so the FakeShell must outlive the TrayActions it returns.
  TrayActions actions() {
    return {[this] { ++shown; }, [this](int code) { exits.push_back(code); },
            [this](std::string_view e, const json& p) { events.emplace_back(std::string(e), p); }};
  }
};

// The map is filled with null entries named term-1 to term-n while its lock is held.
void add_terminals(AppState& state, int n) {
  auto map = state.pty_sessions.lock();
  // Records of ended terminals still count: only their presence matters here.
  for (int i = 1; i <= n; ++i)
    (*map)["term-" + std::to_string(i)] = nullptr;
}

} // namespace

TEST(TrayMenu, EachEntryDoesWhatItSays) {
  // The menu as the user reads it, top to bottom, and what choosing each entry does.
  struct Expected {
    std::string_view text; // empty for a separator
    int shown;
    std::vector<int> exits;
  } expected[] = {
      {"Show Mirevolt", 1, {}},
      {"", 0, {}},
      {"Quit", 0, {0}},
  };
  ASSERT_EQ(kTrayMenu.size(), std::size(expected));
  for (size_t i = 0; i < kTrayMenu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kTrayMenu[i].text, expected[i].text);
    // Every row gets a fresh state and shell, so one entry's effects can't show up in the next
    // row's counts.
    AppState state;
    FakeShell shell;
    // A separator has an empty id, so it is never passed to the handler and its row expects no
    // effect.
    if (!kTrayMenu[i].id.empty()) handle_tray_menu(state, shell.actions(), kTrayMenu[i].id);
    EXPECT_EQ(shell.shown, expected[i].shown);
    EXPECT_EQ(shell.exits, expected[i].exits);
  }
}

TEST(TrayMenu, QuitWithoutTerminalsExitsWithoutAsking) {
  AppState state;
  FakeShell shell;
  handle_tray_menu(state, shell.actions(), "quit");
  EXPECT_EQ(shell.exits, std::vector<int>{0});
  EXPECT_TRUE(shell.events.empty());
}

TEST(TrayMenu, QuitWithTerminalsAsksTheFrontEndWithTheCount) {
  AppState state;
  add_terminals(state, 2);
  FakeShell shell;
  handle_tray_menu(state, shell.actions(), "quit");
  EXPECT_TRUE(shell.exits.empty());
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "tray-quit-requested");
  // The payload is the count itself, serialised as "2" rather than an object.
  EXPECT_EQ(dump_json(shell.events[0].second), "2"); // a bare number
  EXPECT_EQ(state.pty_sessions.lock()->size(), 2u);  // nothing is killed
}

TEST(TrayMenu, ShowAndUnknownEntries) {
  AppState state;
  FakeShell shell;
  handle_tray_menu(state, shell.actions(), "show");
  EXPECT_EQ(shell.shown, 1);
  handle_tray_menu(state, shell.actions(), "other");
  handle_tray_menu(state, shell.actions(), "");
  EXPECT_EQ(shell.shown, 1);
  EXPECT_TRUE(shell.exits.empty());
  EXPECT_TRUE(shell.events.empty());
}

// Only a single click with the left button and the flag set shows the window; other buttons,
// double clicks and hover events do nothing.
TEST(TrayIcon, OnlyALeftButtonReleaseShowsTheWindow) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{TrayClick::Single, TrayButton::Left, true}, true},
      {{TrayClick::Single, TrayButton::Left, false}, false},
      {{TrayClick::Single, TrayButton::Right, true}, false},
      {{TrayClick::Single, TrayButton::Middle, true}, false},
      {{TrayClick::Double, TrayButton::Left, true}, false},
      {{TrayClick::Enter, TrayButton::Left, true}, false},
      {{TrayClick::Move, TrayButton::Left, true}, false},
      {{TrayClick::Leave, TrayButton::Left, true}, false},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    handle_tray_icon(shell.actions(), c.event);
    EXPECT_EQ(shell.shown, c.shows ? 1 : 0);
  }
}

TEST(TrayIcon, MissingShellActionsDoNothing) {
  AppState state;
  add_terminals(state, 1);
  // A default TrayActions has empty callbacks. The handlers have to skip them rather than call
  // them, and the test passes if nothing crashes.
  TrayActions none;
  handle_tray_menu(state, none, "show");
  handle_tray_menu(state, none, "quit");
  handle_tray_icon(none, {});
  SUCCEED();
}

TEST(StatusNotifier, PixmapsAreArgbInNetworkOrder) {
  const uint8_t rgba[] = {0x10, 0x20, 0x30, 0x40, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0, // row 0 + pad
                          0x01, 0x02, 0x03, 0xff, 0x04, 0x05, 0x06, 0x00, 0, 0, 0, 0};
  // With a stride of 12, the 4 bytes after each two-pixel row are padding and are skipped. Each
  // pixel moves its alpha to the front: 10 20 30 40 becomes 40 10 20 30.
  std::string argb = argb_pixels(rgba, 2, 2, 12, true);
  EXPECT_EQ(argb,
            std::string("\x40\x10\x20\x30\xdd\xaa\xbb\xcc\xff\x01\x02\x03\x00\x04\x05\x06", 16));
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  // Input without alpha gets a full 0xff alpha in front of each RGB triple.
  EXPECT_EQ(argb_pixels(rgb, 2, 1, 6, false), std::string("\xff\x01\x02\x03\xff\x04\x05\x06", 8));
  // A null source gives an empty string rather than a read.
  EXPECT_EQ(argb_pixels(nullptr, 2, 2, 8, true), "");
}
