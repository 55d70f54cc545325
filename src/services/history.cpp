// Where the agents keep their sessions: the roots below the home directory, the bounded walk that
// finds log files, and the folder Claude Code names after a project path.
#include "services/history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

#include "core/text.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"
#include "services/history_detail.hpp"

namespace tavik::history {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Bounds the listing in projects: after 10,000 entries the rest of the folder is ignored.
constexpr size_t kMaxProjectEntries = 10'000;
// Each entry of every listed directory counts, files and folders alike, across the whole walk, not
// per directory.
constexpr size_t kMaxWalkEntries = 100'000;
constexpr size_t kMaxWalkDepth = 32;
// Keys longer than this are cut to 200 bytes and get "-" plus a base-36 hash, so long paths still
// yield distinct names.
constexpr size_t kClaudeKeyBytes = 200;
// Only this much of a session file's head is read when looking for its working directory.
constexpr uint64_t kResolvePrefixBytes = 32'768;
constexpr size_t kResolveFilesPerFolder = 3;
constexpr const char* kSubagentsFolder = "subagents";
constexpr std::string_view kSubagentPrefix = "agent-";

std::string name_of(const fs::path& p) { return p.filename().string(); }

// The text after the last dot, when that dot is not the name's first character.
std::string_view extension_of(std::string_view name) {
  // Examples: "a.b.jsonl" gives "jsonl"; ".jsonl" and "notes" give an empty view.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Calls `entry(dir_fd, name, d_type)` for each entry of `dir` except "." and ".."; false when the
// directory cannot be opened. `entry` returns false to stop. Entries are looked at through the
// open directory, so each status costs one name's lookup, not the whole path's.
template <class F>
bool list_dir(const fs::path& dir, F&& entry) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const int fd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Returning false ends the loop early, but the directory is still closed below.
    if (!entry(fd, static_cast<const char*>(e->d_name), e->d_type)) break;
  }
  ::closedir(d);
  return true;
}

// A directory, not a link to one.
bool is_real_dir(int dir_fd, const char* name, unsigned char d_type) {
  // A DT_LNK entry returns false here, and the DT_UNKNOWN fallback uses lstat semantics, so a link
  // to a directory never counts as one.
  if (d_type == DT_DIR) return true;
  if (d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Unlike is_real_dir this follows links, so a linked project folder is accepted.
bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace detail {

uint64_t mtime_of(const struct stat& st) {
  // Times before 1970 become 0, the same value mtime gives for a file it cannot stat. Example: 2 s
  // and 500,000,000 ns give 2500 ms.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Depth-first with an explicit stack. Links to directories are never descended, so a link cycle
// cannot loop the walk. The root has depth 0 and children are pushed only while depth + 1 < 32, so
// depth 31 is the deepest listed.
std::vector<FoundFile> walk(const fs::path& root, bool recurse, bool codex) {
  std::vector<FoundFile> out;
  std::vector<std::pair<fs::path, size_t>> stack{{root, 0}};
  size_t visited = 0;
  while (!stack.empty() && visited < kMaxWalkEntries) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    list_dir(dir, [&](int dir_fd, const char* entry_name, unsigned char d_type) {
      // Once the budget is spent the callback stops this listing, and the outer loop's test ends
      // the walk.
      if (++visited > kMaxWalkEntries) return false;
      const std::string_view name(entry_name);
      if (is_real_dir(dir_fd, entry_name, d_type)) {
        if (recurse && depth + 1 < kMaxWalkDepth) stack.emplace_back(dir / name, depth + 1);
        return true;
      }
      if (extension_of(name) != "jsonl") return true;
      // Codex logs are recognised only by this name prefix, besides the extension.
      if (codex && !name.starts_with("rollout-")) return true;
      struct stat st;
      // Without AT_SYMLINK_NOFOLLOW a link to a regular .jsonl file is accepted and reported with
      // its target's time and size.
      if (::fstatat(dir_fd, entry_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return true;
      if (codex && static_cast<uint64_t>(st.st_size) > kMaxCodexFileBytes) return true;
      out.push_back({dir / name, mtime_of(st), static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(std::max<off_t>(st.st_size, 0))});
      return true;
    });
  }
  return out;
}

// Stable, so files with the same millisecond keep the order the walk found them in.
void sort_newest_first(std::vector<FoundFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const FoundFile& a, const FoundFile& b) { return a.modified_ms > b.modified_ms; });
}

bool is_regular(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const RE2& uuid_suffix() {
  // Case-insensitive and anchored at the end, so only a trailing UUID matches.
  static const auto re =
      compile("(?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return *re;
}

}  // namespace detail

// ---- Roots and discovery ----

Result<HistoryRoots> HistoryRoots::from_home(std::string_view home) {
  return for_agents(home, std::nullopt, std::nullopt);
}

Result<HistoryRoots> HistoryRoots::for_agents(std::string_view home, const std::optional<std::string>& claude_home,
                                              const std::optional<std::string>& codex_home) {
  // Each override is checked as well as home; a missing override falls back to a folder below
  // home.
  if (!safe_absolute_path(home)) return fail_message("Unsafe absolute file path");
  for (const auto* moved : {&claude_home, &codex_home})
    if (*moved && !safe_absolute_path(**moved)) return fail_message("Unsafe absolute file path");
  HistoryRoots roots;
  roots.home = fs::path(home);
  // Example: home "/home/u" with no overrides gives "/home/u/.claude/projects" and
  // "/home/u/.codex/sessions".
  roots.claude_home = claude_home ? fs::path(*claude_home) : roots.home / ".claude";
  roots.codex_home = codex_home ? fs::path(*codex_home) : roots.home / ".codex";
  roots.claude = roots.claude_home / "projects";
  roots.codex = roots.codex_home / "sessions";
  roots.antigravity = roots.home / ".gemini/antigravity-cli/brain";
  return roots;
}

// Every entry counts, files included, in directory order; an unreadable folder yields an empty
// list.
std::vector<fs::path> projects(const fs::path& dir) {
  std::vector<fs::path> out;
  list_dir(dir, [&](int, const char* name, unsigned char) {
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

// Looks one level down: for each subfolder, only <subfolder>/subagents is walked, without
// recursion, keeping files named agent-*.jsonl.
std::vector<FoundFile> collect_subagents(const fs::path& project_dir) {
  std::vector<FoundFile> out;
  list_dir(project_dir, [&](int dir_fd, const char* name, unsigned char d_type) {
    if (!is_real_dir(dir_fd, name, d_type)) return true;
    for (auto& file : walk(project_dir / name / kSubagentsFolder, false, false))
      if (file.path.filename().string().starts_with(kSubagentPrefix)) out.push_back(std::move(file));
    return true;
  });
  sort_newest_first(out);
  return out;
}

// Example: ".../proj/abc/subagents/agent-1.jsonl" gives "abc"; any other layout gives nullopt.
std::optional<std::string> subagent_parent(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (folder.filename() != kSubagentsFolder || !path.filename().string().starts_with(kSubagentPrefix))
    return std::nullopt;
  std::string parent = folder.parent_path().filename().string();
  if (parent.empty()) return std::nullopt;
  return parent;
}

bool is_title_run_folder(std::string_view folder_name) {
  // The folder is named after the run's working directory, <temp>/tavik-title-<pid>-<ns>-<n>,
  // every character but letters and digits written as "-".
  static const auto re = compile("(?:^|-)tavik-title-[0-9]+-[0-9]+-[0-9]+$");
  return RE2::PartialMatch(folder_name, *re);
}

// Order of preference: a trailing UUID in the stem, as written; otherwise the stem without
// "rollout-"; otherwise the stem. Example: "rollout-x.jsonl" gives "x".
std::string file_id(const fs::path& path) {
  std::string name = name_of(path);
  std::string stem = name;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  re2::StringPiece match;
  if (uuid_suffix().Match(stem, 0, stem.size(), RE2::UNANCHORED, &match, 1))
    return std::string(match.data(), match.size());
  // 8 is the length of "rollout-".
  if (stem.starts_with("rollout-")) return stem.substr(8);
  return stem;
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
    // Characters above the BMP become a surrogate pair: U+1F600 gives 0xD83D then 0xDE00; both
    // units carry the same code point.
    if (cp >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)), cp);
      unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), cp);
    } else {
      unit(static_cast<char16_t>(cp), cp);
    }
  }
}

// Digits come out least significant first and are reversed: 36 gives "10", 35 gives "z".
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

// NFC when compose is true, otherwise NFD; nullopt when ICU has no instance or normalisation
// fails, and callers then skip that form.
std::optional<std::string> normalized(std::string_view s, bool compose) {
  // Looked up once: ICU's lazy set-up inside the library is invisible to the thread checker.
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* found = icu::Normalizer2::getNFCInstance(status);
    return U_FAILURE(status) ? nullptr : found;
  }();
  static const icu::Normalizer2* const nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* found = icu::Normalizer2::getNFDInstance(status);
    return U_FAILURE(status) ? nullptr : found;
  }();
  const icu::Normalizer2* n = compose ? nfc : nfd;
  if (!n) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string result;
  out.toUTF8String(result);
  return result;
}

bool same_path_text(std::string_view a, std::string_view b) {
  // Byte equality first; otherwise composed and decomposed spellings of the same accented name
  // still match through their NFC forms.
  if (a == b) return true;
  auto na = normalized(a, true), nb = normalized(b, true);
  return na && nb && *na == *nb;
}

// The first string "cwd" of the first line of a file's head that has one.
std::optional<std::string> first_cwd(const fs::path& file) {
  auto head = files::read_utf8_prefix(file.string(), kResolvePrefixBytes);
  if (!head) return std::nullopt;
  std::optional<std::string> found;
  for_each_line(*head, [&](std::string_view line) {
    auto value = parse_record(line);
    // Lines that do not parse, and records without a string "cwd", are passed over.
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

// The hash is the 31-multiplier rolling hash over UTF-16 units, wrapping in 32 bits. Each unit
// gives one byte: ASCII letters and digits stay, everything else becomes "-", so a character above
// the BMP gives two dashes. Example: "/a.b" gives "-a-b".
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
  // Negating in 64 bits keeps the most negative hash valid: -2147483648 becomes 2147483648.
  key += base36(static_cast<uint64_t>(hash < 0 ? -static_cast<int64_t>(hash) : hash));
  return key;
}

// Tries the raw path, its NFC and its NFD forms, skipping repeats; each gives the hashed key and a
// form with only "/" and "." dashed. Example: "/home/u/my.app" yields the single name
// "-home-u-my-app".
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

// The first candidate name that exists as a directory wins; only then are all project folders
// scanned, which costs reading file heads.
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
      // Up to three of the newest files are tried, but only to find one that records a cwd; the
      // first such file alone decides the folder.
      if (tried++ == kResolveFilesPerFolder) break;
      auto cwd = first_cwd(file.path);
      if (!cwd) continue;
      // Text comparison only: a trailing slash or "." component makes two paths differ here.
      if (same_path_text(*cwd, path)) return folder;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace tavik::history
