// Usage entries out of the agents' logs: each line of a Claude Code log or a Codex rollout read
// once, in 1 MiB reads, with only the fields the statistics use, and a line counted only when it
// is one valid JSON object.
#include "services/usage_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "services/history.hpp"
#include "services/parallel.hpp"
#include "services/usage_prices.hpp"

namespace tavik::usage {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

namespace {

constexpr int64_t kBucketMs = 900'000;  // 15-minute merge buckets
constexpr size_t kTitleUnits = 80;      // title cuts count UTF-16 units, never halving a pair
constexpr size_t kCodexFileTitleUnits = 28;
constexpr size_t kMinFilesForWorkers = 16;
constexpr unsigned kMaxWorkers = 8;
constexpr const char* kWorkerName = "usage parse worker";
constexpr size_t kReadChunk = 1 << 18;
constexpr size_t kParserResetCapacity = 8u << 20;  // drop a parser grown past this by one huge line
constexpr const char* kUntitledClaude = "(untitled)";

// A finite JSON number, negatives as 0; anything else 0.
double n(od::value v) {
  od::json_type t;
  if (v.type().get(t) || t != od::json_type::number) return 0;
  double d;
  if (v.get_double().get(d) || !std::isfinite(d)) return 0;
  return d < 0 ? 0 : d;
}

// Sets `out` when `v` is a string; other types leave it as it was.
void read_string(od::value v, std::string_view& out) {
  std::string_view s;
  if (!v.get_string().get(s)) out = s;
}

// The record time of a simdjson value, as `history::stamp` reads a JSON value.
int64_t stamp_of(od::value v) {
  od::json_type t;
  if (v.type().get(t)) return 0;
  if (t == od::json_type::string) {
    std::string_view s;
    if (v.get_string().get(s)) return 0;
    return history::text_stamp(s);
  }
  if (t == od::json_type::number) {
    od::number_type nt;
    if (v.get_number_type().get(nt)) return 0;
    if (nt == od::number_type::signed_integer) {
      int64_t i;
      return v.get_int64().get(i) ? 0 : i;
    }
    if (nt == od::number_type::unsigned_integer) {
      uint64_t u;
      if (v.get_uint64().get(u)) return 0;
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
  }
  return 0;
}

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// ---- Streaming lines ----

// A reusable line buffer with simdjson's padding behind every line.
class LineSource {
 public:
  // Calls `fn(line, capacity, offset, last)` for each line of the file from byte `from` on
  // (capacity: readable bytes from the line's start, padding included; offset: where the line
  // starts in the file; last: the line ends the file as it was when opened). With `whole_lines`
  // a last line without its newline is not handed over. The offset reading stopped at: the end
  // of the last line handed over (past its newline), or nullopt when the file cannot be read or
  // holds more than the log limit; the caller then drops what it gathered.
  template <class F>
  std::optional<uint64_t> for_each_line(const fs::path& path, uint64_t from, bool whole_lines, F&& fn) {
    auto file = files::open_regular(path.string());
    if (!file || file->size() > kMaxLogBytes) return std::nullopt;
    if (from > 0 && ::lseek(file->fd(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
    ::posix_fadvise(file->fd(), static_cast<off_t>(from), 0, POSIX_FADV_SEQUENTIAL);
    if (size_ < kReadChunk + simdjson::SIMDJSON_PADDING) grow(kReadChunk + simdjson::SIMDJSON_PADDING, 0);
    size_t begin = 0, filled = 0;
    uint64_t total = from;
    uint64_t base_offset = from;  // the file offset of buf_[0]
    uint64_t stopped = from;
    bool eof = false;
    while (!eof) {
      size_t room = size_ - simdjson::SIMDJSON_PADDING - filled;
      if (room == 0) {
        if (begin > 0) {
          std::memmove(buf_.get(), buf_.get() + begin, filled - begin);
          filled -= begin;
          base_offset += begin;
          begin = 0;
        } else {
          grow(size_ * 2, filled);  // one line longer than the buffer
        }
        continue;
      }
      ssize_t got = ::read(file->fd(), buf_.get() + filled, room);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (got == 0) {
        eof = true;
      } else {
        total += static_cast<uint64_t>(got);
        if (total > kMaxLogBytes) return std::nullopt;
        filled += static_cast<size_t>(got);
      }
      const char* base = buf_.get();
      for (;;) {
        const void* nl = std::memchr(base + begin, '\n', filled - begin);
        size_t end;
        if (nl) {
          end = static_cast<size_t>(static_cast<const char*>(nl) - base);
        } else if (eof && filled > begin && !whole_lines) {
          end = filled;
        } else {
          break;
        }
        if (end > begin) {
          const uint64_t offset = base_offset + begin;
          const bool last = offset + (end - begin) + 1 >= file->size();
          fn(std::string_view(base + begin, end - begin), size_ - begin, offset, last);
        }
        begin = nl ? end + 1 : end;
        stopped = base_offset + begin;
      }
      if (begin == filled) {
        base_offset += filled;
        begin = filled = 0;
      }
    }
    return stopped;
  }

 private:
  // Storage that is written before it is read: never zero-filled.
  void grow(size_t size, size_t keep) {
    auto fresh = std::make_unique_for_overwrite<char[]>(size);
    if (keep > 0) std::memcpy(fresh.get(), buf_.get(), keep);
    buf_ = std::move(fresh);
    size_ = size;
  }

  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
};

// ---- Line validity ----
//
// A line counts only when it is one valid JSON object, exactly as the transcript reader takes
// it: a line cut by an interrupted write, two records run together, a bad escape or a bare NaN
// are skipped in both panels. On-demand reading checks only what it reads, so each line is first
// walked whole without building anything. Stage 1 (run by iterate) has already checked UTF-8,
// control characters inside strings and unclosed strings; the walk checks the structure, the
// literals and the numbers, and one scan of the line's backslashes checks the escapes.

// A JSON number token, as a parser keeps it: a value too large for a double (1E400, an integer
// of hundreds of digits) makes the line invalid, one too small is 0.
bool valid_number(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  const size_t lead = i;
  const size_t int_digits = digits();
  if (int_digits == 0 || (int_digits > 1 && t[lead] == '0')) return false;
  bool plain = int_digits <= 18;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
    plain = false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
    plain = false;
  }
  if (i != t.size()) return false;
  if (plain) return true;
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  return std::isfinite(std::strtod(std::string(t).c_str(), nullptr));  // underflow is fine
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `p`, or -1.
int32_t unicode_escape(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t unit = 0;
  for (int k = 2; k < 6; ++k) {
    const int d = hex_digit(p[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The length of the escape at `p` (a backslash), or 0 when it is not a valid one: a lone
// surrogate, high or low, is invalid as the transcript reader has it.
size_t escape_length(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    default:
      break;
  }
  const int32_t unit = unicode_escape(p, end);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
  if (unit < 0xD800 || unit > 0xDBFF) return 6;
  const int32_t low = unicode_escape(p + 6, end);  // a high surrogate needs its low half next
  return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

#if defined(__SSE2__)
// Bit i set when p[i] is a backslash, for 64 bytes.
uint64_t backslashes(const char* p) {
  const __m128i backslash = _mm_set1_epi8('\\');
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto bits = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash)));
    mask |= static_cast<uint64_t>(bits) << (16 * k);
  }
  return mask;
}
#endif

// Every backslash of a valid line opens an escape inside a string, so checking them in order
// from the line's start checks every escape. Agents' text is dense with escapes (every line
// break is one), so they are found 64 bytes at a time where the processor allows.
bool valid_escapes(std::string_view line) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* next = begin;  // the first byte not yet covered by a checked escape
  const char* p = begin;
#if defined(__SSE2__)
  for (; end - p >= 64; p += 64) {
    for (uint64_t m = backslashes(p); m != 0; m &= m - 1) {
      const char* at = p + std::countr_zero(m);
      if (at < next) continue;  // the second half of an escape already checked
      const size_t len = escape_length(at, end);
      if (len == 0) return false;
      next = at + len;
    }
  }
  p = std::max(p, next);
#endif
  while (p < end && (p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p))))) {
    const size_t len = escape_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

std::string_view without_trailing_blanks(const uint8_t* p, size_t len) {
  while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t' || p[len - 1] == '\r' || p[len - 1] == '\n')) --len;
  return std::string_view(reinterpret_cast<const char*>(p), len);
}

// The document's structural tokens. The grammar check below walks the positions that stage 1
// found, which the on-demand value interface only exposes one value at a time (about four times
// slower for a whole line); the iterator is a protected member of the document and the end of its
// positions a protected function of the iterator, both reached through member pointers taken in
// derived classes.
struct DocumentTokens : od::document {
  static auto& of(od::document& doc) {
    constexpr auto tokens = &DocumentTokens::iter;
    return doc.*tokens;
  }
};
using TokenIterator = std::remove_reference_t<decltype(DocumentTokens::of(std::declval<od::document&>()))>;
struct TokenEnd : TokenIterator {
  static auto of(const TokenIterator& it) {
    constexpr auto end = &TokenEnd::end_position;
    return (it.*end)();
  }
};

// The structure of the line's tokens: one object, members as key, colon, value, separated by
// commas, nested at most kMaxLogRecordDepth deep (as for the transcript reader), nothing after
// it; the literals spelled out and the numbers well formed. Strings are closed and free of
// control characters (stage 1); their escapes are checked per line.
bool valid_structure(od::document& doc) {
  auto& it = DocumentTokens::of(doc);
  doc.rewind();
  const auto first = it.position();
  const auto end = TokenEnd::of(it);
  if (first == end) return false;
  const uint8_t* const buf = it.peek(first) - *first;
  enum class Expect { Value, ValueOrClose, KeyOrClose, Key, Colon, Next } expect = Expect::Value;
  uint64_t in_object[kMaxLogRecordDepth / 64];  // per open level: an object (else an array)
  size_t depth = 0;
  bool object = true;  // the innermost open level is an object
  auto close = [&] {
    --depth;
    if (depth > 0) object = (in_object[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
  };
  if (buf[*first] != '{') return false;
  for (auto p = first; p != end; ++p) {
    const char c = static_cast<char>(buf[*p]);
    switch (expect) {
      case Expect::KeyOrClose:
        if (c == '}') {
          close();
          expect = Expect::Next;
          continue;
        }
        [[fallthrough]];
      case Expect::Key:
        if (c != '"') return false;
        expect = Expect::Colon;
        continue;
      case Expect::Colon:
        if (c != ':') return false;
        expect = Expect::Value;
        continue;
      case Expect::ValueOrClose:
        if (c == ']') {
          close();
          expect = Expect::Next;
          continue;
        }
        [[fallthrough]];
      case Expect::Value:
        if (c == '{' || c == '[') {
          if (depth == kMaxLogRecordDepth) return false;
          const uint64_t bit = uint64_t{1} << (depth % 64);
          if (depth % 64 == 0) in_object[depth / 64] = 0;  // a word is first entered at its bit 0
          object = c == '{';
          if (object) in_object[depth / 64] |= bit;
          else in_object[depth / 64] &= ~bit;
          ++depth;
          expect = object ? Expect::KeyOrClose : Expect::ValueOrClose;
          continue;
        }
        expect = Expect::Next;
        if (c == '"') continue;
        {
          // A token runs to the next one (the last to the end sentinel), blanks included.
          const std::string_view scalar = without_trailing_blanks(buf + *p, p[1] - p[0]);
          if (c == 't' || c == 'f' || c == 'n') {
            if (scalar != "true" && scalar != "false" && scalar != "null") return false;
          } else if (!valid_number(scalar)) {
            return false;
          }
        }
        continue;
      case Expect::Next:
        if (depth == 0) return false;  // a second value after the object
        if (c == ',') {
          expect = object ? Expect::Key : Expect::Value;
        } else if (c == (object ? '}' : ']')) {
          close();
        } else {
          return false;
        }
        continue;
    }
  }
  return depth == 0 && expect == Expect::Next;
}

bool valid_object_line(od::document& doc, std::string_view line) {
  return valid_structure(doc) && valid_escapes(line);
}

// ---- Claude ----

struct ClaudeLine {
  std::string_view type, cwd, title, msg_id, request_id, model, content_string, first_text;
  bool has_msg_id = false, has_request_id = false, has_model = false, has_usage = false;
  bool has_title = false, has_content_string = false, has_first_text = false;
  int64_t stamp = 0;
  double input = 0, output = 0, cache_read = 0, cache_creation = 0, eph_1h = 0, eph_5m = 0;
  bool has_eph_5m = false;
};

bool read_claude_usage(od::object usage, ClaudeLine& line) {
  for (auto fr : usage) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    auto key = f.key();
    if (key == "input_tokens") line.input = n(f.value());
    else if (key == "output_tokens") line.output = n(f.value());
    else if (key == "cache_read_input_tokens") line.cache_read = n(f.value());
    else if (key == "cache_creation_input_tokens") line.cache_creation = n(f.value());
    else if (key == "cache_creation") {
      od::object cc;
      if (f.value().get_object().get(cc)) continue;
      for (auto cr : cc) {
        od::field c;
        if (std::move(cr).get(c)) return false;
        auto ck = c.key();
        if (ck == "ephemeral_1h_input_tokens") {
          line.eph_1h = n(c.value());
        } else if (ck == "ephemeral_5m_input_tokens") {
          od::value v = c.value();
          od::json_type t;
          double d;
          if (!v.type().get(t) && t == od::json_type::number && !v.get_double().get(d)) {
            line.eph_5m = d;
            line.has_eph_5m = true;
          }
        }
      }
    }
  }
  return true;
}

// The first array item of type "text" with a non-empty "text".
bool read_first_text(od::array items, ClaudeLine& line) {
  for (auto ir : items) {
    od::value item;
    if (std::move(ir).get(item)) return false;
    od::object obj;
    if (item.get_object().get(obj)) continue;
    std::string_view type, text;
    bool has_text = false;
    for (auto fr : obj) {
      od::field f;
      if (std::move(fr).get(f)) return false;
      auto key = f.key();
      if (key == "type") {
        read_string(f.value(), type);
      } else if (key == "text") {
        if (!f.value().get_string().get(text)) has_text = true;
      }
    }
    if (type == "text" && has_text && !text.empty() && !line.has_first_text) {
      line.first_text = text;
      line.has_first_text = true;
    }
  }
  return true;
}

bool read_claude_message(od::object message, ClaudeLine& line, bool want_content) {
  for (auto fr : message) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    auto key = f.key();
    if (key == "id") {
      if (!f.value().get_string().get(line.msg_id)) line.has_msg_id = true;
    } else if (key == "model") {
      if (!f.value().get_string().get(line.model)) line.has_model = true;
    } else if (key == "usage") {
      od::object usage;
      if (f.value().get_object().get(usage)) continue;
      if (!read_claude_usage(usage, line)) return false;
      line.has_usage = true;
    } else if (key == "content" && want_content) {
      od::value v = f.value();
      od::json_type t;
      if (v.type().get(t)) return false;
      if (t == od::json_type::string) {
        if (!v.get_string().get(line.content_string)) line.has_content_string = true;
      } else if (t == od::json_type::array) {
        od::array items;
        if (v.get_array().get(items) || !read_first_text(items, line)) return false;
      }
    }
  }
  return true;
}

// Walks the top level of a line: the keys both agents' lines share go into `line`, every other
// field to `rest`, which answers false for a value that cannot be read.
template <class Line, class Rest>
bool read_line_fields(od::document& doc, Line& line, Rest&& rest) {
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto fr : obj) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    auto key = f.key();
    if (key == "type") {
      read_string(f.value(), line.type);
    } else if (key == "timestamp") {
      line.stamp = stamp_of(f.value());
    } else if (key == "cwd") {
      read_string(f.value(), line.cwd);
    } else if (!rest(key, f)) {
      return false;
    }
  }
  return true;
}

bool read_claude_line(od::document& doc, ClaudeLine& line, bool want_content) {
  return read_line_fields(doc, line, [&](auto key, od::field& f) {
    if (key == "requestId") {
      if (!f.value().get_string().get(line.request_id)) line.has_request_id = true;
    } else if (key == "title") {
      if (!f.value().get_string().get(line.title)) line.has_title = true;
    } else if (key == "message") {
      od::object message;
      if (f.value().get_object().get(message)) return true;
      return read_claude_message(message, line, want_content);
    }
    return true;
  });
}

// ---- Codex ----

struct CodexLine {
  std::string_view type, cwd, payload_type, payload_cwd, role, message, content_raw, total_raw, model;
  bool has_message = false, has_content = false, has_total = false, has_last = false;
  bool reasoning_in_output = true;
  int64_t stamp = 0;
  double in = 0, cached = 0, out = 0, reasoning = 0;
};

// The raw text of any JSON value (objects and arrays whole).
bool raw_value(od::value v, std::string_view& raw) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::object) {
    od::object o;
    return !v.get_object().get(o) && !o.raw_json().get(raw);
  }
  if (t == od::json_type::array) {
    od::array a;
    return !v.get_array().get(a) && !a.raw_json().get(raw);
  }
  raw = v.raw_json_token();
  return true;
}

bool read_codex_info(od::object info, CodexLine& line) {
  for (auto fr : info) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    auto key = f.key();
    if (key == "last_token_usage") {
      od::object last;
      if (f.value().get_object().get(last)) continue;
      for (auto lr : last) {
        od::field l;
        if (std::move(lr).get(l)) return false;
        auto lk = l.key();
        if (lk == "input_tokens") line.in = n(l.value());
        else if (lk == "cached_input_tokens") line.cached = n(l.value());
        else if (lk == "output_tokens") line.out = n(l.value());
        else if (lk == "reasoning_output_tokens") line.reasoning = n(l.value());
      }
      line.has_last = true;
    } else if (key == "last_usage_includes_reasoning") {
      // Codex says whether the output count of a report holds its reasoning tokens (it does
      // unless it says otherwise).
      bool includes = true;
      if (!f.value().get_bool().get(includes)) line.reasoning_in_output = includes;
    } else if (key == "total_token_usage") {
      od::object total;
      if (f.value().get_object().get(total)) continue;
      if (total.raw_json().get(line.total_raw)) return false;
      line.has_total = true;
    }
  }
  return true;
}

bool read_codex_line(od::document& doc, CodexLine& line, bool want_title) {
  return read_line_fields(doc, line, [&](auto key, od::field& f) {
    if (key == "payload") {
      od::object payload;
      if (f.value().get_object().get(payload)) return true;
      for (auto pr : payload) {
        od::field p;
        if (std::move(pr).get(p)) return false;
        auto pk = p.key();
        if (pk == "type") {
          read_string(p.value(), line.payload_type);
        } else if (pk == "cwd") {
          read_string(p.value(), line.payload_cwd);
        } else if (pk == "role") {
          read_string(p.value(), line.role);
        } else if (pk == "model") {
          read_string(p.value(), line.model);
        } else if (pk == "info") {
          od::object info;
          if (p.value().get_object().get(info)) continue;
          if (!read_codex_info(info, line)) return false;
        } else if (want_title && pk == "message") {
          if (!p.value().get_string().get(line.message)) line.has_message = true;
        } else if (want_title && pk == "content") {
          if (!raw_value(p.value(), line.content_raw)) return false;
          line.has_content = true;
        }
      }
    }
    return true;
  });
}

std::string minified(std::string_view raw) {
  std::string out(raw.size(), '\0');
  size_t len = 0;
  if (simdjson::minify(raw.data(), raw.size(), out.data(), len)) return std::string(raw);
  out.resize(len);
  return out;
}

// ---- Parsing one file ----

// A second, independent hash of a message key (FNV-1a), so that two messages are taken for one
// only when both hashes agree.
uint64_t second_hash(std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The streamed Claude messages of one file already counted, by message id and request id, with
// the index of each one's entry. A flat table whose keys sit in one string: it is cleared, not
// freed, from one file to the next, so a file's thousands of messages cost no allocation.
class MessageIndex {
 public:
  void clear() {
    keys_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
    used_ = 0;
  }

  // The entry index of the message `key`, whose std::hash is `hash`; `index` when it is new
  // (and then recorded).
  size_t find_or_add(std::string_view key, uint64_t hash, size_t index) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.length == kEmpty) {
        slot = {hash, keys_.size(), key.size(), index};
        keys_.append(key);
        ++used_;
        return index;
      }
      if (slot.hash == hash && std::string_view(keys_).substr(slot.offset, slot.length) == key) return slot.index;
    }
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;
  struct Slot {
    uint64_t hash = 0;
    size_t offset = 0, length = kEmpty, index = 0;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), Slot{});
    for (const Slot& slot : old) {
      if (slot.length == kEmpty) continue;
      size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].length != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::string keys_;
  size_t used_ = 0;
};

// What one quick pass over a Claude record finds without parsing it: whether the names "usage"
// and "title" occur in it as whole JSON strings, and an upper bound of its time: the largest of
// the values after every "timestamp" key, at any depth (INT64_MAX when one of them cannot be
// read without parsing: an escape in it, a number that is not a plain integer, a value cut by
// the line's end). A full read takes its time from one of those keys, and only a record holding
// "usage" can give an entry, so a record without either changes nothing but, at most, the
// session's end, and never past that bound.
struct Glance {
  bool usage = false;
  bool title = false;
  int64_t latest = 0;
};

// The time bound of the value after a "timestamp" key whose closing quote ends at `at`.
int64_t timestamp_bound(std::string_view line, size_t at) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (at < line.size() && blank(line[at])) ++at;
  if (at >= line.size() || line[at] != ':') return 0;  // a string value "timestamp", not a key
  ++at;
  while (at < line.size() && blank(line[at])) ++at;
  if (at >= line.size()) return INT64_MAX;
  const char c = line[at];
  if (c == '"') {
    const size_t close = line.find('"', at + 1);
    if (close == std::string_view::npos) return INT64_MAX;
    const std::string_view text = line.substr(at + 1, close - at - 1);
    if (text.find('\\') != std::string_view::npos) return INT64_MAX;
    return history::text_stamp(text);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t end = at + 1;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end < line.size() && !blank(line[end]) && line[end] != ',' && line[end] != '}' && line[end] != ']')
      return INT64_MAX;  // a fraction or an exponent
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(line.data() + at, line.data() + end, value);
    return ec == std::errc() && ptr == line.data() + end ? value : INT64_MAX;
  }
  return 0;  // true, false, null, an object or an array: no time
}

void glance_at(std::string_view line, size_t at, Glance& g) {
  const std::string_view rest = line.substr(at);
  if (rest.starts_with("\"usage\"")) {
    g.usage = true;
  } else if (rest.starts_with("\"title\"")) {
    g.title = true;
  } else if (rest.starts_with("\"timestamp\"")) {
    g.latest = std::max(g.latest, timestamp_bound(line, at + 11));
  }
}

// Candidates are a quote followed by 't' or 'u' (the two differ only in their lowest bit), found
// 32 or 16 bytes at a time where the processor allows; most lines hold a few dozen.
Glance glance_bytes(std::string_view line, size_t from, Glance g) {
  for (size_t i = from; i + 1 < line.size(); ++i)
    if (line[i] == '"' && (line[i + 1] | 1) == 'u') glance_at(line, i, g);
  return g;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] Glance glance_avx2(std::string_view line) {
  Glance g;
  const char* const p = line.data();
  const __m256i quote = _mm256_set1_epi8('"'), one = _mm256_set1_epi8(1), u = _mm256_set1_epi8('u');
  size_t i = 0;
  for (; i + 33 <= line.size(); i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(_mm256_or_si256(b, one), u));
    for (auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit)); mask != 0; mask &= mask - 1)
      glance_at(line, i + static_cast<size_t>(std::countr_zero(mask)), g);
  }
  return glance_bytes(line, i, g);
}

Glance glance_sse2(std::string_view line) {
  Glance g;
  const char* const p = line.data();
  const __m128i quote = _mm_set1_epi8('"'), one = _mm_set1_epi8(1), u = _mm_set1_epi8('u');
  size_t i = 0;
  for (; i + 17 <= line.size(); i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(_mm_or_si128(b, one), u));
    for (auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1)
      glance_at(line, i + static_cast<size_t>(std::countr_zero(mask)), g);
  }
  return glance_bytes(line, i, g);
}
#endif

Glance glance(std::string_view line) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? glance_avx2(line) : glance_sse2(line);
#else
  return glance_bytes(line, 0, Glance{});
#endif
}

// Parses one file after another, keeping its buffers, its JSON parser and the entries' storage
// from one to the next. One per thread.
class FileParser {
 public:
  // The entries of the lines from `state.offset` on (see LogReader::read); false when the file
  // cannot be read, and then the state is unchanged and the result empty.
  bool parse(const fs::path& path, std::string_view engine, ParseState& state, bool whole_lines) {
    result_.session = Session();
    result_.entries.clear();
    result_.messages.clear();
    ParseState next = state;
    const bool ok = engine == "codex" ? parse_codex(path, next, whole_lines) : parse_claude(path, next, whole_lines);
    if (ok) {
      state = std::move(next);
    } else {
      result_.session = Session();
      result_.entries.clear();
      result_.messages.clear();
    }
    if (parser_.capacity() > kParserResetCapacity) parser_ = od::parser();
    return ok;
  }

  ParsedFile& result() { return result_; }

 private:
  // One line being read. Checking a whole line costs more than reading the few fields the
  // statistics use, so a line is checked only once it would change something; what it would
  // change is then taken only when the line is valid. The result is that of checking every line.
  struct Line {
    od::document& doc;
    std::string_view text;
    uint64_t offset;
    bool last;  // the file's last line
    std::optional<bool> checked;

    bool valid() {
      if (!checked) {
        doc.rewind();
        checked = valid_object_line(doc, text);
      }
      return *checked;
    }
  };

  // A line whose time would raise the session's end but that changed nothing else, and so was
  // not checked when read: its time, or for a line not parsed at all an upper bound of it.
  struct EndCandidate {
    int64_t stamp;
    uint64_t offset;
    size_t size;
    bool exact;
  };

  // Keeps the session end (the largest time of a valid line) without checking every line: a
  // line that only raises it is remembered, and at the end the remembered lines are read again
  // and checked, latest first, until none left could raise it further.
  class EndStamp {
   public:
    explicit EndStamp(int64_t settled) : value_(settled) {}
    void offer(Line& line, int64_t stamp) {
      if (stamp <= value_) return;
      if (line.last) line.valid();  // usually the session's end: checked now, not read again
      if (line.checked) {
        if (*line.checked) raise(stamp);
        return;
      }
      remember({stamp, line.offset, line.text.size(), true});
    }
    // A line not parsed, whose time is at most `bound`.
    void offer_unread(int64_t bound, uint64_t offset, size_t size) {
      if (bound > value_) remember({bound, offset, size, false});
    }
    // `stamp_of(text, capacity)`: the line's time when it is valid now, else nullopt.
    template <class F>
    int64_t resolve(const fs::path& path, F&& stamp_of) {
      if (candidates_.empty()) return value_;
      std::sort_heap(candidates_.begin(), candidates_.end(), later);  // latest first
      auto file = files::open_regular(path.string());
      if (!file) return value_;
      for (const auto& c : candidates_) {
        if (c.stamp <= value_) break;
        const size_t capacity = c.size + simdjson::SIMDJSON_PADDING;  // padding need not be set
        auto buf = std::make_unique_for_overwrite<char[]>(capacity);
        ssize_t got = 0;
        do got = ::pread(file->fd(), buf.get(), c.size, static_cast<off_t>(c.offset));
        while (got < 0 && errno == EINTR);
        // The log may have changed since: only a line still valid with a time it could have had
        // when it was first read counts.
        if (got != static_cast<ssize_t>(c.size)) continue;
        const std::optional<int64_t> stamp = stamp_of(std::string_view(buf.get(), c.size), capacity);
        if (stamp && (c.exact ? *stamp == c.stamp : *stamp <= c.stamp)) value_ = std::max(value_, *stamp);
      }
      candidates_.clear();
      return value_;
    }

   private:
    void remember(const EndCandidate& c) {
      candidates_.push_back(c);
      std::push_heap(candidates_.begin(), candidates_.end(), later);
    }

    void raise(int64_t stamp) {
      if (stamp <= value_) return;
      value_ = stamp;
      while (!candidates_.empty() && candidates_.front().stamp <= value_) {
        std::pop_heap(candidates_.begin(), candidates_.end(), later);
        candidates_.pop_back();
      }
    }

    // Heap order with the earliest candidate on top, so a raise drops candidates cheaply.
    static bool later(const EndCandidate& a, const EndCandidate& b) { return a.stamp > b.stamp; }

    int64_t value_ = 0;
    std::vector<EndCandidate> candidates_;
  };

  template <class F>
  std::optional<uint64_t> lines(const fs::path& path, uint64_t from, bool whole_lines, F&& fn) {
    return lines(path, from, whole_lines, [](std::string_view, uint64_t, bool) { return false; }, fn);
  }

  // With `skip(text, offset, last)`: a line it takes care of is not parsed.
  template <class Skip, class F>
  std::optional<uint64_t> lines(const fs::path& path, uint64_t from, bool whole_lines, Skip&& skip, F&& fn) {
    return source_.for_each_line(path, from, whole_lines, [&](std::string_view text, size_t capacity, uint64_t offset, bool last) {
      if (skip(text, offset, last)) return;
      od::document doc;
      if (parser_.iterate(text.data(), text.size(), capacity).get(doc)) return;
      Line line{doc, text, offset, last, std::nullopt};
      fn(line);
    });
  }

  // The time of a line read again, when it is valid.
  template <class Read>
  std::optional<int64_t> checked_stamp(std::string_view text, size_t capacity, Read&& read) {
    od::document doc;
    if (parser_.iterate(text.data(), text.size(), capacity).get(doc) || !valid_object_line(doc, text))
      return std::nullopt;
    doc.rewind();
    return read(doc);
  }

  // False when the file cannot be read (what was gathered is then dropped).
  bool parse_claude(const fs::path& path, ParseState& st, bool whole_lines) {
    ParsedFile& out = result_;
    std::string& project_label = st.project_label;
    std::string& ai_title = st.title;
    std::string& user_title = st.user_title;
    bool& have_ai_title = st.have_title;
    bool& seen_user = st.seen_user;
    EndStamp end_stamp(st.end_stamp);
    MessageIndex& message_index = messages_;
    message_index.clear();
    std::string& key = key_;  // reused: most records repeat a message already seen
    std::string last_model, last_tier = tier({});
    Pricing pricing(last_model, last_tier);
    // Once the project, the first user record and (if the log has one) the title are known, a
    // record without a usage report can only end the session later: it is not parsed, and only
    // the ones whose time could end it are read again, at the end, latest first. Tool results,
    // the bulk of a log, are never parsed.
    auto only_time = [&](std::string_view text, uint64_t offset, bool last) {
      if (last || project_label.empty() || !seen_user) return false;
      const Glance g = glance(text);
      if (g.usage || (g.title && !have_ai_title)) return false;
      end_stamp.offer_unread(g.latest, offset, text.size());
      return true;
    };
    const std::optional<uint64_t> stopped = lines(path, st.offset, whole_lines, only_time, [&](Line& ref) {
      ClaudeLine line;
      if (!read_claude_line(ref.doc, line, !seen_user)) return;
      if (project_label.empty() && !line.cwd.empty() && ref.valid()) {
        project_label = project(line.cwd);
        if (!project_label.empty()) st.cwd = std::string(line.cwd);
      }
      if (line.type == "ai-title" && !have_ai_title && line.has_title && ref.valid()) {
        ai_title = std::string(line.title);
        have_ai_title = true;
      } else if (line.type == "user" && !seen_user && ref.valid()) {
        seen_user = true;
        if (line.has_content_string) user_title = utf16_prefix(line.content_string, kTitleUnits);
        else if (line.has_first_text) user_title = utf16_prefix(line.first_text, kTitleUnits);
      } else if (line.type == "assistant" && line.has_usage && line.stamp > 0 && ref.valid()) {
        Entry e;
        e.stamp = e.earliest = line.stamp;
        // Records of one session name one or two models: the tier of the last one is kept.
        const std::string_view model = line.has_model ? line.model : std::string_view();
        if (model != last_model) {
          last_model = model;
          last_tier = tier(model);
          pricing = Pricing(last_model, last_tier);
        }
        e.tier = last_tier;
        e.model = last_model;
        e.input = line.input;
        e.output = line.output;
        e.cache_read = line.cache_read;
        e.cache_write_1h = line.eph_1h;
        e.cache_write_5m =
            line.has_eph_5m ? line.eph_5m : std::max(line.cache_creation - line.eph_1h, 0.0);
        e.cost = pricing.cost(e.input, e.output, e.cache_write_5m, e.cache_write_1h, e.cache_read, 0);
        // A streamed message is written once per content block, each record repeating the
        // message's usage: the message counts once, with the figures of its last record.
        if (line.has_msg_id) {
          key.assign(line.msg_id);
          key.push_back('\0');
          if (line.has_request_id) key.append(line.request_id);
          else key.push_back('\0');
          const uint64_t hash = std::hash<std::string_view>{}(key);
          const size_t at = message_index.find_or_add(key, hash, out.entries.size());
          if (at < out.entries.size()) {
            out.entries[at] = std::move(e);
          } else {
            out.messages.push_back({{hash, second_hash(key)}, static_cast<uint32_t>(out.entries.size())});
            out.entries.push_back(std::move(e));
          }
        } else {
          out.entries.push_back(std::move(e));
        }
      }
      end_stamp.offer(ref, line.stamp);
    });
    if (!stopped) return false;
    st.offset = *stopped;
    st.end_stamp = end_stamp.resolve(path, [&](std::string_view text, size_t capacity) {
      return checked_stamp(text, capacity, [](od::document& doc) -> std::optional<int64_t> {
        ClaudeLine line;
        if (!read_claude_line(doc, line, false)) return std::nullopt;
        return line.stamp;
      });
    });
    out.session = claude_session(path, st);
    return true;
  }

  bool parse_codex(const fs::path& path, ParseState& st, bool whole_lines) {
    ParsedFile& out = result_;
    std::string& project_label = st.project_label;
    std::string& title = st.title;
    bool& have_title = st.have_title;
    EndStamp end_stamp(st.end_stamp);
    // Each turn's context names the model its reports are for; a rollout without one says only
    // that it is Codex.
    if (st.model.empty()) st.model = kUnknownCodexModel;
    std::string& model = st.model;
    const std::optional<uint64_t> stopped = lines(path, st.offset, whole_lines, [&](Line& ref) {
      CodexLine line;
      if (!read_codex_line(ref.doc, line, !have_title)) return;
      if (line.type == "turn_context" && !line.model.empty() && line.model != model && ref.valid())
        model = std::string(line.model);
      std::string_view cwd = !line.payload_cwd.empty() ? line.payload_cwd : line.cwd;
      if (project_label.empty() && !cwd.empty() && ref.valid()) {
        project_label = project(cwd);
        if (!project_label.empty()) st.cwd = std::string(cwd);
      }
      if (!have_title && (line.payload_type == "user_message" || line.role == "user") && ref.valid()) {
        std::string raw;
        if (line.has_message) {
          raw = std::string(line.message);
        } else if (line.has_content) {
          if (auto content = try_parse_json(line.content_raw)) raw = history::text(*content);
        }
        std::string cleaned = collapse_whitespace(history::clean_codex(raw));
        if (!cleaned.empty()) {
          title = utf16_prefix(cleaned, kTitleUnits);
          have_title = true;
        }
      }
      const bool report = line.payload_type == "token_count";
      if (report) ref.valid();  // a report is always checked, so its time needs no second look
      end_stamp.offer(ref, line.stamp);
      if (!report || !ref.valid()) return;
      // Codex may write the same report twice in a row; the repeat adds nothing new.
      std::optional<std::string> total;
      if (line.has_total) total = minified(line.total_raw);
      bool repeat = total && st.have_previous_total && *total == st.previous_total;
      st.have_previous_total = total.has_value();
      st.previous_total = total ? std::move(*total) : std::string();
      if (repeat || line.stamp <= 0 || !line.has_last) return;
      Entry e;
      e.stamp = e.earliest = line.stamp;
      e.tier = model;
      e.model = model;
      e.input = std::max(line.in - line.cached, 0.0);
      e.cache_read = std::min(line.in, line.cached);
      e.output = line.reasoning_in_output ? std::max(line.out - line.reasoning, 0.0) : line.out;
      e.reasoning = line.reasoning_in_output ? std::min(line.out, line.reasoning) : line.reasoning;
      out.entries.push_back(std::move(e));
    });
    if (!stopped) return false;
    st.offset = *stopped;
    st.end_stamp = end_stamp.resolve(path, [&](std::string_view text, size_t capacity) {
      return checked_stamp(text, capacity, [](od::document& doc) -> std::optional<int64_t> {
        CodexLine line;
        if (!read_codex_line(doc, line, false)) return std::nullopt;
        return line.stamp;
      });
    });
    out.session = codex_session(path, st);
    return true;
  }

  static Session claude_session(const fs::path& path, const ParseState& st) {
    Session session;
    // A sub-agent's log counts toward the session that started it.
    auto parent = history::subagent_parent(path);
    session.id = parent ? std::move(*parent) : path.stem().string();
    session.title = st.have_title ? st.title : !st.user_title.empty() ? st.user_title : kUntitledClaude;
    session.project = composed(st.project_label.empty() ? kUnknownProject : st.project_label);
    session.cwd = st.cwd;
    session.end_stamp = st.end_stamp;
    return session;
  }

  static Session codex_session(const fs::path& path, const ParseState& st) {
    Session session;
    session.id = history::file_id(path);
    if (st.have_title) {
      session.title = st.title;
    } else {
      std::string name = path.filename().string();
      size_t at = name.find("rollout-");
      std::string_view rest(name);
      if (at != std::string::npos) rest = rest.substr(at + std::string_view("rollout-").size());
      session.title = utf16_prefix(rest, kCodexFileTitleUnits);
    }
    session.project = composed(st.project_label.empty() ? kUnknownProject : st.project_label);
    session.cwd = st.cwd;
    session.end_stamp = st.end_stamp;
    return session;
  }

  od::parser parser_;
  LineSource source_;
  ParsedFile result_;
  MessageIndex messages_;
  std::string key_;
};

}  // namespace

std::string tier(std::string_view model) {
  std::string m(model);
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("fable")) return "fable";
  if (has("opus")) return "opus";
  if (has("haiku")) return "haiku";
  if (has("gemini") || has("gemma")) return "gemini";
  if (has("codex") || has("gpt") || has("openai")) return "codex";
  for (size_t i = 0; i + 1 < m.size(); ++i)  // "o" followed by a digit: o1, o3, o4-mini …
    if (m[i] == 'o' && m[i + 1] >= '0' && m[i + 1] <= '9') return "codex";
  return "sonnet";
}

std::string project(std::string_view cwd) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i <= cwd.size()) {
    size_t slash = cwd.find('/', i);
    if (slash == std::string_view::npos) slash = cwd.size();
    if (slash > i) pieces.push_back(cwd.substr(i, slash - i));
    i = slash + 1;
  }
  if (pieces.empty()) return {};
  if (pieces.size() == 1) return std::string(pieces[0]);
  return std::string(pieces[pieces.size() - 2]) + "/" + std::string(pieces.back());
}

// Looked up once for every parse thread: ICU's own lazy set-up happens inside the library,
// where the thread checker cannot see its ordering; a static makes the hand-over plain.
const icu::Normalizer2* nfc_instance() {
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* found = icu::Normalizer2::getNFCInstance(status);
    return U_FAILURE(status) ? nullptr : found;
  }();
  return nfc;
}

std::string composed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = nfc_instance();
  if (!nfc) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (nfc->quickCheck(u, status) == UNORM_YES && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc->normalize(u, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  out.toUTF8String(result);
  return result;
}

ParsedFile parse_file(const fs::path& path, std::string_view engine) {
  FileParser parser;
  ParseState state;
  parser.parse(path, engine, state, false);
  return std::move(parser.result());
}

class LogReader::Impl : public FileParser {};

LogReader::LogReader() : impl_(std::make_unique<Impl>()) {}
LogReader::~LogReader() = default;

ParsedFile* LogReader::read(const fs::path& path, std::string_view engine, ParseState& state, bool whole_lines) {
  if (!impl_->parse(path, engine, state, whole_lines)) return nullptr;
  return &impl_->result();
}

void for_each_log(size_t count, unsigned workers, const std::function<void(LogReader&, size_t)>& work) {
  parallel_for(count, workers, kWorkerName, [] { return std::make_unique<LogReader>(); },
               [&](std::unique_ptr<LogReader>& reader, size_t i) { work(*reader, i); });
}

unsigned parse_workers(size_t files) { return parallel_threads(files, kMinFilesForWorkers, kMaxWorkers); }

void parse_each(const std::vector<fs::path>& paths, std::string_view engine, unsigned workers,
                const std::function<void(size_t, ParsedFile&)>& done) {
  parallel_for(paths.size(), workers, kWorkerName, [] { return std::make_unique<FileParser>(); },
               [&](std::unique_ptr<FileParser>& parser, size_t i) {
                 ParseState state;
                 parser->parse(paths[i], engine, state, false);
                 done(i, parser->result());
               });
}

std::vector<ParsedFile> parse_files(const std::vector<fs::path>& paths, std::string_view engine,
                                    unsigned workers) {
  std::vector<ParsedFile> out(paths.size());
  parse_each(paths, engine, workers, [&](size_t i, ParsedFile& parsed) { out[i] = std::move(parsed); });
  return out;
}

std::vector<Entry> merge(const std::vector<Entry>& entries, std::vector<uint32_t>* bucket_of) {
  // A bucket is a 15-minute slot and a model; a file names only a few models, so each gets a
  // small number and a bucket's key is a pair of integers.
  struct Bucket {
    int64_t slot;
    size_t tier;
    bool operator==(const Bucket&) const = default;
  };
  struct BucketHash {
    size_t operator()(const Bucket& b) const noexcept {
      return std::hash<int64_t>{}(b.slot) ^ (b.tier * 0x9E3779B97F4A7C15ull);
    }
  };
  // "tier" here: the pair of the model and its tier, numbered as met.
  std::vector<std::pair<std::string_view, std::string_view>> tiers;
  std::unordered_map<Bucket, size_t, BucketHash> index;
  std::vector<Entry> out;
  if (bucket_of) bucket_of->clear();
  auto floor_div = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  for (const auto& e : entries) {
    const std::pair<std::string_view, std::string_view> named{e.model, e.tier};
    size_t tier = std::find(tiers.begin(), tiers.end(), named) - tiers.begin();
    if (tier == tiers.size()) tiers.push_back(named);
    auto [it, fresh] = index.try_emplace(Bucket{floor_div(e.stamp, kBucketMs), tier}, out.size());
    if (bucket_of) bucket_of->push_back(static_cast<uint32_t>(it->second));
    if (fresh) {
      out.push_back(e);
      continue;
    }
    Entry& m = out[it->second];
    m.input += e.input;
    m.output += e.output;
    m.cache_write_5m += e.cache_write_5m;
    m.cache_write_1h += e.cache_write_1h;
    m.cache_read += e.cache_read;
    m.reasoning += e.reasoning;
    m.cost += e.cost;
    m.messages += e.messages;
    m.stamp = std::max(m.stamp, e.stamp);
    m.earliest = std::min(m.earliest, e.earliest);
  }
  out.shrink_to_fit();  // kept in the cache for as long as the file does not change
  return out;
}

}  // namespace tavik::usage
