/*
 * Reads and sets the X11 CLIPBOARD selection through xcb. Each read opens a fresh connection. It
 * asks the selection's owner for UTF8_STRING and then STRING through `ask`, which waits on events
 * with `wait_event` under one deadline and collects the answer, including INCR chunks, with
 * `take_property`. Setting the text goes through one process-wide SelectionOwner, guarded by
 * `owner_mutex`. The owner is reopened when DISPLAY changes or its connection fails. Its thread
 * answers other clients' requests from `text_`, under `m_`, and keeps doing so until the
 * destructor's stop message or a connection failure.
 */
#include "remote/clipboard.hpp"

#include "base/paths.hpp"

#include <xcb/xcb.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The X protocol through xcb rather than Xlib: Xlib's error handlers are process-wide (the
// window's toolkit installs its own) and its default ones end the process when the server
// goes away; xcb reports both to the caller.

namespace mirevolt {
namespace {

using namespace std::chrono_literals;

// One deadline covers a whole read: both targets and every INCR chunk share these two seconds.
constexpr auto kReadLimit = 2s;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// xcb hands back replies and events in memory that is released with free, so both go through this
// owner.
template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// An unset or empty DISPLAY gives none, which callers report as unsupported.
std::optional<std::string> display_name() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return std::nullopt;
  return std::string(d);
}

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE, utf8 = XCB_NONE, text = XCB_NONE, targets = XCB_NONE,
             incr = XCB_NONE, property = XCB_NONE, stop = XCB_NONE;
};

// All seven requests are sent before any reply is awaited, so they share one round trip. A failed
// reply leaves XCB_NONE. The last two names are this program's own: the property that answers are
// written to, and the message type that stops the serving thread.
Atoms intern_atoms(xcb_connection_t* c) {
  const char* names[] = {"CLIPBOARD",
                         "UTF8_STRING",
                         "TEXT",
                         "TARGETS",
                         "INCR",
                         "MIREVOLT_CLIPBOARD",
                         "MIREVOLT_CLIPBOARD_STOP"};
  xcb_intern_atom_cookie_t cookies[7];
  for (int i = 0; i < 7; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
  xcb_atom_t got[7];
  for (int i = 0; i < 7; ++i) {
    auto r = reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    got[i] = r ? r->atom : XCB_NONE;
  }
  return {got[0], got[1], got[2], got[3], got[4], got[5], got[6]};
}

struct Display {
  Connection conn;
  xcb_window_t window = XCB_NONE;
  Atoms atoms;
};

// A connection with a small unmapped window of our own; none when there is no display.
std::optional<Display> open_display(const std::string& name) {
  int screen_number = 0;
  Connection conn(xcb_connect(name.c_str(), &screen_number));
  if (!conn || xcb_connection_has_error(conn.get())) return std::nullopt;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  // xcb_connect reports the screen chosen by the display name. The loop walks the roots to that
  // screen, and a number past the last screen gives none.
  for (int i = 0; i < screen_number && it.rem; ++i)
    xcb_screen_next(&it);
  if (!it.rem) return std::nullopt;
  Display d;
  d.window = xcb_generate_id(conn.get());
  // The window listens for property changes, which is how an INCR transfer announces each new
  // chunk.
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, d.window, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, XCB_CW_EVENT_MASK, &mask);
  d.atoms = intern_atoms(conn.get());
  d.conn = std::move(conn);
  // Only CLIPBOARD and UTF8_STRING are required. Any other atom that failed to intern stays
  // XCB_NONE.
  if (d.atoms.clipboard == XCB_NONE || d.atoms.utf8 == XCB_NONE) return std::nullopt;
  return d;
}

// Each byte of 0x80 or above becomes two bytes. For example, 0xE9 becomes 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// None when the text holds a character beyond U+00FF.
std::optional<std::string> utf8_to_latin1(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // Only the lead bytes C2 and C3, which cover U+0080 to U+00FF, map back. For example, C3 A9
      // gives (3 << 6) | 0x29 = 0xE9.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Owns the CLIPBOARD selection of one display and answers other clients' requests for it
// from a thread of its own, so the text stays available after the command that set it.
class SelectionOwner {
public:
  // The constructor is private, so an owner only exists inside a shared pointer. Null is returned
  // when the display cannot be opened.
  static std::shared_ptr<SelectionOwner> open(const std::string& name) {
    auto d = open_display(name);
    if (!d) return nullptr;
    auto owner = std::shared_ptr<SelectionOwner>(new SelectionOwner(name, std::move(*d)));
    // A thread of its own, joined by the destructor: it blocks on the X connection for as long
    // as the selection is held, and the destructor's wake-up message must find it running.
    owner->thread_ = std::thread([raw = owner.get()] { raw->serve(); });
    return owner;
  }

  // If the connection has already failed, xcb_wait_for_event returns null and the thread's loop
  // ends without this message.
  ~SelectionOwner() {
    // Our own client message wakes the thread, which then ends.
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = d_.window;
    stop.type = d_.atoms.stop;
    xcb_send_event(d_.conn.get(), 0, d_.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&stop));
    xcb_flush(d_.conn.get());
    if (thread_.joinable()) thread_.join();
  }

  const std::string& name() const { return name_; }
  // False once the connection has an error, such as the server going away. clipboard_set_text then
  // opens a new owner.
  bool alive() const { return !xcb_connection_has_error(d_.conn.get()); }

  Status take(std::string text) {
    xcb_connection_t* c = d_.conn.get();
    // The whole text must fit in one property change.
    size_t max_bytes = size_t{xcb_get_maximum_request_length(c)} * 4;
    if (text.size() + 64 > max_bytes) return failure(kClipboardConversion);
    {
      // The text and `owned_` are stored before ownership is claimed, so a request that arrives
      // right after the claim is answered with this text.
      std::lock_guard g(m_);
      text_ = std::move(text);
      owned_ = true;
    }
    xcb_set_selection_owner(c, d_.window, d_.atoms.clipboard, XCB_CURRENT_TIME);
    // The round trip confirms the claim. Another client may hold the selection instead, and then
    // `owned_` is cleared so that requests are refused.
    auto owner = reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, d_.atoms.clipboard), nullptr));
    if (!owner) return failure(std::string(kClipboardUnknownPrefix) + "the display went away");
    if (owner->owner != d_.window) {
      std::lock_guard g(m_);
      owned_ = false;
      return failure(kClipboardOccupied);
    }
    return {};
  }

private:
  SelectionOwner(std::string name, Display d) : name_(std::move(name)), d_(std::move(d)) {}

  void serve() {
    xcb_connection_t* c = d_.conn.get();
    // Blocks for each event. The loop ends on the stop message, or when the connection fails and
    // no event comes back.
    while (auto* raw = xcb_wait_for_event(c)) {
      auto event = reply(raw);
      // The high bit marks events sent with SendEvent. Masking it off lets the destructor's stop
      // message match.
      uint8_t type = event->response_type & 0x7F;
      if (type == XCB_CLIENT_MESSAGE &&
          reinterpret_cast<xcb_client_message_event_t*>(raw)->type == d_.atoms.stop)
        return;
      // Another client took CLIPBOARD. The text is dropped, and later requests are refused until
      // `take` runs again.
      if (type == XCB_SELECTION_CLEAR) {
        std::lock_guard g(m_);
        owned_ = false;
        text_.clear();
      } else if (type == XCB_SELECTION_REQUEST) {
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(raw));
      }
      // Errors (a requestor that went away) and other events need nothing.
    }
  }

  void answer(const xcb_selection_request_event_t& req) {
    xcb_connection_t* c = d_.conn.get();
    // When a requestor names no property, the target atom is used as the property, as the ICCCM
    // directs.
    xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
    bool given = false;
    // The lock is held while writing, so `take` cannot swap the text in the middle of an answer.
    std::lock_guard g(m_);
    if (owned_ && req.selection == d_.atoms.clipboard) {
      if (req.target == d_.atoms.targets) {
        // Four targets are advertised. TEXT is answered with the UTF-8 bytes.
        xcb_atom_t list[] = {d_.atoms.targets, d_.atoms.utf8, XCB_ATOM_STRING, d_.atoms.text};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32, 4,
                            list);
        given = true;
      } else if (req.target == d_.atoms.utf8 || req.target == d_.atoms.text) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, d_.atoms.utf8, 8,
                            static_cast<uint32_t>(text_.size()), text_.data());
        given = true;
      } else if (req.target == XCB_ATOM_STRING) {
        // STRING is given only when every character fits in Latin-1. Otherwise the answer's
        // property is NONE.
        if (auto latin1 = utf8_to_latin1(text_)) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_STRING, 8,
                              static_cast<uint32_t>(latin1->size()), latin1->data());
          given = true;
        }
      }
    }
    // A notify is sent for refusals too, with property NONE, so the requestor is not left waiting.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = req.time;
    notify.requestor = req.requestor;
    notify.selection = req.selection;
    notify.target = req.target;
    notify.property = given ? property : XCB_NONE;
    xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
  }

  std::string name_;
  Display d_;
  std::thread thread_;
  std::mutex m_;
  std::string text_;
  bool owned_ = false;
};

// Holds the one owner of this process. `owner_mutex` serialises replacing it and calling `take`.
std::mutex owner_mutex;
std::shared_ptr<SelectionOwner> current_owner;

// Waits for the first event that `want` accepts, until `deadline`; none at the deadline or
// when the connection fails.
template <class Want>
Reply<xcb_generic_event_t> wait_event(xcb_connection_t* c,
                                      std::chrono::steady_clock::time_point deadline, Want want) {
  for (;;) {
    // Queued events are drained first, because poll only sees data still unread on the socket.
    // Events that `want` rejects are discarded.
    while (auto* raw = xcb_poll_for_event(c)) {
      auto event = reply(raw);
      if (want(*event)) return event;
    }
    if (xcb_connection_has_error(c)) return reply<xcb_generic_event_t>(nullptr);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return reply<xcb_generic_event_t>(nullptr);
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    // Sleeps at most the time left; for example, with 1500 ms to the deadline, poll waits up to
    // 1500 ms.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

struct PropertyRead {
  xcb_atom_t type = XCB_NONE;
  std::string bytes;
  bool ok = false;
};

PropertyRead take_property(const Display& d) {
  xcb_connection_t* c = d.conn.get();
  // The property is deleted as it is read, and in an INCR transfer that deletion asks the owner
  // for the next chunk. The length, in 4-byte units, asks for as much as possible.
  auto r = reply(xcb_get_property_reply(
      c, xcb_get_property(c, 1, d.window, d.atoms.property, XCB_GET_PROPERTY_TYPE_ANY, 0, ~0u / 4),
      nullptr));
  PropertyRead out;
  // Text needs 8-bit format. An INCR answer is accepted in any format, because it only announces a
  // transfer.
  if (!r || (r->format != 8 && r->type != d.atoms.incr)) return out;
  out.type = r->type;
  out.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())),
                   static_cast<size_t>(xcb_get_property_value_length(r.get())));
  out.ok = true;
  return out;
}

enum class Asked { Text, Refused, TimedOut, Unconvertible };

// Asks the selection's owner for `target` and reads the answer, incremental transfers too.
Asked ask(const Display& d, xcb_atom_t target, std::chrono::steady_clock::time_point deadline,
          std::string& text) {
  xcb_connection_t* c = d.conn.get();
  xcb_convert_selection(c, d.window, d.atoms.clipboard, target, d.atoms.property, XCB_CURRENT_TIME);
  xcb_flush(c);
  auto event = wait_event(c, deadline, [](const xcb_generic_event_t& e) {
    return (e.response_type & 0x7F) == XCB_SELECTION_NOTIFY;
  });
  if (!event) return Asked::TimedOut;
  // A notify with property NONE means the owner refused this target.
  if (reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property == XCB_NONE)
    return Asked::Refused;
  PropertyRead first = take_property(d);
  xcb_flush(c);
  if (!first.ok) return Asked::Unconvertible;
  std::string bytes = std::move(first.bytes);
  xcb_atom_t type = first.type;
  if (type == d.atoms.incr) {
    // The first INCR property only announces the transfer and is discarded. Chunks then arrive as
    // new values of the property, and an empty chunk ends the transfer.
    bytes.clear();
    type = XCB_NONE;
    for (;;) {
      auto more = wait_event(c, deadline, [&](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.atom == d.atoms.property && p.state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!more) return Asked::TimedOut;
      PropertyRead chunk = take_property(d);
      xcb_flush(c);
      if (!chunk.ok) return Asked::Unconvertible;
      if (chunk.bytes.empty()) break;
      // The type comes from the chunks, so a STRING transfer is still converted below.
      type = chunk.type;
      bytes += chunk.bytes;
    }
  }
  // STRING is Latin-1 and is widened to UTF-8. Any other type must already be valid UTF-8.
  if (type == XCB_ATOM_STRING) {
    text = latin1_to_utf8(bytes);
    return Asked::Text;
  }
  if (!is_valid_utf8(bytes)) return Asked::Unconvertible;
  text = std::move(bytes);
  return Asked::Text;
}

} // namespace

Result<std::string> clipboard_get_text() {
  auto name = display_name();
  if (!name) return failure(kClipboardUnsupported);
  auto d = open_display(*name);
  if (!d) return failure(kClipboardUnsupported);
  xcb_connection_t* c = d->conn.get();
  auto owner = reply(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, d->atoms.clipboard), nullptr));
  if (!owner) return failure(std::string(kClipboardUnknownPrefix) + "the display went away");
  // No owner means nothing is selected, which is reported as empty.
  if (owner->owner == XCB_NONE) return failure(kClipboardEmpty);

  auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  std::string text;
  bool unconvertible = false;
  // A timeout ends the read at once, because the deadline is shared. An unconvertible answer is
  // remembered: if UTF8_STRING is refused and STRING cannot be converted, the result is the
  // conversion error rather than empty.
  for (xcb_atom_t target : {d->atoms.utf8, xcb_atom_t{XCB_ATOM_STRING}}) {
    switch (ask(*d, target, deadline, text)) {
    case Asked::Text:
      return text;
    case Asked::TimedOut:
      return failure(kClipboardOccupied);
    case Asked::Unconvertible:
      unconvertible = true;
      break;
    case Asked::Refused:
      break;
    }
  }
  return failure(unconvertible ? kClipboardConversion : kClipboardEmpty);
}

Status clipboard_set_text(std::string text) {
  auto name = display_name();
  if (!name) return failure(kClipboardUnsupported);
  std::lock_guard g(owner_mutex);
  // The owner is reopened when the display name changed or its connection failed. The old one is
  // dropped first, and its destructor stops and joins its thread before the new owner opens.
  if (!current_owner || current_owner->name() != *name || !current_owner->alive()) {
    current_owner.reset();
    current_owner = SelectionOwner::open(*name);
  }
  if (!current_owner) return failure(kClipboardUnsupported);
  return current_owner->take(std::move(text));
}

} // namespace mirevolt
