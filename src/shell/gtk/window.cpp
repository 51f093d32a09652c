/*
 * Creates the main window and its web view, and manages them for the rest of the process. The page
 * load starts first; the window is then sized and placed from the last run's saved geometry, given
 * its icons and wired to its signals. The navigation, permission and context-menu handlers keep
 * the view on the one local page and send allowed outside links to the desktop's default handler.
 * Geometry changes collect in the single g_geometry and are written half a second after the last
 * change, and again at destroy. When the web process ends, the page reloads within a budget and
 * then the user is asked; destroying the window runs the exit clean-up and ends the GTK loop.
 */
#include "shell/gtk/context.hpp"
#include "shell/gtk/icons.hpp"
#include "shell/gtk/input_order.hpp"
#include "shell/policy.hpp"
#include "shell/window_state.hpp"

#include <cstdio>

namespace mirevolt::shell {

namespace {

// Each configure event during a drag restarts the timer, so the file is written once, 500 ms after
// the last move.
constexpr guint kSaveGeometryAfterMs = 500;

// Returning TRUE stops GTK's default handling, so the close itself never destroys the window.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides while a tray icon can bring the window back; without a tray host it
  // is the tray's Quit, with its question while terminals run.
  if (ctx().tray_host)
    gtk_widget_hide(widget);
  else
    request_quit();
  return TRUE;
}

// The path stays empty until place_window sets it. known stays false until a saved or observed
// geometry exists, and until then nothing is written.
struct GeometryKeeper {
  std::filesystem::path path;
  WindowGeometry geometry; // the last size and position outside the maximised state
  bool known = false;
  // The id of the pending save timeout, or 0 when none is pending.
  guint save_source = 0;
};
GeometryKeeper g_geometry;

// Cancels the pending timer first so it cannot write a second time. on_destroy calls this so the
// last change is not lost to the delay.
void save_geometry_now() {
  if (g_geometry.save_source) g_source_remove(g_geometry.save_source);
  g_geometry.save_source = 0;
  if (!g_geometry.known || g_geometry.path.empty()) return;
  if (Status saved = save_window_geometry(g_geometry.path, g_geometry.geometry); !saved)
    std::fprintf(stderr, "mirevolt: cannot save the window's size in %s: %s\n",
                 g_geometry.path.c_str(), saved.error().c_str());
}

void save_geometry_soon() {
  if (g_geometry.save_source) g_source_remove(g_geometry.save_source);
  g_geometry.save_source = g_timeout_add(
      kSaveGeometryAfterMs,
      [](gpointer) -> gboolean {
        // Cleared first so that save_geometry_now does not remove the source that is running now.
        g_geometry.save_source = 0;
        save_geometry_now();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Size and position are recorded only in the normal state, so a maximised, fullscreen or iconified
// size never replaces the size to restore. FALSE lets GTK's own handling go on.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (state &
      (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED))
    return FALSE;
  WindowGeometry& g = g_geometry.geometry;
  gtk_window_get_size(window, &g.width, &g.height);
  gtk_window_get_position(window, &g.x, &g.y);
  g_geometry.known = true;
  save_geometry_soon();
  return FALSE;
}

// Only the maximised bit is kept. The save waits until a geometry is known, so the file never gets
// a maximised flag without a size.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
  g_geometry.geometry.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  if (g_geometry.known) save_geometry_soon();
  return FALSE;
}

// Returns the work area of the monitor under the saved point, falling back to the primary monitor.
// With no display or monitor it returns a default ScreenArea, which is left to opening_placement.
ScreenArea screen_area_at(int x, int y) {
  ScreenArea area;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return area;
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

// The size, place and maximised state of the last run; the configured size when none.
void place_window(GtkWindow* window, const WindowSettings& w) {
  // The path includes the instance key, so each instance keeps its own geometry.
  g_geometry.path = window_state_path(g_get_user_state_dir(), ctx().instance_key);
  auto saved = load_window_geometry(g_geometry.path);
  if (!saved) {
    gtk_window_set_default_size(window, w.width, w.height);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  // opening_placement fits the saved geometry to that monitor's area and to the minimum size; when
  // it gives no position, the window is centred.
  OpeningPlacement p =
      opening_placement(*saved, screen_area_at(saved->x, saved->y), w.min_width, w.min_height);
  // The fitted size replaces the saved one, so a save before any configure event writes the size
  // actually used.
  g_geometry.geometry = *saved;
  g_geometry.geometry.width = p.width;
  g_geometry.geometry.height = p.height;
  g_geometry.known = true;
  gtk_window_set_default_size(window, p.width, p.height);
  if (p.position)
    gtk_window_move(window, p.position->first, p.position->second);
  else
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // Maximising after setting the default size keeps the fitted size underneath the maximised
  // state.
  if (p.maximized) gtk_window_maximize(window);
}

// Geometry is saved while the window still exists. Clearing c.window and c.view makes load_page,
// on_view_close and the updater's abort hook see no window. The exit clean-up runs before the loop
// ends, and anything set in after_exit runs only after that.
void on_destroy(GtkWidget*, gpointer) {
  auto& c = ctx();
  save_geometry_now();
  c.window = nullptr;
  c.view = nullptr;
  run_exit_cleanup(*c.setup.state, c.setup.exit_hooks);
  gtk_main_quit();
}

// A window.close() from the page hides the window rather than destroying it.
void on_view_close(WebKitWebView*, gpointer) {
  if (ctx().window) gtk_widget_hide(GTK_WIDGET(ctx().window));
}

// opener_url decides whether a URL may be opened and which one. A refused URL is dropped without a
// message; a launch failure is logged with the page's original URI.
void open_externally(const char* uri) {
  auto allowed = opener_url(uri);
  if (!allowed) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(allowed->c_str(), nullptr, &error)) {
    std::fprintf(stderr, "mirevolt: cannot open %s: %s\n", uri, error->message);
    g_error_free(error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Only navigation and new-window decisions are judged here; returning FALSE leaves every other
  // decision to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) uri = "";
  switch (navigation_verdict(uri)) {
  case Navigation::Allow:
    // Even an allowed link is refused a new window, because the shell shows only the one view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      webkit_policy_decision_ignore(decision);
    else
      webkit_policy_decision_use(decision);
    break;
  case Navigation::OpenExternally:
    webkit_policy_decision_ignore(decision);
    open_externally(uri);
    break;
  case Navigation::Refuse:
    webkit_policy_decision_ignore(decision);
    break;
  }
  // TRUE tells WebKit that this handler has made the decision.
  return TRUE;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  // Only a clipboard request, and only while the view shows our own URL, is allowed; every other
  // request is denied.
  bool ours = uri && is_our_url(uri);
  if (ours && WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // No "Inspect Element" or reload entries: developer tools are off.
  GList* items = webkit_context_menu_get_items(menu);
  // next is saved first because removing an item drops its node from the menu's own list.
  for (GList* l = items; l;) {
    GList* next = l->next;
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    auto action = webkit_context_menu_item_get_stock_action(item);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT ||
        action == WEBKIT_CONTEXT_MENU_ACTION_RELOAD ||
        action == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK ||
        action == WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD ||
        action == WEBKIT_CONTEXT_MENU_ACTION_STOP)
      webkit_context_menu_remove(menu, item);
    l = next;
  }
  // FALSE lets WebKit show what remains of the menu.
  return FALSE;
}

// Loads the configured URL, not the current one, and does nothing once the view is gone.
void load_page() {
  auto& c = ctx();
  if (c.view) webkit_web_view_load_uri(c.view, c.setup.config.window.url.c_str());
}

void on_stopped_response(GtkDialog* dialog, gint response, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response != GTK_RESPONSE_OK) return;
  // A manual Reload starts a fresh budget and counts itself in it, so later crashes are again
  // reloaded automatically.
  ctx().reloads.reset();
  (void)ctx().reloads.allow(ReloadBudget::Clock::now());
  load_page();
}

// The terminals run on in this process: a new page finds them and shows their output again.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  auto& c = ctx();
  next_page_generation();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  std::fprintf(stderr, "mirevolt: the window's web process %s\n", why);
  // Within the budget the page reloads with no dialog. Past it, nothing reloads until the user
  // picks Reload.
  if (c.reloads.allow(ReloadBudget::Clock::now())) {
    load_page();
    return;
  }
  // Once the window is destroyed, there is no parent to show the dialog on.
  if (!c.window) return;
  GtkWidget* dialog = gtk_message_dialog_new(
      c.window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
      page_stopped_text(ReloadBudget::kReloadsPerWindow).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), c.setup.config.window.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Reload", GTK_RESPONSE_OK);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Close", GTK_RESPONSE_CLOSE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_stopped_response), nullptr);
  gtk_widget_show_all(dialog);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Every load start moves to a new page generation, as the end of a web process does.
  if (event == WEBKIT_LOAD_STARTED) next_page_generation();
}

void set_icons(GtkWindow* window) {
  GList* list = nullptr;
  for (int size : {16, 32, 48, 64, 128, 256})
    if (GdkPixbuf* p = icon_pixbuf(size)) list = g_list_append(list, p);
  gtk_window_set_icon_list(window, list);
  gtk_window_set_default_icon_list(list); // dialogs and the application itself
  g_list_free_full(list, g_object_unref);
}

void set_feature(WebKitSettings* settings, const char* id, bool on) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  // Searches all features by identifier; an unknown id changes nothing.
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), id) == 0)
      webkit_settings_set_feature_enabled(settings, f, on);
  }
  webkit_feature_list_unref(all);
}

// One local page that never navigates away: no page cache, and a hidden window's page keeps
// taking terminal output at full pace instead of its timers being throttled to a crawl.
void tune_for_one_local_page(WebKitSettings* settings) {
  webkit_settings_set_enable_page_cache(settings, FALSE);
  set_feature(settings, "HiddenPageDOMTimerThrottling", false);
}

WebKitWebView* create_view() {
  auto& c = ctx();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge goes into the content manager before the view is created with it.
  install_bridge(content);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, c.setup.config.window.devtools);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  tune_for_one_local_page(settings);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", c.web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation",
                                            c.setup.automation ? TRUE : FALSE, nullptr));
  // The view keeps its own references to the content manager and the settings, so these are
  // released.
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Under automation the driver answers the page's dialogs through WebKit's own handling.
  if (!c.setup.automation) install_script_dialogs(view);
  return view;
}

} // namespace

void create_main_window() {
  auto& c = ctx();
  const WindowSettings& w = c.setup.config.window;
  // The page's load starts first: its web process launches while the window is set up.
  WebKitWebView* view = create_view();
  c.view = view;
  webkit_web_view_load_uri(view, w.url.c_str());

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_role(window, w.label.c_str());
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  // The same minimum is passed to place_window, so a restored size also respects it.
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, w.decorations);
  // Placement happens before the first show, so the window maps at its restored size and place.
  place_window(window, w);
  set_icons(window);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Set only once the view is inside the window, before the handlers that read ctx().window are
  // connected.
  c.window = window;

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  install_drag_and_resize(window, view);
  install_input_order(view);
  if (w.file_drop) install_file_drop(view);

  gtk_widget_show_all(GTK_WIDGET(window));
  // gtk_window_present also raises the window and gives it focus, beyond showing it.
  gtk_window_present(window);
}

} // namespace mirevolt::shell
