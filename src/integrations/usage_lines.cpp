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
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace mirevolt {

namespace usage_detail {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Every key text ends in this, so one search finds all four.
constexpr std::string_view kAnchor = "okens\":";
// Input first then camelCase, output first then camelCase: even indexes are the snake-case
// keys, which hold the line marker "tokens" themselves.
constexpr std::array<std::string_view, 4> kKeys = {kInputTokenKeys.first, kInputTokenKeys.second,
                                                   kOutputTokenKeys.first, kOutputTokenKeys.second};
// A line that outgrows the buffer keeps this many of its last bytes in front of the next read,
// so a key or marker cut by the read is found whole.
constexpr size_t kOverlap = 16;
static_assert(kOverlap >= 16 - 1 && kOverlap >= std::string_view("tokens").size() - 1);

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool contains(std::string_view hay, std::string_view needle) {
  return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

bool has_marker_plain(std::string_view v) {
  return contains(v, "usage") || contains(v, "tokens");
}

// The first occurrence of the anchor in p[0, n), from byte s on. Vector loops test two of its
// bytes at many places at once, so text without keys goes by at memory speed.
const char* find_anchor_tail(const char* p, size_t n, size_t s) {
  constexpr size_t kLen = kAnchor.size();
#ifdef __SSE2__
  const __m128i k = _mm_set1_epi8('k');
  const __m128i colon = _mm_set1_epi8(':');
  for (; s + 6 + 16 <= n; s += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + 1));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + 6));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, k), _mm_cmpeq_epi8(c, colon))));
    while (mask) {
      unsigned j = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(p + s + j, kAnchor.data(), kLen) == 0) return p + s + j;
      mask &= mask - 1;
    }
  }
#endif
  for (; s + kLen <= n; ++s)
    if (p[s + 1] == 'k' && std::memcmp(p + s, kAnchor.data(), kLen) == 0) return p + s;
  return nullptr;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) const char* find_anchor_avx2(const char* p, size_t n) {
  constexpr size_t kLen = kAnchor.size();
  if (n < kLen) return nullptr;
  const __m256i k = _mm256_set1_epi8('k');
  const __m256i colon = _mm256_set1_epi8(':');
  size_t s = 0;
  for (; s + 6 + 64 <= n; s += 64) {
    const char* at = p + s;
    __m256i lo = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1)), k),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 6)), colon));
    __m256i hi = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 33)), k),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 38)), colon));
    if (_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi))) continue;
    uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
                    (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32);
    while (mask) {
      unsigned j = static_cast<unsigned>(__builtin_ctzll(mask));
      if (std::memcmp(p + s + j, kAnchor.data(), kLen) == 0) return p + s + j;
      mask &= mask - 1;
    }
  }
  return find_anchor_tail(p, n, s);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Whether "usage" or "tokens" occurs in v, both looked for in one pass: the first and last
// bytes of each are tested at 32 places at once.
__attribute__((target("avx2"))) bool has_marker_avx2(std::string_view v) {
  const char* p = v.data();
  const size_t n = v.size();
  const __m256i u = _mm256_set1_epi8('u'), e = _mm256_set1_epi8('e');
  const __m256i t = _mm256_set1_epi8('t'), s5 = _mm256_set1_epi8('s');
  size_t i = 0;
  for (; i + 5 + 32 <= n; i += 32) {
    __m256i at0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i at4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4));
    __m256i at5 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 5));
    __m256i usage = _mm256_and_si256(_mm256_cmpeq_epi8(at0, u), _mm256_cmpeq_epi8(at4, e));
    __m256i tokens = _mm256_and_si256(_mm256_cmpeq_epi8(at0, t), _mm256_cmpeq_epi8(at5, s5));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(usage, tokens)));
    while (mask) {
      size_t j = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(p + j, "usage", 5) == 0 || std::memcmp(p + j, "tokens", 6) == 0) return true;
      mask &= mask - 1;
    }
  }
  // The last few places, each marker only where it still fits.
  return has_marker_plain(v.substr(i));
}
#endif

const char* find_anchor(const char* p, size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return find_anchor_avx2(p, n);
#endif
  if (n < kAnchor.size()) return nullptr;
  return find_anchor_tail(p, n, 0);
}

bool has_marker(std::string_view v) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return has_marker_avx2(v);
#endif
  return has_marker_plain(v);
}

// The number after one key: whitespace, then a run of digits that fits in 64 bits.
struct ValueScan {
  enum class Phase : uint8_t { Unseen, Space, Digits, Done } phase = Phase::Unseen;
  bool overflow = false;
  bool has_value = false;
  uint64_t value = 0;

  // Reads from v[i] on; stops when the value is decided or the bytes run out.
  void advance(std::string_view v, size_t i) {
    for (; i < v.size() && phase != Phase::Done; ++i) {
      char c = v[i];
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
  bool streamed = false;  // the line arrived in more than one piece
  uint64_t start = 0;     // where a streamed line starts in the file

  // `view` holds the line's bytes; those before `fresh` came with the previous piece. No key
  // ends before byte `from`.
  void feed(std::string_view view, size_t fresh, size_t from = 0) {
    for (auto& k : keys)
      if (k.phase == ValueScan::Phase::Space || k.phase == ValueScan::Phase::Digits)
        k.advance(view, fresh);
    find_keys(view, from);
  }

  void find_keys(std::string_view v, size_t from) {
    while (from < v.size()) {
      if (std::all_of(keys.begin(), keys.end(),
                      [](const ValueScan& k) { return k.phase != ValueScan::Phase::Unseen; }))
        return;
      const char* hit = find_anchor(v.data() + from, v.size() - from);
      if (!hit) return;
      size_t at = static_cast<size_t>(hit - v.data());
      for (size_t k = 0; k < kKeys.size(); ++k) {
        size_t head = kKeys[k].size() - kAnchor.size();
        if (keys[k].phase != ValueScan::Phase::Unseen || at < head ||
            std::memcmp(v.data() + at - head, kKeys[k].data(), head) != 0)
          continue;
        keys[k].phase = ValueScan::Phase::Space;
        if (k % 2 == 0) snake_key = true;
        keys[k].advance(v, at + kAnchor.size());
        break;
      }
      from = at + 1;
    }
  }

  // The line's two counts once it has ended; `whole` is the line when it came in one piece.
  // Only a line with a count is checked for a marker and for UTF-8: a streamed one through
  // `check_streamed(need_marker)`, which reads it again, so lines without keys cost no more
  // than the search for them.
  template <class Check>
  bool finish(std::string_view whole, uint64_t& input, uint64_t& output, Check&& check_streamed) {
    for (auto& k : keys)
      if (k.phase != ValueScan::Phase::Done && k.phase != ValueScan::Phase::Unseen) k.end_of_line();
    auto pick = [](const ValueScan& a, const ValueScan& b) -> std::optional<uint64_t> {
      if (a.has_value) return a.value;
      if (b.has_value) return b.value;
      return std::nullopt;
    };
    auto in = pick(keys[0], keys[1]);
    auto out = pick(keys[2], keys[3]);
    if (!in && !out) return false;
    if (streamed) {
      if (!check_streamed(!snake_key)) return false;
    } else {
      if (!snake_key && !has_marker(whole)) return false;
      Utf8Validator utf8;
      if (!utf8.feed(whole) || !utf8.finish()) return false;
    }
    input = in.value_or(0);
    output = out.value_or(0);
    return true;
  }
};

// The complete lines of `text` (it ends with a line feed) that hold a key, each with the offset of
// its first anchor. Every key ends in the anchor, so the lines between two hits are passed over
// without being looked at.
template <class EndLine> void count_lines(std::string_view text, EndLine& end_line) {
  size_t cur = 0;
  while (cur < text.size()) {
    const char* hit = find_anchor(text.data() + cur, text.size() - cur);
    if (!hit) return;
    size_t at = static_cast<size_t>(hit - text.data());
    const void* before = memrchr(text.data() + cur, '\n', at - cur);
    size_t start =
        before ? static_cast<size_t>(static_cast<const char*>(before) - text.data()) + 1 : cur;
    size_t stop = static_cast<size_t>(
        static_cast<const char*>(std::memchr(hit, '\n', text.size() - at)) - text.data());
    end_line(text.substr(start, stop - start), at - start);
    cur = stop + 1;
  }
}

// The offset just after the first line feed in [from, to) of the file, or none. Used to find
// where a range's first line starts.
std::optional<uint64_t> line_start_after(int fd, uint64_t from, uint64_t to,
                                         std::vector<char>& buf) {
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - from));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (const void* nl = std::memchr(buf.data(), '\n', static_cast<size_t>(n)))
      return from + static_cast<uint64_t>(static_cast<const char*>(nl) - buf.data()) + 1;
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
FileCount count_range(const std::string& path, uint64_t begin, uint64_t end,
                      ScanBuffers& buffers) {
  FileCount count;
  auto opened = open_regular(path);
  if (!opened) return count;
  int fd = *opened;
  std::vector<char>& buf = buffers.lines;
  uint64_t off = 0; // the file offset just after the buffer's bytes
  if (begin > 0) {
    // The line holding byte begin - 1 belongs to the range before.
    auto start = line_start_after(fd, begin - 1, end - 1, buf);
    if (!start) {
      ::close(fd);
      return count;
    }
    off = *start;
  }
  char* b = buf.data();
  const size_t cap = buf.size();
  // A partial line longer than this is streamed rather than moved to the buffer's front.
  const size_t stream_after = std::max(cap / 4, kOverlap);
  size_t len = 0;   // bytes in the buffer
  size_t fresh = 0; // bytes of a streamed line kept from its previous piece
  bool last = false;
  LineScan line;
  auto stream_from = [&](size_t pos) {
    if (!line.streamed) line.start = off - len + pos;
    line.streamed = true;
    line.feed(std::string_view(b + pos, len - pos), pos == 0 ? fresh : 0);
    std::memmove(b, b + len - kOverlap, kOverlap);
    len = fresh = kOverlap;
  };
  // A streamed line's view starts at the buffer's front.
  auto end_line = [&](std::string_view view, size_t first_anchor = 0) {
    line.feed(view, fresh, first_anchor);
    uint64_t in = 0, out = 0;
    auto check_streamed = [&](bool need_marker) {
      return check_line(fd, line.start, off - len + view.size(), need_marker, buffers.check);
    };
    if (line.finish(view, in, out, check_streamed)) {
      count.input = saturating_add(count.input, in);
      count.output = saturating_add(count.output, out);
      count.counted = true;
    }
    line = LineScan();
    fresh = 0;
  };
  for (;;) {
    ssize_t n = ::pread(fd, b + len, cap - len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    bool at_end = n <= 0; // a read error ends the file like its end does
    if (at_end) {
      if (len > 0 && (len > fresh || line.streamed)) end_line(std::string_view(b, len));
      break;
    }
    size_t got = static_cast<size_t>(n);
    // The range ends with the line feed at or after byte end - 1.
    if (off + got >= end) {
      size_t from = end - 1 > off ? static_cast<size_t>(end - 1 - off) : 0;
      if (const void* nl = std::memchr(b + len + from, '\n', got - from)) {
        got = static_cast<size_t>(static_cast<const char*>(nl) - (b + len)) + 1;
        last = true;
      }
    }
    off += got;
    size_t pos = 0;
    size_t old_len = len;
    len += got;
    if (line.streamed) {
      if (const void* nl = std::memchr(b + old_len, '\n', len - old_len)) {
        size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - b);
        end_line(std::string_view(b, stop));
        pos = stop + 1;
      }
    }
    if (!line.streamed) {
      if (const void* lf = memrchr(b + pos, '\n', len - pos)) {
        size_t stop = static_cast<size_t>(static_cast<const char*>(lf) - b);
        count_lines(std::string_view(b + pos, stop + 1 - pos), end_line);
        pos = stop + 1;
      }
    }
    if (last) break; // the range's bytes end with a line feed: nothing is left over
    if (pos > 0 && len - pos > stream_after) {
      stream_from(pos); // a long line begins: its keys are looked for as it goes by
    } else if (pos > 0) {
      std::memmove(b, b + pos, len - pos);
      len -= pos;
    } else if (len == cap) {
      stream_from(0); // the line fills the buffer: take what is here and keep only its tail
    }
  }
  ::close(fd);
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
  return {std::vector<char>(kOverlap + std::max<size_t>(buffer_bytes, 1)),
          std::vector<char>(64u << 10)};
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
