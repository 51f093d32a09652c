#pragma once
// Counting the token keys of the claude agent's logs: the lines of one log, or of a range of
// it, streamed through fixed buffers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirevolt::usage_detail {

struct FileCount {
  uint64_t input = 0;
  uint64_t output = 0;
  bool counted = false;
};

uint64_t saturating_add(uint64_t a, uint64_t b);
void add_count(FileCount& to, const FileCount& from);

// One worker's buffers, reused for every log it reads: lines are read through `lines`;
// `check` rereads a line too long for it.
struct ScanBuffers {
  std::unique_ptr<char[]> lines; // not cleared: every byte is read into before it is looked at
  size_t lines_size = 0;
  std::vector<char> check;
};
// Buffers that read `buffer_bytes` at a time (at least 1).
ScanBuffers make_scan_buffers(size_t buffer_bytes);

// What a search keeps of the block it looked at last, so that the next search from a place
// inside it starts from its events instead of reading it again. Reset whenever the bytes it
// saw move or change.
struct EventCursor {
  size_t base = 0;
  uint64_t events = 0; // places after base that may hold an event
  uint64_t highs = 0;  // places after base holding a byte of 0x80 or more
  bool valid = false;
};
// The first place in [s, limit) of p[0, n) where a line feed stands or the key anchor begins;
// `limit` when there is none. Sets `high` when a byte of 0x80 or more went by.
using NextEvent = size_t (*)(const char* p, size_t s, size_t limit, size_t n, bool& high,
                             EventCursor& cursor);
struct NextEventVariant {
  const char* name;
  NextEvent find;
};
// Every form of the search this processor can run, the plain one first.
std::vector<NextEventVariant> next_event_variants();

// The counts of the lines that start in [begin, end) of the log at `path`, which is relative to
// the open directory `dir_fd` (AT_FDCWD: the working directory); end may lie past the end of
// the file.
FileCount count_range(int dir_fd, const std::string& path, uint64_t begin, uint64_t end,
                      ScanBuffers& buffers);
// The same on a log already open as `fd`, whose size was `size_at_open`; the caller closes it.
FileCount count_open_range(int fd, uint64_t size_at_open, uint64_t begin, uint64_t end,
                           ScanBuffers& buffers);

} // namespace mirevolt::usage_detail
