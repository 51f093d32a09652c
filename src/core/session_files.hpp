#pragma once
// Reading the agents' log files: facts, bounded line reading, the tail, directory listings.
// Only regular files are opened, without blocking, so a FIFO among the logs cannot stall a scan.
#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

// Lines longer than this are passed over without being held in memory.
inline constexpr size_t kMaxLogLineBytes = 64u << 20;

struct LogFile {
  std::string path; // plain text: building path objects for every log costs more than the stat
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// A file time as a clock time point.
std::chrono::system_clock::time_point file_time(const struct timespec& ts);

// Opens a regular file for reading without blocking on FIFOs or devices.
Result<int> open_regular(const std::filesystem::path& path);
// The same for `path` inside the open directory `dir_fd` (AT_FDCWD: the working directory);
// `size` and `modified`, when given, receive the file's size and modification time at the time
// it was opened.
Result<int> open_regular_at(int dir_fd, const char* path, uint64_t* size = nullptr,
                            std::chrono::system_clock::time_point* modified = nullptr);

// Size and modification time, following symbolic links; none unless a regular file.
std::optional<LogFile> log_file_facts(const std::string& path);
// The same for `name` inside the open directory `dir_fd` (AT_FDCWD: the working directory);
// `path` is what the record names.
std::optional<LogFile> log_file_facts_at(int dir_fd, const char* name, std::string path);

struct DirEntry {
  std::string name;
  bool is_dir = false; // a real directory, not a link to one
};

// Entries in the order the system lists them; none when the directory cannot be listed.
std::optional<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// A name whose extension is "jsonl" (".jsonl" alone has none).
bool has_jsonl_extension(std::string_view name);

// Runs fn(0) .. fn(n-1) on up to `max_threads` threads, this one included (each index once);
// on this thread alone when threads cannot be started. `fn` must not throw.
void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t max_threads = 4);

// Runs `work` on `threads` threads at once, this one among them, and waits for all; fewer
// when threads cannot be started. `work` must not throw.
void run_workers(size_t threads, const std::function<void()>& work);

// Files below `dir` whose extension is "jsonl", subdirectories depth first in listing order.
void collect_jsonl_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);
void collect_jsonl_paths(const std::string& dir, std::vector<std::string>& out);

// Reads a regular file line by line through a small buffer. A line is returned without its
// "\n" (and a "\r" before it). `usable` is false for a line longer than the cap or not UTF-8.
class LineReader {
public:
  explicit LineReader(const std::filesystem::path& path, size_t max_line = kMaxLogLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The system's error text when the file could not be opened or is not a regular file.
  const std::string& open_error() const { return open_error_; }
  // False at the end of the file or on a read error (then `read_error()` is set).
  bool next(std::string& line, bool& usable);
  bool read_error() const { return read_error_; }

private:
  bool fill();
  int fd_ = -1;
  size_t max_line_;
  std::string open_error_;
  bool read_error_ = false;
  bool eof_ = false;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The last `tail` bytes of a regular file of the given size; none when it cannot be read.
std::optional<std::string> read_log_tail(const std::filesystem::path& path, uint64_t size,
                                         size_t tail = 8192);

} // namespace mirevolt
