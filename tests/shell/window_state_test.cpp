/*
 * Tests saving and loading window geometry and choosing where a window opens. A geometry is saved
 * under a path built from a folder and a key, then read back field by field; the test also checks
 * the file's permissions and that no other files are left in the folder. Malformed or out-of-range
 * JSON texts are each rejected. opening_placement is checked against a 1280x800 screen for the
 * minimum size, clamping to the screen, dropping positions that leave the window unreachable, and
 * carrying the maximized flag through.
 */
#include "shell/window_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mirevolt::shell;
using mirevolt::testing::TempDir;

TEST(WindowState, SavedAndLoadedBackWhole) {
  TempDir dir;
  auto path = window_state_path(dir.path(), "abc");
  EXPECT_EQ(path, dir.path() / "mirevolt" / "window-abc.json");
  // Nothing has been saved yet, so loading yields no geometry at all rather than a default one.
  EXPECT_FALSE(load_window_geometry(path));
  // The negative y checks that coordinates above or left of the origin come back unchanged.
  WindowGeometry g{120, -40, 1024, 700, true};
  ASSERT_TRUE(save_window_geometry(path, g).ok());
  auto back = load_window_geometry(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, 120);
  EXPECT_EQ(back->y, -40);
  EXPECT_EQ(back->width, 1024);
  EXPECT_EQ(back->height, 700);
  EXPECT_TRUE(back->maximized);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder (the write went through a renamed file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WindowState, MalformedFilesAreIgnored) {
  // Each text breaks one rule: it is empty, a non-object or truncated JSON, is missing maximized
  // or has it wrongly typed, has a fractional coordinate or a zero or overflowing width, or
  // repeats a key.
  for (const char* text : {"", "null", "[]", "{", R"({"x":1,"y":2,"width":800,"height":600})",
                           R"({"x":1,"y":2,"width":800,"height":600,"maximized":"yes"})",
                           R"({"x":1.5,"y":2,"width":800,"height":600,"maximized":false})",
                           R"({"x":1,"y":2,"width":0,"height":600,"maximized":false})",
                           R"({"x":1,"y":2,"width":99999999999,"height":600,"maximized":false})",
                           R"({"x":1,"x":2,"y":2,"width":800,"height":600,"maximized":false})"})
    EXPECT_FALSE(window_geometry_from_json(text)) << text;
  // The same members with every rule met do parse, so each rejection above comes from its single
  // defect.
  EXPECT_TRUE(
      window_geometry_from_json(R"({"x":1,"y":2,"width":800,"height":600,"maximized":false})"));
}

TEST(WindowState, OpeningPlacementKeepsTheWindowReachable) {
  const ScreenArea screen{0, 0, 1280, 800};
  struct Case {
    WindowGeometry saved;
    int width, height;
    bool positioned;
  } cases[] = {
      {{100, 50, 1000, 700, false}, 1000, 700, true},
      {{100, 50, 300, 200, false}, 600, 400, true},      // below the minimum
      {{0, 0, 4000, 3000, false}, 1280, 800, true},      // larger than the screen
      {{5000, 50, 1000, 700, false}, 1000, 700, false},  // on a screen that is gone
      {{100, -300, 1000, 700, false}, 1000, 700, false}, // title strip above the screen
      {{-950, 50, 1000, 700, false}, 1000, 700, false},  // only a sliver on the left
      {{-500, 50, 1000, 700, false}, 1000, 700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.x);
    // 600x400 is the minimum size. In the cases above a 300x200 window grows to it and a 4000x3000
    // one shrinks to the screen, while the position is dropped when x is 5000, y is -300 or x is
    // -950.
    auto p = opening_placement(c.saved, screen, 600, 400);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.position.has_value(), c.positioned);
    if (p.position) {
      // A kept position is the saved one unchanged, not moved onto the screen.
      EXPECT_EQ(*p.position, std::make_pair(c.saved.x, c.saved.y));
    }
  }
  // Maximized is carried through even when the saved size already fits the screen.
  EXPECT_TRUE(opening_placement({10, 10, 800, 600, true}, screen, 600, 400).maximized);
}
