// How figures read in a terminal: token counts with a unit (12.3K, 4.5M), dollars with cents and
// thousands separators, spans of time ("2h 5m"), instants relative to now ("3h ago"), dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::cli {

// A JSON number as a double; 0 for anything else (null included).
double number(const nlohmann::ordered_json& value);

std::string tokens(double count);   // "950", "12.3K", "456K", "7.8M", "1.2B"
std::string dollars(double amount); // "$0.42", "$1,234.50"
std::string integer(double value);  // "1,234"
std::string span(int64_t ms);       // "45s", "12m", "2h 5m", "3d 4h"
// An instant relative to `now`: "just now", "5m ago", "3h ago", "2d ago", else "Mar 03" (this
// year) or "2024-03-03".
std::string ago(int64_t ms, int64_t now_ms);
// The local time of day "14:03", and with the date when it is not today.
std::string clock_time(int64_t ms, int64_t now_ms);
// "2025-03-03" -> "Mon Mar 03"; the text unchanged when it is no such date.
std::string day_label(const std::string& iso_date);
int64_t now_ms();
// How many leading characters (at least 8) tell every one of `ids` apart: session ids shown
// short.
size_t distinguishing_width(std::vector<std::string> ids);
// "2026-11-03T09:30:00.000Z" (UTC, milliseconds).
std::string iso_instant(int64_t ms);
// An ISO instant ("2026-11-03T09:30:00.000Z", also without milliseconds or with an offset) as
// milliseconds since the epoch; nothing when it is not one.
std::optional<int64_t> parse_instant(std::string_view text);
// A date as a person types it, "2026-11-03" or "20261103", as "2026-11-03"; nothing when it is
// no such day.
std::optional<std::string> parse_date(std::string_view text);

// The version of the JSON `tavik` prints with --json; it grows only when a member changes
// meaning or goes away (new members may appear in any version).
inline constexpr int kJsonVersion = 1;

// An engine object made into tavik's documented JSON, at every depth: the numbers under a key in
// `token_keys` as integers, the instants (milliseconds) under a key in `time_keys` as ISO text.
nlohmann::ordered_json stable_json(const nlohmann::ordered_json& value, const std::vector<std::string>& token_keys,
                                   const std::vector<std::string>& time_keys);

}  // namespace tavik::cli

namespace tavik::cli {

// One line that says what a tool call does: the input's command, file path, pattern, URL, query
// or description (the first present), else its compact JSON; " (+N more lines)" when the value
// goes on. Cleaned for the terminal, every hidden character named.
std::string tool_summary(const nlohmann::ordered_json& input);
// The first line of a text, cleaned (`exact` as for `clean`), and how many lines follow it.
std::string first_line(std::string_view text, size_t* more_lines = nullptr, bool exact = false);

// What a person approving a tool call must see: every field of its input as "key: value", the
// field `tool_summary` would show first, each value with all its lines (cleaned, every hidden
// character named) and long lines wrapped to `width` columns. With `fold`, a value longer than
// a few lines (a command: 40, any other field: 8) shows its first lines and then
// "… +N more lines"; `folded` says whether that happened. Keys in `skip` are left out.
struct ApprovalView {
  std::vector<std::string> lines;  // each without its line feed
  bool folded = false;
};
ApprovalView approval_view(const nlohmann::ordered_json& input, int width, bool fold,
                           const std::vector<std::string>& skip = {});

// One JSON value on one line, as `--json` prints it: compact, and safe on a terminal (see
// escape_json_text).
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace tavik::cli
