/*
 * Turns values from the engine's JSON into terminal text: token counts, dollars, integers,
 * durations, relative and clock times, weekday labels, and tool-call inputs as a one-line summary
 * or as an approval view of wrapped, foldable fields. It also parses instants and dates in fixed
 * numeric forms and rewrites JSON for stable output, with token counts as integers and times as
 * ISO text. Non-numeric and non-finite numbers count as zero rather than failing. Text shown from
 * JSON passes through clean before it is wrapped or measured with display_width.
 */
#include "cli/format.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cli/term.hpp"
#include "core/calendar.hpp"

namespace tavik::cli {

namespace {

// The result is cut to the 64-byte buffer by snprintf.
std::string printf_text(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Digits with a comma every three places.
std::string grouped(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Milliseconds become whole seconds by truncation before conversion to local time.
bool local(int64_t ms, struct tm& tm) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  return localtime_r(&secs, &tm) != nullptr;
}

}  // namespace

// Anything but a finite number reads as 0, so the formatters below always get a usable value.
double number(const nlohmann::ordered_json& value) {
  if (!value.is_number()) return 0;
  const double v = value.get<double>();
  return std::isfinite(v) ? v : 0;
}

// 1234 divides once to 1.234 and prints "1.2K"; 123456 gives 123.456 and "123K". The 999.95 bound
// stops "%.1f" from rounding up to "1000.0K": 999950 becomes "1.0M". Past T the number just grows.
std::string tokens(double count) {
  if (!std::isfinite(count) || count < 0) count = 0;
  if (count < 1000) return printf_text("%.0f", count);
  static const char* units[] = {"K", "M", "B", "T"};
  double v = count;
  int u = -1;
  while (v >= 999.95 && u < 3) {
    v /= 1000;
    ++u;
  }
  return printf_text(v < 99.95 ? "%.1f" : "%.0f", v) + units[u];
}

// Rounds to whole cents once, then splits them: 1234.5 gives 123450 cents and "$1,234.50".
std::string dollars(double amount) {
  if (!std::isfinite(amount)) amount = 0;
  const bool negative = amount < 0;
  const long long cents = std::llround(std::fabs(amount) * 100);
  std::string text = "$" + grouped(std::to_string(cents / 100)) + "." + (cents % 100 < 10 ? "0" : "") +
                     std::to_string(cents % 100);
  return negative ? "-" + text : text;
}

// Rounds to nearest before grouping: -1234.6 gives "-1,235".
std::string integer(double value) {
  if (!std::isfinite(value)) value = 0;
  const long long v = std::llround(value);
  return v < 0 ? "-" + grouped(std::to_string(-v)) : grouped(std::to_string(v));
}

// Each unit is truncated and at most two are shown: 90061000 ms is 25 hours, "1d 1h".
std::string span(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + "s";
  const int64_t m = s / 60;
  if (m < 60) return std::to_string(m) + "m";
  const int64_t h = m / 60;
  if (h < 24) return std::to_string(h) + "h " + std::to_string(m % 60) + "m";
  return std::to_string(h / 24) + "d " + std::to_string(h % 24) + "h";
}

// Relative text for up to a week; a time in the future also reads "just now". Older times show
// month and day within the same local year, else the full date.
std::string ago(int64_t ms, int64_t now) {
  const int64_t d = now - ms;
  if (d < 60'000) return "just now";
  if (d < 3'600'000) return std::to_string(d / 60'000) + "m ago";
  if (d < 86'400'000) return std::to_string(d / 3'600'000) + "h ago";
  if (d < 7 * 86'400'000LL) return std::to_string(d / 86'400'000) + "d ago";
  struct tm then {}, today {};
  if (!local(ms, then) || !local(now, today)) return "?";
  char buf[32];
  strftime(buf, sizeof buf, then.tm_year == today.tm_year ? "%b %d" : "%Y-%m-%d", &then);
  return buf;
}

// Only the time when ms falls on the same local day as now, else date and time; "" when conversion
// fails.
std::string clock_time(int64_t ms, int64_t now) {
  struct tm then {}, today {};
  if (!local(ms, then) || !local(now, today)) return "";
  char buf[32];
  const bool same_day = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  strftime(buf, sizeof buf, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &then);
  return buf;
}

std::string day_label(const std::string& iso_date) {
  struct tm tm {};
  int y = 0, m = 0, d = 0;
  if (std::sscanf(iso_date.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return iso_date;
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // Noon with tm_isdst -1 lets mktime settle daylight saving without moving the day, and it fills
  // the weekday that %a prints.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  if (mktime(&tm) == static_cast<time_t>(-1)) return iso_date;
  char buf[32];
  strftime(buf, sizeof buf, "%a %b %d", &tm);
  return buf;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// After sorting, the longest shared prefixes are between neighbours, so one more than the largest
// of them tells every id apart; it is never below 8. "abcdefghij" and "abcdefghxy" share 8
// characters, giving 9.
size_t distinguishing_width(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  size_t width = 8;
  for (size_t i = 1; i < ids.size(); ++i) {
    size_t common = 0;
    while (common < ids[i].size() && common < ids[i - 1].size() && ids[i][common] == ids[i - 1][common]) ++common;
    width = std::max(width, common + 1);
  }
  return width;
}

namespace {

// Reads exactly count decimal digits at `at`; false when they run past the end or one is not a
// digit.
bool digits(std::string_view text, size_t at, size_t count, int64_t& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string iso_instant(int64_t ms) { return utc_instant_text(ms); }

// Accepts YYYY-MM-DD, then 'T' or a space, HH:MM:SS, an optional fraction and a required 'Z' or
// ±HH[:]MM offset. Second 60 is allowed.
std::optional<int64_t> parse_instant(std::string_view t) {
  int64_t y, mo, d, h, mi, s;
  if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' || !digits(t, 8, 2, d) ||
      (t[10] != 'T' && t[10] != ' ') || !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' ||
      !digits(t, 17, 2, s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  size_t at = 19;
  int64_t frac = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    // Only three fraction digits count: scale goes 100, 10, 1, then 0, so ".5" is 500 ms and
    // further digits add nothing.
    int64_t scale = 100;
    const size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      frac += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  int64_t offset_min = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int64_t oh, om;
    const bool colon = at + 3 < t.size() && t[at + 3] == ':';
    if (!digits(t, at + 1, 2, oh) || !digits(t, at + (colon ? 4 : 3), 2, om)) return std::nullopt;
    // "+05:30" gives 330 minutes, subtracted below to reach UTC; "+0530" takes 5 characters
    // instead of 6.
    offset_min = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
    at += colon ? 6 : 5;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return ((days * 24 + h) * 60 + mi - offset_min) * 60'000 + s * 1000 + frac;
}

// Takes YYYY-MM-DD or YYYYMMDD, checks the day against its month, and always returns the dashed
// form; year 0 is rejected.
std::optional<std::string> parse_date(std::string_view text) {
  int64_t y, m, d;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    if (!digits(text, 0, 4, y) || !digits(text, 5, 2, m) || !digits(text, 8, 2, d)) return std::nullopt;
  } else if (text.size() == 8) {
    if (!digits(text, 0, 4, y) || !digits(text, 4, 2, m) || !digits(text, 6, 2, d)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(m))) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
  return std::string(buf);
}

// Rebuilds the value recursively in its key order. A number under a token key becomes a rounded
// integer, a number under a time key becomes ISO text, or null when not above 0; keys match at any
// depth.
nlohmann::ordered_json stable_json(const nlohmann::ordered_json& value, const std::vector<std::string>& token_keys,
                                   const std::vector<std::string>& time_keys) {
  auto listed = [](const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : value) out.push_back(stable_json(v, token_keys, time_keys));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (it->is_number() && listed(token_keys, key)) {
      out[key] = static_cast<int64_t>(std::llround(number(*it)));
    } else if (it->is_number() && listed(time_keys, key)) {
      out[key] = number(*it) > 0 ? nlohmann::ordered_json(iso_instant(static_cast<int64_t>(number(*it))))
                                 : nlohmann::ordered_json();
    } else {
      out[key] = stable_json(*it, token_keys, time_keys);
    }
  }
  return out;
}

}  // namespace tavik::cli

namespace tavik::cli {

namespace {

// The fields that say best what a call does, in order of preference.
constexpr const char* kSummaryKeys[] = {"command", "file_path", "path", "notebook_path", "pattern", "url",
                                        "query", "description", "prompt", "skill", "subject", "cmd"};
// Rows a field keeps before folding: 40 for a command, 8 for any other field.
constexpr size_t kCommandLines = 40;
constexpr size_t kFieldLines = 8;
// Continuation lines line up under the value unless the key is long.
constexpr int kMaxHangingIndent = 24;
constexpr int kFallbackIndent = 6;

// The first key in kSummaryKeys order holding a non-empty string or array; an empty "command"
// falls through to "file_path".
nlohmann::ordered_json::const_iterator summary_field(const nlohmann::ordered_json& input) {
  for (const char* key : kSummaryKeys) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it;
    if (it->is_array() && !it->empty()) return it;
  }
  return input.end();
}

// A word that reads the same joined with spaces as it does in an argument list.
bool plain_word(const std::string& word) {
  // Rejects spaces, control characters, quotes, backslash and DEL, after which a joined line would
  // read differently from the argument list.
  if (word.empty()) return false;
  for (unsigned char c : word)
    if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == 0x7F) return false;
  return true;
}

std::string dumped(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A value as a person reads it: text as it is, an argument list of plain words joined with
// spaces, anything else as indented JSON.
std::string value_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  // An empty array fails this test and is shown as "[]".
  if (value.is_array() && !value.empty() &&
      std::all_of(value.begin(), value.end(), [](const auto& w) { return w.is_string() && plain_word(w.template get<std::string>()); })) {
    std::string joined;
    for (const auto& w : value) joined += (joined.empty() ? "" : " ") + w.get<std::string>();
    return joined;
  }
  return dumped(value, 2);
}

// Adds "  key: " and the value's rows to the view, wrapped to width (at least 20) and indented to
// line up under the value. A head wider than min(24, width/2) is wrapped on lines of its own
// without the trailing space, and the value is indented 6 below it.
void add_field(ApprovalView& view, const std::string& key, const nlohmann::ordered_json& value, int width, bool fold,
               size_t limit) {
  width = std::max(width, 20);
  std::string head = "  " + clean(key, false, true) + ": ";
  int head_width = display_width(head);
  int indent = head_width;
  if (head_width > std::min(kMaxHangingIndent, width / 2)) {
    // A long key takes lines of its own (all of it: a key is part of what is approved), and the
    // value starts below it.
    for (auto& piece : wrap(std::string_view(head).substr(0, head.size() - 1), width)) view.lines.push_back(std::move(piece));
    head.clear();
    indent = head_width = kFallbackIndent;
  }
  std::string text = clean(value_text(value), true, true);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> rows;
  if (text.empty()) rows.push_back("(empty)");
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    for (auto& piece : wrap(std::string_view(text).substr(start, nl - start), width - indent)) rows.push_back(std::move(piece));
    start = nl + 1;
  }
  size_t shown = rows.size();
  // limit - 1 rows leave room for the marker, so a folded field keeps exactly `limit` lines: 12
  // rows with limit 8 show 7 and "… +5 more lines".
  if (fold && rows.size() > limit) shown = limit - 1;
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (size_t i = 0; i < shown; ++i) view.lines.push_back((i == 0 && !head.empty() ? head : pad) + rows[i]);
  if (shown < rows.size()) {
    const size_t more = rows.size() - shown;
    const std::string marker = "… +" + std::to_string(more) + (more == 1 ? " more line" : " more lines");
    // Under the value when it fits there, further left on a narrow terminal.
    const int at = std::clamp(width - display_width(marker), 0, indent);
    view.lines.push_back(std::string(static_cast<size_t>(at), ' ') + marker);
    view.folded = true;
  }
}

}  // namespace

// Leading newlines, spaces and CRs are skipped; more_lines counts the lines after the first,
// trailing newlines aside, so "a\nb\nc\n" gives 2.
std::string first_line(std::string_view text, size_t* more_lines, bool exact) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ' || text.front() == '\r')) text.remove_prefix(1);
  const size_t nl = text.find('\n');
  if (more_lines) {
    size_t n = 0;
    if (nl != std::string_view::npos) {
      std::string_view rest = text.substr(nl + 1);
      while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      if (!rest.empty()) n = 1 + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n'));
    }
    *more_lines = n;
  }
  return clean(text.substr(0, nl), false, exact);
}

// Summarizes with the preferred field's first line, joining the strings of an array field with
// spaces. A string input is summarized itself; any other input, an object without such a field
// included, becomes one line of JSON; null and {} give "".
std::string tool_summary(const nlohmann::ordered_json& input) {
  auto summary = [](std::string_view text) {
    size_t more = 0;
    std::string line = first_line(text, &more, true);
    if (more > 0) line += " (+" + std::to_string(more) + (more == 1 ? " more line)" : " more lines)");
    return line;
  };
  if (input.is_object()) {
    if (auto it = summary_field(input); it != input.end()) {
      // Codex gives a command as an array of words.
      if (it->is_string()) return summary(it->get_ref<const std::string&>());
      std::string joined;
      for (const auto& w : *it)
        if (w.is_string()) joined += (joined.empty() ? "" : " ") + w.get<std::string>();
      if (!joined.empty()) return summary(joined);
    }
    if (input.empty()) return "";
  }
  if (input.is_string()) return summary(input.get_ref<const std::string&>());
  if (input.is_null()) return "";
  return clean(dumped(input, -1), false, true);
}

// The main field comes first, with 40 rows for "command" or "cmd", then the rest in input order;
// keys in `skip` are left out, the main one included. A non-object input is one field named
// "input".
ApprovalView approval_view(const nlohmann::ordered_json& input, int width, bool fold,
                           const std::vector<std::string>& skip) {
  ApprovalView view;
  if (input.is_null() || (input.is_object() && input.empty())) return view;
  if (!input.is_object()) {
    add_field(view, "input", input, width, fold, kFieldLines);
    return view;
  }
  auto skipped = [&](const std::string& key) { return std::find(skip.begin(), skip.end(), key) != skip.end(); };
  const auto main = summary_field(input);
  if (main != input.end() && !skipped(main.key()))
    add_field(view, main.key(), *main, width, fold, main.key() == "command" || main.key() == "cmd" ? kCommandLines : kFieldLines);
  for (auto it = input.begin(); it != input.end(); ++it)
    if (it != main && !skipped(it.key())) add_field(view, it.key(), *it, width, fold, kFieldLines);
  return view;
}

// Compact one-line JSON, passed through escape_json_text.
std::string json_text(const nlohmann::ordered_json& value) { return escape_json_text(dumped(value, -1)); }

}  // namespace tavik::cli
