#include "services/usage.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/calendar.hpp"
#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"
#include "services/fs.hpp"

namespace tavik::usage {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

namespace {

constexpr int64_t kCutoffMs = 2'851'200'000;         // 33 days: older logs are never opened
constexpr uint64_t kMaxLogBytes = 67'108'864;        // 64 MiB per log file
constexpr int64_t kBucketMs = 900'000;               // 15-minute merge buckets
constexpr int kWindowDays = 30;
constexpr int kHours = 24;
constexpr size_t kRankCut = 12;                      // byProject and bySession
constexpr size_t kTitleUnits = 80;  // title cuts count UTF-16 units, never halving a pair
constexpr size_t kCodexFileTitleUnits = 28;
constexpr size_t kMinFilesForWorkers = 16;
constexpr unsigned kMaxWorkers = 8;
constexpr const char* kWorkerName = "usage parse worker";
constexpr size_t kReadChunk = 1 << 20;
constexpr size_t kParserResetCapacity = 8u << 20;  // drop a parser grown past this by one huge line
constexpr uint64_t kAgyTailBytes = 16'777'216;
constexpr const char* kAgyLogs[] = {"gemini-usage.jsonl", "antigravity-usage.jsonl"};

constexpr uint64_t kCacheFileLimit = 1'048'576;
constexpr size_t kMaxCacheFileDepth = 64;
constexpr double kSecondsThreshold = 1'000'000'000'000.0;  // at most this: seconds, not ms
constexpr int64_t kFiveHourMs = 18'000'000;
constexpr int64_t kWeekMs = 604'800'000;
constexpr int64_t kFiveHourMins = 300;
constexpr int64_t kWeekMins = 10'080;
constexpr size_t kCodexRateFiles = 40;
constexpr uint64_t kCodexRateFileLimit = 104'857'600;
constexpr uint64_t kCodexRateTailBytes = 8'388'608;

const char* const kOmcCache = ".claude/plugins/oh-my-claudecode/.usage-cache-anthropic.json";
const char* const kHudCacheDir = ".claude/hud/cache";

constexpr const char* kUntitledClaude = "(untitled)";
constexpr const char* kUnknownProject = "unknown";

struct Rates {
  double input, output, cache_write_5m, cache_write_1h, cache_read;
};

const Rates& rates_for(std::string_view tier) {
  static const Rates sonnet{3, 15, 3.75, 6, 0.3};
  static const Rates opus{5, 25, 6.25, 10, 0.5};
  static const Rates haiku{1, 5, 1.25, 2, 0.1};
  static const Rates gemini{2, 12, 2, 2, 0.2};
  static const Rates fable{10, 50, 12.5, 20, 1};
  static const Rates codex{5, 30, 5, 5, 1.25};
  if (tier == "opus") return opus;
  if (tier == "haiku") return haiku;
  if (tier == "gemini") return gemini;
  if (tier == "fable") return fable;
  if (tier == "codex") return codex;
  return sonnet;
}

// ---- Small values ----

// A finite JSON number, negatives as 0; anything else 0.
double n(od::value v) {
  od::json_type t;
  if (v.type().get(t) || t != od::json_type::number) return 0;
  double d;
  if (v.get_double().get(d) || !std::isfinite(d)) return 0;
  return d < 0 ? 0 : d;
}

double n(const Json* v) {
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  if (!std::isfinite(d)) return 0;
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

std::string composed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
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
  // Calls `fn(line, capacity, offset, last)` for each line of the file (capacity: readable bytes
  // from the line's start, padding included; offset: where the line starts in the file; last:
  // the line ends the file as it was when opened). False when the file cannot be read or holds
  // more than the log limit; the caller then drops what it gathered.
  template <class F>
  bool for_each_line(const fs::path& path, F&& fn) {
    auto file = files::open_regular(path.string());
    if (!file || file->size() > kMaxLogBytes) return false;
    ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (buf_.size() < kReadChunk + simdjson::SIMDJSON_PADDING)
      buf_.resize(kReadChunk + simdjson::SIMDJSON_PADDING);
    size_t begin = 0, filled = 0;
    uint64_t total = 0;
    uint64_t base_offset = 0;  // the file offset of buf_[0]
    bool eof = false;
    while (!eof) {
      size_t room = buf_.size() - simdjson::SIMDJSON_PADDING - filled;
      if (room == 0) {
        if (begin > 0) {
          std::memmove(buf_.data(), buf_.data() + begin, filled - begin);
          filled -= begin;
          base_offset += begin;
          begin = 0;
        } else {
          buf_.resize(buf_.size() * 2);  // one line longer than the buffer
        }
        continue;
      }
      ssize_t got = ::read(file->fd(), buf_.data() + filled, room);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) {
        eof = true;
      } else {
        total += static_cast<uint64_t>(got);
        if (total > kMaxLogBytes) return false;
        filled += static_cast<size_t>(got);
      }
      const char* base = buf_.data();
      for (;;) {
        const void* nl = std::memchr(base + begin, '\n', filled - begin);
        size_t end;
        if (nl) {
          end = static_cast<size_t>(static_cast<const char*>(nl) - base);
        } else if (eof && filled > begin) {
          end = filled;
        } else {
          break;
        }
        if (end > begin) {
          const uint64_t offset = base_offset + begin;
          const bool last = offset + (end - begin) + 1 >= file->size();
          fn(std::string_view(base + begin, end - begin), buf_.size() - begin, offset, last);
        }
        begin = nl ? end + 1 : end;
      }
      if (begin == filled) {
        base_offset += filled;
        begin = filled = 0;
      }
    }
    return true;
  }

 private:
  std::vector<char> buf_;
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

bool read_claude_line(od::document& doc, ClaudeLine& line, bool want_content) {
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
    } else if (key == "requestId") {
      if (!f.value().get_string().get(line.request_id)) line.has_request_id = true;
    } else if (key == "title") {
      if (!f.value().get_string().get(line.title)) line.has_title = true;
    } else if (key == "message") {
      od::object message;
      if (f.value().get_object().get(message)) continue;
      if (!read_claude_message(message, line, want_content)) return false;
    }
  }
  return true;
}

// ---- Codex ----

struct CodexLine {
  std::string_view type, cwd, payload_type, payload_cwd, role, message, content_raw, total_raw;
  bool has_message = false, has_content = false, has_total = false, has_last = false;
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
    } else if (key == "payload") {
      od::object payload;
      if (f.value().get_object().get(payload)) continue;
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
  }
  return true;
}

std::string minified(std::string_view raw) {
  std::string out(raw.size(), '\0');
  size_t len = 0;
  if (simdjson::minify(raw.data(), raw.size(), out.data(), len)) return std::string(raw);
  out.resize(len);
  return out;
}

// ---- Parsing one file ----

// Lets a map keyed by strings be searched with a view, without building a key string.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class FileParser {
 public:
  ParsedFile parse(const fs::path& path, std::string_view engine) {
    ParsedFile result = engine == "codex" ? parse_codex(path) : parse_claude(path);
    if (parser_.capacity() > kParserResetCapacity) parser_ = od::parser();
    return result;
  }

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
  // not checked when read.
  struct EndCandidate {
    int64_t stamp;
    uint64_t offset;
    size_t size;
  };

  // Keeps the session end (the largest time of a valid line) without checking every line: a
  // line that only raises it is remembered, and at the end the remembered lines are read again
  // and checked, latest first, until one is valid.
  class EndStamp {
   public:
    void offer(Line& line, int64_t stamp) {
      if (stamp <= value_) return;
      if (line.last) line.valid();  // usually the session's end: checked now, not read again
      if (line.checked) {
        if (*line.checked) raise(stamp);
        return;
      }
      candidates_.push_back({stamp, line.offset, line.text.size()});
      std::push_heap(candidates_.begin(), candidates_.end(), later);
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
        // The log may have changed since: only a line still valid with the same time counts.
        if (got != static_cast<ssize_t>(c.size)) continue;
        if (stamp_of(std::string_view(buf.get(), c.size), capacity) == std::optional<int64_t>(c.stamp)) {
          value_ = c.stamp;
          break;
        }
      }
      candidates_.clear();
      return value_;
    }

   private:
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
  bool lines(const fs::path& path, F&& fn) {
    return source_.for_each_line(path, [&](std::string_view text, size_t capacity, uint64_t offset, bool last) {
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

  ParsedFile parse_claude(const fs::path& path) {
    ParsedFile out;
    std::string project_label, ai_title, user_title;
    bool have_ai_title = false, seen_user = false;
    EndStamp end_stamp;
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> message_index;
    std::string key;  // reused: most records repeat a message already seen
    std::string last_model, last_tier = tier({});
    bool ok = lines(path, [&](Line& ref) {
      ClaudeLine line;
      if (!read_claude_line(ref.doc, line, !seen_user)) return;
      if (project_label.empty() && !line.cwd.empty() && ref.valid()) project_label = project(line.cwd);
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
        }
        e.tier = last_tier;
        e.input = line.input;
        e.output = line.output;
        e.cache_read = line.cache_read;
        e.cache_write_1h = line.eph_1h;
        e.cache_write_5m =
            line.has_eph_5m ? line.eph_5m : std::max(line.cache_creation - line.eph_1h, 0.0);
        // A streamed message is written once per content block, each record repeating the
        // message's usage: the message counts once, with the figures of its last record.
        if (line.has_msg_id) {
          key.assign(line.msg_id);
          key.push_back('\0');
          if (line.has_request_id) key.append(line.request_id);
          else key.push_back('\0');
          if (auto it = message_index.find(std::string_view(key)); it != message_index.end()) {
            out.entries[it->second] = std::move(e);
          } else {
            message_index.emplace(key, out.entries.size());
            out.entries.push_back(std::move(e));
          }
        } else {
          out.entries.push_back(std::move(e));
        }
      }
      end_stamp.offer(ref, line.stamp);
    });
    if (!ok) return {};
    out.session.id = path.stem().string();
    out.session.title = have_ai_title ? ai_title : !user_title.empty() ? user_title : kUntitledClaude;
    out.session.project = composed(project_label.empty() ? kUnknownProject : project_label);
    out.session.end_stamp = end_stamp.resolve(path, [&](std::string_view text, size_t capacity) {
      return checked_stamp(text, capacity, [](od::document& doc) -> std::optional<int64_t> {
        ClaudeLine line;
        if (!read_claude_line(doc, line, false)) return std::nullopt;
        return line.stamp;
      });
    });
    return out;
  }

  ParsedFile parse_codex(const fs::path& path) {
    ParsedFile out;
    std::string project_label, title;
    bool have_title = false;
    EndStamp end_stamp;
    std::optional<std::string> previous_total;  // of the previous token report
    bool ok = lines(path, [&](Line& ref) {
      CodexLine line;
      if (!read_codex_line(ref.doc, line, !have_title)) return;
      std::string_view cwd = !line.payload_cwd.empty() ? line.payload_cwd : line.cwd;
      if (project_label.empty() && !cwd.empty() && ref.valid()) project_label = project(cwd);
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
      bool repeat = total && previous_total && *total == *previous_total;
      previous_total = std::move(total);
      if (repeat || line.stamp <= 0 || !line.has_last) return;
      Entry e;
      e.stamp = e.earliest = line.stamp;
      e.tier = "codex";
      e.input = std::max(line.in - line.cached, 0.0);
      e.cache_read = std::min(line.in, line.cached);
      e.output = std::max(line.out - line.reasoning, 0.0);
      e.reasoning = std::min(line.out, line.reasoning);
      out.entries.push_back(std::move(e));
    });
    if (!ok) return {};
    out.session.id = history::file_id(path);
    if (have_title) {
      out.session.title = std::move(title);
    } else {
      std::string name = path.filename().string();
      size_t at = name.find("rollout-");
      std::string_view rest(name);
      if (at != std::string::npos) rest = rest.substr(at + std::string_view("rollout-").size());
      out.session.title = utf16_prefix(rest, kCodexFileTitleUnits);
    }
    out.session.project = composed(project_label.empty() ? kUnknownProject : project_label);
    out.session.end_stamp = end_stamp.resolve(path, [&](std::string_view text, size_t capacity) {
      return checked_stamp(text, capacity, [](od::document& doc) -> std::optional<int64_t> {
        CodexLine line;
        if (!read_codex_line(doc, line, false)) return std::nullopt;
        return line.stamp;
      });
    });
    return out;
  }

  od::parser parser_;
  LineSource source_;
};

// ---- Calendar ----

std::string civil_text(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

struct LocalTime {
  int64_t day;  // local calendar date as days since 1970-01-01
  int hour;
};

std::optional<LocalTime> local_time(int64_t ms) {
  int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max())
    return std::nullopt;
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return LocalTime{days_from_civil(static_cast<int64_t>(tm.tm_year) + 1900,
                                   static_cast<unsigned>(tm.tm_mon + 1),
                                   static_cast<unsigned>(tm.tm_mday)),
                   tm.tm_hour};
}

// ---- Accumulators ----

struct Sums {
  double input = 0, output = 0, cache_write_5m = 0, cache_write_1h = 0, cache_read = 0,
         reasoning = 0, cost = 0;
  int64_t messages = 0;

  void add(const Entry& e, double c) {
    input += e.input;
    output += e.output;
    cache_write_5m += e.cache_write_5m;
    cache_write_1h += e.cache_write_1h;
    cache_read += e.cache_read;
    reasoning += e.reasoning;
    messages += e.messages;
    cost += c;
  }
  double tokens() const {
    return input + output + cache_write_5m + cache_write_1h + cache_read + reasoning;
  }
};

struct Rank {
  std::string title, project;
  std::unordered_set<std::string> sessions;
  size_t first_seen = 0;
  Sums sums;
  int64_t last_stamp = 0;
};

using Grouping = std::unordered_map<std::string, Rank>;

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

double sort_key(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

class Acc {
 public:
  void add(const Entry& e, const Session& s, double c) {
    sums_.add(e, c);
    sessions_.insert(s.id);
    fold(by_model_, e.tier, e, s, c);
    fold(by_project_, s.project, e, s, c);
    fold(by_session_, s.id, e, s, c);
  }

  Json point() const {
    Json p = Json::object();
    p["cost"] = finite_or_null(sums_.cost);
    p["input"] = finite_or_null(sums_.input);
    p["output"] = finite_or_null(sums_.output);
    p["cacheWrite"] = finite_or_null(sums_.cache_write_5m + sums_.cache_write_1h);
    p["cacheRead"] = finite_or_null(sums_.cache_read);
    p["reasoning"] = finite_or_null(sums_.reasoning);
    p["msgs"] = sums_.messages;
    p["sessions"] = sessions_.size();
    return p;
  }

  Json window(bool codex) const {
    Json w = point();
    w["byModel"] = ranking(by_model_, Kind::Model, codex);
    w["byProject"] = ranking(by_project_, Kind::Project, codex);
    w["bySession"] = ranking(by_session_, Kind::Session, codex);
    return w;
  }

 private:
  enum class Kind { Model, Project, Session };

  static void fold(Grouping& g, const std::string& key, const Entry& e, const Session& s, double c) {
    auto it = g.find(key);
    if (it == g.end()) {
      size_t rank = g.size();
      it = g.try_emplace(key).first;
      it->second.first_seen = rank;
    }
    Rank& r = it->second;
    r.sums.add(e, c);
    r.sessions.insert(s.id);
    r.title = s.title;
    r.project = s.project;
    if (s.end_stamp > r.last_stamp) r.last_stamp = s.end_stamp;
  }

  static Json ranking(const Grouping& g, Kind kind, bool codex) {
    std::vector<std::pair<const std::string*, const Rank*>> rows;
    rows.reserve(g.size());
    for (const auto& [key, rank] : g) rows.emplace_back(&key, &rank);
    const bool by_tokens = codex || kind != Kind::Model;
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      if (!codex) {
        double ca = sort_key(a.second->sums.cost), cb = sort_key(b.second->sums.cost);
        if (ca != cb) return ca > cb;
      }
      if (by_tokens) {
        double ta = sort_key(a.second->sums.tokens()), tb = sort_key(b.second->sums.tokens());
        if (ta != tb) return ta > tb;
      }
      return a.second->first_seen < b.second->first_seen;
    });
    if (kind != Kind::Model && rows.size() > kRankCut) rows.resize(kRankCut);
    Json out = Json::array();
    for (const auto& [key, r] : rows) {
      Json o = Json::object();
      o["tokens"] = finite_or_null(r->sums.tokens());
      o["cost"] = finite_or_null(r->sums.cost);
      if (kind != Kind::Session) o["sessions"] = r->sessions.size();
      o["msgs"] = r->sums.messages;
      switch (kind) {
        case Kind::Model:
          o["tier"] = *key;
          break;
        case Kind::Project:
          o["key"] = *key;
          o["label"] = *key;
          break;
        case Kind::Session:
          o["id"] = *key;
          o["title"] = r->title;
          o["project"] = r->project;
          o["lastTs"] = r->last_stamp;
          break;
      }
      out.push_back(std::move(o));
    }
    return out;
  }

  Sums sums_;
  std::unordered_set<std::string> sessions_;
  Grouping by_model_, by_project_, by_session_;
};

// One file's entries as the aggregation sees them.
struct FileView {
  const Session* session;
  const std::vector<Entry>* entries;
};

Json aggregate(const std::vector<FileView>& files, std::string_view engine, int64_t now,
               int64_t today, size_t file_count) {
  const bool codex = engine == "codex";
  Acc today_acc, d3, d7, d30;
  std::vector<Acc> days(kWindowDays), hours(kHours);
  for (const auto& f : files) {
    for (const Entry& e : *f.entries) {
      auto lt = local_time(e.stamp);
      if (!lt) continue;
      int64_t d = today - lt->day;
      if (d < 0 || d >= kWindowDays) continue;
      double c = codex ? 0.0 : cost(e);
      if (d == 0) today_acc.add(e, *f.session, c);
      if (d <= 2) d3.add(e, *f.session, c);
      if (d <= 6) d7.add(e, *f.session, c);
      d30.add(e, *f.session, c);
      days[static_cast<size_t>(kWindowDays - 1 - d)].add(e, *f.session, c);
      if (d == 0 && e.stamp <= now) hours[static_cast<size_t>(lt->hour)].add(e, *f.session, c);
    }
  }
  Json result = Json::object();
  result["engine"] = std::string(engine);
  result["generatedAt"] = now;
  result["fileCount"] = file_count;
  Json windows = Json::object();
  windows["today"] = today_acc.window(codex);
  windows["d3"] = d3.window(codex);
  windows["d7"] = d7.window(codex);
  windows["d30"] = d30.window(codex);
  result["windows"] = std::move(windows);
  Json daily = Json::array();
  for (int i = 0; i < kWindowDays; ++i) {
    Json p = days[static_cast<size_t>(i)].point();
    p["date"] = civil_text(today - (kWindowDays - 1 - i));
    daily.push_back(std::move(p));
  }
  result["daily"] = std::move(daily);
  Json hourly = Json::array();
  for (int h = 0; h < kHours; ++h) {
    Json p = hours[static_cast<size_t>(h)].point();
    p["hour"] = h;
    char label[8];
    std::snprintf(label, sizeof label, "%02d", h);
    p["label"] = label;
    hourly.push_back(std::move(p));
  }
  result["hourly"] = std::move(hourly);
  return result;
}

// ---- File selection ----

struct Candidate {
  fs::path path;
  int64_t sec = 0, nsec = 0;
  uint64_t size = 0;
};

std::optional<Candidate> usable(const fs::path& path, int64_t cutoff) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (ms < cutoff || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxLogBytes)
    return std::nullopt;
  return Candidate{path, static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_size)};
}

std::vector<Candidate> chosen_files(const history::HistoryRoots& roots, std::string_view engine,
                                    int64_t cutoff) {
  std::vector<Candidate> out;
  auto take = [&](const std::vector<history::FoundFile>& found) {
    for (const auto& f : found)
      if (auto c = usable(f.path, cutoff)) out.push_back(std::move(*c));
  };
  if (engine == "codex") {
    take(history::collect(roots.codex, true, true));
  } else {
    for (const auto& dir : history::projects(roots.claude)) take(history::collect(dir, false, false));
  }
  return out;
}

bool straddles_now(const std::vector<Entry>& entries, int64_t now) {
  for (const auto& e : entries)
    if (e.earliest <= now && now < e.stamp) return true;
  return false;
}

Result<Json> antigravity_stats(std::string_view profile, int64_t now, int64_t today) {
  const int64_t cutoff = now - kCutoffMs;
  std::vector<ParsedFile> records;
  std::unordered_set<std::string> session_ids;
  for (const char* name : kAgyLogs) {
    auto tail = files::read_jsonl_tail((fs::path(profile) / name).string(),
                                       std::numeric_limits<size_t>::max(), kAgyTailBytes);
    if (!tail) continue;
    for (const Json& r : tail->records) {
      const Json* ts = member(r, "ts");
      if (!ts || !ts->is_number_integer()) continue;
      int64_t stamp = ts->is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(ts->get<uint64_t>(), INT64_MAX))
                          : ts->get<int64_t>();
      if (stamp < cutoff) continue;
      ParsedFile one;
      auto sid = member_string(r, "sessionId");
      one.session.id = sid ? std::string(*sid) : kUnknownProject;
      auto title = member_string(r, "title");
      one.session.title = title ? std::string(*title) : std::string();
      auto proj = member_string(r, "project");
      one.session.project = composed(proj ? *proj : std::string_view(kUnknownProject));
      one.session.end_stamp = stamp;
      auto model = member_string(r, "model");
      Entry e;
      e.stamp = e.earliest = stamp;
      e.tier = model ? tier(*model) : std::string("gemini");
      e.input = n(member(r, "input"));
      e.output = n(member(r, "output"));
      session_ids.insert(one.session.id);
      one.entries.push_back(std::move(e));
      records.push_back(std::move(one));
    }
  }
  std::vector<FileView> views;
  views.reserve(records.size());
  for (const auto& r : records) views.push_back({&r.session, &r.entries});
  return aggregate(views, "antigravity", now, today, session_ids.size());
}

// ---- Account usage ----

double number_or(const Json* v, double fallback) {
  if (!v || !v->is_number()) return fallback;
  double d = v->get<double>();
  return std::isfinite(d) ? d : fallback;
}

// Whole numbers below this magnitude convert to a signed 64-bit integer exactly.
constexpr double kWholeLimit = 9.0e18;

Json ms_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (std::trunc(v) == v && std::fabs(v) < kWholeLimit) return static_cast<int64_t>(v);
  return v;
}

double clamp_percent(const Json* v) {
  double d = number_or(v, 0);
  return std::clamp(d, 0.0, 100.0);
}

// A reset or fetch time: numbers as seconds or milliseconds, anything else through `stamp`.
double time_value(const Json* v) {
  if (v && v->is_number()) {
    double d = v->get<double>();
    return d <= kSecondsThreshold ? d * 1000 : d;
  }
  return v ? static_cast<double>(history::stamp(*v)) : 0.0;
}

// A reset time that already passed moves forward by whole windows.
double roll_forward(double t, int64_t now, int64_t window_ms) {
  const double nowd = static_cast<double>(now);
  if (std::isfinite(t) && t > 0 && t <= nowd) {
    const double w = static_cast<double>(window_ms);
    t += std::ceil((nowd - t) / w) * w;
  }
  return t;
}

int64_t file_mtime_ms(const fs::path& path) { return static_cast<int64_t>(history::mtime(path)); }

// Parts of a cache file go into the reply as they are; a file nested deeper than any real cache
// is treated as unreadable, so nothing downstream walks an unbounded depth.
std::optional<Json> read_json_file(const fs::path& path) {
  auto bytes = safe_file::read(path.string(), kCacheFileLimit);
  if (!bytes || json_nesting_depth(*bytes) > kMaxCacheFileDepth) return std::nullopt;
  return try_parse_json(*bytes);
}

std::optional<Json> omc_candidate(const fs::path& home, int64_t now) {
  fs::path path = home / kOmcCache;
  auto file = read_json_file(path);
  if (!file) return std::nullopt;
  const Json* data = member(*file, "data");
  if (!data || !data->is_object()) return std::nullopt;
  const Json* five = member(*data, "fiveHourPercent");
  if (!five || !five->is_number()) return std::nullopt;
  Json c = *data;
  double fetched = time_value(member(*file, "timestamp"));
  if (!(fetched > 0)) fetched = static_cast<double>(file_mtime_ms(path));
  c["fetchedAt"] = ms_value(fetched);
  c["source"] = "omc";
  return normalize_cache(std::move(c), now);
}

std::optional<Json> hud_candidate(const fs::path& home, int64_t now) {
  std::error_code ec;
  fs::directory_iterator it(home / kHudCacheDir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  int64_t newest_ms = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    int64_t ms = file_mtime_ms(it->path());
    if (!newest || ms > newest_ms) {
      newest = it->path();
      newest_ms = ms;
    }
  }
  if (!newest) return std::nullopt;
  auto file = read_json_file(*newest);
  if (!file) return std::nullopt;
  const Json* limits = member(*file, "rate_limits");
  if (!limits) return std::nullopt;
  auto pick = [&](const char* window, const char* field) -> Json {
    const Json* w = member(*limits, window);
    const Json* v = w ? member(*w, field) : nullptr;
    return v ? *v : Json(nullptr);
  };
  Json c = Json::object();
  c["fiveHourPercent"] = pick("five_hour", "used_percentage");
  c["fiveHourResetsAt"] = pick("five_hour", "resets_at");
  c["weeklyPercent"] = pick("seven_day", "used_percentage");
  c["weeklyResetsAt"] = pick("seven_day", "resets_at");
  c["source"] = "claude-hud";
  c["fetchedAt"] = newest_ms;
  return normalize_cache(std::move(c), now);
}

Json claude_account(const fs::path& home, int64_t now) {
  std::optional<Json> best;
  for (auto candidate : {omc_candidate(home, now), hud_candidate(home, now)}) {
    if (!candidate) continue;
    if (!best || number_or(member(*candidate, "fetchedAt"), 0) >= number_or(member(*best, "fetchedAt"), 0))
      best = std::move(candidate);
  }
  return best ? std::move(*best) : Json(nullptr);
}

Json codex_account(const history::HistoryRoots& roots, int64_t now) {
  auto found = history::collect(roots.codex, true, true);
  if (found.size() > kCodexRateFiles) found.resize(kCodexRateFiles);
  for (const auto& f : found) {
    std::error_code ec;
    auto size = fs::file_size(f.path, ec);
    if (ec || size > kCodexRateFileLimit) continue;
    auto tail = files::read_jsonl_tail(f.path.string(), std::numeric_limits<size_t>::max(),
                                       kCodexRateTailBytes);
    if (!tail) continue;
    for (auto it = tail->records.rbegin(); it != tail->records.rend(); ++it) {
      const Json* payload = member(*it, "payload");
      if (!payload || member_string(*payload, "type") != std::optional<std::string_view>("token_count"))
        continue;
      const Json* limits = member(*payload, "rate_limits");
      if (!limits || !limits->is_object()) continue;
      const Json* ts = member(*it, "timestamp");
      return codex_usage_from_rate_limits(*limits, ts ? history::stamp(*ts) : 0,
                                          "codex-session", now);
    }
  }
  return nullptr;
}

}  // namespace

// ---- Public building blocks ----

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

double cost(const Entry& e) {
  const Rates& r = rates_for(e.tier);
  return (e.input * r.input + (e.output + e.reasoning) * r.output +
          e.cache_write_5m * r.cache_write_5m + e.cache_write_1h * r.cache_write_1h +
          e.cache_read * r.cache_read) /
         1'000'000.0;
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

ParsedFile parse_file(const fs::path& path, std::string_view engine) {
  FileParser parser;
  return parser.parse(path, engine);
}

std::vector<ParsedFile> parse_files(const std::vector<fs::path>& paths, std::string_view engine,
                                    unsigned workers) {
  std::vector<ParsedFile> out(paths.size());
  if (workers < 2) {
    FileParser parser;
    for (size_t i = 0; i < paths.size(); ++i) out[i] = parser.parse(paths[i], engine);
    return out;
  }
  // Each worker writes only its own slots (k, k + W, …), so no result is shared between threads.
  // An allocation failure in a worker must not end the process: it is carried over and raised
  // again on the calling thread, where the service worker turns it into an error reply.
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> failures(workers);
  threads.reserve(workers);
  for (unsigned k = 0; k < workers; ++k) {
    threads.push_back(start_thread([&, k] {
      char name[16] = {};  // the kernel keeps 15 bytes of a thread name
      std::memcpy(name, kWorkerName, std::min(sizeof name - 1, std::strlen(kWorkerName)));
      pthread_setname_np(pthread_self(), name);
      try {
        FileParser parser;
        for (size_t i = k; i < paths.size(); i += workers) out[i] = parser.parse(paths[i], engine);
      } catch (const std::bad_alloc&) {
        failures[k] = std::current_exception();
      }
    }));
  }
  for (auto& t : threads) t.join();
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return out;
}

std::vector<Entry> merge(std::vector<Entry> entries) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  std::unordered_map<std::string, size_t> index;
  auto floor_div = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  for (auto& e : entries) {
    std::string key = std::to_string(floor_div(e.stamp, kBucketMs));
    key.push_back('\0');
    key += e.tier;
    auto [it, fresh] = index.try_emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(std::move(e));
      continue;
    }
    Entry& m = out[it->second];
    m.input += e.input;
    m.output += e.output;
    m.cache_write_5m += e.cache_write_5m;
    m.cache_write_1h += e.cache_write_1h;
    m.cache_read += e.cache_read;
    m.reasoning += e.reasoning;
    m.messages += e.messages;
    m.stamp = std::max(m.stamp, e.stamp);
    m.earliest = std::min(m.earliest, e.earliest);
  }
  return out;
}

Result<Json> compute_usage_stats_cached(UsageCache& cache, const history::HistoryRoots& roots,
                                        std::string_view profile, std::string_view engine,
                                        int64_t now) {
  if (!safe_absolute_path(profile)) return fail_message("Unsafe absolute file path");
  auto today = local_time(now);
  if (!today) return fail_message("Invalid timestamp");
  if (engine == "antigravity") return antigravity_stats(profile, now, today->day);
  if (engine != "claude" && engine != "codex") return fail_message("Invalid provider");

  auto& old_map = engine == "codex" ? cache.codex : cache.claude;
  const int64_t cutoff = now - kCutoffMs;
  std::vector<Candidate> chosen = chosen_files(roots, engine, cutoff);

  std::map<std::string, CachedFile> fresh_map;
  std::vector<size_t> to_parse;  // indexes into `chosen`
  for (size_t i = 0; i < chosen.size(); ++i) {
    const Candidate& c = chosen[i];
    std::string key = c.path.string();
    auto old = old_map.find(key);
    if (old != old_map.end() && old->second.mtime_sec == c.sec && old->second.mtime_nsec == c.nsec &&
        old->second.size == c.size) {
      fresh_map.emplace(std::move(key), std::move(old->second));
      old_map.erase(old);
    } else if (!fresh_map.contains(key)) {
      to_parse.push_back(i);
    }
  }

  std::vector<fs::path> paths;
  paths.reserve(to_parse.size());
  for (size_t i : to_parse) paths.push_back(chosen[i].path);
  unsigned workers = 0;
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (paths.size() >= kMinFilesForWorkers && online - 1 >= 2)
    workers = static_cast<unsigned>(std::min<long>(online - 1, kMaxWorkers));
  std::vector<ParsedFile> parsed = parse_files(paths, engine, workers);

  // Unmerged entries of freshly parsed files, kept for the bucket that straddles now.
  std::unordered_map<std::string, std::vector<Entry>> unmerged;
  for (size_t j = 0; j < to_parse.size(); ++j) {
    const Candidate& c = chosen[to_parse[j]];
    CachedFile cf;
    cf.mtime_sec = c.sec;
    cf.mtime_nsec = c.nsec;
    cf.size = c.size;
    cf.parsed.session = std::move(parsed[j].session);
    cf.parsed.entries = merge(parsed[j].entries);
    if (straddles_now(cf.parsed.entries, now)) unmerged.emplace(c.path.string(), std::move(parsed[j].entries));
    fresh_map.insert_or_assign(c.path.string(), std::move(cf));
  }
  old_map = std::move(fresh_map);

  // Entries of a bucket that straddles now cannot be split between "now" and "later" once
  // merged, so such files are read again unmerged for this computation.
  std::vector<ParsedFile> reparsed;
  reparsed.reserve(chosen.size());
  std::vector<FileView> views;
  views.reserve(chosen.size());
  FileParser parser;
  for (const Candidate& c : chosen) {
    std::string key = c.path.string();
    const CachedFile& cf = old_map.at(key);
    if (!straddles_now(cf.parsed.entries, now)) {
      views.push_back({&cf.parsed.session, &cf.parsed.entries});
      continue;
    }
    if (auto it = unmerged.find(key); it != unmerged.end()) {
      views.push_back({&cf.parsed.session, &it->second});
      continue;
    }
    reparsed.push_back(parser.parse(c.path, engine));
    views.push_back({&reparsed.back().session, &reparsed.back().entries});
  }
  return aggregate(views, engine, now, today->day, chosen.size());
}

Json normalize_cache(Json object, int64_t now) {
  if (!object.is_object()) return object;
  object["fiveHourPercent"] = clamp_percent(member(object, "fiveHourPercent"));
  object["weeklyPercent"] = clamp_percent(member(object, "weeklyPercent"));
  object["fiveHourResetsAt"] =
      ms_value(roll_forward(time_value(member(object, "fiveHourResetsAt")), now, kFiveHourMs));
  object["weeklyResetsAt"] =
      ms_value(roll_forward(time_value(member(object, "weeklyResetsAt")), now, kWeekMs));
  return object;
}

Json codex_usage_from_rate_limits(const Json& limits, int64_t fetched_at, std::string_view source,
                                  int64_t now) {
  const Json* windows[2] = {member(limits, "primary"), member(limits, "secondary")};
  for (auto& w : windows)
    if (w && !w->is_object()) w = nullptr;
  if (!windows[0] && !windows[1]) return nullptr;
  auto duration = [](const Json* w) -> std::optional<int64_t> {
    for (const char* key : {"windowDurationMins", "window_minutes"}) {
      const Json* v = member(*w, key);
      if (!v || !v->is_number()) continue;
      double d = v->get<double>();
      // A length no integer can hold matches no known window (converting it would be undefined).
      if (std::isfinite(d) && d >= 0 && d < kWholeLimit && std::trunc(d) == d) return static_cast<int64_t>(d);
    }
    return std::nullopt;
  };
  std::optional<int64_t> durations[2];
  bool any = false;
  for (int i = 0; i < 2; ++i)
    if (windows[i] && (durations[i] = duration(windows[i]))) any = true;
  const Json* five = nullptr;
  const Json* week = nullptr;
  if (any) {
    for (int i = 0; i < 2; ++i) {
      if (!five && durations[i] == kFiveHourMins) five = windows[i];
      if (!week && durations[i] == kWeekMins) week = windows[i];
    }
  } else {
    five = windows[0];
    week = windows[1];
  }
  auto first_of = [](const Json* w, const char* a, const char* b) -> const Json* {
    const Json* v = member(*w, a);
    return v ? v : member(*w, b);
  };
  auto fill = [&](Json& out, const Json* w, const char* pct_key, const char* reset_key, int64_t len) {
    if (!w) {
      out[pct_key] = 0;
      out[reset_key] = 0;
      return;
    }
    out[pct_key] = clamp_percent(first_of(w, "usedPercent", "used_percent"));
    out[reset_key] = ms_value(roll_forward(time_value(first_of(w, "resetsAt", "resets_at")), now, len));
  };
  Json out = Json::object();
  fill(out, five, "fiveHourPercent", "fiveHourResetsAt", kFiveHourMs);
  fill(out, week, "weeklyPercent", "weeklyResetsAt", kWeekMs);
  out["source"] = std::string(source);
  out["fetchedAt"] = fetched_at;
  return out;
}

Json combine_usage(const Json& claude, const Json& codex) {
  const bool has_claude = claude.is_object(), has_codex = codex.is_object();
  if (!has_claude && !has_codex) return nullptr;
  auto get = [](const Json& o, const char* key) -> Json {
    const Json* v = member(o, key);
    return v ? *v : Json(nullptr);
  };
  Json out = Json::object();
  if (has_claude && has_codex) {
    out["source"] = "combined";
  } else {
    out["source"] = get(has_claude ? claude : codex, "source");
  }
  double fetched = 0;
  for (const Json* o : {has_claude ? &claude : nullptr, has_codex ? &codex : nullptr})
    if (o) fetched = std::max(fetched, number_or(member(*o, "fetchedAt"), 0));
  out["fetchedAt"] = ms_value(fetched);
  for (auto [pct, reset] : {std::pair{"fiveHourPercent", "fiveHourResetsAt"},
                           std::pair{"weeklyPercent", "weeklyResetsAt"}}) {
    const Json* from = has_claude ? &claude : &codex;
    if (has_claude && has_codex &&
        number_or(member(codex, pct), 0) > number_or(member(claude, pct), 0))
      from = &codex;
    out[pct] = get(*from, pct);
    out[reset] = get(*from, reset);
  }
  if (has_claude) {
    for (const char* key : {"extraUsagePercent", "extraUsageSpentUsd", "extraUsageLimitUsd"})
      out[key] = get(claude, key);
  }
  return out;
}

Json account_usage(const history::HistoryRoots& roots, int64_t now) {
  return combine_usage(claude_account(roots.home, now), codex_account(roots, now));
}

}  // namespace tavik::usage
