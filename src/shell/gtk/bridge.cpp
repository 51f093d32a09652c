/*
 * Connects the page's script messages to the back end. install_bridge registers the message
 * handler and injects the bridge script into top-frame pages of our origin at document start.
 * on_message accepts only well-formed JSON from our own page and sends "invoke" messages to the
 * dispatcher and "shell" messages to run_shell_command. Each answer is posted with the page
 * generation current when the call arrived. run_shell_command serves window, clipboard, dialog,
 * opener, updater and restart commands from the shared context.
 */
#include "shell/bridge_script.hpp"
#include "shell/gtk/context.hpp"
#include "shell/gtk/input_order.hpp"
#include "shell/policy.hpp"

#include <cstdio>

namespace mirevolt::shell {

namespace {

// 64 MiB; a longer message is dropped unparsed and never answered.
constexpr size_t kMaxMessageBytes = 64u << 20;

// A failure whose value is a string sends that text as the error; any other value is sent as its
// serialized JSON text.
void reply_to_page(uint64_t generation, uint64_t id, bool ok, json value) {
  if (ok)
    post_answer(generation, answer_message(id, Answer::ok(ordered_json(std::move(value)))));
  else
    post_answer(generation,
                error_message(id, value.is_string() ? value.get<std::string>() : dump_json(value)));
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  auto& c = ctx();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only our own page in the main frame may talk to the back end; navigation to any
  // other origin is refused, so a frame that is not ours never gets this far.
  const char* page = c.view ? webkit_web_view_get_uri(c.view) : nullptr;
  // With no view, a page address that is not ours, or a non-string message, nothing happens and
  // the page gets no answer.
  if (!page || !is_our_url(page) || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string_view body(text ? text : "");
  if (body.size() > kMaxMessageBytes) {
    g_free(text);
    return;
  }
  auto parsed = parse_json(body, kStrictJson);
  g_free(text);
  if (!parsed || !parsed->is_object()) return;
  const json& msg = *parsed;
  auto id_it = msg.find("id");
  auto kind_it = msg.find("kind");
  auto cmd_it = msg.find("cmd");
  // The id must be an unsigned integer, so -1 or 1.5 fails. A message failing this check is
  // dropped, since there is no usable id to answer.
  if (id_it == msg.end() || !id_it->is_number_unsigned() || kind_it == msg.end() ||
      !kind_it->is_string() || cmd_it == msg.end() || !cmd_it->is_string())
    return;
  on_page_spoke();
  uint64_t id = id_it->get<uint64_t>();
  // Read now, not when the answer comes: an answer that arrives after a reload carries the old
  // generation and is dropped by post_answer.
  uint64_t generation = page_generation();
  std::string cmd = cmd_it->get<std::string>();
  // A missing "args" becomes an empty object.
  json args = msg.contains("args") ? msg["args"] : json::object();

  // Any kind other than "invoke" or "shell" is ignored without an answer.
  if (kind_it->get<std::string>() == "invoke") {
    c.setup.dispatcher->dispatch_or_not_found({cmd, std::move(args), [generation, id](Answer a) {
                                                 post_answer(generation, answer_message(id, a));
                                               }});
  } else if (kind_it->get<std::string>() == "shell") {
    if (!is_allowed_shell_command(cmd)) {
      post_answer(generation, error_message(id, cmd + " not allowed"));
      return;
    }
    run_shell_command(cmd, args, [generation, id](bool ok, json v) {
      reply_to_page(generation, id, ok, std::move(v));
    });
  }
}

bool begin_move_drag() {
  auto& c = ctx();
  if (!c.window || !c.last_press.valid) return false;
  gtk_window_begin_move_drag(c.window, c.last_press.button, c.last_press.root_x,
                             c.last_press.root_y, c.last_press.time);
  c.last_press.valid = false;
  return true;
}

} // namespace

void install_bridge(WebKitUserContentManager* manager) {
  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler(manager, handler.c_str());
  std::string signal = "script-message-received::" + handler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), nullptr);
  std::string allow = std::string(kOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string source(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void run_shell_command(std::string_view command, const json& args,
                       std::function<void(bool ok, json value)> reply) {
  auto& c = ctx();
  GtkWindow* w = c.window;
  // Commands that do not need the window come first, so they still answer after the window is
  // destroyed and `w` is null.
  if (command == "app.version") return reply(true, c.setup.config.version);
  if (command == "window.pointer_seen") {
    on_page_saw_press();
    return reply(true, nullptr);
  }
  if (command == "window.key_seen") {
    on_page_saw_key();
    return reply(true, nullptr);
  }
  if (command == "window.drawn") {
    on_page_drawn();
    return reply(true, nullptr);
  }
  // Updater commands may call `reply` from a worker thread, unlike the rest of this function.
  if (command.starts_with("updater.")) return run_updater_command(command, args, reply);
  if (command == "opener.open_url") {
    std::string url = args.is_object() && args.contains("url") && args["url"].is_string()
                          ? args["url"].get<std::string>()
                          : "";
    auto allowed = opener_url(url);
    if (!allowed) return reply(false, "Not allowed to open url " + url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(allowed->c_str(), nullptr, &error)) {
      // GLib sets `error` whenever the launch fails, so its message is read and then freed.
      std::string text = error->message;
      g_error_free(error);
      return reply(false, text);
    }
    return reply(true, nullptr);
  }
  if (command == "dialog.open") {
    return open_file_dialog(args, [reply](json v) { reply(true, std::move(v)); });
  }
  if (command == "clipboard.read_text")
    return read_clipboard_text([reply](std::string text) { reply(true, std::move(text)); });
  if (command == "process.restart") {
    // The success answer is queued before the relaunch begins.
    reply(true, nullptr);
    request_relaunch();
    return;
  }
  if (!w) return reply(false, "window not found");
  if (command == "window.minimize")
    gtk_window_iconify(w);
  else if (command == "window.maximize")
    gtk_window_maximize(w);
  else if (command == "window.unmaximize")
    gtk_window_unmaximize(w);
  else if (command == "window.toggle_maximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  } else if (command == "window.is_maximized")
    return reply(true, bool(gtk_window_is_maximized(w)));
  else if (command == "window.hide")
    gtk_widget_hide(GTK_WIDGET(w));
  else if (command == "window.show")
    gtk_widget_show(GTK_WIDGET(w));
  else if (command == "window.set_focus")
    gtk_window_present(w);
  else if (command == "window.close")
    gtk_window_close(w);
  else if (command == "window.start_dragging") {
    // Fails when no press is recorded or it was already released or used: begin_move_drag clears
    // the record, so one press starts at most one drag.
    if (!begin_move_drag()) return reply(false, "no button press to drag from");
  } else
    return reply(false, std::string(command) + " not allowed");
  // Reached by every window command that did not reply itself.
  reply(true, nullptr);
}

} // namespace mirevolt::shell
