#include "shell/gtk/input_order.hpp"
#include "shell/gtk/context.hpp"
#include "shell/input_order.hpp"

#include <algorithm>
#include <deque>

namespace mirevolt::shell {

namespace {

// The view's keys and button events go through `InputOrder`; the ones it holds wait here, as
// copies, until they may go to the page ("window.key_seen" and "window.pointer_seen" say what the
// page has).
struct HeldInput {
  InputOrder order;
  std::deque<GdkEvent*> events;
  bool forwarding = false;
  guint timer = 0;
  std::optional<InputOrder::Clock::time_point> timer_for;
};
HeldInput g_input;

InputOrder::Clock::time_point now() {
  return InputOrder::Clock::now();
}

InputOrder::Event describe(const GdkEvent* event) {
  switch (event->type) {
  case GDK_KEY_PRESS:
    return {InputOrder::Kind::KeyPress, event->key.time, event->key.hardware_keycode};
  case GDK_KEY_RELEASE:
    return {InputOrder::Kind::KeyRelease, event->key.time, event->key.hardware_keycode};
  case GDK_BUTTON_PRESS:
    return {InputOrder::Kind::ButtonPress, event->button.time, 0};
  default:
    return {};
  }
}

void send_ready();

void arm_timer() {
  auto deadline = g_input.order.deadline();
  if (deadline == g_input.timer_for) return;
  if (g_input.timer) g_source_remove(g_input.timer);
  g_input.timer = 0;
  g_input.timer_for = deadline;
  if (!deadline) return;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now()).count();
  g_input.timer = g_timeout_add(
      static_cast<guint>(std::max<int64_t>(wait, 0) + 1),
      [](gpointer) -> gboolean {
        g_input.timer = 0;
        g_input.timer_for.reset();
        send_ready();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void send_ready() {
  size_t ready = g_input.order.take_ready(now());
  GtkWidget* view = ctx().view ? GTK_WIDGET(ctx().view) : nullptr;
  for (; ready > 0 && !g_input.events.empty(); --ready) {
    GdkEvent* event = g_input.events.front();
    g_input.events.pop_front();
    if (view) {
      g_input.forwarding = true;
      gtk_widget_event(view, event);
      g_input.forwarding = false;
    }
    gdk_event_free(event);
  }
  arm_timer();
}

gboolean on_input(GtkWidget*, GdkEvent* event, gpointer) {
  if (g_input.forwarding) return FALSE;
  if (g_input.order.pass(describe(event), now())) {
    arm_timer();
    return FALSE;
  }
  g_input.events.push_back(gdk_event_copy(event));
  send_ready();
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_input.order.new_page();
  send_ready();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  g_input.order.new_page();
  send_ready();
}

} // namespace

void on_page_saw_key() {
  g_input.order.page_saw_key(now());
  send_ready();
}

void on_page_saw_press() {
  g_input.order.page_saw_press(now());
  send_ready();
}

void install_input_order(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  for (const char* signal :
       {"button-press-event", "button-release-event", "key-press-event", "key-release-event"})
    g_signal_connect(widget, signal, G_CALLBACK(on_input), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
}

} // namespace mirevolt::shell
