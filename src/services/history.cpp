#include "services/history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"

namespace tavik::history {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxProjectEntries = 10'000;
constexpr size_t kMaxWalkEntries = 100'000;
constexpr size_t kMaxWalkDepth = 32;
constexpr uint64_t kMaxCodexFileBytes = 536'870'912;

// Unicode white space, written out because RE2's \s is ASCII only.
#define TAVIK_WS "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

std::string name_of(const fs::path& p) { return p.filename().string(); }

// The text after the last dot, when that dot is not the name's first character.
std::string_view extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

uint64_t mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Calls `entry(name, d_type)` for each entry of `dir` except "." and ".."; false when the
// directory cannot be opened. `entry` returns false to stop.
template <class F>
bool list_dir(const fs::path& dir, F&& entry) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!entry(std::string_view(e->d_name), e->d_type)) break;
  }
  ::closedir(d);
  return true;
}

bool is_real_dir(const fs::path& path, unsigned char d_type) {
  if (d_type == DT_DIR) return true;
  if (d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The walk behind `collect`, in the order it meets the files.
std::vector<FoundFile> walk(const fs::path& root, bool recurse, bool codex) {
  std::vector<FoundFile> out;
  std::vector<std::pair<fs::path, size_t>> stack{{root, 0}};
  size_t visited = 0;
  while (!stack.empty() && visited < kMaxWalkEntries) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    list_dir(dir, [&](std::string_view name, unsigned char d_type) {
      if (++visited > kMaxWalkEntries) return false;
      fs::path path = dir / name;
      if (is_real_dir(path, d_type)) {
        if (recurse && depth + 1 < kMaxWalkDepth) stack.emplace_back(std::move(path), depth + 1);
        return true;
      }
      if (extension_of(name) != "jsonl") return true;
      if (codex && !name.starts_with("rollout-")) return true;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
      if (codex && static_cast<uint64_t>(st.st_size) > kMaxCodexFileBytes) return true;
      out.push_back({std::move(path), mtime_of(st)});
      return true;
    });
  }
  return out;
}

void sort_newest_first(std::vector<FoundFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const FoundFile& a, const FoundFile& b) { return a.modified_ms > b.modified_ms; });
}

// ---- RFC 3339 ----

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      millis += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t offset_s = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second counts as the last second of its minute
  const int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset_s;
  return secs * 1000 + millis;
}

// ---- Regular expressions, compiled once ----

struct SystemTag {
  std::unique_ptr<RE2> element, start, open;
};

std::unique_ptr<RE2> compile(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) std::abort();  // a fixed pattern that does not compile is a programming error
  return re;
}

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
const RE2& uuid_suffix() {
  static const auto re =
      compile("(?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return *re;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

}  // namespace

// ---- Roots and discovery ----

Result<HistoryRoots> HistoryRoots::from_home(std::string_view home) {
  if (!safe_absolute_path(home)) return fail_message("Unsafe absolute file path");
  HistoryRoots roots;
  roots.home = fs::path(home);
  roots.claude = roots.home / ".claude/projects";
  roots.codex = roots.home / ".codex/sessions";
  roots.antigravity = roots.home / ".gemini/antigravity-cli/brain";
  return roots;
}

std::vector<fs::path> projects(const fs::path& dir) {
  std::vector<fs::path> out;
  list_dir(dir, [&](std::string_view name, unsigned char) {
    if (out.size() >= kMaxProjectEntries) return false;
    out.push_back(dir / name);
    return true;
  });
  return out;
}

std::vector<FoundFile> collect(const fs::path& dir, bool recurse, bool codex) {
  auto files = walk(dir, recurse, codex);
  sort_newest_first(files);
  return files;
}

uint64_t mtime(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return mtime_of(st);
}

// ---- Values and text ----

int64_t stamp(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) return parse_rfc3339(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::string file_id(const fs::path& path) {
  std::string name = name_of(path);
  std::string stem = name;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  re2::StringPiece match;
  if (uuid_suffix().Match(stem, 0, stem.size(), RE2::UNANCHORED, &match, 1))
    return std::string(match.data(), match.size());
  if (stem.starts_with("rollout-")) return stem.substr(8);
  return stem;
}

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

std::string payload_text(const Json& payload) {
  if (auto m = member_string(payload, "message")) return std::string(*m);
  if (auto t = member_string(payload, "text")) return std::string(*t);
  if (const Json* c = member(payload, "content")) return text(*c);
  return {};
}

std::string stringify(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_pretty(value);
}

std::string strip_system(std::string_view input) {
  std::string s(input);
  for (const auto& tag : system_tags()) {
    RE2::GlobalReplace(&s, *tag.element, "");
    if (RE2::PartialMatch(s, *tag.start)) RE2::GlobalReplace(&s, *tag.open, "");
  }
  RE2::GlobalReplace(&s, stray_tags(), "");
  RE2::GlobalReplace(&s, blank_runs(), "\n\n");
  return trimmed(s);
}

std::string clean_codex(std::string_view input) {
  std::string s = strip_system(input);
  RE2::Replace(&s, agents_md(), "");
  s = trimmed(s);
  for (const auto& tag : codex_tags()) {
    RE2::GlobalReplace(&s, *tag.element, "");
    s = trimmed(s);
    if (RE2::PartialMatch(s, *tag.start)) s.clear();
  }
  std::string request;
  if (RE2::PartialMatch(s, codex_request(), &request)) s = trimmed(request);
  RE2::GlobalReplace(&s, codex_image(), "");
  return trimmed(s);
}

std::string agy_user(std::string_view input) {
  static const auto request = compile("(?is)<USER_REQUEST>" TAVIK_WS "*(.*?)" TAVIK_WS "*</USER_REQUEST>");
  static const auto metadata = compile(
      "(?is)<(?:ADDITIONAL_METADATA|USER_SETTINGS_CHANGE)>.*?</(?:ADDITIONAL_METADATA|USER_SETTINGS_CHANGE)>");
  std::string s(input);
  std::string inner;
  if (RE2::PartialMatch(s, *request, &inner)) s = std::move(inner);
  RE2::GlobalReplace(&s, *metadata, "");
  return trimmed(s);
}

}  // namespace tavik::history
