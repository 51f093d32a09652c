#include "shell/gtk/input_order.hpp"
#include "shell/gtk/context.hpp"

#include <array>
#include <deque>

namespace mirevolt::shell {

namespace {

// WebKit sends keys and mouse events to the page in two queues of their own, each one event at
// a time: under a busy page a press can overtake the keys typed before it, and the keys typed
// after it can overtake the press. So the shell keeps the page's input in one order: a press
// waits until the page has seen every key sent before it ("window.key_seen"), and what follows a
// press waits until the page has seen the press ("window.pointer_seen"). Every wait is bounded in
// held events and in time without progress: a page busy with floods can take a second per key.
constexpr guint kWaitAtMostMs = 5000;
constexpr size_t kMaxHeldEvents = 4096;

enum class Waiting { Nothing, KeysSeen, PressSeen };

struct SentKey {
  GdkEventType type;
  guint32 time;
  guint16 code;
  bool operator==(const SentKey&) const = default;
};

struct InputOrder {
  Waiting waiting = Waiting::Nothing;
  bool forwarding = false;
  guint timeout = 0;
  uint64_t keys_sent = 0;
  uint64_t keys_seen = 0;
  uint64_t presses_sent = 0;
  uint64_t presses_seen = 0;
  std::deque<GdkEvent*> held;
  // WebKit hands a key the page did not take back to GTK once the page is done with it. That
  // second pass is neither a new key nor one to hold: held, it would make WebKit pass the next
  // real key up to GTK instead of to the page. The page can lag behind the keyboard by hundreds
  // of keys, so many are remembered.
  std::array<SentKey, 2048> sent_keys{};
  size_t next_sent_key = 0;
};
InputOrder g_order;

bool is_key(const GdkEvent* event) {
  return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
}

bool is_press(const GdkEvent* event) {
  return event->type == GDK_BUTTON_PRESS;
}

SentKey sent_key(const GdkEvent* event) {
  return {event->type, event->key.time, event->key.hardware_keycode};
}

bool is_second_pass(const GdkEvent* event) {
  if (!is_key(event) || event->key.time == GDK_CURRENT_TIME) return false;
  SentKey key = sent_key(event);
  for (const auto& sent : g_order.sent_keys)
    if (sent == key) return true;
  return false;
}

bool keys_in_flight() {
  return g_order.keys_seen < g_order.keys_sent;
}

bool presses_in_flight() {
  return g_order.presses_seen < g_order.presses_sent;
}

void pump();

// What was sent is taken as seen: the page never answers (not ours, gone, or reloading).
void forget_in_flight() {
  g_order.keys_seen = g_order.keys_sent;
  g_order.presses_seen = g_order.presses_sent;
}

gboolean on_wait_timeout(gpointer) {
  g_order.timeout = 0;
  g_order.waiting = Waiting::Nothing;
  forget_in_flight();
  pump();
  return G_SOURCE_REMOVE;
}

void wait_for(Waiting what) {
  g_order.waiting = what;
  if (g_order.timeout) g_source_remove(g_order.timeout);
  g_order.timeout = g_timeout_add(kWaitAtMostMs, on_wait_timeout, nullptr);
}

void stop_waiting() {
  g_order.waiting = Waiting::Nothing;
  if (g_order.timeout) g_source_remove(g_order.timeout);
  g_order.timeout = 0;
}

void count_sent(const GdkEvent* event) {
  if (is_key(event)) {
    if (event->type == GDK_KEY_PRESS) ++g_order.keys_sent;
    g_order.sent_keys[g_order.next_sent_key] = sent_key(event);
    g_order.next_sent_key = (g_order.next_sent_key + 1) % g_order.sent_keys.size();
  }
  if (is_press(event)) {
    ++g_order.presses_sent;
    wait_for(Waiting::PressSeen);
  }
}

void forward(GdkEvent* event) {
  GtkWidget* view = ctx().view ? GTK_WIDGET(ctx().view) : nullptr;
  if (view) {
    count_sent(event);
    g_order.forwarding = true;
    gtk_widget_event(view, event);
    g_order.forwarding = false;
  }
  gdk_event_free(event);
}

// Sends the held events in order, up to the next one that must wait for the page.
void pump() {
  while (!g_order.held.empty()) {
    if (g_order.waiting == Waiting::PressSeen && presses_in_flight()) return;
    if (is_press(g_order.held.front()) && keys_in_flight()) {
      if (g_order.waiting != Waiting::KeysSeen) wait_for(Waiting::KeysSeen);
      return;
    }
    stop_waiting();
    GdkEvent* event = g_order.held.front();
    g_order.held.pop_front();
    forward(event);
  }
  if (g_order.waiting == Waiting::KeysSeen ||
      (g_order.waiting == Waiting::PressSeen && !presses_in_flight()))
    stop_waiting();
}

void send_everything_held() {
  stop_waiting();
  forget_in_flight();
  std::deque<GdkEvent*> events;
  events.swap(g_order.held);
  for (GdkEvent* event : events)
    forward(event);
  stop_waiting();
}

gboolean on_input(GtkWidget*, GdkEvent* event, gpointer) {
  if (g_order.forwarding || is_second_pass(event)) return FALSE;
  bool must_wait = !g_order.held.empty() ||
                   (g_order.waiting == Waiting::PressSeen && presses_in_flight()) ||
                   (is_press(event) && keys_in_flight());
  if (!must_wait) {
    count_sent(event);
    return FALSE;
  }
  g_order.held.push_back(gdk_event_copy(event));
  if (g_order.held.size() >= kMaxHeldEvents)
    send_everything_held();
  else
    pump();
  return TRUE;
}

// A new document reports nothing of what was sent to the one before it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  forget_in_flight();
  pump();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  forget_in_flight();
  pump();
}

} // namespace

void on_page_saw_key() {
  if (keys_in_flight()) ++g_order.keys_seen;
  bool waited = g_order.waiting == Waiting::KeysSeen;
  pump();
  // A slow page that still takes the keys keeps the press waiting; one that stops does not.
  if (waited && g_order.waiting == Waiting::KeysSeen) wait_for(Waiting::KeysSeen);
}

void on_page_saw_press() {
  if (presses_in_flight()) ++g_order.presses_seen;
  pump();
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
