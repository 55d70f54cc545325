// What the history module's files share and nothing outside it uses: the directory walk behind
// `collect`, line and record helpers, the compilation of fixed patterns and the RFC 3339 reader.
#pragma once

#include <sys/stat.h>

#include <re2/re2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "services/history.hpp"

namespace tavik::history::detail {

inline constexpr uint64_t kMaxCodexFileBytes = 536'870'912;
inline constexpr std::string_view kJsonlExtension = ".jsonl";
// A Codex prompt reported again within this time (as an event and as a response item) is one.
inline constexpr int64_t kRepeatWindowMs = 2'000;

// True when two record times lie less than the repeat window apart. Times come from the logs as
// they are, so their difference may not fit a signed 64-bit number; it is taken unsigned.
inline bool within_repeat_window(int64_t a, int64_t b) {
  const uint64_t distance = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                   : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return distance < static_cast<uint64_t>(kRepeatWindowMs);
}

// Unicode white space, written out because RE2's \s is ASCII only.
#define TAVIK_WS "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

// Modification time in milliseconds; 0 before the epoch.
uint64_t mtime_of(const struct stat& st);
// The walk behind `collect`, in the order it meets the files.
std::vector<FoundFile> walk(const std::filesystem::path& root, bool recurse, bool codex);
void sort_newest_first(std::vector<FoundFile>& files);
bool is_regular(const std::filesystem::path& path);

// Milliseconds since the epoch of an RFC 3339 date-time; none when it is not one.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// A fixed pattern; one that does not compile is a programming error and aborts.
std::unique_ptr<RE2> compile(const std::string& pattern);
// A name that ends with a UUID.
const RE2& uuid_suffix();

// One log line as a record; a line nested deeper than logs hold is skipped unparsed.
std::optional<Json> parse_record(std::string_view line);

// stringify() that takes what it renders from `budget` (bytes a page's renderings may still take).
std::string stringify_within(const Json& value, size_t& budget);

// A notice Codex writes into a thread as a message of its own (the turn was interrupted), shown
// as a notice and never taken for the user's prompt: the element's name and its text.
struct CodexNotice {
  std::string label;
  std::string text;
};
std::optional<CodexNotice> codex_notice(const Json& payload);
// A user message that Codex marks as written by itself (every content item's provenance is the
// harness): context it gives the model, not something the user said.
bool is_codex_harness_message(const Json& payload);

// Calls `line(text)` for each '\n'-separated line of `data` (a last line without a line feed
// counts) until it returns false.
template <class F>
void for_each_line(std::string_view data, F&& line) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    if (!line(data.substr(pos, end - pos))) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

}  // namespace tavik::history::detail
