#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/json_depth.hpp"
#include "core/json_line.hpp"
#include "core/text.hpp"
#include "core/validate.hpp"

namespace tavik::files {

namespace {

Error last_io_error() { return Error::io_errno(errno); }

// A record nested deeper than any log holds is skipped before it is parsed: building and moving
// a value that deep recurses once per level.
std::optional<Json> parse_record(std::string_view line) {
  if (!json_nesting_within(line, kMaxLogRecordDepth)) return std::nullopt;
  return parse_json_line(line);
}

// Reads up to `len` bytes at `offset` into `out`, retrying interrupted and short reads; stops
// early only at the end of the file. The number of bytes read.
Result<uint64_t> read_into(int fd, uint64_t offset, uint64_t len, char* out) {
  uint64_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return got;
}

Result<std::string> read_at(int fd, uint64_t offset, uint64_t len) {
  std::string out;
  out.resize(len);
  auto got = read_into(fd, offset, len, out.data());
  if (!got) return fail(got.error());
  out.resize(*got);
  return out;
}

// `bytes` less an incomplete multi-byte sequence at its very end (one that would have been valid
// had the read gone on); anything else invalid stays, to be decoded with replacement.
std::string_view without_partial_suffix(std::string_view bytes) {
  // Find the start of the last sequence: at most three continuation bytes back.
  size_t n = bytes.size();
  size_t lead = n;
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) != 0x80) {
      lead = n - back;
      break;
    }
  }
  if (lead < n) {
    auto b0 = static_cast<unsigned char>(bytes[lead]);
    size_t need = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
    size_t have = n - lead;
    if (need > have) {
      bool prefix_ok = true;
      if (have >= 2) {
        auto b1 = static_cast<unsigned char>(bytes[lead + 1]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
        prefix_ok = b1 >= lo && b1 <= hi;
      }
      if (prefix_ok) bytes = bytes.substr(0, lead);
    }
  }
  return bytes;
}

// Calls `emit(offset_in_data, line)` for each line of `data` ('\n' separated; a last line without
// a line feed counts).
template <class F>
void for_each_line(std::string_view data, F&& emit) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    emit(pos, data.substr(pos, end - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Offset just past the first line feed of `data`, or npos when it holds none.
size_t after_first_newline(std::string_view data) {
  size_t nl = data.find('\n');
  return nl == std::string_view::npos ? std::string_view::npos : nl + 1;
}

}  // namespace

std::optional<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool lies_within(std::string_view inner, std::string_view outer) {
  if (outer == "/") return true;
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RegularFile> open_regular(std::string_view path) {
  if (!safe_absolute_path(path)) return fail_message("Unsafe absolute file path");
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_io_error());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = last_io_error();
    ::close(fd);
    return fail(std::move(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail_message("Expected a regular file");
  }
  return RegularFile(fd, st);
}

std::string utf8_without_partial_suffix(std::string_view bytes) {
  return utf8_lossy(without_partial_suffix(bytes));
}

Result<std::string> read_bounded(std::string_view path, uint64_t limit) {
  auto file = open_regular(path);
  if (!file) return fail(file.error());
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return fail(last_io_error());
  limit = std::min(limit, kMaxReadBytes);
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit)
    return fail_message("File exceeds byte limit");
  // One byte more than the limit tells a file that grew meanwhile from one that fits exactly.
  std::string out;
  out.resize(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  uint64_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > limit) break;
      out.resize(std::min<uint64_t>(limit + 1, std::max<uint64_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(file->fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) continue;
      return fail(last_io_error());
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (got > limit) return fail_message("File grew beyond byte limit");
  out.resize(got);
  return out;
}

Result<std::string> read_utf8_prefix(std::string_view path, uint64_t limit) {
  auto file = open_regular(path);
  if (!file) return fail(file.error());
  auto bytes = read_at(file->fd(), 0, std::min({limit, kMaxReadBytes, file->size()}));
  if (!bytes) return fail(bytes.error());
  return utf8_without_partial_suffix(*bytes);
}

Result<Utf8Edges> read_utf8_edges(std::string_view path, uint64_t head, uint64_t tail) {
  auto file = open_regular(path);
  if (!file) return fail(file.error());
  Utf8Edges out;
  out.size = file->size();
  head = std::min(head, kMaxReadBytes);
  tail = std::min(tail, kMaxReadBytes - head);
  if (head + tail >= out.size) {
    auto all = read_at(file->fd(), 0, out.size);
    if (!all) return fail(all.error());
    out.head = utf8_without_partial_suffix(*all);
    return out;
  }
  auto first = read_at(file->fd(), 0, head);
  if (!first) return fail(first.error());
  auto last = read_at(file->fd(), out.size - tail, tail);
  if (!last) return fail(last.error());
  out.head = utf8_without_partial_suffix(*first);
  out.tail = utf8_lossy(*last);  // a character cut at the tail's start shows as U+FFFD
  out.truncated = true;
  return out;
}

char* EdgeBuffer::reserve(size_t bytes) {
  if (bytes > capacity_) {
    data_ = std::make_unique_for_overwrite<char[]>(bytes);
    capacity_ = bytes;
  }
  return data_.get();
}

Result<EdgeBytes> read_edges_into(std::string_view path, uint64_t head, uint64_t tail, size_t padding,
                                  EdgeBuffer& buffer) {
  auto file = open_regular(path);
  if (!file) return fail(file.error());
  EdgeBytes out;
  out.size = file->size();
  head = std::min(head, kMaxReadBytes);
  tail = std::min(tail, kMaxReadBytes - head);
  // Both windows in one block, each followed by its padding: [head][pad][tail][pad].
  const bool whole = head + tail >= out.size;
  const uint64_t first_len = whole ? out.size : head;
  const uint64_t last_len = whole ? 0 : tail;
  char* data = buffer.reserve(first_len + last_len + 2 * padding);
  auto first = read_into(file->fd(), 0, first_len, data);
  if (!first) return fail(first.error());
  out.head = without_partial_suffix(std::string_view(data, *first));
  char* tail_at = data + first_len + padding;
  if (whole) {
    out.tail = std::string_view(tail_at, 0);
    return out;
  }
  auto last = read_into(file->fd(), out.size - tail, tail, tail_at);
  if (!last) return fail(last.error());
  out.tail = std::string_view(tail_at, *last);
  out.truncated = true;
  return out;
}

Result<JsonlTail> read_jsonl_tail(std::string_view path, size_t max_records, uint64_t max_bytes,
                                  std::optional<uint64_t> ceiling) {
  auto file = open_regular(path);
  if (!file) return fail(file.error());
  JsonlTail out;
  out.size = file->size();
  if (max_records == 0 || max_bytes == 0 || (ceiling && out.size > *ceiling)) return out;
  const uint64_t window = std::min({max_bytes, out.size, kMaxReadBytes});
  const uint64_t offset = out.size - window;
  auto bytes = read_at(file->fd(), offset, window);
  if (!bytes) return fail(bytes.error());
  out.bytes_read = bytes->size();
  std::string_view data(*bytes);
  if (offset > 0) {
    size_t skip = after_first_newline(data);
    if (skip == std::string_view::npos) return out;
    data.remove_prefix(skip);
  }
  // Walk backwards so a small record count never parses the whole window.
  size_t end = data.size();
  while (end > 0 && out.records.size() < max_records) {
    size_t nl = end == 0 ? std::string_view::npos : data.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (auto value = parse_record(data.substr(start, end - start)))
      out.records.push_back(std::move(*value));
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(out.records.begin(), out.records.end());
  return out;
}

Result<JsonlWindow> read_jsonl_window(std::string_view path, std::optional<uint64_t> end,
                                      uint64_t max_bytes, std::optional<uint64_t> ceiling) {
  auto file = open_regular(path);
  if (!file) return fail(file.error());
  JsonlWindow out;
  out.size = file->size();
  const uint64_t stop = end && *end <= out.size ? *end : out.size;
  if (max_bytes == 0 || (ceiling && out.size > *ceiling) || stop == 0) return out;
  const uint64_t window = std::min({max_bytes, stop, kMaxReadBytes});
  const uint64_t offset = stop - window;
  auto bytes = read_at(file->fd(), offset, window);
  if (!bytes) return fail(bytes.error());
  std::string_view data(*bytes);
  uint64_t base = offset;
  if (offset > 0) {
    size_t skip = after_first_newline(data);
    if (skip == std::string_view::npos || skip == data.size()) {
      // No line begins inside the window: it lies within one line longer than the window. The
      // cursor goes below the window (not to its end), so a reader paging backwards moves on
      // instead of asking for the same page again.
      out.start = offset;
      return out;
    }
    data.remove_prefix(skip);
    base = offset + skip;
  }
  out.start = std::min(base, stop);
  for_each_line(data, [&](size_t at, std::string_view line) {
    if (auto value = parse_record(line)) out.records.emplace_back(base + at, std::move(*value));
  });
  return out;
}

}  // namespace tavik::files
