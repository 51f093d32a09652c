#pragma once
// Main-thread state of the running shell, shared by its GTK modules.
#include "shell/gtk/shell.hpp"
#include "shell/outbound_queue.hpp"
#include "shell/page_recovery.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>

namespace mirevolt::shell {

struct ButtonPress {
  bool valid = false;
  guint button = 0;
  gint root_x = 0;
  gint root_y = 0;
  guint32 time = 0;
};

struct ShellContext {
  ShellSetup setup;
  OutboundQueue queue;
  WebKitWebContext* web_context = nullptr;
  GtkWindow* window = nullptr; // null once destroyed
  WebKitWebView* view = nullptr;
  ButtonPress last_press;
  int exit_code = 0;
  std::string instance_key; // names this instance's lock, socket and window state
  bool tray_host = false;   // a status-notifier host shows our icon: closing only hides
  ReloadBudget reloads;
  std::function<void(const std::string&)> set_tray_tooltip; // main thread
  std::function<void()> after_exit; // runs once the loop has ended, before the process exits
  bool page_drawn = false;          // the page has reported its first paint
  bool setup_done = false;          // the tray and the cloud link have been started
};

ShellContext& ctx();

// Any thread: queues an answer for the page and wakes the main thread to deliver it.
void post_to_page(std::string message);
// The page now loaded: answers to calls of an earlier page are dropped, since the new page
// numbers its calls afresh. `next_page_generation` runs on every load and web-process end.
uint64_t page_generation();
void next_page_generation();
void post_answer(uint64_t generation, std::string message);

// Main thread.
void show_main_window();
// The page's first paint: what is not on the first screen starts now. With
// MIREVOLT_STARTUP_TRACE set, says so on standard error.
void on_page_drawn();
// Starts the tray and the cloud link, once.
void run_deferred_setup();
void exit_orderly(int code);
// The tray's Quit: asks the page to confirm while terminals run, else exits in order.
void request_quit();

// One process per workspace. False when another instance was asked to show its window (this
// process then ends); the lock and the socket are held from here on.
bool claim_instance(const std::string& key);
// Before a restart: the new process takes the instance over.
void release_instance();
// The window and its dialogs in the theme's dark variant.
void prefer_dark_theme();
// The desktop clipboard's text through GTK (any target an X11 owner offers); "" when none.
void read_clipboard_text(std::function<void(std::string)> done);

// Window and web view with everything attached (scheme, bridge, policies, drag, drop).
void create_main_window();
// The scheme handler, the bridge's message handler and downloads on the web context.
void install_scheme(WebKitWebContext* context);
void install_bridge(WebKitUserContentManager* manager);
void install_downloads(WebKitWebContext* context);
void install_drag_and_resize(GtkWindow* window, WebKitWebView* view);
void install_file_drop(WebKitWebView* view);
// The page's script dialogs in our own dialog, titled with the program's name, transient for
// the window, with WebKit's buttons and answers (OK accepts; a prompt answers its entry's text).
void install_script_dialogs(WebKitWebView* view);
struct ScriptDialogView {
  GtkWidget* dialog;
  GtkWidget* entry; // a prompt's text, else null
};
ScriptDialogView build_script_dialog(GtkWindow* parent, const std::string& title,
                                     WebKitScriptDialogType type, const char* message,
                                     const char* default_text);

// The tray; its error aborts start-up. A missing indicator library is not an error.
Status build_tray(AppState& state);

// Shell commands of the bridge; `reply` is called once, on the main thread.
void run_shell_command(std::string_view command, const json& args,
                       std::function<void(bool ok, json value)> reply);

// The updater's commands ("updater.check", "updater.download_and_install"); `reply` may be
// called from a worker thread.
void run_updater_command(std::string_view command, const json& args,
                         std::function<void(bool ok, json value)> reply);
// Runs the exit clean-up, then starts the program again and ends this process.
void request_relaunch();

// Folder or file picker; `done` gets the chosen path(s) or null.
void open_file_dialog(const json& options, std::function<void(json)> done);
// A file name from the system as UTF-8 text.
std::string utf8_path(const char* filename);

} // namespace mirevolt::shell
