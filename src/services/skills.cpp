/*
 * Finds agent skills, each a folder holding a SKILL.md file, under the Codex and Claude homes,
 * /etc/codex and the folders above each project, and lists, reads, saves and deletes them. `roots`
 * fixes the search order, and `discover` walks it through `usable` and `examine`. `examine` takes
 * a title from the front matter or first heading and records the device and inode of folder and
 * file. `resolve` maps a path back to the first root that would list it, and `current` compares
 * those identities again so `read`, `write` and `remove` refuse a skill that changed in between.
 */
#include "services/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "core/text.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"
#include "services/fs.hpp"

namespace tavik {

namespace {

constexpr size_t kMaxPathUnits = 4096;
// Front matter and the first heading are searched only within this many UTF-16 units at the start
// of SKILL.md.
constexpr size_t kMaxScannedUnits = 64'000;
// Every character is at most 3 bytes per UTF-16 unit, so this much of a file holds the units a
// listing looks at (and the partial character at its end, if any, is dropped).
constexpr size_t kScannedBytes = kMaxScannedUnits * 3 + 3;
// Names read from one skills folder: a folder of a million entries is not listed whole.
constexpr size_t kMaxEntriesPerRoot = 10'000;
constexpr std::string_view kCappedSource = "capped";
constexpr std::string_view kCappedName = "More skills not listed";
// valid_revision accepts only exactly this many characters of 0-9 and a-f.
constexpr size_t kRevisionLength = 64;
// Locale of the ICU collator that orders listings; Collator falls back to code-unit order when it
// cannot be opened.
constexpr const char* kCollationLocale = "en-US";
constexpr std::string_view kSkillFile = "SKILL.md";

constexpr std::string_view kUnavailable = "This skill is not available for this action";
constexpr std::string_view kChangedWhileReading = "Skill changed while it was being read";
constexpr std::string_view kChangedBeforeSave = "This skill changed on disk. Reload it before saving.";
constexpr std::string_view kChangedBeforeDelete = "This skill changed on disk. Reload it before deleting.";

std::unexpected<Error> fail_text(std::string_view text) { return fail_message(std::string(text)); }

// The blanks of `trim`, as a character class for the front-matter expressions.
#define TAVIK_SKILL_WS \
  "[\\x{09}-\\x{0d}\\x{20}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]"
// Line ends for the key and heading patterns: CR, LF, U+2028 and U+2029, so a key counts only at
// the start of a line.
#define TAVIK_SKILL_EOL "\\r\\n\\x{2028}\\x{2029}"

// The patterns are never destroyed: service workers may match with them while the engine's exit
// runs static destructors.
const RE2& block_pattern() {
  // The text must open with ---, optional blanks (CR included), a newline, then the shortest run
  // up to a newline followed by ---. Example: "---\nname: x\n---\nbody" captures "name: x"; a
  // leading blank line means no block.
  static const RE2& re = *new RE2("^---" TAVIK_SKILL_WS "*\\n([\\s\\S]*?)\\n---");
  return re;
}

// A key matches at the block's start or after a line end, and its value is the rest of that line
// after the colon and blanks; any key other than "name" gets the description pattern.
const RE2& key_pattern(std::string_view key) {
#define TAVIK_SKILL_KEY(k) \
  "(?:^|[" TAVIK_SKILL_EOL "])" k ":" TAVIK_SKILL_WS "*([^" TAVIK_SKILL_EOL "]+)(?:$|[" TAVIK_SKILL_EOL "])"
  static const RE2& name = *new RE2(TAVIK_SKILL_KEY("name"));
  static const RE2& description = *new RE2(TAVIK_SKILL_KEY("description"));
#undef TAVIK_SKILL_KEY
  return key == "name" ? name : description;
}

// Matches a line starting with one # and at least one blank, so "# Title" gives Title while "##
// Part" and "#Title" do not match.
const RE2& heading_pattern() {
  static const RE2& re = *new RE2("(?:^|[" TAVIK_SKILL_EOL "])#" TAVIK_SKILL_WS "+([^" TAVIK_SKILL_EOL "]+)(?:$|[" TAVIK_SKILL_EOL "])");
  return re;
}

// PartialMatch finds the earliest match anywhere in the text; only the first capture group is
// returned, nullopt when nothing matches.
std::optional<std::string> first_group(const RE2& re, std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(text, re, &group)) return std::nullopt;
  return group;
}

using files::lies_within;

// At most 10,000 names are taken in the order readdir returns them, so which ones a larger folder
// keeps depends on that order; a folder that cannot be opened yields none.
std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (names.size() < kMaxEntriesPerRoot) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // byte order, a prefix first
  return names;
}

// The first `limit` bytes of a regular file, the file itself and not a link to one.
std::optional<std::string> read_start(const std::string& path, size_t limit) {
  // O_NOFOLLOW fails on a link as the last component, and O_NONBLOCK keeps the open from waiting
  // on a FIFO, which the regular-file check then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Sized from fstat, so bytes appended later are not read, and a negative size counts as zero;
    // the loop stops at end of file or on an error, and the string is cut to what arrived.
    std::string bytes(std::min(limit, static_cast<size_t>(std::max<off_t>(st.st_size, 0))), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// A project skills folder and the folder holding it (".claude") belong to the user: one that
// another user made in a shared parent (a folder under /tmp) is theirs, not the project's.
bool owned_by_user(const std::string& skills_real) {
  // Both the skills folder and its parent must belong to the effective user; stat follows links,
  // so the targets' owners are compared. Example: /tmp/p/.claude/skills checks itself and
  // /tmp/p/.claude.
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::stat(skills_real.c_str(), &st) != 0 || st.st_uid != me) return false;
  const size_t slash = skills_real.rfind('/');
  const std::string parent = slash == 0 ? "/" : skills_real.substr(0, slash);
  return ::stat(parent.c_str(), &st) == 0 && st.st_uid == me;
}

// Milliseconds since the epoch as a double: 1 s and 500,000,000 ns give 1500. Times before 1970,
// or results that are not finite, give 0.
double mtime(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  const double ms = (static_cast<double>(st.st_mtim.tv_sec) +
                     static_cast<double>(st.st_mtim.tv_nsec) / 1'000'000'000.0) * 1'000.0;
  return std::isfinite(ms) ? ms : 0;
}

bool is_project_source(std::string_view source) { return source.ends_with("-project"); }

// Whether discovery takes skills from `root` at all.
bool usable(const SkillStore::Root& root) {
  // A skills folder that is a link out of its agent's folder is not that agent's folder.
  auto skills_real = files::canonical_path(root.skills_dir);
  // Both folders are resolved through links; a skills folder whose real path falls outside its
  // base folder is skipped, and project roots must also pass owned_by_user.
  auto base_real = files::canonical_path(root.base_dir);
  if (!skills_real || !base_real || !lies_within(*skills_real, *base_real)) return false;
  return !root.project || owned_by_user(*skills_real);
}

// The entry `entry` of `root` as a skill, or nullopt when it is none. The name and description
// are read only `with_text`.
std::optional<SkillStore::Found> examine(const SkillStore::Root& root, const std::string& entry, bool with_text) {
  using safe_file::join;
  std::string dir = join(root.skills_dir, entry);
  struct stat followed, dir_st, file_st;
  // stat follows a link, so a link to a folder is accepted as a skill folder; lstat then records
  // the link itself, whose identity current checks later and whose type tells remove to unlink it.
  if (::stat(dir.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode)) return std::nullopt;
  if (::lstat(dir.c_str(), &dir_st) != 0) return std::nullopt;
  std::string file = join(dir, kSkillFile);
  // SKILL.md itself must be a regular file, not a link, no larger than kMaxSkillBytes; an entry
  // failing any check is simply not a skill.
  if (::lstat(file.c_str(), &file_st) != 0 || !S_ISREG(file_st.st_mode) ||
      static_cast<uint64_t>(file_st.st_size) > kMaxSkillBytes)
    return std::nullopt;
  auto bytes = read_start(file, kScannedBytes);
  if (!bytes) return std::nullopt;

  SkillStore::Found f;
  f.skill.engine = root.engine;
  f.skill.source = root.source;
  if (with_text) {
    // A character cut at the end of the read bytes is dropped before the text is cut to 64,000
    // UTF-16 units.
    const std::string text = utf16_prefix(files::utf8_without_partial_suffix(*bytes), kMaxScannedUnits);
    // Without a name key the entry name is used, with invalid UTF-8 replaced; the description
    // falls back to the first level-one heading, and keeps its default when neither exists.
    f.skill.name = skills::frontmatter(text, "name").value_or(utf8_lossy(entry));
    if (auto description = skills::frontmatter(text, "description")) {
      f.skill.description = std::move(*description);
    } else if (auto heading = first_group(heading_pattern(), text)) {
      f.skill.description = std::string(trim(*heading));
    }
  }
  f.skill.path = std::move(dir);
  f.skill.file_path = std::move(file);
  f.skill.root_path = root.skills_dir;
  f.skill.updated_at = mtime(file_st);
  f.skill.read_only = root.read_only;
  // Device and inode of the entry as lstat saw it (the link itself for a linked folder) and of
  // SKILL.md; current compares them again before a read, save or delete goes ahead.
  f.dir_dev = dir_st.st_dev;
  f.dir_ino = dir_st.st_ino;
  f.file_dev = file_st.st_dev;
  f.file_ino = file_st.st_ino;
  f.dir_is_link = S_ISLNK(dir_st.st_mode);
  return f;
}

// Compares texts for display order; falls back to UTF-16 code-unit order without a collator.
class Collator {
 public:
  Collator() {
    UErrorCode status = U_ZERO_ERROR;
    collator_ = ucol_open(kCollationLocale, &status);
    if (U_FAILURE(status)) {
      if (collator_) ucol_close(collator_);
      collator_ = nullptr;
    }
  }
  ~Collator() {
    if (collator_) ucol_close(collator_);
  }
  Collator(const Collator&) = delete;
  Collator& operator=(const Collator&) = delete;

  int compare(std::string_view a, std::string_view b) const {
    if (collator_) {
      UErrorCode status = U_ZERO_ERROR;
      const auto r = ucol_strcollUTF8(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                      static_cast<int32_t>(b.size()), &status);
      if (U_SUCCESS(status)) return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
    }
    return compare_utf16(a, b);
  }

 private:
  // Code points from U+10000 up become surrogate pairs: U+1F600 lies 0xF600 above 0x10000, giving
  // 0xD83D then 0xDE00. Unit-by-unit comparison then puts such characters before U+E000 to U+FFFF.
  static std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
      size_t len = 1;
      const char32_t cp = decode_utf8(s, i, len);
      i += len;
      if (cp >= 0x10000) {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        out += static_cast<char16_t>(cp);
      }
    }
    return out;
  }
  static int compare_utf16(std::string_view a, std::string_view b) {
    const auto ua = to_utf16(a), ub = to_utf16(b);
    return ua < ub ? -1 : ua > ub ? 1 : 0;
  }

  UCollator* collator_ = nullptr;
};

// True only when folder and SKILL.md are still the same inodes on the same devices as when
// examined, and SKILL.md is still a regular file; a folder or file replaced by rename fails it.
bool current(const SkillStore::Found& found) {
  struct stat dir, file;
  if (::lstat(found.skill.path.c_str(), &dir) != 0) return false;
  if (::lstat(found.skill.file_path.c_str(), &file) != 0) return false;
  return S_ISREG(file.st_mode) && dir.st_dev == found.dir_dev && dir.st_ino == found.dir_ino &&
         file.st_dev == found.file_dev && file.st_ino == found.file_ino;
}

// A home override as the store uses it: absolute, and lexically normalised when possible.
std::string absolute_home(const std::string& given, const std::string& home) {
  // A relative override is joined to the working directory, or to home when that cannot be read;
  // if normalize_path refuses the result (invalid UTF-8, too long) it is kept as joined.
  std::string path = given;
  if (!path.starts_with('/')) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    path = safe_file::join(ec ? home : cwd.string(), path);
  }
  if (auto normal = skills::normalize_path(path)) return *normal;
  return path;
}

}  // namespace

namespace skills {

// The value is trimmed and one pair of matching quotes removed: name: "My skill" gives My skill,
// while name: "" or a value of only blanks gives nullopt.
std::optional<std::string> frontmatter(std::string_view text, std::string_view key) {
  auto block = first_group(block_pattern(), text);
  if (!block) return std::nullopt;
  auto value = first_group(key_pattern(key), *block);
  if (!value) return std::nullopt;
  std::string_view v = trim(*value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v.remove_prefix(1);
    v.remove_suffix(1);
  }
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Lexical only, nothing is looked up on disk. Empty parts and . are dropped, and .. removes the
// previous part and is ignored at the root: /a//b/./../c/ gives /a/c, and /.. gives /.
std::optional<std::string> normalize_path(std::string_view path) {
  if (!is_valid_utf8(path) || !path.starts_with('/') || path.find('\0') != std::string_view::npos ||
      utf16_len(path) > kMaxPathUnits)
    return std::nullopt;
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const auto part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (auto part : kept) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

// Walks upward from the normalised path, keeping each folder, up to one holding .git (any kind of
// entry), stop_at, or /. With .git in /home/u/proj and stop_at /home/u, /home/u/proj/sub gives
// itself and /home/u/proj; without .git it also gives /home/u.
std::vector<std::string> ancestors(std::string_view path, std::string_view stop_at) {
  std::vector<std::string> out;
  auto normal = normalize_path(path);
  if (!normal) return out;
  std::string dir = *normal;
  for (;;) {
    out.push_back(dir);
    struct stat st;
    if (::stat(safe_file::join(dir, ".git").c_str(), &st) == 0) break;
    if (dir == stop_at) break;
    if (dir == "/") {
      // Neither a repository nor the home above it: where such a project begins is unknown, and
      // the folders above it (/tmp, /) are shared with everyone. Only the project itself counts.
      if (!stop_at.empty()) out.resize(1);
      break;
    }
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return out;
}

// Uppercase hex is refused, as is any length other than 64.
bool valid_revision(std::string_view revision) {
  if (revision.size() != kRevisionLength) return false;
  return std::all_of(revision.begin(), revision.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json to_json(const Skill& skill) {
  Json j = Json::object();
  j["engine"] = skill.engine;
  j["source"] = skill.source;
  j["name"] = skill.name;
  j["description"] = skill.description;
  j["path"] = skill.path;
  j["filePath"] = skill.file_path;
  j["rootPath"] = skill.root_path;
  j["readOnly"] = skill.read_only;
  j["updatedAt"] = std::isfinite(skill.updated_at) ? Json(skill.updated_at) : Json(nullptr);
  return j;
}

// Only source, name, description and the read-only flag are set. Example: left_out 1 gives "1 more
// folder entry was not looked at."
Json capped_entry(size_t left_out) {
  Skill marker;
  marker.source = kCappedSource;
  marker.name = kCappedName;
  marker.description = "Only the first " + std::to_string(kMaxSkillsPerRoot) + " skills of a folder and " +
                       std::to_string(kMaxSkillsListed) + " in all are listed; " + std::to_string(left_out) +
                       (left_out == 1 ? " more folder entry was" : " more folder entries were") + " not looked at.";
  marker.read_only = true;
  Json j = to_json(marker);
  j["updatedAt"] = nullptr;
  return j;
}

}  // namespace skills

// A home that fails safe_absolute_path is refused; Codex and Claude homes default to .codex and
// .claude under it. Project folders that normalize_path refuses are dropped without error, and
// home itself is kept as given.
Result<SkillStore> SkillStore::create(std::string home, const std::vector<std::string>& project_dirs,
                                      std::optional<std::string> codex_home,
                                      std::optional<std::string> claude_home) {
  if (!safe_absolute_path(home)) return fail_text(safe_file::kUnsafePath);
  SkillStore store;
  store.codex_home_ = absolute_home(codex_home.value_or(safe_file::join(home, ".codex")), home);
  store.claude_home_ = absolute_home(claude_home.value_or(safe_file::join(home, ".claude")), home);
  for (const auto& dir : project_dirs)
    if (auto normal = skills::normalize_path(dir)) store.project_dirs_.push_back(std::move(*normal));
  store.home_ = std::move(home);
  return store;
}

std::vector<SkillStore::Root> SkillStore::roots(const std::optional<std::string>& project) const {
  using safe_file::join;
  // Order matters: discovery and resolve take the first root that yields a folder. codex-system
  // and codex-admin are read-only, and the last flag marks project roots, which must pass
  // owned_by_user.
  std::vector<Root> roots = {
      {join(codex_home_, "skills/.system"), codex_home_, "codex", "codex-system", true, false},
      {join(codex_home_, "skills"), codex_home_, "codex", "codex", false, false},
      {join(home_, ".agents/skills"), home_, "codex", "agents", false, false},
      {"/etc/codex/skills", "/etc/codex", "codex", "codex-admin", true, false},
      {join(claude_home_, "skills"), claude_home_, "claude", "claude", false, false},
  };
  std::vector<std::string> dirs = project_dirs_;
  if (project)
    if (auto normal = skills::normalize_path(*project)) dirs.push_back(std::move(*normal));
  std::unordered_set<std::string> seen_ancestors;
  for (const auto& dir : dirs)
    for (auto& d : skills::ancestors(dir, home_)) {
      if (!seen_ancestors.insert(d).second) continue;
      roots.push_back({join(d, ".claude/skills"), d, "claude", "claude-project", false, true});
      roots.push_back({join(d, ".agents/skills"), d, "codex", "codex-project", false, true});
      roots.push_back({join(d, ".codex/skills"), d, "codex", "codex-project", false, true});
    }
  return roots;
}

// Each root gives at most kMaxSkillsPerRoot skills, and all roots together kMaxSkillsListed.
// Entries a cap stops go into left_out, so once the total cap is hit, every later root adds all
// its entries there. Unusable roots and entries that are not skills count toward neither.
std::vector<SkillStore::Found> SkillStore::discover(const std::optional<std::string>& project,
                                                    size_t* left_out) const {
  std::vector<Found> found;
  std::unordered_set<std::string> taken;
  size_t skipped = 0;
  for (const auto& root : roots(project)) {
    if (!usable(root)) continue;
    const auto entries = sorted_entries(root.skills_dir);
    size_t from_root = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (from_root == kMaxSkillsPerRoot || found.size() == kMaxSkillsListed) {
        skipped += entries.size() - i;
        break;
      }
      const std::string dir = safe_file::join(root.skills_dir, entries[i]);
      // The same folder can be reached by two roots: with Claude's home at home_/.claude, the
      // project ancestor home_ also yields home_/.claude/skills, and the earlier claude root keeps
      // the skill.
      if (taken.contains(dir)) continue;
      auto f = examine(root, entries[i], true);
      if (!f) continue;
      taken.insert(dir);
      found.push_back(std::move(*f));
      ++from_root;
    }
  }
  if (left_out) *left_out = skipped;
  return found;
}

std::vector<Skill> SkillStore::list(const std::optional<std::string>& project, size_t* left_out) const {
  std::vector<std::string> own_roots;
  if (project)
    for (const auto& d : skills::ancestors(*project, home_))
      for (const char* sub : {".claude/skills", ".agents/skills", ".codex/skills"})
        own_roots.push_back(safe_file::join(d, sub));

  std::vector<Skill> skills;
  // With a project, project skills are kept only from that project's own roots, so those found for
  // other configured projects are left out; left_out still counts only what discovery skipped.
  for (auto& f : discover(project, left_out)) {
    if (project && is_project_source(f.skill.source) &&
        std::none_of(own_roots.begin(), own_roots.end(),
                     [&](const std::string& r) { return safe_file::same_path(r, f.skill.root_path); }))
      continue;
    skills.push_back(std::move(f.skill));
  }
  const Collator collator;
  std::stable_sort(skills.begin(), skills.end(), [&](const Skill& a, const Skill& b) {
    if (int c = collator.compare(a.engine, b.engine)) return c < 0;
    if (int c = collator.compare(a.source, b.source)) return c < 0;
    return collator.compare(a.name, b.name) < 0;
  });
  return skills;
}

// Looks only where the skill would have been listed: the roots whose folder holds the path, in
// discovery's order, so the first that has it as a skill is the one a listing shows.
Result<SkillStore::Found> SkillStore::resolve(std::string_view path, bool for_writing) const {
  // The last part is the skill's entry and the rest must be a root's skills folder:
  // /p/.claude/skills/x splits into /p/.claude/skills and x. Only configured project folders are
  // searched, not a per-request one.
  auto normal = skills::normalize_path(path);
  if (!normal || *normal == "/") return fail_text(kInvalidSkillPath);
  const size_t slash = normal->rfind('/');
  const std::string parent = slash == 0 ? "/" : normal->substr(0, slash);
  const std::string entry = normal->substr(slash + 1);
  for (const auto& root : roots(std::nullopt)) {
    if (!safe_file::same_path(root.skills_dir, parent) || !usable(root)) continue;
    auto f = examine(root, entry, false);
    if (!f) continue;
    // A read-only first match ends the search for writing rather than falling through to a
    // writable root that a listing would not show.
    if (for_writing && f->skill.read_only) break;
    return std::move(*f);
  }
  return fail_text(kUnavailable);
}

Result<SkillText> SkillStore::read(std::string_view path) const {
  auto found = resolve(path, false);
  if (!found) return fail_text(kInvalidSkillPath);
  const std::string& file = found->skill.file_path;
  struct stat before, after;
  // Size and modification time are taken before and after the read, and the identities are checked
  // too; any difference reports the skill as changed instead of returning its contents.
  if (::lstat(file.c_str(), &before) != 0) return fail(Error::io_errno(errno));
  auto bytes = safe_file::read(file, kMaxSkillBytes);
  if (!bytes) return fail(bytes.error());
  if (::lstat(file.c_str(), &after) != 0) return fail(Error::io_errno(errno));
  if (before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
      before.st_mtim.tv_nsec != after.st_mtim.tv_nsec || !current(*found))
    return fail_text(kChangedWhileReading);
  SkillText out;
  out.text = utf8_lossy(*bytes);
  out.revision = safe_file::digest(out.text);
  out.updated_at = mtime(after);
  return out;
}

Result<void> SkillStore::write(std::string_view path, std::string_view text,
                               std::string_view expected_revision) const {
  if (text.size() > kMaxSkillBytes) return fail_text(kSkillTooLarge);
  if (!skills::valid_revision(expected_revision)) return fail_text(kSkillRevisionRequired);
  auto found = resolve(path, true);
  if (!found) return fail_text(kSkillCannotBeEdited);
  auto bytes = safe_file::read(found->skill.file_path, kMaxSkillBytes);
  if (!bytes) return fail(bytes.error());
  // The save goes ahead only when the file still digests to the caller's revision and the folder
  // and file are the ones resolved.
  if (safe_file::digest(utf8_lossy(*bytes)) != expected_revision || !current(*found))
    return fail_text(kChangedBeforeSave);
  // A skill reached through a linked directory is saved where it really lives.
  auto real = files::canonical_path(found->skill.file_path);
  if (!real) return fail(Error::io_errno(errno));
  return safe_file::atomic(*real, text, safe_file::Expectation::holding(*bytes));
}

Result<void> SkillStore::remove(std::string_view path) const {
  auto found = resolve(path, true);
  if (!found) return fail_text(kSkillCannotBeDeleted);
  if (!current(*found)) return fail_text(kChangedBeforeDelete);
  // A linked skill folder loses only its link, and its target stays; otherwise the whole folder
  // and its contents are removed.
  if (found->dir_is_link) {
    if (::unlink(found->skill.path.c_str()) != 0) return fail(Error::io_errno(errno));
    return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(found->skill.path, ec);
  if (ec) return fail(Error::io(ec));
  return {};
}

}  // namespace tavik
