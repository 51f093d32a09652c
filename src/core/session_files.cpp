/*
 * Low-level POSIX file access for scanning agent logs. open_regular_at opens without blocking and
 * rejects whatever fstat does not show as a regular file. LineReader builds on it with one
 * reusable buffer, and read_log_tail reads a file's last bytes with pread. Directory listings
 * never treat a symbolic link as a directory, and parallel_for spreads indices over workers from
 * run_workers, the calling thread always being one of them.
 */
#include "core/session_files.hpp"

#include "base/paths.hpp"
#include "base/result.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mirevolt {

namespace {

constexpr size_t kReadChunk = 8192;

} // namespace

std::chrono::system_clock::time_point file_time(const struct timespec& ts) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

Result<int> open_regular(const std::filesystem::path& path) {
  return open_regular_at(AT_FDCWD, path.c_str());
}

Result<int> open_regular_at(int dir_fd, const char* path, uint64_t* size,
                            std::chrono::system_clock::time_point* modified) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting.
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failure(os_error_text(errno));
  struct stat st {};
  // Checking the opened descriptor, not the name, tests the very file that will be read. When
  // fstat fails, st stays zeroed, so the error reads "Not a regular file".
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "Not a regular file");
  }
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (modified) *modified = file_time(st.st_mtim);
  return fd;
}

std::optional<LogFile> log_file_facts(const std::string& path) {
  return log_file_facts_at(AT_FDCWD, path.c_str(), path);
}

std::optional<LogFile> log_file_facts_at(int dir_fd, const char* name, std::string path) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return LogFile{std::move(path), static_cast<uint64_t>(st.st_size), file_time(st.st_mtim)};
}

std::optional<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // File systems that report no type get a check that does not follow links, so a link to a
    // directory still counts as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  return out;
}

bool has_jsonl_extension(std::string_view name) {
  return name.size() > 6 && name.ends_with(".jsonl");
}

void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t max_threads) {
  // For n 10, max_threads 4 and 8 cores this gives 4; for n 0 it gives 0, and run_workers still
  // runs the loop once here, which ends at once.
  size_t threads =
      std::min<size_t>({max_threads, std::max(1u, std::thread::hardware_concurrency()), n});
  std::atomic<size_t> next{0};
  run_workers(threads, [&] {
    // Each fetch-increment hands out a distinct index, so every index runs exactly once however
    // the workers interleave.
    for (size_t i = next++; i < n; i = next++)
      fn(i);
  });
}

void run_workers(size_t threads, const std::function<void()>& work) {
  // Scoped threads, joined before returning: the caller may itself run on the blocking pool,
  // which must not wait on jobs queued behind it.
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is the last worker.
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break; // the threads started and this one do the work
    }
  }
  work();
  for (auto& t : pool)
    t.join();
}

// Depth first: a subdirectory's files come before the entries listed after it; a directory that
// cannot be listed adds nothing.
void collect_jsonl_paths(const std::string& dir, std::vector<std::string>& out) {
  auto entries = list_dir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string p = dir + "/" + e.name;
    if (e.is_dir)
      collect_jsonl_paths(p, out);
    else if (has_jsonl_extension(e.name))
      out.push_back(std::move(p));
  }
}

void collect_jsonl_files(const std::filesystem::path& dir,
                         std::vector<std::filesystem::path>& out) {
  std::vector<std::string> paths;
  collect_jsonl_paths(dir.native(), paths);
  for (auto& p : paths)
    out.emplace_back(std::move(p));
}

LineReader::LineReader(const std::filesystem::path& path, size_t max_line) : max_line_(max_line) {
  // On failure fd_ stays -1, so next returns false at once through fill.
  auto fd = open_regular(path);
  if (fd)
    fd_ = *fd;
  else
    open_error_ = std::move(fd).error();
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  if (eof_ || fd_ < 0) return false;
  // Consumed bytes are dropped first, so unread data starts at index 0 and the buffer holds only
  // the current line.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  // Long lines are read in growing steps so that they cost few calls.
  size_t want = std::max(kReadChunk, std::min(len_, size_t{1} << 20));
  // Example: with 100000 bytes of an unfinished line held, 100000 more are requested; the step
  // stops growing at 1 MiB.
  if (buf_.size() < len_ + want) buf_.resize(len_ + want);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + len_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error_ = true;
      eof_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    len_ += static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::next(std::string& line, bool& usable) {
  line.clear();
  usable = true;
  bool skipping = false; // the line outgrew the cap: drop what comes until its end
  size_t scanned = 0;    // bytes after pos_ known to hold no line feed
  for (;;) {
    const char* start = buf_.data() + pos_;
    // Only bytes not yet searched are scanned, so a line arriving over many fills is searched
    // once.
    const void* nl = std::memchr(start + scanned, '\n', len_ - pos_ - scanned);
    if (nl) {
      size_t n = static_cast<const char*>(nl) - start;
      // A line over the cap is consumed through its line feed but not copied.
      if (n > max_line_) skipping = true;
      if (!skipping) line.assign(start, n);
      pos_ += n + 1;
      break;
    }
    scanned = len_ - pos_;
    // With no line feed in sight, bytes beyond the cap are discarded at once so the buffer stops
    // growing; skipping then lasts until the next line feed.
    if (scanned > max_line_) {
      skipping = true;
      pos_ = len_;
      scanned = 0;
    }
    if (!fill()) {
      if (read_error_) return false;
      if (len_ == pos_ && !skipping) return false; // nothing left
      // What remains is a last line without a final line feed; it is judged against the cap like
      // any other.
      if (len_ - pos_ > max_line_) skipping = true;
      if (!skipping) line.assign(buf_.data() + pos_, len_ - pos_);
      pos_ = len_;
      break;
    }
  }
  if (skipping) {
    line.clear();
    usable = false;
    return true;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) usable = false;
  return true;
}

std::optional<std::string> read_log_tail(const std::filesystem::path& path, uint64_t size,
                                         size_t tail) {
  auto opened = open_regular(path);
  if (!opened) return std::nullopt;
  int fd = *opened;
  // For size 20000 and tail 8192 reading starts at 11808; a file smaller than tail is read from 0,
  // and the result is cut to what was read.
  off_t offset = size > tail ? static_cast<off_t>(size - tail) : 0;
  std::string out(tail, '\0');
  size_t got = 0;
  while (got < tail) {
    ssize_t n = ::pread(fd, out.data() + got, tail - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

} // namespace mirevolt
