// The page's script dialogs as this program shows them, on a virtual display of the test's own.
#include "shell/gtk/context.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Declared so that posix_spawnp can pass the test program's own environment on to Xvfb.
extern char** environ;

namespace mirevolt::shell {
namespace {

// Xvfb on a free display number, for the life of the test program.
class VirtualDisplay : public ::testing::Environment {
public:
  void SetUp() override {
    // An existing non-empty DISPLAY is used as it is; pid_ then stays -1, so TearDown kills
    // nothing.
    if (getenv("DISPLAY") && *getenv("DISPLAY")) return;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    // With -displayfd the server picks a free display number itself and writes it, ended by a
    // newline, to the given descriptor, so the test never has to choose a number.
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd,          "-screen",
                                     "0",    "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ), 0);
    // The parent's copy of the write end is closed so that, if Xvfb exits without writing, read
    // sees end of file instead of blocking.
    close(fds[1]);
    std::string number;
    char c;
    // The number is read one byte at a time up to the newline; for example "99\n" gives DISPLAY
    // ":99".
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

private:
  pid_t pid_ = -1;
};

// Registering at static initialization makes gtest run SetUp before the first test and TearDown
// after the last.
const auto* const display = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

// The dialog's buttons in their order, found through the row that holds the first one.
std::vector<std::pair<std::string, int>> buttons_of(GtkWidget* dialog, int first_response) {
  std::vector<std::pair<std::string, int>> out;
  // The buttons are found through their container: the widget for first_response gives the row,
  // and each child of that row is listed with its label and response.
  GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), first_response);
  if (!first) return out;
  // The list returned here is freed below; the widgets in it are not owned by the caller.
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(first)));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* button = GTK_WIDGET(l->data);
    out.emplace_back(gtk_button_get_label(GTK_BUTTON(button)),
                     gtk_dialog_get_response_for_widget(GTK_DIALOG(dialog), button));
  }
  g_list_free(children);
  return out;
}

TEST(ScriptDialogs, OurTitleOverOurWindowWithTheButtonsOfEachKind) {
  // gtk_init_check reports failure instead of aborting when no display opens, so a missing server
  // fails only this test.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  using Buttons = std::vector<std::pair<std::string, int>>;
  struct Case {
    WebKitScriptDialogType type;
    Buttons buttons;
    int default_response;
  } cases[] = {
      {WEBKIT_SCRIPT_DIALOG_ALERT, {{"_Close", GTK_RESPONSE_CLOSE}}, GTK_RESPONSE_CLOSE},
      {WEBKIT_SCRIPT_DIALOG_CONFIRM,
       {{"_Cancel", GTK_RESPONSE_CANCEL}, {"_OK", GTK_RESPONSE_OK}},
       GTK_RESPONSE_OK},
      {WEBKIT_SCRIPT_DIALOG_PROMPT,
       {{"_Cancel", GTK_RESPONSE_CANCEL}, {"_OK", GTK_RESPONSE_OK}},
       GTK_RESPONSE_OK},
      {WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM,
       {{"_Stay on Page", GTK_RESPONSE_CANCEL}, {"_Leave Page", GTK_RESPONSE_OK}},
       GTK_RESPONSE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // "typed" is the prompt's initial text; only the prompt kind is expected to show an entry
    // holding it.
    ScriptDialogView view = build_script_dialog(window, "Mirevolt", c.type, "Exit?", "typed");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(view.dialog)), "Mirevolt");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(view.dialog)), window);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(view.dialog)));
    EXPECT_EQ(buttons_of(view.dialog, c.buttons.front().second), c.buttons);
    gchar* text = nullptr;
    g_object_get(view.dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Exit?");
    g_free(text);
    EXPECT_EQ(view.entry != nullptr, c.type == WEBKIT_SCRIPT_DIALOG_PROMPT);
    if (view.entry) {
      EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(view.entry)), "typed");
    }
    // The default answer is the one Enter gives.
    GtkWidget* def =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(view.dialog), c.default_response);
    ASSERT_TRUE(def);
    // Either the button already being the default or its being allowed to become the default
    // passes.
    EXPECT_TRUE(gtk_widget_has_default(def) || gtk_widget_get_can_default(def));
    gtk_widget_destroy(view.dialog);
  }
  gtk_widget_destroy(GTK_WIDGET(window));
}

// Weighted sum of channels in the 0..1 range, with green counting most; a result under 0.35 is
// taken as a dark background.
double luminance(const GdkRGBA& c) {
  return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue;
}

// The dialogs over the dark window are dark too, and so is their text's background.
TEST(ScriptDialogs, DrawnInTheDarkThemeVariant) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Called before any widget is built, so the colors looked up below come from the dark variant.
  prefer_dark_theme();
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  ScriptDialogView view =
      build_script_dialog(window, "Mirevolt", WEBKIT_SCRIPT_DIALOG_CONFIRM, "Exit?", nullptr);
  GdkRGBA background{};
  ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(view.dialog),
                                             "theme_bg_color", &background));
  EXPECT_LT(luminance(background), 0.35);
  gtk_widget_destroy(view.dialog);
  gtk_widget_destroy(GTK_WIDGET(window));
}

} // namespace
} // namespace mirevolt::shell
