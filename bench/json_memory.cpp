// Peak heap taken by one parse of a relay frame, a proxy message and the configuration, per MiB
// of input, for the shapes that grow most in memory and for long strings. Counts every
// allocation through a replaced global operator new; the input text itself is not counted.
// Usage: json_memory
#include "app/config.hpp"
#include "cloud/relay/envelope.hpp"
#include "cloud/wss_client.hpp"
#include "remote/proxy_message.hpp"
#include "remote/proxy_socket.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

// Live bytes from this operator new, counted by malloc_usable_size, so allocator rounding is
// included and the figures can exceed the requested sizes. g_peak is the highest value seen since
// measure last reset it.
std::atomic<size_t> g_current{0};
std::atomic<size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  // fetch_add returns the total before this block, so adding the size again gives the total that
  // now includes it.
  size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  // On failure compare_exchange_weak reloads peak. The loop therefore ends once a peak at least as
  // large as now is stored, whether this thread stored it or another did.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

} // namespace

// A zero-byte request is turned into one byte, so a live pointer comes back that delete can
// measure. A failed malloc throws bad_alloc, as the standard operator new does.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n) {
  return operator new(n);
}
// Subtracts the same usable size that note_alloc added, so each freed block leaves g_current as it
// was before the block was allocated.
void operator delete(void* p) noexcept {
  if (!p) return;
  g_current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
// The size argument is ignored because the count uses malloc_usable_size, not the size the caller
// passes.
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
  operator delete(p);
}

using namespace mirevolt;

namespace {

constexpr double kMiB = 1 << 20;

// A JSON value of about `bytes` bytes.
std::string shape(const std::string& name, size_t bytes) {
  // Appends "item," while one more item and comma would stay under bytes, then closes with a last
  // item. For bytes=10 and item "7", the loop stops at "[7,7,7,7," and the result is
  // "[7,7,7,7,7]", 11 bytes. The result can therefore overshoot by up to an item's length.
  auto list = [&](const std::string& item) {
    std::string t = "[";
    t.reserve(bytes + item.size() + 2);
    while (t.size() + item.size() + 1 < bytes)
      t += item + ",";
    return t + item + "]";
  };
  if (name == "empty arrays") return list("[]");
  if (name == "numbers") return list("7");
  if (name == "short strings") return list("\"ab\"");
  if (name == "objects") return list("{\"k\":0}");
  // Each element is a quoted string of 21848 letters, so there are few elements and long string
  // bodies.
  if (name == "terminal input") return list("\"" + std::string(21848, 'Q') + "\"");
  // Any other name, "long string" among them, gives one quoted string that totals bytes.
  return "\"" + std::string(bytes > 2 ? bytes - 2 : 0, 'x') + "\""; // one long string
}

// The cap is only compared with the text size to flag inputs above the reading socket's limit.
// Wrap embeds the shape in a message of this kind, and parse reports whether the reader accepted
// it.
struct Kind {
  const char* name;
  size_t cap;
  std::function<std::string(const std::string& value)> wrap;
  std::function<bool(const std::string& text)> parse;
};

// The text is built before the baseline is taken, so its own bytes are left out. Resetting g_peak
// to the current total makes peak minus before the parse's highest extra usage, even for memory it
// frees before returning.
void measure(const Kind& kind, const std::string& shape_name, size_t bytes) {
  std::string text = kind.wrap(shape(shape_name, bytes));
  size_t before = g_current.load();
  g_peak = before;
  bool ok = kind.parse(text);
  size_t peak = g_peak.load() - before;
  double in = text.size() / kMiB;
  std::printf("%-14s %-15s %8.2f MiB  %-8s peak %8.2f MiB  %6.2f MiB per MiB%s\n", kind.name,
              shape_name.c_str(), in, ok ? "read" : "refused", peak / kMiB, peak / kMiB / in,
              text.size() > kind.cap ? "  (above the socket's cap)" : "");
}

} // namespace

int main() {
  const std::vector<Kind> kinds = {
      {"relay frame", kRelayReadMessageMax,
       [](const std::string& v) {
         return R"({"relay":"msg","clientId":"c1","channel":"proxy","payload":{"type":"invoke","id":1,"cmd":"x","args":)" +
                v + "}}";
       },
       [](const std::string& t) {
         auto frame = read_relay_frame(t);
         if (!frame) return false;
         // The payload is moved into the proxy reader. The frame counts as read only when the
         // inner type comes back as "invoke", which every wrapped frame carries.
         ProxyRequest r = read_proxy_request(std::move(frame->payload));
         return r.type == "invoke";
       }},
      {"proxy message", kProxySocketMessageMax,
       [](const std::string& v) {
         return R"({"type":"invoke","id":1,"cmd":"x","args":)" + v + "}";
       },
       [](const std::string& t) { return read_proxy_message(t).has_value(); }},
      {"configuration", 64u << 20,
       [](const std::string& v) { return R"({"theme":"dark","extra":)" + v + "}"; },
       [](const std::string& t) { return config_from_text(t).ok(); }},
  };
  const std::vector<std::string> shapes = {"empty arrays", "numbers",        "short strings",
                                           "objects",      "terminal input", "long string"};
  std::printf("relay frame cap %zu MiB, proxy message cap %zu MiB, network parse budget %zu MiB\n",
              kRelayReadMessageMax >> 20, kProxySocketMessageMax >> 20, kJsonNetworkBudget >> 20);
  // Three kinds, six shapes and three sizes give 54 lines. Each size is 256 bytes under its round
  // MiB before wrapping.
  for (const Kind& kind : kinds)
    for (const std::string& s : shapes)
      for (size_t mib : {1, 4, 16})
        measure(kind, s, (mib << 20) - 256);
  return 0;
}
