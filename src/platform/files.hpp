// Bounded reads of files that other programs own and may be writing while we read them (agent
// session logs of hundreds of megabytes). Every call opens and closes its own file, keeps no
// state, and never holds more than kMaxReadBytes of file data, whatever the caller asks for.
// Reads that stop at an arbitrary byte drop a multi-byte character cut at their end (no U+FFFD),
// and JSON-lines readers never return a line cut at the start of their window. Lines that do not
// parse as JSON are skipped silently.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::files {

inline constexpr uint64_t kMaxReadBytes = 32ull * 1024 * 1024;

// An open read-only descriptor of a regular file, closed when the object goes away.
class RegularFile {
 public:
  RegularFile(int fd, const struct stat& st) : fd_(fd), stat_(st) {}
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), stat_(other.stat_) {}
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;

  int fd() const { return fd_; }
  // The status taken when the file was opened.
  const struct stat& status() const { return stat_; }
  uint64_t size() const { return stat_.st_size < 0 ? 0 : static_cast<uint64_t>(stat_.st_size); }

 private:
  int fd_;
  struct stat stat_;
};

// `path` with every link and relative part resolved (realpath); nothing when it does not exist.
std::optional<std::string> canonical_path(const std::string& path);

// True when `inner` is `outer` or lies below it (both canonical).
bool lies_within(std::string_view inner, std::string_view outer);

// Opens `path` read-only without blocking on FIFOs or devices, following symbolic links.
// "Unsafe absolute file path", "Expected a regular file", or the I/O error.
Result<RegularFile> open_regular(std::string_view path);

// The whole file when it holds at most min(limit, kMaxReadBytes) bytes.
// "File exceeds byte limit" / "File grew beyond byte limit".
Result<std::string> read_bounded(std::string_view path, uint64_t limit);

// The first min(limit, kMaxReadBytes) bytes as text.
Result<std::string> read_utf8_prefix(std::string_view path, uint64_t limit);

struct Utf8Edges {
  std::string head;
  std::string tail;  // empty when the whole file fitted in the head
  uint64_t size = 0;
  bool truncated = false;  // a middle part was skipped
};
// The first `head` and the last `tail` bytes of the file as text (together at most kMaxReadBytes).
Result<Utf8Edges> read_utf8_edges(std::string_view path, uint64_t head, uint64_t tail);

// Storage that read_edges_into reuses from one file to the next: it grows to the largest read
// and is never cleared or zero-filled, so reading many files costs no fresh memory per file.
class EdgeBuffer {
 public:
  // At least `bytes` writable bytes; earlier contents are not kept.
  char* reserve(size_t bytes);

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

struct EdgeBytes {
  std::string_view head;
  std::string_view tail;  // empty when the whole file fitted in the head
  uint64_t size = 0;
  bool truncated = false;  // a middle part was skipped
};
// read_utf8_edges into `buffer`, before decoding: the head without a character cut at its end,
// the tail as read, as views valid until the buffer's next use, each followed by at least
// `padding` readable bytes of unspecified value (for parsers that read ahead in blocks).
// utf8_lossy of either gives read_utf8_edges' text; no invalid sequence spans a line feed, so
// decoding line by line gives the same lines, and a reader decodes only the lines that need it.
Result<EdgeBytes> read_edges_into(std::string_view path, uint64_t head, uint64_t tail, size_t padding,
                                  EdgeBuffer& buffer);

struct JsonlTail {
  std::vector<Json> records;  // oldest first
  uint64_t bytes_read = 0;
  uint64_t size = 0;
};
// The last `max_records` JSON records within the last `max_bytes` of the file. With a ceiling,
// a file larger than it gives no records.
Result<JsonlTail> read_jsonl_tail(std::string_view path, size_t max_records, uint64_t max_bytes,
                                  std::optional<uint64_t> ceiling = std::nullopt);

struct JsonlWindow {
  std::vector<std::pair<uint64_t, Json>> records;  // (offset of the line's start, value), file order
  uint64_t start = 0;  // where the first whole line of the window begins: the next page's end
  uint64_t size = 0;
};
// The JSON records of the lines of a window of at most `max_bytes` that ends at `end` (the file's
// size when absent or beyond it). Paging backwards passes the previous `start` as the next `end`.
Result<JsonlWindow> read_jsonl_window(std::string_view path, std::optional<uint64_t> end,
                                      uint64_t max_bytes,
                                      std::optional<uint64_t> ceiling = std::nullopt);

// `bytes` as text: an incomplete multi-byte sequence at the very end is dropped, any other
// invalid sequence becomes U+FFFD.
std::string utf8_without_partial_suffix(std::string_view bytes);

}  // namespace tavik::files
