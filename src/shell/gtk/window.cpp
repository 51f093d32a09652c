#include "shell/gtk/context.hpp"
#include "shell/gtk/icons.hpp"
#include "shell/policy.hpp"

#include <cstdio>

namespace mirevolt::shell {

namespace {

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides: the process lives on in the tray.
  gtk_widget_hide(widget);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
  auto& c = ctx();
  c.window = nullptr;
  c.view = nullptr;
  run_exit_cleanup(*c.setup.state, c.setup.exit_hooks);
  gtk_main_quit();
}

void on_view_close(WebKitWebView*, gpointer) {
  if (ctx().window) gtk_widget_hide(GTK_WIDGET(ctx().window));
}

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
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) uri = "";
  switch (navigation_verdict(uri)) {
  case Navigation::Allow:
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
  return TRUE;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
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
  return FALSE;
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
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  // Under automation the driver answers the page's dialogs through WebKit's own handling.
  if (!c.setup.automation) install_script_dialogs(view);
  return view;
}

} // namespace

void create_main_window() {
  auto& c = ctx();
  const WindowSettings& w = c.setup.config.window;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_role(window, w.label.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, w.decorations);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_icons(window);

  WebKitWebView* view = create_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  c.window = window;
  c.view = view;

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  install_drag_and_resize(window, view);
  if (w.file_drop) install_file_drop(view);

  webkit_web_view_load_uri(view, w.url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}

} // namespace mirevolt::shell
