#include "shell/gtk/shell.hpp"

#include "shell/gtk/context.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <signal.h>

namespace mirevolt::shell {

namespace {

ShellContext* g_ctx = nullptr;

constexpr size_t kBatchSize = 256;

gboolean drain_queue(gpointer) {
  auto& c = ctx();
  std::vector<std::string> batch = c.queue.take(kBatchSize);
  if (!batch.empty() && c.view) {
    // The batch travels as an argument value, never as part of the script text.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch_text(batch).c_str()));
    webkit_web_view_call_async_javascript_function(
        c.view, "if (window.__MIREVOLT_IPC__) window.__MIREVOLT_IPC__.deliver(batch);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return batch.size() == kBatchSize ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean on_termination_signal(gpointer) {
  exit_orderly(0);
  return G_SOURCE_CONTINUE;
}

void fill_app_handle(AppHandle& app) {
  app.deliver_event = [](const std::string& event, const json& payload) {
    post_to_page(event_message(event, payload));
  };
  app.set_tray_tooltip = [](const std::string& text) {
    auto* copy = new std::string(text);
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::string> t(static_cast<std::string*>(p));
          if (ctx().set_tray_tooltip) ctx().set_tray_tooltip(*t);
          return G_SOURCE_REMOVE;
        },
        copy);
  };
  app.exit_now = [](int code) {
    std::fflush(nullptr);
    _exit(code);
  };
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Mirevolt");
  webkit_application_info_set_version(info, 0, 4, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(
      session, "create-web-view",
      G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* { return ctx().view; }),
      nullptr);
}

WebKitWebContext* create_web_context(bool automation) {
  // Persistent website data, so the page's local storage survives restarts.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "mirevolt", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "mirevolt", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  install_scheme(context);
  install_downloads(context);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  return context;
}

} // namespace

ShellContext& ctx() {
  return *g_ctx;
}

void post_to_page(std::string message) {
  if (ctx().queue.push(std::move(message))) g_idle_add(drain_queue, nullptr);
}

void show_main_window() {
  auto& c = ctx();
  if (!c.window) return;
  gtk_widget_show(GTK_WIDGET(c.window));
  gtk_window_deiconify(c.window);
  gtk_window_present(c.window);
}

void exit_orderly(int code) {
  auto& c = ctx();
  c.exit_code = code;
  // Destroying the window runs the exit clean-up, then leaves the loop.
  if (c.window)
    gtk_widget_destroy(GTK_WIDGET(c.window));
  else
    gtk_main_quit();
}

void run_shell(ShellSetup setup) {
  g_ctx = new ShellContext{};
  auto& c = ctx();
  c.setup = std::move(setup);
  gtk_init(nullptr, nullptr);
  g_set_prgname("mirevolt");
  g_set_application_name(c.setup.config.product_name.c_str());
  fill_app_handle(*c.setup.app);

  c.web_context = create_web_context(c.setup.automation);
  create_main_window();

  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, on_termination_signal, nullptr);

  SetupSteps steps = c.setup.setup;
  if (!steps.build_tray) steps.build_tray = build_tray;
  if (auto error = run_setup(*c.setup.state, c.setup.app, steps)) {
    std::fprintf(stderr, "error while running the setup hook: %s\n", error->c_str());
    std::fflush(nullptr);
    _exit(1);
  }

  gtk_main();
  if (c.after_exit) c.after_exit();
  std::fflush(nullptr);
  // No static destructor may race the runtime's threads.
  _exit(c.exit_code);
}

} // namespace mirevolt::shell
