#include "integrations/usage_lines.hpp"

#include "base/unicode.hpp"
#include "core/session_files.hpp"
#include "integrations/usage.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <utility>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace mirevolt {

namespace usage_detail {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Every key text ends in this, so one search finds all four.
constexpr std::string_view kAnchor = "okens\":";
constexpr size_t kAnchorLen = kAnchor.size();
// Input first then camelCase, output first then camelCase: even indexes are the snake-case
// keys, which hold the line marker "tokens" themselves.
constexpr std::array<std::string_view, 4> kKeys = {kInputTokenKeys.first, kInputTokenKeys.second,
                                                   kOutputTokenKeys.first, kOutputTokenKeys.second};
// A line that outgrows the buffer keeps this many of its last bytes in front of the next read:
// the not yet searched places (fewer than the anchor's length) and, before them, the longest
// key's text ahead of its anchor, so a key cut by the read is found whole.
constexpr size_t kOverlap = 16;
static_assert(kOverlap >= (kAnchorLen - 1) + (kOutputTokenKeys.first.size() - kAnchorLen));

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool contains(std::string_view hay, std::string_view needle) {
  return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

bool has_marker(std::string_view v) {
  return contains(v, "usage") || contains(v, "tokens");
}

bool is_anchor(const char* at) {
  return std::memcmp(at, kAnchor.data(), kAnchorLen) == 0;
}

// The first place s in [from, limit) of p[0, n) where a line feed stands or the anchor begins
// (it must end by n); `limit` when there is none. Sets `high` when a byte of 0x80 or more went
// by, perhaps a few past the place found.
size_t next_event_plain(const char* p, size_t s, size_t limit, size_t n, bool& high, EventCursor&) {
  for (; s < limit; ++s) {
    char c = p[s];
    if (static_cast<unsigned char>(c) >= 0x80) high = true;
    if (c == '\n' || (c == 'o' && s + kAnchorLen <= n && is_anchor(p + s))) return s;
  }
  return limit;
}

#if defined(__x86_64__) && defined(__GNUC__)
// 32 places at a time: the line feed is looked for at each, and the anchor by two of its bytes.
__attribute__((target("avx2"))) size_t next_event_avx2(const char* p, size_t s, size_t limit,
                                                       size_t n, bool& high, EventCursor& cursor) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i k = _mm256_set1_epi8('k');
  const __m256i colon = _mm256_set1_epi8(':');
  __m256i seen = _mm256_setzero_si256();
  for (; s + 32 <= limit && s + 32 + kAnchorLen - 1 <= n; s += 32) {
    __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + s));
    __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + s + 1));
    __m256i v6 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + s + 6));
    seen = _mm256_or_si256(seen, v0);
    __m256i nl = _mm256_cmpeq_epi8(v0, lf);
    __m256i an = _mm256_and_si256(_mm256_cmpeq_epi8(v1, k), _mm256_cmpeq_epi8(v6, colon));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(nl, an)));
    if (mask == 0) continue;
    auto lines = static_cast<uint32_t>(_mm256_movemask_epi8(nl));
    for (; mask; mask &= mask - 1) {
      unsigned j = static_cast<unsigned>(__builtin_ctz(mask));
      if ((lines >> j & 1) || is_anchor(p + s + j)) {
        if (_mm256_movemask_epi8(seen)) high = true;
        return s + j;
      }
    }
  }
  if (_mm256_movemask_epi8(seen)) high = true;
  return next_event_plain(p, s, limit, n, high, cursor);
}

// The places of the block at p + at where a line feed stands or the anchor may begin: a "k"
// one after and a ":" six after, read by loads that start one and six places on.
__attribute__((target("avx2,avx512f,avx512bw"))) inline uint64_t
event_mask_avx512(const char* p, size_t at, __m512i block) {
  __mmask64 ks = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + at + 1), _mm512_set1_epi8('k'));
  return _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\n')) |
         _mm512_mask_cmpeq_epi8_mask(ks, _mm512_loadu_si512(p + at + kAnchorLen - 1),
                                     _mm512_set1_epi8(':'));
}

// 64 places at a time. The block's events and bytes above ASCII are kept in the cursor: the
// search that goes on after an event inside the block takes the next one from there.
__attribute__((target("avx2,avx512f,avx512bw"))) size_t next_event_avx512(const char* p, size_t s,
                                                                          size_t limit, size_t n,
                                                                          bool& high,
                                                                          EventCursor& cursor) {
  // Worked on in registers: the cursor is written back only when an event is found.
  bool kept = cursor.valid && s >= cursor.base && s < cursor.base + 64;
  size_t base = cursor.base;
  uint64_t events = cursor.events, highs = cursor.highs;
  bool seen_high = false;
  for (;;) {
    if (!kept) {
      if (s + 64 > limit || s + 64 + kAnchorLen - 1 > n) break;
      _mm_prefetch(p + s + 4096, _MM_HINT_T0);
      __m512i block = _mm512_loadu_si512(p + s);
      base = s;
      events = event_mask_avx512(p, s, block);
      highs = _mm512_movepi8_mask(block);
      if (events == 0) {
        seen_high |= highs != 0;
        s += 64;
        continue;
      }
    }
    kept = false;
    if (s >= limit) break;
    // The places from s on, and short of the limit, which a block kept from before may pass.
    uint64_t from = ~uint64_t{0} << (s - base);
    if (limit - base < 64) from &= (uint64_t{1} << (limit - base)) - 1;
    for (uint64_t left = events & from; left; left &= left - 1) {
      unsigned j = static_cast<unsigned>(__builtin_ctzll(left));
      size_t at = base + j;
      if (p[at] == '\n' || is_anchor(p + at)) {
        uint64_t through = j == 63 ? ~uint64_t{0} : (uint64_t{2} << j) - 1;
        if (seen_high || (highs & from & through)) high = true;
        cursor = {base, events, highs, true};
        return at;
      }
    }
    seen_high |= (highs & from) != 0;
    s = std::min(base + 64, limit);
  }
  if (seen_high) high = true;
  cursor.valid = false;
  return next_event_avx2(p, s, limit, n, high, cursor);
}
#endif

NextEvent pick_next_event() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx512bw")) return next_event_avx512;
  if (__builtin_cpu_supports("avx2")) return next_event_avx2;
#endif
  return next_event_plain;
}

size_t next_event(const char* p, size_t s, size_t limit, size_t n, bool& high,
                  EventCursor& cursor) {
  static const NextEvent fn = pick_next_event();
  return fn(p, s, limit, n, high, cursor);
}

} // namespace

std::vector<NextEventVariant> next_event_variants() {
  std::vector<NextEventVariant> out{{"plain", next_event_plain}};
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", next_event_avx2});
  if (__builtin_cpu_supports("avx512bw")) out.push_back({"avx512", next_event_avx512});
#endif
  return out;
}

namespace {

// The number after one key: whitespace, then a run of digits that fits in 64 bits.
struct ValueScan {
  enum class Phase : uint8_t { Unseen, Space, Digits, Done } phase = Phase::Unseen;
  bool overflow = false;
  bool has_value = false;
  uint64_t value = 0;

  bool pending() const { return phase == Phase::Space || phase == Phase::Digits; }

  // Reads from v[i] on; stops when the value is decided or the bytes run out. With
  // `line_feed_ends`, v may run on past its line, whose line feed ends the value.
  void advance(std::string_view v, size_t i, bool line_feed_ends = false) {
    for (; i < v.size() && phase != Phase::Done; ++i) {
      char c = v[i];
      if (line_feed_ends && c == '\n') {
        end_of_line();
        return;
      }
      if (phase == Phase::Space) {
        if (is_json_space(c)) continue;
        if (c < '0' || c > '9') {
          phase = Phase::Done;
          return;
        }
        phase = Phase::Digits;
      }
      if (c < '0' || c > '9') {
        end_of_line();
        return;
      }
      unsigned d = static_cast<unsigned>(c - '0');
      if (value > (kU64Max - d) / 10)
        overflow = true;
      else
        value = value * 10 + d;
    }
  }
  void end_of_line() {
    has_value = phase == Phase::Digits && !overflow;
    phase = Phase::Done;
  }
};

// What one line has shown so far; a line longer than the buffer arrives in pieces.
struct LineScan {
  std::array<ValueScan, 4> keys;
  bool snake_key = false; // a snake-case key was seen: the line holds "tokens"
  bool high = false;      // a byte of 0x80 or more may be in the line: its UTF-8 is checked
  bool streamed = false;  // the line's start has left the buffer
  uint64_t start = 0;     // where a streamed line starts in the file

  // `v` holds the line's bytes from `line_start` on, and perhaps more lines after them; the
  // anchor begins at `at`.
  void key_at(std::string_view v, size_t line_start, size_t at) {
    for (size_t k = 0; k < kKeys.size(); ++k) {
      size_t head = kKeys[k].size() - kAnchorLen;
      if (keys[k].phase != ValueScan::Phase::Unseen || at - line_start < head ||
          std::memcmp(v.data() + at - head, kKeys[k].data(), head) != 0)
        continue;
      keys[k].phase = ValueScan::Phase::Space;
      if (k % 2 == 0) snake_key = true;
      keys[k].advance(v, at + kAnchorLen, true);
      return;
    }
  }

  // Values cut by the end of the previous read go on from v[from].
  void continue_values(std::string_view v, size_t from) {
    for (auto& k : keys)
      if (k.pending()) k.advance(v, from, true);
  }

  // The line's two counts once it has ended; none when it has no count. Whether it holds a
  // marker and is UTF-8 is for the caller to say.
  std::optional<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> counts() {
    for (auto& k : keys)
      if (k.pending()) k.end_of_line();
    auto pick = [](const ValueScan& a, const ValueScan& b) -> std::optional<uint64_t> {
      if (a.has_value) return a.value;
      if (b.has_value) return b.value;
      return std::nullopt;
    };
    auto in = pick(keys[0], keys[1]);
    auto out = pick(keys[2], keys[3]);
    if (!in && !out) return std::nullopt;
    return std::pair{in, out};
  }
};

// The offset just after the first line feed in [from, to) of the file, or none. Used to find
// where a range's first line starts.
std::optional<uint64_t> line_start_after(int fd, uint64_t from, uint64_t to, char* buf,
                                         size_t size) {
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, to - from));
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (const void* nl = std::memchr(buf, '\n', static_cast<size_t>(n)))
      return from + static_cast<uint64_t>(static_cast<const char*>(nl) - buf) + 1;
    from += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

// Whether bytes [from, to) of the file are valid UTF-8 and, when `need_marker`, hold "usage"
// or "tokens". Reads through `buf`; a file that no longer holds them fails.
bool check_line(int fd, uint64_t from, uint64_t to, bool need_marker, std::vector<char>& buf) {
  constexpr size_t kCarry = 5; // a marker cut by a read is found whole
  Utf8Validator utf8;
  bool marker = !need_marker;
  size_t carry = 0;
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - kCarry, to - from));
    ssize_t n = ::pread(fd, buf.data() + kCarry, want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t got = static_cast<size_t>(n);
    if (!utf8.feed(std::string_view(buf.data() + kCarry, got))) return false;
    if (!marker) marker = has_marker(std::string_view(buf.data() + kCarry - carry, carry + got));
    size_t keep = std::min(kCarry, carry + got);
    std::memmove(buf.data() + kCarry - keep, buf.data() + kCarry + got - keep, keep);
    carry = keep;
    from += got;
  }
  return utf8.finish() && marker;
}

} // namespace

// Streams the lines of one log that start in [begin, end) through the buffers; the last of
// them is followed past `end` to its line feed, so a line cut by a range border is counted once,
// by the range it starts in. A line of any length costs no more memory than the buffers.
//
// One pass looks at every byte once, for line feeds and the anchor alike, and notes whether a
// line may hold bytes above ASCII; only a line with a count is looked at again, for its marker
// (unless a snake-case key was its marker) and, when not all ASCII, for its UTF-8.
FileCount count_range(int dir_fd, const std::string& path, uint64_t begin, uint64_t end,
                      ScanBuffers& buffers) {
  uint64_t size_at_open = 0;
  auto opened = open_regular_at(dir_fd, path.c_str(), &size_at_open);
  if (!opened) return {};
  FileCount count = count_open_range(*opened, size_at_open, begin, end, buffers);
  ::close(*opened);
  return count;
}

FileCount count_open_range(int fd, uint64_t size_at_open, uint64_t begin, uint64_t end,
                           ScanBuffers& buffers) {
  FileCount count;
  char* b = buffers.lines.get();
  const size_t cap = buffers.lines_size;
  uint64_t off = 0; // the file offset just after the buffer's bytes
  if (begin > 0) {
    // The line holding byte begin - 1 belongs to the range before.
    auto start = line_start_after(fd, begin - 1, end - 1, b, cap);
    if (!start) return count;
    off = *start;
  }
  // A partial line longer than this is streamed rather than moved to the buffer's front.
  const size_t stream_after = std::max(cap / 4, kOverlap);
  size_t len = 0;        // bytes in the buffer
  size_t scan = 0;       // places before this were searched
  size_t line_start = 0; // where the current line starts, unless it is streamed
  LineScan line;
  EventCursor cursor;
  auto end_line = [&](size_t stop) {
    auto counts = line.counts();
    if (counts) {
      bool need_marker = !line.snake_key;
      bool ok;
      if (line.streamed) {
        ok = (!need_marker && !line.high) ||
             check_line(fd, line.start, off - len + stop, need_marker, buffers.check);
      } else {
        std::string_view whole(b + line_start, stop - line_start);
        ok = (!need_marker || has_marker(whole)) && (!line.high || valid_utf8(whole));
      }
      if (ok) {
        count.input = saturating_add(count.input, counts->first.value_or(0));
        count.output = saturating_add(count.output, counts->second.value_or(0));
        count.counted = true;
      }
    }
    line = LineScan();
  };
  auto shift = [&](size_t by) {
    std::memmove(b, b + by, len - by);
    len -= by;
    scan -= by;
    line_start = line_start > by ? line_start - by : 0;
  };
  for (;;) {
    size_t want = cap - len;
    ssize_t n = ::pread(fd, b + len, want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    // A read error ends the file like its end does; so does a short read that reaches the size
    // the file had when opened, which spares the read that would return nothing.
    bool final = n <= 0 || (got < want && off + got >= size_at_open);
    // The range ends with the line feed at or after byte end - 1.
    bool last = false;
    if (got > 0 && off + got >= end) {
      size_t from = end - 1 > off ? static_cast<size_t>(end - 1 - off) : 0;
      if (const void* nl = std::memchr(b + len + from, '\n', got - from)) {
        got = static_cast<size_t>(static_cast<const char*>(nl) - (b + len)) + 1;
        last = final = true;
      }
    }
    off += got;
    size_t old_len = len;
    len += got;
    std::string_view view(b, len);
    cursor = EventCursor(); // the bytes moved
    line.continue_values(view, old_len);
    // An anchor may start in the last few places only once the bytes after them are here.
    size_t limit = final ? len : std::max(len, kAnchorLen - 1) - (kAnchorLen - 1);
    while (scan < limit) {
      size_t at = next_event(b, scan, limit, len, line.high, cursor);
      if (at == limit) break;
      if (b[at] == '\n') {
        end_line(at);
        line_start = at + 1;
      } else {
        line.key_at(view, line_start, at);
      }
      scan = at + 1;
    }
    scan = std::max(scan, limit);
    if (final) {
      if (!last && (line.streamed || len > line_start)) end_line(len);
      break;
    }
    if (len - line_start > stream_after) {
      // A long line: its keys were looked for as it went by; keep only its tail.
      if (!line.streamed) {
        line.streamed = true;
        line.start = off - len + line_start;
      }
      shift(len - kOverlap);
    } else if (line_start > 0) {
      shift(line_start);
    }
  }
  return count;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

void add_count(FileCount& to, const FileCount& from) {
  to.input = saturating_add(to.input, from.input);
  to.output = saturating_add(to.output, from.output);
  to.counted = to.counted || from.counted;
}

ScanBuffers make_scan_buffers(size_t buffer_bytes) {
  size_t size = kOverlap + std::max<size_t>(buffer_bytes, 1);
  return {std::unique_ptr<char[]>(new char[size]), size, std::vector<char>(64u << 10)};
}

} // namespace usage_detail

std::optional<uint64_t> parse_token_count(std::string_view line, const TokenKeys& keys) {
  for (std::string_view key : {keys.first, keys.second}) {
    size_t at = line.find(key);
    if (at == std::string_view::npos) continue;
    usage_detail::ValueScan v;
    v.phase = usage_detail::ValueScan::Phase::Space;
    v.advance(line, at + key.size());
    if (v.phase != usage_detail::ValueScan::Phase::Done) v.end_of_line();
    if (v.has_value) return v.value;
  }
  return std::nullopt;
}

} // namespace mirevolt
