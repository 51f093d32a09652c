#include "shell/gtk/shell.hpp"

#include "shell/gtk/context.hpp"

#include "base/paths.hpp"
#include "base/process.hpp"
#include "shell/instance.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <signal.h>
#include <string>
#include <utility>
#include <vector>

namespace mirevolt::shell {

namespace {

ShellContext* g_ctx = nullptr;
std::atomic<uint64_t> g_page_generation{0};

// Batches of events are kept to a size and a number, so the page always has the next one at
// hand while a flooding terminal waits for it instead of piling up here or in the page.
constexpr size_t kEventBatchBytes = 256u << 10;
constexpr size_t kBatchesInFlight = 8;
// A hidden page takes its output on delivery; the cap only bounds what it holds.
constexpr size_t kBatchesInFlightHidden = 16;
// Memory a burst used goes back to the system once this much has passed and all is taken:
// the readers' allocator arenas otherwise keep the peak of a few terminals' output.
constexpr size_t kTrimAfterBytes = 1u << 20;
// The tray and the cloud link start once the page has drawn, or after this when it never says.
constexpr guint kSetupAfterSeconds = 5;

size_t g_bytes_since_trim = 0;

void drain_queue();

// Hidden, or minimised: WebKit throttles such a page, and its output must not wait for it.
bool page_hidden() {
  auto& c = ctx();
  if (!c.window || !gtk_widget_get_visible(GTK_WIDGET(c.window))) return true;
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(c.window));
  return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}

void call_deliver(const OutboundBatch& batch, GAsyncReadyCallback done, gpointer data) {
  // The batch and its terminals' base64 output travel as argument values, never as part of
  // the script text. The script returns the page's promise, which resolves once its listeners have
  // taken the batch.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch.text.c_str()));
  std::string body = "if (window.__MIREVOLT_IPC__) return window.__MIREVOLT_IPC__.deliver(batch, [";
  for (size_t i = 0; i < batch.strings.size(); ++i) {
    std::string name = "t" + std::to_string(i);
    g_variant_builder_add(&args, "{sv}", name.c_str(),
                          g_variant_new_string(batch.strings[i].c_str()));
    body += (i ? "," : "") + name;
  }
  body += "]);";
  // Held here and released after the call: WebKit does not take the floating reference, and
  // every batch would otherwise stay in memory for good.
  GVariant* value = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(ctx().view, body.c_str(), -1, value, nullptr,
                                                 nullptr, nullptr, done, data);
  g_variant_unref(value);
}

void trim_after_burst() {
  auto& c = ctx();
  if (g_bytes_since_trim < kTrimAfterBytes || c.queue.in_flight() > 0 ||
      c.queue.waiting_events() > 0)
    return;
  g_bytes_since_trim = 0;
  malloc_trim(0);
}

void on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OutboundBatch> batch(static_cast<OutboundBatch*>(data));
  // An error (a page that went away or threw) still ends the batch: nothing may wait forever.
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value) g_object_unref(value);
  batch->acknowledge();
  ctx().queue.batch_done(*batch);
  batch.reset();
  drain_queue();
  trim_after_burst();
}

void drain_queue() {
  auto& c = ctx();
  c.queue.begin_drain();
  if (auto answers = c.queue.take_answers(); answers && c.view)
    call_deliver(*answers, nullptr, nullptr);
  bool hidden = page_hidden();
  size_t cap = hidden ? kBatchesInFlightHidden : kBatchesInFlight;
  while (auto batch = c.queue.take_events(kEventBatchBytes, cap)) {
    g_bytes_since_trim += batch->text.size();
    for (const auto& text : batch->strings)
      g_bytes_since_trim += text.size();
    if (!c.view) {
      batch->acknowledge();
      c.queue.batch_done(*batch);
      continue;
    }
    if (hidden) batch->acknowledge();
    auto* out = new OutboundBatch(std::move(*batch));
    call_deliver(*out, on_batch_done, out);
  }
}

gboolean drain_source(gpointer) {
  drain_queue();
  return G_SOURCE_REMOVE;
}

// Default priority, not idle: an idle source would wait behind every redraw of the window.
void schedule_drain() {
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_source, nullptr, nullptr);
}

gboolean on_termination_signal(gpointer) {
  exit_orderly(0);
  return G_SOURCE_CONTINUE;
}

void fill_app_handle(AppHandle& app) {
  app.deliver_event = [](const std::string& event, const json& payload) {
    if (ctx().queue.push_event(event_message(event, payload))) schedule_drain();
  };
  app.deliver_output = [](const std::string& event, const json& payload,
                          std::function<void()> taken) {
    if (ctx().queue.push_event(event_message(event, payload), std::move(taken))) schedule_drain();
  };
  app.deliver_terminal_output = [](const std::string& event, std::string_view bytes,
                                   std::function<void()> taken) {
    if (ctx().queue.push_output(event, bytes, std::move(taken))) schedule_drain();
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

// The executable (its configuration lives beside it) and the workspace of a workspace window.
std::string this_instance_key() {
  auto exe = executable_path();
  std::string workspace;
  for (const char* name : {"MIREVOLT_WORKSPACE", "CORVALIND_WORKSPACE"})
    if (auto v = env_utf8(name); v && !v->empty()) {
      workspace = *v;
      break;
    }
  return instance_key(exe ? exe->string() : "", workspace);
}

WebKitWebContext* create_web_context(bool automation) {
  // Persistent website data, so the page's local storage survives restarts.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "mirevolt", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "mirevolt", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  // The web process gives memory back only under memory pressure, by default from a third of
  // the machine's memory on: closed panels' views waited for a full collection for minutes, and
  // their freed memory stayed with the allocator. Idle it holds about 40 MiB; above 64 MiB it
  // drops its caches and trims its allocator every 5 s, above 128 MiB it also collects the
  // JavaScript heap; it is never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 1024);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.0625);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.125);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // Pages come from memory: no resource cache worth its memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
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

void prepare_web_process_environment() {
  // The page's JavaScript engine optimises only code that runs long: start-up code runs once,
  // and compiling it kept the optimising compilers' code and data resident while the window
  // idles. A terminal's output parsing still reaches them within milliseconds.
  constexpr std::pair<const char*, const char*> kEngineOptions[] = {
      {"JSC_thresholdForOptimizeAfterWarmUp", "100000"},
      {"JSC_thresholdForOptimizeSoon", "100000"},
      {"JSC_thresholdForFTLOptimizeAfterWarmUp", "1000000"},
  };
  std::vector<std::string> set;
  for (const auto& [name, value] : kEngineOptions)
    if (!std::getenv(name) && setenv(name, value, 0) == 0) set.emplace_back(name);
  withhold_from_children(std::move(set));
}

void post_to_page(std::string message) {
  if (ctx().queue.push_answer(std::move(message))) schedule_drain();
}

uint64_t page_generation() {
  return g_page_generation.load();
}

void next_page_generation() {
  ++g_page_generation;
}

void post_answer(uint64_t generation, std::string message) {
  if (generation == g_page_generation.load()) post_to_page(std::move(message));
}

void show_main_window() {
  auto& c = ctx();
  if (!c.window) return;
  gtk_widget_show(GTK_WIDGET(c.window));
  gtk_window_deiconify(c.window);
  gtk_window_present(c.window);
}

void run_deferred_setup() {
  auto& c = ctx();
  if (c.setup_done) return;
  c.setup_done = true;
  SetupSteps steps = c.setup.setup;
  if (!steps.build_tray) steps.build_tray = build_tray;
  if (Status set_up = run_setup(*c.setup.state, c.setup.app, steps); !set_up) {
    std::fprintf(stderr, "error while running the setup hook: %s\n", set_up.error().c_str());
    std::fflush(nullptr);
    _exit(1);
  }
}

void on_page_drawn() {
  auto& c = ctx();
  if (!c.page_drawn && std::getenv("MIREVOLT_STARTUP_TRACE")) {
    std::fprintf(stderr, "mirevolt: interface drawn\n");
    std::fflush(stderr);
  }
  c.page_drawn = true;
  run_deferred_setup();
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
  c.instance_key = this_instance_key();
  if (!claim_instance(c.instance_key)) {
    std::fflush(nullptr);
    _exit(0);
  }
  gtk_init(nullptr, nullptr);
  prefer_dark_theme();
  g_set_prgname("mirevolt");
  g_set_application_name(c.setup.config.product_name.c_str());
  fill_app_handle(*c.setup.app);

  // This process runs no script: its JavaScript engine only carries the page's messages.
  jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
  c.web_context = create_web_context(c.setup.automation);
  create_main_window();
  // No page message can arrive before the loop runs.
  if (c.setup.make_dispatcher) c.setup.dispatcher = c.setup.make_dispatcher();

  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, on_termination_signal, nullptr);

  // The page's calls need the handle at once; the rest waits for the first paint.
  c.setup.state->app_handle.set(c.setup.app);
  g_timeout_add_seconds(
      kSetupAfterSeconds,
      [](gpointer) -> gboolean {
        run_deferred_setup();
        return G_SOURCE_REMOVE;
      },
      nullptr);

  gtk_main();
  if (c.after_exit) c.after_exit();
  std::fflush(nullptr);
  // No static destructor may race the runtime's threads.
  _exit(c.exit_code);
}

} // namespace mirevolt::shell
