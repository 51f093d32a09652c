/*
 * Passes each key and button event of the view through an InputOrder, which decides whether WebKit
 * may handle it now. Events it holds are copied into a queue and replayed in arrival order as
 * InputOrder releases them. The page's acknowledgements release ready events, and any sign of life
 * moves the deadline. A timeout armed for InputOrder's deadline releases events without an answer.
 * While a deadline exists, a once-a-second probe script lets a busy page show it is alive. A page
 * commit or a web process crash resets InputOrder through new_page.
 */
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
  // Decides for each event and keeps the acknowledgements and the deadline.
  InputOrder order;
  // Owned copies, oldest at the front; each is freed after replay.
  std::deque<GdkEvent*> events;
  // True while replaying, so on_input lets the replayed event reach WebKit instead of holding it
  // again.
  bool forwarding = false;
  // Deadline timeout id; timer_for is the deadline it was armed for.
  guint timer = 0;
  std::optional<InputOrder::Clock::time_point> timer_for;
  // Probe source id; probing keeps at most one evaluation awaiting its answer.
  guint probe = 0;
  bool probing = false;
};

// While input waits, the page is asked for nothing once a second: its answer says the page is
// alive. A page busy with floods takes seconds per key, and acknowledges its output outside the
// bridge's messages.
constexpr guint kProbeEveryMs = 1000;
HeldInput g_input;

InputOrder::Clock::time_point now() {
  return InputOrder::Clock::now();
}

// Button releases and every other event type are described by a default-built Event.
InputOrder::Event describe(const GdkEvent* event) {
  switch (event->type) {
  case GDK_KEY_PRESS:
    return {InputOrder::Kind::KeyPress, event->key.time, event->key.hardware_keycode};
  case GDK_KEY_RELEASE:
    return {InputOrder::Kind::KeyRelease, event->key.time, event->key.hardware_keycode};
  case GDK_BUTTON_PRESS:
    return {InputOrder::Kind::ButtonPress, event->button.time, 0};
  case GDK_2BUTTON_PRESS:
  case GDK_3BUTTON_PRESS:
    return {InputOrder::Kind::MultiPress, event->button.time, 0};
  default:
    return {};
  }
}

void send_ready();

// Any returned value means the script ran; an error is freed, and that probe simply does not
// count.
void on_probe_answer(GObject* view, GAsyncResult* result, gpointer) {
  g_input.probing = false;
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    g_object_unref(value);
    on_page_spoke();
  }
  if (error) g_error_free(error);
}

// Removes itself once there is no deadline, clearing the id so arm_timer can start a new probe
// later.
gboolean probe_page(gpointer) {
  if (!g_input.order.deadline()) {
    g_input.probe = 0;
    return G_SOURCE_REMOVE;
  }
  if (ctx().view && !g_input.probing) {
    g_input.probing = true;
    webkit_web_view_evaluate_javascript(ctx().view, "0", -1, nullptr, nullptr, nullptr,
                                        on_probe_answer, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

// Keeps a single timeout: one already armed at or before the current deadline stays, anything else
// is replaced.
void arm_timer() {
  if (g_input.order.deadline() && !g_input.probe)
    g_input.probe = g_timeout_add(kProbeEveryMs, probe_page, nullptr);
  auto deadline = g_input.order.deadline();
  // A deadline that moved later is found when the armed timer fires.
  if (deadline && g_input.timer && g_input.timer_for && *g_input.timer_for <= *deadline) return;
  if (g_input.timer) g_source_remove(g_input.timer);
  g_input.timer = 0;
  g_input.timer_for = deadline;
  if (!deadline) return;
  // The cast truncates, so +1 makes the timer fire after the deadline. A deadline 30 ms away waits
  // 31 ms; a deadline already past waits 1 ms.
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
  // take_ready gives how many front events are now released; the loop also stops when the queue
  // runs out.
  size_t ready = g_input.order.take_ready(now());
  GtkWidget* view = ctx().view ? GTK_WIDGET(ctx().view) : nullptr;
  for (; ready > 0 && !g_input.events.empty(); --ready) {
    GdkEvent* event = g_input.events.front();
    g_input.events.pop_front();
    // With no view, released events are freed unsent.
    if (view) {
      g_input.forwarding = true;
      gtk_widget_event(view, event);
      g_input.forwarding = false;
    }
    gdk_event_free(event);
  }
  // Re-armed because releasing events can change the deadline.
  arm_timer();
}

gboolean on_input(GtkWidget*, GdkEvent* event, gpointer) {
  if (g_input.forwarding) return FALSE;
  // Passed events go straight to WebKit with FALSE. Others are queued, released at once if already
  // ready, and TRUE stops this emission.
  if (g_input.order.pass(describe(event), now())) {
    arm_timer();
    return FALSE;
  }
  g_input.events.push_back(gdk_event_copy(event));
  send_ready();
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Only a commit marks a new document whose acknowledgements start afresh.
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

// Only the deadline can change here, so no events are released, only the timer re-armed.
void on_page_spoke() {
  g_input.order.page_spoke(now());
  arm_timer();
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
