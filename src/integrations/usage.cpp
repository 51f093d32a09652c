#include "integrations/usage.hpp"

#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "base/unicode.hpp"
#include "core/session_files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <iterator>
#include <limits>
#include <map>
#include <thread>
#include <tuple>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace mirevolt {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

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

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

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
  bool marker = false;
  bool streamed = false; // the line arrived in more than one piece
  Utf8Validator utf8;

  // `view` holds the line's bytes; those before `fresh` came with the previous piece. No key
  // ends before byte `from`.
  void feed(std::string_view view, size_t fresh, size_t from = 0) {
    for (auto& k : keys)
      if (k.phase == ValueScan::Phase::Space || k.phase == ValueScan::Phase::Digits)
        k.advance(view, fresh);
    find_keys(view, from);
    if (streamed) {
      utf8.feed(view.substr(fresh));
      if (!marker && !snake_key) marker = has_marker(view);
    }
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
  bool finish(std::string_view whole, uint64_t& input, uint64_t& output) {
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
    if (!snake_key && !marker && !streamed) marker = has_marker(whole);
    if (!snake_key && !marker) return false;
    if (streamed ? !utf8.finish() : !(utf8.feed(whole) && utf8.finish())) return false;
    input = in.value_or(0);
    output = out.value_or(0);
    return true;
  }
};

struct FileCount {
  uint64_t input = 0;
  uint64_t output = 0;
  bool counted = false;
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

// Streams the lines of one log that start in [begin, end) through `buf`; the last of them is
// followed past `end` to its line feed, so a line cut by a range border is counted once, by the
// range it starts in. A line of any length costs no more memory than the buffer.
FileCount count_range(const std::string& path, uint64_t begin, uint64_t end,
                      std::vector<char>& buf) {
  FileCount count;
  auto opened = open_regular(path);
  if (!opened) return count;
  int fd = *opened;
  uint64_t off = 0;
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
  size_t len = 0;   // bytes in the buffer
  size_t fresh = 0; // bytes of a streamed line kept from its previous piece
  bool last = false;
  LineScan line;
  auto end_line = [&](std::string_view view, size_t first_anchor = 0) {
    line.feed(view, fresh, first_anchor);
    uint64_t in = 0, out = 0;
    if (line.finish(view, in, out)) {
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
    if (pos > 0) {
      std::memmove(b, b + pos, len - pos);
      len -= pos;
    } else if (len == cap) {
      // The line fills the buffer: take what is here and keep only its tail.
      line.streamed = true;
      line.feed(std::string_view(b, len), fresh);
      std::memmove(b, b + len - kOverlap, kOverlap);
      len = fresh = kOverlap;
    }
  }
  ::close(fd);
  return count;
}

void add_count(FileCount& to, const FileCount& from) {
  to.input = saturating_add(to.input, from.input);
  to.output = saturating_add(to.output, from.output);
  to.counted = to.counted || from.counted;
}

struct LogJob {
  std::string path;
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  size_t project = 0;
  FileCount count;
};

// The logs of one project directory: entries named "*.jsonl" that are regular files, links to
// one included.
std::vector<LogJob> project_logs(const std::string& dir, size_t project) {
  std::vector<LogJob> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR || !has_jsonl_extension(e->d_name)) continue;
    auto facts = log_file_facts_at(dirfd(d), e->d_name, dir + "/" + e->d_name);
    if (facts) out.push_back({std::move(facts->path), facts->size, facts->modified, project, {}});
  }
  ::closedir(d);
  return out;
}

std::string local_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return "";
  char out[32];
  size_t n = std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return std::string(out, n);
}

void add_to(UsageSums& s, const FileCount& c) {
  s.inputTokens = saturating_add(s.inputTokens, c.input);
  s.outputTokens = saturating_add(s.outputTokens, c.output);
  if (s.sessionsCount < kU32Max) ++s.sessionsCount;
}

} // namespace

double estimate_cost_usd(uint64_t input_tokens, uint64_t output_tokens) {
  double cost = static_cast<double>(input_tokens) / 1'000'000.0 * 3.0 +
                static_cast<double>(output_tokens) / 1'000'000.0 * 15.0;
  return std::round(cost * 10'000.0) / 10'000.0;
}

std::string format_cost_usd(double cost) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, cost, std::chars_format::fixed, 4);
  if (r.ec != std::errc()) return "$0.0000";
  return "$" + std::string(buf, r.ptr);
}

std::optional<uint64_t> parse_token_count(std::string_view line, const TokenKeys& keys) {
  for (std::string_view key : {keys.first, keys.second}) {
    size_t at = line.find(key);
    if (at == std::string_view::npos) continue;
    ValueScan v;
    v.phase = ValueScan::Phase::Space;
    v.advance(line, at + key.size());
    if (v.phase != ValueScan::Phase::Done) v.end_of_line();
    if (v.has_value) return v.value;
  }
  return std::nullopt;
}

UsageStats get_usage_stats(const UsageScanOptions& options) {
  UsageStats stats;
  std::filesystem::path base = options.home / ".claude" / "projects";
  auto projects = list_dir(base);
  if (!projects) return stats;

  std::vector<std::string> project_names;
  std::vector<std::string> project_dirs;
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    project_names.push_back(utf8_lossy(p.name));
    project_dirs.push_back(base.native() + "/" + p.name);
  }
  // Projects are listed side by side; a project that cannot be listed has no logs.
  std::vector<std::vector<LogJob>> listed(project_dirs.size());
  parallel_for(
      project_dirs.size(), [&](size_t i) { listed[i] = project_logs(project_dirs[i], i); },
      options.threads ? options.threads : std::thread::hardware_concurrency());
  std::vector<LogJob> jobs;
  for (auto& list : listed)
    std::move(list.begin(), list.end(), std::back_inserter(jobs));

  // A large log is cut into ranges that workers take up side by side; then the work goes
  // largest first, so one big piece does not start last and keep the others waiting.
  struct Piece {
    size_t job;
    uint64_t begin, end;
    FileCount count;
  };
  const uint64_t range = std::max<uint64_t>(options.range_bytes, 1);
  std::vector<Piece> pieces;
  for (size_t j = 0; j < jobs.size(); ++j) {
    uint64_t size = jobs[j].size;
    if (size <= 2 * range) {
      pieces.push_back({j, 0, kU64Max, {}});
      continue;
    }
    for (uint64_t at = 0; at < size; at += range)
      // The last range reads on to the end, however far the log has grown since.
      pieces.push_back({j, at, size - at <= range ? kU64Max : at + range, {}});
  }
  auto piece_bytes = [&](const Piece& p) { return std::min(p.end, jobs[p.job].size) - p.begin; };
  std::stable_sort(pieces.begin(), pieces.end(),
                   [&](const Piece& a, const Piece& b) { return piece_bytes(a) > piece_bytes(b); });
  size_t threads =
      options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, pieces.size());
  size_t buffer = kOverlap + std::max<size_t>(options.buffer_bytes, 1);
  std::atomic<size_t> next{0};
  run_workers(threads, [&] {
    std::vector<char> buf(buffer);
    for (size_t i = next++; i < pieces.size(); i = next++) {
      auto& p = pieces[i];
      p.count = count_range(jobs[p.job].path, p.begin, p.end, buf);
    }
  });
  for (const auto& p : pieces)
    add_count(jobs[p.job].count, p.count);

  auto cutoff = options.now - kUsageDayWindow;
  std::map<std::string, ProjectStat> per_project; // names with bad bytes replaced may meet
  std::map<std::string, DayStat> per_day;
  for (const auto& job : jobs) {
    if (!job.count.counted) continue;
    stats.totalInputTokens = saturating_add(stats.totalInputTokens, job.count.input);
    stats.totalOutputTokens = saturating_add(stats.totalOutputTokens, job.count.output);
    if (stats.sessionsCount < kU32Max) ++stats.sessionsCount;
    auto& project = per_project[project_names[job.project]];
    project.project = project_names[job.project];
    add_to(project.sums, job.count);
    if (job.modified >= cutoff) {
      std::string date = local_date(job.modified);
      auto& day = per_day[date];
      day.date = date;
      add_to(day.sums, job.count);
    }
  }
  stats.estimatedCostUsd = estimate_cost_usd(stats.totalInputTokens, stats.totalOutputTokens);
  for (auto& [date, day] : per_day) {
    day.sums.estimatedCostUsd = estimate_cost_usd(day.sums.inputTokens, day.sums.outputTokens);
    stats.perDay.push_back(std::move(day));
  }
  for (auto& [name, project] : per_project) {
    project.sums.estimatedCostUsd =
        estimate_cost_usd(project.sums.inputTokens, project.sums.outputTokens);
    stats.perProject.push_back(std::move(project));
  }
  std::sort(stats.perProject.begin(), stats.perProject.end(),
            [](const ProjectStat& a, const ProjectStat& b) {
              if (a.sums.estimatedCostUsd != b.sums.estimatedCostUsd)
                return a.sums.estimatedCostUsd > b.sums.estimatedCostUsd;
              return a.project < b.project;
            });
  return stats;
}

UsageStats get_usage_stats() {
  return get_usage_stats({.home = home_dir(), .now = std::chrono::system_clock::now()});
}

namespace {
constexpr auto kSumsFields = std::tuple{field("inputTokens", &UsageSums::inputTokens),
                                        field("outputTokens", &UsageSums::outputTokens),
                                        field("estimatedCostUsd", &UsageSums::estimatedCostUsd),
                                        field("sessionsCount", &UsageSums::sessionsCount)};

constexpr auto kStatsFields = std::tuple{field("totalInputTokens", &UsageStats::totalInputTokens),
                                         field("totalOutputTokens", &UsageStats::totalOutputTokens),
                                         field("estimatedCostUsd", &UsageStats::estimatedCostUsd),
                                         field("sessionsCount", &UsageStats::sessionsCount),
                                         field("perDay", &UsageStats::perDay),
                                         field("perProject", &UsageStats::perProject)};

// A group's label first, then its sums.
ordered_json labelled_sums(const char* key, const std::string& label, const UsageSums& s) {
  ordered_json out{{key, label}};
  out.update(fields_to_json(s, kSumsFields));
  return out;
}
} // namespace

ordered_json to_json(const DayStat& d) {
  return labelled_sums("date", d.date, d.sums);
}

ordered_json to_json(const ProjectStat& p) {
  return labelled_sums("project", p.project, p.sums);
}

ordered_json to_json(const UsageStats& s) {
  return fields_to_json(s, kStatsFields);
}

ordered_json usage_summary_rows(const UsageStats& stats) {
  auto row = [](std::string_view label, std::string value) {
    return ordered_json{{"label", label}, {"value", std::move(value)}};
  };
  return ordered_json::array({row("Total Sessions", std::to_string(stats.sessionsCount)),
                              row("Input Tokens", std::to_string(stats.totalInputTokens)),
                              row("Output Tokens", std::to_string(stats.totalOutputTokens)),
                              row("Estimated Cost", format_cost_usd(stats.estimatedCostUsd))});
}

} // namespace mirevolt
