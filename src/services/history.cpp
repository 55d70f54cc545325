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

#include "core/calendar.hpp"
#include "core/clock.hpp"
#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"
#include "platform/interaction.hpp"

#include <simdjson.h>

namespace tavik::history {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxProjectEntries = 10'000;
constexpr size_t kMaxWalkEntries = 100'000;
constexpr size_t kMaxWalkDepth = 32;
constexpr uint64_t kMaxCodexFileBytes = 536'870'912;
constexpr uint64_t kMaxAntigravityFileBytes = 67'108'864;
constexpr uint64_t kEdgeBytes = 196'608;
constexpr size_t kMaxListedFiles = 80;
// Summary cuts, in UTF-16 units as the host counts them (never inside a surrogate pair).
constexpr size_t kPromptUnits = 240;
constexpr size_t kTitleUnits = 80;
constexpr size_t kCodexIdTitleUnits = 28;
constexpr int64_t kRepeatWindowMs = 2'000;
constexpr size_t kClaudeKeyBytes = 200;
constexpr uint64_t kResolvePrefixBytes = 32'768;
constexpr size_t kResolveFilesPerFolder = 3;
constexpr uint64_t kSessionMetaPrefixBytes = 65'536;
constexpr uint64_t kPageBytes = 8'388'608;
// Tool inputs and outputs that are not text are shown as indented JSON. A log line can nest
// thousands deep or hold long flat arrays deep down, and indentation multiplies such a line many
// times over; these bound one rendering and the renderings of one page together.
constexpr size_t kRenderDepth = 64;
constexpr size_t kRenderedTextBytes = 1'048'576;
constexpr size_t kPageRenderedBytes = 2 * kPageBytes;
constexpr size_t kMaxSessionIdBytes = 200;
constexpr std::string_view kUntitledClaude = "(untitled session)";
constexpr std::string_view kClaudeFileExtension = ".jsonl";
constexpr std::string_view kAntigravityTranscript = ".system_generated/logs/transcript.jsonl";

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

// True when two record times lie less than the repeat window apart. Times come from the logs as
// they are, so their difference may not fit a signed 64-bit number; it is taken unsigned.
bool within_repeat_window(int64_t a, int64_t b) {
  const uint64_t distance = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                   : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return distance < static_cast<uint64_t>(kRepeatWindowMs);
}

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
  if (value.is_string()) return text_stamp(value.get_ref<const std::string&>());
  return 0;
}

int64_t text_stamp(std::string_view text) { return parse_rfc3339(text).value_or(0); }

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

namespace {

std::string stringify_within(const Json& value, size_t& budget) {
  if (value.is_string()) return value.get<std::string>();
  std::string text = to_pretty_bounded(value, {kRenderDepth, std::min(kRenderedTextBytes, budget)});
  budget -= std::min(budget, text.size());
  return text;
}

}  // namespace

std::string stringify(const Json& value) {
  size_t budget = kRenderedTextBytes;
  return stringify_within(value, budget);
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


// ---- Claude project folders ----

namespace {

// UTF-16 code units of `s` (invalid bytes count as U+FFFD).
template <class F>
void for_each_utf16(std::string_view s, F&& unit) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = decode_utf8(s, i, len);
    i += len;
    if (cp >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)), cp);
      unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), cp);
    } else {
      unit(static_cast<char16_t>(cp), cp);
    }
  }
}

std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> normalized(std::string_view s, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string result;
  out.toUTF8String(result);
  return result;
}

bool same_path_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto na = normalized(a, true), nb = normalized(b, true);
  return na && nb && *na == *nb;
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One log line as a record; a line nested deeper than logs hold is skipped unparsed.
std::optional<Json> parse_record(std::string_view line) {
  if (!json_nesting_within(line, kMaxLogRecordDepth)) return std::nullopt;
  return try_parse_json(line);
}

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

// The first string "cwd" of the first line of a file's head that has one.
std::optional<std::string> first_cwd(const fs::path& file) {
  auto head = files::read_utf8_prefix(file.string(), kResolvePrefixBytes);
  if (!head) return std::nullopt;
  std::optional<std::string> found;
  for_each_line(*head, [&](std::string_view line) {
    auto value = parse_record(line);
    if (!value) return true;
    if (auto cwd = member_string(*value, "cwd")) {
      found = std::string(*cwd);
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace

std::string claude_project_key(std::string_view path) {
  std::string key;
  int32_t hash = 0;
  for_each_utf16(path, [&](char16_t unit, char32_t cp) {
    hash = static_cast<int32_t>(static_cast<uint32_t>(hash) * 31u + unit);
    const bool alnum = cp < 0x80 && std::isalnum(static_cast<unsigned char>(cp));
    key.push_back(alnum ? static_cast<char>(cp) : '-');
  });
  if (key.size() <= kClaudeKeyBytes) return key;
  key.resize(kClaudeKeyBytes);
  key += '-';
  key += base36(static_cast<uint64_t>(hash < 0 ? -static_cast<int64_t>(hash) : hash));
  return key;
}

std::vector<std::string> claude_project_names(std::string_view path) {
  std::vector<std::string> forms{std::string(path)};
  for (bool compose : {true, false})
    if (auto n = normalized(path, compose)) forms.push_back(std::move(*n));
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  std::vector<std::string> seen_forms;
  for (const auto& form : forms) {
    if (std::find(seen_forms.begin(), seen_forms.end(), form) != seen_forms.end()) continue;
    seen_forms.push_back(form);
    add(claude_project_key(form));
    std::string dashed = form;
    std::replace(dashed.begin(), dashed.end(), '/', '-');
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    add(std::move(dashed));
  }
  return names;
}

std::optional<fs::path> resolve_claude_project(const HistoryRoots& roots, std::string_view path) {
  for (const auto& name : claude_project_names(path)) {
    fs::path dir = roots.claude / name;
    if (is_dir(dir)) return dir;
  }
  // Folders whose name was cut or changed: recognise them by the working directory their newest
  // sessions record.
  for (const auto& folder : projects(roots.claude)) {
    auto files = collect(folder, false, false);
    size_t tried = 0;
    for (const auto& file : files) {
      if (tried++ == kResolveFilesPerFolder) break;
      auto cwd = first_cwd(file.path);
      if (!cwd) continue;
      if (same_path_text(*cwd, path)) return folder;
      break;
    }
  }
  return std::nullopt;
}

// ---- Session listing ----

namespace {

using simdjson::dom::element;

std::optional<std::string_view> str(element e, const char* key) {
  std::string_view v;
  if (e[key].get_string().get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

bool is_true(element e, const char* key) {
  bool v = false;
  return e[key].get_bool().get(v) == simdjson::SUCCESS && v;
}

int64_t stamp_of(element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::INT64: return int64_t(e);
    case simdjson::dom::element_type::UINT64: {
      uint64_t v = uint64_t(e);
      return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    case simdjson::dom::element_type::STRING:
      return parse_rfc3339(std::string_view(e)).value_or(0);
    default: return 0;
  }
}

// text() over a parsed element.
std::string text_of(element e) {
  std::string_view sv;
  if (e.get_string().get(sv) == simdjson::SUCCESS) return std::string(sv);
  simdjson::dom::array items;
  if (e.get_array().get(items) != simdjson::SUCCESS) return {};
  std::string out;
  for (element item : items) {
    if (item.get_string().get(sv) == simdjson::SUCCESS) {
      out += sv;
    } else if (auto t = str(item, "text")) {
      out += *t;
    }
  }
  return trimmed(out);
}

std::string payload_text_of(element payload) {
  if (auto m = str(payload, "message")) return std::string(*m);
  if (auto t = str(payload, "text")) return std::string(*t);
  element content;
  if (payload["content"].get(content) == simdjson::SUCCESS) return text_of(content);
  return {};
}

Json to_json(element e) {
  auto value = try_parse_json(simdjson::minify(e));
  return value ? std::move(*value) : Json();
}

const RE2& command_prompt() {
  static const auto re = compile("(?i)^" TAVIK_WS "*<command-(?:name|message|args)\\b");
  return *re;
}

struct Summary {
  std::optional<std::string> session_id, cwd, title, model;
  std::string first_prompt, last_prompt;
  int64_t messages = 0;
  int64_t latest = 0;
  Json branch;  // null until found
  bool have_branch = false;
  // Codex: the previous prompt, to skip the same message reported twice.
  std::optional<std::string> prev_prompt;
  int64_t prev_prompt_ts = 0;
};

void add_prompt(Summary& s, std::string prompt) {
  if (s.first_prompt.empty()) s.first_prompt = utf16_prefix(prompt, kPromptUnits);
  s.last_prompt = utf16_prefix(prompt, kPromptUnits);
}

void scan_claude(Summary& s, element r) {
  std::string_view type = str(r, "type").value_or("");
  if (type == "ai-title") {
    if (auto t = str(r, "title")) s.title = std::string(*t);
  }
  if (!s.have_branch) {
    element branch;
    if (r["gitBranch"].get(branch) == simdjson::SUCCESS) {
      s.branch = to_json(branch);
      s.have_branch = true;
    }
  }
  if (!s.cwd)
    if (auto cwd = str(r, "cwd")) s.cwd = std::string(*cwd);
  if (type == "assistant") {
    std::string_view model;
    if (r.at_pointer("/message/model").get_string().get(model) == simdjson::SUCCESS && !model.empty() &&
        model != "<synthetic>")
      s.model = std::string(model);
  }
  if ((type != "user" && type != "assistant") || is_true(r, "isSidechain")) return;
  ++s.messages;
  if (type != "user") return;
  element content;
  if (r.at_pointer("/message/content").get(content) != simdjson::SUCCESS) return;
  simdjson::dom::array items;
  if (content.get_array().get(items) == simdjson::SUCCESS)
    for (element item : items)
      if (str(item, "type") == "tool_result") return;
  if (is_true(r, "isMeta") || is_true(r, "isCompactSummary")) return;
  std::string prompt = strip_system(text_of(content));
  if (prompt.empty() || RE2::PartialMatch(prompt, command_prompt())) return;
  add_prompt(s, std::move(prompt));
}

void scan_codex(Summary& s, element r, int64_t ts) {
  std::string_view type = str(r, "type").value_or("");
  element payload;
  const bool has_payload = r["payload"].get(payload) == simdjson::SUCCESS;
  std::string_view ptype = has_payload ? str(payload, "type").value_or("") : std::string_view();
  if (type == "session_meta" && has_payload) {
    if (auto id = str(payload, "id")) s.session_id = std::string(*id);
    if (auto cwd = str(payload, "cwd")) s.cwd = std::string(*cwd);
  }
  if (type == "turn_context" && has_payload) {
    if (auto model = str(payload, "model"); model && !model->empty()) s.model = std::string(*model);
  }
  if (!s.cwd) {
    if (auto cwd = has_payload ? str(payload, "cwd") : std::nullopt) {
      s.cwd = std::string(*cwd);
    } else if (auto rcwd = str(r, "cwd")) {
      s.cwd = std::string(*rcwd);
    }
  }
  const bool is_message = type == "response_item" && ptype == "message";
  const std::string_view role = is_message ? str(payload, "role").value_or("") : std::string_view();
  if ((type == "event_msg" && ptype == "user_message") || (is_message && role == "user")) {
    std::string prompt = clean_codex(payload_text_of(payload));
    if (prompt.empty()) return;
    if (s.prev_prompt && *s.prev_prompt == prompt && within_repeat_window(ts, s.prev_prompt_ts)) return;
    ++s.messages;
    s.prev_prompt = prompt;
    s.prev_prompt_ts = ts;
    add_prompt(s, std::move(prompt));
  } else if (is_message && role == "assistant") {
    ++s.messages;
  }
}

// The summary of one session file, or nullopt when it cannot be read.
std::optional<Json> summarize(const FoundFile& file, bool claude, const HistoryRoots& roots,
                              const std::optional<std::string>& project, simdjson::dom::parser& parser) {
  auto edges = files::read_utf8_edges(file.path.string(), kEdgeBytes, kEdgeBytes);
  if (!edges) return std::nullopt;
  Summary s;
  for (const std::string* part : {&edges->head, &edges->tail}) {
    if (part->empty()) continue;
    // One padded copy lets every line parse in place.
    simdjson::padded_string buffer(*part);
    std::string_view data(buffer.data(), buffer.size());
    for_each_line(data, [&](std::string_view line) {
      element r;
      if (parser.parse(line.data(), line.size(), false).get(r) != simdjson::SUCCESS) return true;
      element ts_el;
      int64_t ts = r["timestamp"].get(ts_el) == simdjson::SUCCESS ? stamp_of(ts_el) : 0;
      s.latest = std::max(s.latest, ts);
      if (claude) {
        scan_claude(s, r);
      } else {
        scan_codex(s, r, ts);
      }
      return true;
    });
  }
  std::string title;
  if (s.title) {
    title = *s.title;
  } else if (!s.first_prompt.empty()) {
    title = utf16_prefix(s.first_prompt, kTitleUnits);
  } else if (claude) {
    title = std::string(kUntitledClaude);
  } else {
    title = utf16_prefix(file_id(file.path), kCodexIdTitleUnits);
  }
  std::string cwd;
  if (s.cwd) {
    cwd = *s.cwd;
  } else if (project) {
    cwd = *project;
  } else if (claude) {
    cwd = file.path.parent_path().filename().string();
  } else {
    cwd = roots.home.string();
  }
  std::string id;
  if (claude) {
    std::string name = file.path.filename().string();
    id = name.substr(0, name.size() - kClaudeFileExtension.size());
  } else {
    id = s.session_id ? *s.session_id : file_id(file.path);
  }
  const uint64_t modified = claude || s.latest < 1 ? file.modified_ms : static_cast<uint64_t>(s.latest);
  Json summary = Json::object();
  summary["engine"] = claude ? "claude" : "codex";
  summary["sessionId"] = std::move(id);
  summary["cwd"] = std::move(cwd);
  summary["title"] = std::move(title);
  summary["firstPrompt"] = std::move(s.first_prompt);
  summary["lastPrompt"] = std::move(s.last_prompt);
  summary["messageCount"] = edges->truncated ? int64_t{-1} : s.messages;
  summary["modified"] = modified;
  summary["gitBranch"] = claude ? std::move(s.branch) : Json();
  summary["model"] = s.model ? Json(*s.model) : Json();
  return summary;
}

}  // namespace

Result<Json> list_sessions(const HistoryRoots& roots, std::string_view engine,
                           const std::optional<std::string>& project) {
  std::vector<FoundFile> found;
  bool claude = false;
  if (engine == "antigravity") return Json::array();
  if (engine == "claude") {
    claude = true;
    if (project) {
      if (!safe_absolute_path(*project)) return fail_message("Unsafe absolute file path");
      if (auto folder = resolve_claude_project(roots, *project)) found = collect(*folder, false, false);
    } else {
      for (const auto& folder : projects(roots.claude)) {
        auto files = walk(folder, false, false);
        found.insert(found.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
      }
      sort_newest_first(found);
    }
  } else if (engine == "codex") {
    found = collect(roots.codex, true, true);
  } else {
    return fail_message("Invalid provider");
  }
  if (found.size() > kMaxListedFiles) found.resize(kMaxListedFiles);
  simdjson::dom::parser parser;
  Json out = Json::array();
  for (const auto& file : found)
    if (auto summary = summarize(file, claude, roots, project, parser)) out.push_back(std::move(*summary));
  return out;
}

// ---- Transcripts ----

namespace {

std::string uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing sensible can go on
    }
    got += static_cast<size_t>(n);
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

Json block(std::string_view role, std::string_view kind, std::string text, int64_t ts, Json label) {
  Json b = Json::object();
  b["id"] = "native-hist-" + uuid_v4();
  b["role"] = role;
  b["kind"] = kind;
  b["text"] = std::move(text);
  b["ts"] = ts > 0 ? ts : static_cast<int64_t>(now_ms());
  b["label"] = std::move(label);
  b["toolUseId"] = nullptr;
  return b;
}

Json label_of(const Json& record, std::string_view key) {
  if (auto name = member_string(record, key)) return std::string(*name);
  return nullptr;
}

const Json& at(const Json& value, std::string_view key) {
  static const Json null;
  const Json* m = member(value, key);
  return m ? *m : null;
}

// Where a block came from, for the Codex duplicate user text.
enum class Source { Other, EventMsg, ResponseItem };

struct Made {
  Json block;
  Source source = Source::Other;
};

void push(std::vector<Made>& out, std::string_view role, std::string_view kind, std::string text,
          int64_t ts, Json label = nullptr, Source source = Source::Other) {
  if (text.empty()) return;
  out.push_back({block(role, kind, std::move(text), ts, std::move(label)), source});
}

// `render_budget`: bytes the page's rendered JSON texts may still take.
std::vector<Made> blocks_from_record(std::string_view engine, const Json& r, size_t& render_budget) {
  std::vector<Made> out;
  auto stringify = [&](const Json& value) { return stringify_within(value, render_budget); };
  if (engine == "antigravity") {
    const int64_t ts = stamp(at(r, "created_at"));
    auto type = member_string(r, "type").value_or("");
    if (type == "USER_INPUT") {
      push(out, "user", "text", agy_user(text(at(r, "content"))), ts);
    } else if (type == "PLANNER_RESPONSE") {
      push(out, "assistant", "thinking", text(at(r, "thinking")), ts);
      push(out, "assistant", "text", text(at(r, "content")), ts);
      if (const Json* calls = member(r, "tool_calls"); calls && calls->is_array())
        for (const auto& call : *calls) push(out, "assistant", "tool_use", stringify(at(call, "args")), ts, label_of(call, "name"));
    } else if (member_string(r, "source") == "MODEL" && type != "CHECKPOINT") {
      std::string content = trimmed(text(at(r, "content")));
      std::string label = type.empty() ? "result" : std::string(type);
      std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
      push(out, "tool", "tool_result", std::move(content), ts, label);
    }
    return out;
  }
  const int64_t ts = stamp(at(r, "timestamp"));
  auto type = member_string(r, "type").value_or("");
  if (engine == "claude") {
    if (at(r, "isSidechain") == true || at(r, "isCompactSummary") == true) return out;
    const Json& content = at(at(r, "message"), "content");
    if (type == "assistant") {
      if (!content.is_array()) return out;
      for (const auto& item : content) {
        auto kind = member_string(item, "type").value_or("");
        if (kind == "thinking") {
          push(out, "assistant", "thinking", text(at(item, "thinking")), ts);
        } else if (kind == "tool_use") {
          push(out, "assistant", "tool_use", stringify(at(item, "input")), ts, label_of(item, "name"));
        } else if (kind == "text") {
          push(out, "assistant", "text", text(at(item, "text")), ts);
        }
      }
    } else if (type == "user" && at(r, "isMeta") != true) {
      push(out, "user", "text", strip_system(text(content)), ts);
    }
    return out;
  }
  // Codex
  const Json& payload = at(r, "payload");
  auto ptype = member_string(payload, "type").value_or("");
  if (type == "event_msg") {
    if (ptype == "item_completed") {
      const Json& item = at(payload, "item");
      auto itype = member_string(item, "type").value_or("");
      if (itype == "imageView" || itype == "ImageView")
        if (auto read = interaction::codex_image_read_payload(at(item, "path")))
          push(out, "assistant", "tool_use", std::move(*read), ts, "Read");
    } else if (ptype == "user_message") {
      push(out, "user", "text", clean_codex(payload_text(payload)), ts, nullptr, Source::EventMsg);
    }
  } else if (type == "response_item") {
    if (ptype == "function_call_output") {
      push(out, "tool", "tool_result", stringify(at(payload, "output")), ts);
    } else if (ptype == "function_call") {
      push(out, "assistant", "tool_use", stringify(at(payload, "arguments")), ts, label_of(payload, "name"));
    } else if (ptype == "reasoning") {
      push(out, "assistant", "thinking", text(at(payload, "summary")), ts);
    } else if (ptype == "message") {
      // Codex also logs its own developer and system instructions as messages; a transcript shows
      // only what the user and the agent said.
      auto role = member_string(payload, "role").value_or("");
      if (role == "user") {
        push(out, "user", "text", clean_codex(payload_text(payload)), ts, nullptr, Source::ResponseItem);
      } else if (role == "assistant") {
        push(out, "assistant", "text", payload_text(payload), ts);
      }
    }
  }
  return out;
}

bool valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSessionIdBytes && id.find('\0') == std::string_view::npos &&
         id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

const RE2& conversation_id() {
  static const auto re = compile(
      "(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return *re;
}

std::optional<fs::path> find_claude_file(const HistoryRoots& roots, const std::optional<std::string>& project,
                                         std::string_view session) {
  const std::string name = std::string(session) + std::string(kClaudeFileExtension);
  if (project)
    for (const auto& folder : claude_project_names(*project)) {
      fs::path candidate = roots.claude / folder / name;
      if (is_regular(candidate)) return candidate;
    }
  std::optional<fs::path> best;
  uint64_t best_ms = 0;
  for (const auto& folder : projects(roots.claude)) {
    fs::path candidate = folder / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t ms = mtime_of(st);
    if (!best || ms >= best_ms) {
      best = std::move(candidate);
      best_ms = ms;
    }
  }
  return best;
}

bool has_session_meta(const fs::path& file, std::string_view session) {
  auto head = files::read_utf8_prefix(file.string(), kSessionMetaPrefixBytes);
  if (!head) return false;
  bool found = false;
  for_each_line(*head, [&](std::string_view line) {
    auto value = parse_record(line);
    if (value && member_string(*value, "type") == "session_meta" &&
        member_string(at(*value, "payload"), "id") == session) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

std::optional<fs::path> find_codex_file(const HistoryRoots& roots, std::string_view session) {
  const auto files = walk(roots.codex, true, true);
  std::optional<fs::path> best;
  uint64_t best_ms = 0;
  std::vector<const FoundFile*> unnamed;
  for (const auto& file : files) {
    std::string stem = file.path.filename().string();
    stem.resize(stem.size() - kClaudeFileExtension.size());
    if (!RE2::PartialMatch(stem, uuid_suffix())) {
      unnamed.push_back(&file);
      continue;
    }
    if (file_id(file.path) == session && (!best || file.modified_ms > best_ms)) {
      best = file.path;
      best_ms = file.modified_ms;
    }
  }
  if (best) return best;
  for (const FoundFile* file : unnamed)
    if (has_session_meta(file->path, session)) return file->path;
  return std::nullopt;
}

}  // namespace

Result<TranscriptPage> load_transcript_page(const HistoryRoots& roots, std::string_view engine,
                                            const std::optional<std::string>& project,
                                            std::string_view session, std::optional<uint64_t> cursor) {
  if (project && !safe_absolute_path(*project)) return fail_message("Unsafe absolute file path");
  if (!valid_session_id(session)) return fail_message("Invalid session id");
  std::optional<fs::path> file;
  std::optional<uint64_t> ceiling;
  if (engine == "antigravity") {
    if (!RE2::FullMatch(session, conversation_id())) return fail_message("Invalid Antigravity conversation id");
    file = roots.antigravity / std::string(session) / std::string(kAntigravityTranscript);
    ceiling = kMaxAntigravityFileBytes;
  } else if (engine == "claude") {
    file = find_claude_file(roots, project, session);
  } else if (engine == "codex") {
    file = find_codex_file(roots, session);
    ceiling = kMaxCodexFileBytes;
  } else {
    return fail_message("Invalid provider");
  }
  TranscriptPage page;
  if (!file || cursor == uint64_t{0}) return page;
  auto window = files::read_jsonl_window(file->string(), cursor, kPageBytes, ceiling);
  if (!window) return page;  // a vanished or unreadable log reads as an empty page

  const bool codex = engine == "codex";
  std::optional<std::string> open_turn;
  std::optional<std::string> prev_user_text;
  int64_t prev_user_ts = 0;
  Source prev_user_source = Source::Other;
  size_t render_budget = kPageRenderedBytes;
  for (const auto& [offset, record] : window->records) {
    (void)offset;
    std::optional<std::string> turn = open_turn;
    if (codex) {
      const Json& payload = at(record, "payload");
      auto turn_id = member_string(payload, "turn_id");
      if (turn_id) turn = std::string(*turn_id);
      if (member_string(record, "type") == "event_msg") {
        auto ptype = member_string(payload, "type");
        if (ptype == "turn_started" && turn_id) {
          open_turn = std::string(*turn_id);
        } else if ((ptype == "turn_complete" || ptype == "turn_aborted") && turn_id && open_turn == *turn_id) {
          open_turn.reset();
        }
      }
    }
    for (auto& made : blocks_from_record(engine, record, render_budget)) {
      if (codex && made.block["role"] == "user" && made.source != Source::Other) {
        const std::string& t = made.block["text"].get_ref<const std::string&>();
        const int64_t ts = made.block["ts"].get<int64_t>();
        const bool repeat = prev_user_text && *prev_user_text == t && within_repeat_window(ts, prev_user_ts) &&
                            prev_user_source != Source::Other && prev_user_source != made.source;
        prev_user_text = t;
        prev_user_ts = ts;
        prev_user_source = made.source;
        if (repeat) continue;
      }
      if (codex && turn) made.block["providerTurnId"] = *turn;
      page.blocks.push_back(std::move(made.block));
    }
  }
  if (window->start > 0) page.before = window->start;
  return page;
}

Result<Json> load_transcript(const HistoryRoots& roots, std::string_view engine,
                             const std::optional<std::string>& project, std::string_view session) {
  auto page = load_transcript_page(roots, engine, project, session, std::nullopt);
  if (!page) return fail(page.error());
  return std::move(page->blocks);
}

}  // namespace tavik::history
