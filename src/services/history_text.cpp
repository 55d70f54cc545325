// The values and texts of agent log records: record times, the text of message contents, JSON
// shown as text, and the system elements agents wrap around what the user typed.
#include <re2/re2.h>

#include <climits>
#include <cstdlib>

#include "core/calendar.hpp"
#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "services/history.hpp"
#include "services/history_detail.hpp"

namespace tavik::history {

using namespace detail;

namespace {

// Tool inputs and outputs that are not text are shown as indented JSON. A log line can nest
// thousands deep or hold long flat arrays deep down, and indentation multiplies such a line many
// times over; these bound one rendering (and, through the budget, the renderings of one page).
constexpr size_t kRenderDepth = 64;
constexpr size_t kRenderedTextBytes = 1'048'576;

// Inlined: every log record's time goes through here several times.
[[gnu::always_inline]] inline bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

struct SystemTag {
  std::unique_ptr<RE2> element, start, open;
};

SystemTag system_tag(std::string_view tag) {
  std::string t(tag);
  return {compile("(?is)<" + t + "\\b[^>]*>.*?</" + t + ">"), compile("(?is)^" TAVIK_WS "*<" + t + "\\b"),
          compile("(?is)<" + t + "\\b.*$")};
}

const std::vector<SystemTag>& system_tags() {
  static const std::vector<SystemTag> tags = [] {
    std::vector<SystemTag> v;
    for (auto tag : {"task-notification", "system-reminder", "tavik_reference_context"})
      v.push_back(system_tag(tag));
    return v;
  }();
  return tags;
}

const std::vector<SystemTag>& codex_tags() {
  static const std::vector<SystemTag> tags = [] {
    std::vector<SystemTag> v;
    for (auto tag : {"recommended_plugins", "environment_context"}) v.push_back(system_tag(tag));
    return v;
  }();
  return tags;
}

const RE2& stray_tags() {
  static const auto re =
      compile("(?i)</?(?:task-id|tool-use-id|task-result|status|summary|output-file)\\b[^>]*>");
  return *re;
}
const RE2& blank_runs() {
  static const auto re = compile("\\n{3,}");
  return *re;
}
const RE2& agents_md() {
  static const auto re = compile("(?is)^# AGENTS\\.md instructions for.*?</INSTRUCTIONS>" TAVIK_WS "*");
  return *re;
}
const RE2& codex_request() {
  static const auto re = compile("(?is)## My request for Codex:" TAVIK_WS "*(.+)");
  return *re;
}
const RE2& codex_image() {
  static const auto re = compile("(?is)<image name=\\[Image #[^\\n]*>.*?</image>");
  return *re;
}
std::string trimmed(std::string_view s) { return std::string(trim(s)); }

}  // namespace

namespace detail {

// Accepts only the fixed layout YYYY-MM-DD, then 'T', 't' or a space, then hh:mm:ss, an optional
// fraction and a required zone, and returns milliseconds counted from days_from_civil's day zero;
// any deviation gives nullopt rather than a partial value.
std::optional<int64_t> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // digits() checks its own bounds, so the year can be read before the length test; once the size
  // is at least 19, the direct reads of s[4] to s[16] stay in range.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  // February is listed with 29 days so that the leap test alone decides day 29: 2000 is divisible
  // by 400 and counts as leap, 1900 is divisible by 100 only and does not.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t millis = 0;
  // The first fraction digit is worth 100 ms and each further digit a tenth of the one before;
  // after three digits the scale reaches 0, so ".5" gives 500 and ".123456" gives 123.
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      millis += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot with no digits after it is rejected.
    if (i == start) return std::nullopt;
  }
  // A zone is required: a bare local time with nothing after the seconds or the fraction is
  // rejected.
  if (i >= s.size()) return std::nullopt;
  int64_t offset_s = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // The offset must be exactly ±HH:MM. The i + 3 test guards the read of s[i + 3], and digits()
    // bounds the minute read.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // For example "+05:30" gives 19800 s. The offset is subtracted below, so 10:00+05:30 becomes
    // 04:30 UTC.
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone, such as trailing spaces, rejects the whole text.
  if (i != s.size()) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second counts as the last second of its minute
  const int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset_s;
  return secs * 1000 + millis;
}

// RE2::Quiet keeps the library from logging a bad pattern; the abort then stops the process at the
// first use of that pattern.
std::unique_ptr<RE2> compile(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) std::abort();  // a fixed pattern that does not compile is a programming error
  return re;
}

std::optional<Json> parse_record(std::string_view line) {
  // Nesting is measured on the raw text before any tree is built, so a line nested past
  // kMaxLogRecordDepth costs no parse; it gives nullopt, just as malformed JSON does.
  if (!json_nesting_within(line, kMaxLogRecordDepth)) return std::nullopt;
  return try_parse_json(line);
}

// Strings come back unchanged and do not draw on the budget. Other values are rendered under the
// smaller of the per-rendering cap and what is left, and the budget then drops by the rendered
// size, saturating at 0.
std::string stringify_within(const Json& value, size_t& budget) {
  if (value.is_string()) return value.get<std::string>();
  std::string text = to_pretty_bounded(value, {kRenderDepth, std::min(kRenderedTextBytes, budget)});
  budget -= std::min(budget, text.size());
  return text;
}

}  // namespace detail

// Unsigned numbers above INT64_MAX are clamped to it. A string is read as an RFC 3339 time.
// Anything else, including floats, null and a missing member, gives 0, which block() later
// replaces with the current time.
int64_t stamp(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) return text_stamp(value.get_ref<const std::string&>());
  return 0;
}

int64_t text_stamp(std::string_view text) { return parse_rfc3339(text).value_or(0); }

// A string is returned as it is, untrimmed. For an array, string items and items' "text" members
// are joined with no separator, other items are skipped, and the joined text is trimmed. Any other
// value gives an empty text.
std::string text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return {};
  std::string out;
  for (const auto& item : value) {
    if (item.is_string()) {
      out += item.get_ref<const std::string&>();
    } else if (auto t = member_string(item, "text")) {
      out += *t;
    }
  }
  return trimmed(out);
}

// The members are tried in order message, text, content. The first two are returned untrimmed;
// only content passes through text().
std::string payload_text(const Json& payload) {
  if (auto m = member_string(payload, "message")) return std::string(*m);
  if (auto t = member_string(payload, "text")) return std::string(*t);
  if (const Json* c = member(payload, "content")) return text(*c);
  return {};
}

// Each call starts from a full single-rendering budget, so nothing is shared across calls.
std::string stringify(const Json& value) {
  size_t budget = kRenderedTextBytes;
  return stringify_within(value, budget);
}

// Every pattern below starts from a literal ('<', "\n\n\n", '#', "##"): text without it cannot
// match, and most prompts hold none, so those are not searched at all.
std::string strip_system(std::string_view input) {
  std::string s(input);
  if (s.find('<') != std::string::npos) {
    for (const auto& tag : system_tags()) {
      // Whole elements go first. If the text still begins with one of these tags, that tag was
      // left unclosed, and everything from its first occurrence to the end is dropped.
      RE2::GlobalReplace(&s, *tag.element, "");
      if (RE2::PartialMatch(s, *tag.start)) RE2::GlobalReplace(&s, *tag.open, "");
    }
    // The inner tags of a task notification can survive on their own once the elements are gone;
    // only the tags are removed, and their text stays.
    RE2::GlobalReplace(&s, stray_tags(), "");
  }
  // The collapse runs after the removals because removed elements leave runs of blank lines
  // behind.
  if (s.find("\n\n\n") != std::string::npos) RE2::GlobalReplace(&s, blank_runs(), "\n\n");
  return trimmed(s);
}

std::string clean_codex(std::string_view input) {
  std::string s = strip_system(input);
  if (s.starts_with('#')) {
    // The AGENTS.md block is removed only where it opens the text, and only up to the first
    // closing </INSTRUCTIONS>.
    RE2::Replace(&s, agents_md(), "");
    s = trimmed(s);
  }
  if (s.find('<') != std::string::npos) {
    for (const auto& tag : codex_tags()) {
      RE2::GlobalReplace(&s, *tag.element, "");
      s = trimmed(s);
      // A codex tag that still leads the text after trimming was never closed, so the whole
      // message is dropped; push() then makes no block from the empty text.
      if (RE2::PartialMatch(s, *tag.start)) s.clear();
    }
  }
  std::string request;
  // When the request heading is present, only what follows it is kept, up to the end of the text.
  if (s.find("##") != std::string::npos && RE2::PartialMatch(s, codex_request(), &request)) s = trimmed(request);
  if (s.find('<') != std::string::npos) RE2::GlobalReplace(&s, codex_image(), "");
  return trimmed(s);
}

std::string agy_user(std::string_view input) {
  static const auto request = compile("(?is)<USER_REQUEST>" TAVIK_WS "*(.*?)" TAVIK_WS "*</USER_REQUEST>");
  static const auto metadata = compile(
      "(?is)<(?:ADDITIONAL_METADATA|USER_SETTINGS_CHANGE)>.*?</(?:ADDITIONAL_METADATA|USER_SETTINGS_CHANGE)>");
  std::string s(input);
  std::string inner;
  // Only the first USER_REQUEST element is kept, with its inner whitespace trimmed. The metadata
  // elements are removed whether or not a request was found.
  if (RE2::PartialMatch(s, *request, &inner)) s = std::move(inner);
  RE2::GlobalReplace(&s, *metadata, "");
  return trimmed(s);
}

}  // namespace tavik::history
