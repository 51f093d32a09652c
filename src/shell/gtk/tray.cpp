#include "app/tray_tooltip.hpp"
#include "base/atomic_file.hpp"
#include "shell/gtk/context.hpp"
#include "shell/gtk/icons.hpp"
#include "shell/tray_logic.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

namespace mirevolt::shell {

namespace {

// The parts of the indicator library's C interface we use, loaded at run time so that a
// desktop without it still gets its window.
struct Indicator {
  using New = void* (*)(const gchar* id, const gchar* icon_name, int category);
  using SetStatus = void (*)(void*, int);
  using SetMenu = void (*)(void*, GtkMenu*);
  using SetText = void (*)(void*, const gchar*);
  using SetIconFull = void (*)(void*, const gchar*, const gchar*);
  using SetWidget = void (*)(void*, GtkWidget*);
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetText set_icon_theme_path = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetText set_title = nullptr;
  SetWidget set_secondary_activate_target = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::optional<Indicator> load_indicator() {
  void* lib = nullptr;
  for (const char* name : {"libayatana-appindicator3.so.1", "libayatana-appindicator3.so"})
    if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
  if (!lib) return std::nullopt;
  Indicator i;
  auto sym = [lib](const char* n) { return dlsym(lib, n); };
  i.create = reinterpret_cast<Indicator::New>(sym("app_indicator_new"));
  i.set_status = reinterpret_cast<Indicator::SetStatus>(sym("app_indicator_set_status"));
  i.set_menu = reinterpret_cast<Indicator::SetMenu>(sym("app_indicator_set_menu"));
  i.set_icon_theme_path =
      reinterpret_cast<Indicator::SetText>(sym("app_indicator_set_icon_theme_path"));
  i.set_icon_full = reinterpret_cast<Indicator::SetIconFull>(sym("app_indicator_set_icon_full"));
  i.set_title = reinterpret_cast<Indicator::SetText>(sym("app_indicator_set_title"));
  i.set_secondary_activate_target =
      reinterpret_cast<Indicator::SetWidget>(sym("app_indicator_set_secondary_activate_target"));
  if (!i.create || !i.set_status || !i.set_menu || !i.set_icon_theme_path || !i.set_icon_full ||
      !i.set_title)
    return std::nullopt;
  return i;
}

TrayActions tray_actions() {
  TrayActions a;
  a.show_main_window = show_main_window;
  a.exit_orderly = exit_orderly;
  a.emit = [](std::string_view event, const json& payload) {
    if (auto app = ctx().setup.state->app_handle.copy()) (void)emit(*app, event, payload);
  };
  return a;
}

void on_menu_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
  handle_tray_menu(*ctx().setup.state, tray_actions(), id ? id : "");
}

// The indicator takes its image by name from a theme directory.
std::optional<std::filesystem::path> write_tray_image() {
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "mirevolt";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  if (write_file_atomic(dir / "mirevolt-tray.png", icon_png(256))) return std::nullopt;
  return dir;
}

} // namespace

std::optional<std::string> build_tray(AppState&) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = nullptr;
  for (const TrayMenuEntry& entry : kTrayMenu) {
    GtkWidget* item;
    if (entry.id.empty()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
      g_object_set_data(G_OBJECT(item), "tray-id", const_cast<char*>(entry.id.data()));
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), nullptr);
      if (entry.id == "show") show_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  GdkPixbuf* image = icon_pixbuf(256);
  if (!image) return "failed to load tray icon";
  g_object_unref(image);

  auto indicator = load_indicator();
  if (!indicator) {
    std::fprintf(stderr, "mirevolt: no tray: libayatana-appindicator3 is not available\n");
    g_object_ref_sink(menu);
    g_object_unref(menu);
    return std::nullopt;
  }
  auto dir = write_tray_image();
  void* tray = indicator->create("mirevolt", "mirevolt-tray", kCategoryApplicationStatus);
  if (!tray) return "failed to create the tray icon";
  if (dir) indicator->set_icon_theme_path(tray, dir->c_str());
  indicator->set_icon_full(tray, "mirevolt-tray", "Mirevolt");
  indicator->set_title(tray, tray_tooltip_text(0).c_str());
  indicator->set_menu(tray, GTK_MENU(menu));
  // A middle click shows the window; indicators open the menu on the other buttons.
  if (indicator->set_secondary_activate_target)
    indicator->set_secondary_activate_target(tray, show_item);
  indicator->set_status(tray, kStatusActive);
  auto set_title = indicator->set_title;
  ctx().set_tray_tooltip = [tray, set_title](const std::string& text) {
    set_title(tray, text.c_str());
  };
  return std::nullopt;
}

} // namespace mirevolt::shell
