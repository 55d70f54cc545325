#include "platform/session_tools.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "core/text.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"
#include "platform/inventory.hpp"

namespace tavik::session_tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPromptUnits = 2000;
constexpr size_t kMaxTitleUnits = 48;
constexpr size_t kWordCutMinUnits = 24;
constexpr size_t kMinTitleUnits = 2;
constexpr int kWorkspaceAttempts = 16;
constexpr std::string_view kWorkspacePrefix = "tavik-title-";
constexpr std::string_view kCodexTitleFile = "title.txt";
constexpr std::string_view kCommandsFolder = ".claude/commands";
constexpr size_t kCommandBudget = 65536;
constexpr int kMaxCommandDepth = 64;
constexpr size_t kDescriptionUnits = 90;
// Only the first non-blank line matters, and only its first 90 units of it: a command file is not
// read past this, whatever its size (a repository can hold thousands of links to one huge file).
constexpr uint64_t kCommandFileReadBytes = 8 * 1024;
constexpr const char* kCollationLocale = "en_US";

constexpr std::string_view kTitlePromptHead =
    "You are labeling a chat session in a coding assistant. Read how the\n"
    "conversation began and reply with a very short title that captures what\n"
    "the person wants to do. The reply is there to show what a short or vague\n"
    "request was about; name the person's goal, not what the assistant said.\n"
    "Rules:\n"
    "- Write the title in the SAME LANGUAGE as the person's messages.\n"
    "- Keep it short: at most ~6 words, or ~24 characters for Chinese/Japanese/Korean.\n"
    "- Be specific: name the thing being worked on, not a generic task such as\n"
    "  \"Code review\", \"Bug fix\", \"Question\" or \"Help request\".\n"
    "- No surrounding quotes, no trailing punctuation, no markdown, no emoji, no code.\n"
    "- Reply with ONLY the title, nothing else.\n"
    "- If there is no meaningful topic to name (only code, a log dump, or gibberish),\n"
    "  reply with exactly: NONE\n"
    "\n"
    "How the conversation began:\n"
    "\"\"\"\n";
constexpr std::string_view kTitlePromptTail = "\n\"\"\"";

struct Builtin {
  std::string_view name, description;
};
constexpr Builtin kBuiltins[] = {
    {"context", "Token & context-window usage breakdown"},
    {"compact", "Compact the conversation to free up context"},
    {"usage", "Plan usage & cost (aka /cost, /stats)"},
    {"goal", "Set a goal Claude checks before stopping"},
};

std::atomic<uint64_t> g_workspace_counter{0};

// Whether `cp` is one of the blanks that trim removes (the one definition of that set).
bool is_blank(char32_t cp) {
  std::string encoded;
  append_utf8(encoded, cp);
  return trim(encoded).empty();
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.push_back(decode_utf8(s, i, len));
    i += len;
  }
  return out;
}

std::string encode(const std::vector<char32_t>& cps, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) append_utf8(out, cps[i]);
  return out;
}

bool is_title_quote(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'`' || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

bool is_trailing_junk(char32_t c) {
  static constexpr std::u32string_view kJunk = U",.;:!?~-\u2013\u2014([{\"'`";
  return is_blank(c) || kJunk.find(c) != std::u32string_view::npos;
}

// The agent's way of saying there is no topic to name.
bool is_none_answer(std::string_view text) {
  if (text.size() != 4) return false;
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "none";
}

// A private directory removed with its contents when the title run ends, however it ends.
class TemporaryDirectory {
 public:
  static Result<TemporaryDirectory> create() {
    std::error_code ec;
    fs::path base = fs::canonical(fs::temp_directory_path(ec), ec);
    if (ec) return fail(Error::io(ec));
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    for (int attempt = 0; attempt < kWorkspaceAttempts; ++attempt) {
      const uint64_t n = g_workspace_counter.fetch_add(1, std::memory_order_relaxed);
      fs::path candidate = base / (std::string(kWorkspacePrefix) + std::to_string(::getpid()) + "-" +
                                   std::to_string(nanos) + "-" + std::to_string(n));
      if (::mkdir(candidate.c_str(), 0700) == 0) return TemporaryDirectory(std::move(candidate));
      if (errno != EEXIST) return fail(Error::io_errno(errno));
    }
    return fail_message("Could not create title workspace");
  }
  TemporaryDirectory(TemporaryDirectory&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

bool usable(const std::optional<std::string_view>& v) { return v && valid_token(*v); }

std::optional<std::string> choose_model(std::string_view engine, std::optional<std::string_view> model,
                                        std::optional<std::string_view> provider_model) {
  if (engine == "codex") {
    if (usable(provider_model)) return std::string(*provider_model);
    if (usable(model)) return std::string(*model);
    return std::nullopt;
  }
  if (!usable(model)) return std::nullopt;
  if (usable(provider_model)) return std::string(*provider_model);
  if (engine == "claude") return std::string(*model);
  return inventory::provider_model("antigravity", *model);
}

// ---- slash commands ----

struct CommandScan {
  std::map<std::string, Json> entries;
  std::set<std::string> visited;
  size_t budget = kCommandBudget;
  std::string root;  // the canonical commands folder being scanned: nothing outside it is read
  // Canonical forms of the folders that links name, the kinds of the targets links have led to,
  // and the descriptions of files already read: a folder of thousands of links to one file
  // costs one look at it and one read of it.
  std::map<std::string, std::optional<std::string>> folders;
  std::map<std::string, mode_t> targets;
  std::map<std::string, std::string> descriptions;
};

using files::lies_within;

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  for (char32_t cp : code_points(s)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string command_description(const std::string& file) {
  auto text = files::read_utf8_prefix(file, kCommandFileReadBytes);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.starts_with("---")) continue;
    if (line.starts_with('#')) {
      line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
      line = trim(line);  // the line's end is already trimmed, so this strips leading blanks only
    }
    return utf16_prefix(line, kDescriptionUnits);
  }
  return {};
}

// The canonical target of the link `dir`/`name` (`dir` canonical) when it lies inside the scan's
// root, with its status in `st`. The common link ("other.md", "sub/other.md") needs no more than
// reading it and looking at its target; a link with "." or ".." parts, or to another link, is
// resolved in full.
std::optional<std::string> link_inside(CommandScan& scan, const std::string& dir, const std::string& path,
                                       mode_t& mode) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  auto full = [&]() -> std::optional<std::string> {
    auto real = files::canonical_path(path);
    struct stat st {};
    if (!real || !lies_within(*real, scan.root) || ::stat(real->c_str(), &st) != 0) return std::nullopt;
    mode = st.st_mode;
    return real;
  };
  bool dotted = false;
  for (size_t i = 0; i <= text.size();) {
    const size_t slash = std::min(text.find('/', i), text.size());
    const std::string_view part = text.substr(i, slash - i);
    if (part == "." || part == "..") dotted = true;
    i = slash + 1;
  }
  if (dotted) return full();
  std::string target = text.front() == '/' ? std::string(text) : (dir == "/" ? "" : dir) + "/" + std::string(text);
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // Named outside the root: whatever the path's folders are, the link leaves the folder.
  if (!lies_within(target, scan.root) || target == scan.root) return std::nullopt;
  const size_t slash = target.rfind('/');
  const std::string parent = slash == 0 ? "/" : target.substr(0, slash);
  std::optional<std::string> folder = parent;
  if (parent != dir) {
    auto [it, fresh] = scan.folders.try_emplace(parent);
    if (fresh) it->second = files::canonical_path(parent);
    folder = it->second;
  }
  if (!folder || !lies_within(*folder, scan.root)) return std::nullopt;
  std::string resolved = (*folder == "/" ? "" : *folder) + target.substr(slash);
  auto [known, fresh] = scan.targets.try_emplace(resolved, 0);
  if (fresh) {
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) == 0) known->second = st.st_mode;
  }
  if (known->second == 0) return std::nullopt;
  if (S_ISLNK(known->second)) return full();
  mode = known->second;
  return resolved;
}

// Scans `dir`, a canonical folder inside the scan's root. A link is followed only when its
// target lies inside the root too: a command file is the repository's or the user's own text,
// never a file from elsewhere that a link points at (a password file, the whole disk).
void scan_commands(CommandScan& scan, const std::string& dir, std::string_view scope, int depth,
                   const std::string& prefix) {
  if (depth > kMaxCommandDepth || scan.budget == 0) return;
  if (!scan.visited.insert(dir).second) return;

  struct Child {
    std::u16string key;
    std::string name;
    unsigned char type;  // as the folder listing gives it; DT_UNKNOWN asks for a look
  };
  std::vector<Child> children;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (children.size() < scan.budget) {
      const dirent* e = ::readdir(d);
      if (!e) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      children.push_back({to_utf16(utf8_lossy(name)), std::string(name), e->d_type});
    }
    ::closedir(d);
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.key < b.key; });

  for (const Child& child : children) {
    if (scan.budget == 0) return;
    --scan.budget;
    const std::string name = utf8_lossy(child.name);
    if (name.starts_with('.')) continue;
    std::string target = dir == "/" ? "/" + child.name : dir + "/" + child.name;
    mode_t mode = child.type == DT_LNK ? S_IFLNK : child.type == DT_DIR ? S_IFDIR : child.type == DT_REG ? S_IFREG : 0;
    if (mode == 0) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0) continue;
      mode = st.st_mode;
    }
    if (S_ISLNK(mode)) {
      auto real = link_inside(scan, dir, target, mode);
      if (!real) continue;
      target = std::move(*real);
    }
    if (S_ISDIR(mode)) {
      scan_commands(scan, target, scope, depth + 1, prefix + name + ":");
    } else if (S_ISREG(mode) && name.ends_with(".md")) {
      std::string command = prefix + name.substr(0, name.size() - 3);
      auto [known, fresh] = scan.descriptions.try_emplace(target);
      if (fresh) known->second = command_description(target);
      Json entry = {{"name", command}, {"description", known->second}, {"scope", scope}};
      scan.entries.insert_or_assign(std::move(command), std::move(entry));
    }
  }
}

// Scans `base`/.claude/commands when that folder, links resolved, lies inside `base`.
void scan_root(CommandScan& scan, const fs::path& base, std::string_view scope) {
  const auto base_real = files::canonical_path(base.string());
  const auto root = files::canonical_path((base / kCommandsFolder).string());
  if (!base_real || !root || !lies_within(*root, *base_real)) return;
  scan.root = *root;
  scan_commands(scan, *root, scope, 0, "");
}

class Collator {
 public:
  Collator() {
    UErrorCode status = U_ZERO_ERROR;
    collator_ = ucol_open(kCollationLocale, &status);
    if (U_FAILURE(status) && collator_) {
      ucol_close(collator_);
      collator_ = nullptr;
    }
  }
  ~Collator() {
    if (collator_) ucol_close(collator_);
  }
  Collator(const Collator&) = delete;
  Collator& operator=(const Collator&) = delete;

  // Locale order; names the collator cannot tell apart fall back to bytes (shorter first).
  bool less(const std::string& a, const std::string& b) const {
    if (collator_) {
      UErrorCode status = U_ZERO_ERROR;
      const UCollationResult r = ucol_strcollUTF8(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                  static_cast<int32_t>(b.size()), &status);
      if (U_SUCCESS(status) && r != UCOL_EQUAL) return r == UCOL_LESS;
    }
    return a < b;
  }

 private:
  UCollator* collator_ = nullptr;
};

}  // namespace

std::string clamp_title_prompt(std::string_view text) {
  // Never destroyed: a title job is a detached thread that may still be using them while the
  // engine's exit runs static destructors.
  static const RE2& kImage = *new RE2(R"((?i)\[Image:[^\]]*\])");
  static const RE2& kMention = *new RE2(R"(@\[[^\]]*\]\([^)]*\))");
  std::string s(text);
  RE2::GlobalReplace(&s, kImage, " ");
  RE2::GlobalReplace(&s, kMention, " ");
  return utf16_prefix(trim(s), kPromptUnits);
}

std::optional<std::string> clean_title(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text.empty()) return std::nullopt;

  std::string_view line;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view candidate = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
  }
  std::vector<char32_t> cps = code_points(line);
  size_t begin = 0, end = cps.size();
  while (begin < end && is_title_quote(cps[begin])) ++begin;
  while (end > begin && is_title_quote(cps[end - 1])) --end;

  // Drop emphasis marks and fold every run of blanks into one space.
  std::string folded;
  bool in_blank = false;
  for (size_t i = begin; i < end; ++i) {
    const char32_t c = cps[i];
    if (c == U'*' || c == U'_' || c == U'~') continue;
    if (is_blank(c)) {
      in_blank = true;
      continue;
    }
    if (in_blank) folded.push_back(' ');
    in_blank = false;
    append_utf8(folded, c);
  }
  std::string title(trim(folded));
  if (is_none_answer(title)) return std::nullopt;

  if (utf16_len(title) > kMaxTitleUnits) {
    title = utf16_prefix(title, kMaxTitleUnits);
    if (const size_t space = title.rfind(' '); space != std::string::npos &&
                                               utf16_len(std::string_view(title).substr(0, space)) > kWordCutMinUnits)
      title.resize(space);
  }
  cps = code_points(title);
  end = cps.size();
  while (end > 0 && is_trailing_junk(cps[end - 1])) --end;
  title = encode(cps, 0, end);
  title = std::string(trim(title));
  // An answer such as "NONE". only shows its marker once the trailing punctuation is gone; it
  // still means there is no topic, never a title reading NONE.
  if (utf16_len(title) < kMinTitleUnits || is_none_answer(title)) return std::nullopt;
  return title;
}

std::string parse_antigravity_title(std::string_view output) {
  std::string text;
  for (std::string_view rest = output; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = try_parse_json(trim(line));
    if (!value) continue;
    const Json* update = member(*value, "step_update");
    if (auto delta = update ? member_string(*update, "text_delta") : std::nullopt) {
      text += *delta;
    } else if (member_string(*value, "event") == "result" && text.empty()) {
      const Json* result = member(*value, "result");
      if (auto response = result ? member_string(*result, "response") : std::nullopt) text = *response;
    }
  }
  return text;
}

Result<std::optional<std::string>> generate_session_title(
    const ShellEnvironment& environment, std::string_view engine, std::string_view executable,
    std::string_view user_text, std::optional<std::string_view> model,
    std::optional<std::string_view> provider_model, const OwnerFlag& cancel) {
  const std::string_view trimmed = trim(user_text);
  if (trimmed.empty()) return std::optional<std::string>();
  if (engine != "claude" && engine != "codex" && engine != "antigravity") return fail_message("Invalid provider");

  auto workspace = TemporaryDirectory::create();
  if (!workspace) return fail(workspace.error());
  const std::string prompt =
      std::string(kTitlePromptHead) + clamp_title_prompt(trimmed) + std::string(kTitlePromptTail);
  const std::optional<std::string> chosen = choose_model(engine, model, provider_model);
  const fs::path title_file = workspace->path() / kCodexTitleFile;

  ProcessSpec spec{std::string(executable)};
  spec.working_directory = workspace->path().string();
  auto overrides = environment.child_overrides(executable);
  if (!overrides) return fail(overrides.error());
  spec.environment_overrides = std::move(*overrides);
  if (engine == "claude") {
    // A title is a throw-away run: without this the agent keeps it as a session of its own, which
    // then shows in its history and counts in its usage like the user's.
    spec.arguments = {"-p", prompt, "--output-format", "text", "--permission-mode", "plan",
                      "--no-session-persistence"};
    if (chosen) spec.arguments.insert(spec.arguments.end(), {"--model", *chosen});
  } else if (engine == "codex") {
    spec.arguments = {"exec", prompt, "--sandbox", "read-only", "--skip-git-repo-check", "--ephemeral",
                      "--color", "never", "-o", title_file.string()};
    if (chosen) spec.arguments.insert(spec.arguments.end(), {"-m", *chosen});
  } else {
    spec.arguments = {"--print", prompt, "--output-format", "stream-json", "--print-timeout", "20s", "--mode", "plan"};
    if (chosen) spec.arguments.insert(spec.arguments.end(), {"--model", *chosen});
  }

  auto run = inventory::run_probe_bounded(spec, kTitleTimeLimit, cancel, kTitleOutputLimit);
  if (!run) return fail(run.error());
  if (run->timed_out) return std::optional<std::string>();

  std::string answer;
  if (engine == "antigravity") {
    answer = parse_antigravity_title(run->standard_output);
  } else {
    if (run->exit_code != 0) return std::optional<std::string>();
    if (engine == "claude") {
      answer = std::move(run->standard_output);
    } else if (auto bytes = files::read_bounded(title_file.string(), kTitleOutputLimit)) {
      answer = utf8_lossy(*bytes);
    }
  }
  return clean_title(answer);
}

Result<Json> list_slash_commands(std::string_view home, std::optional<std::string_view> cwd) {
  if (!safe_absolute_path(home) || (cwd && !safe_absolute_path(*cwd))) return fail_message("Unsafe command root");
  CommandScan scan;
  const fs::path home_dir = fs::path(home).lexically_normal();
  scan_root(scan, home_dir, "global");
  if (cwd) {
    const fs::path project = fs::path(*cwd).lexically_normal();
    if ((project / kCommandsFolder).lexically_normal() != (home_dir / kCommandsFolder).lexically_normal())
      scan_root(scan, project, "project");
  }
  for (const auto& builtin : kBuiltins) {
    const std::string name(builtin.name);
    if (!scan.entries.contains(name))
      scan.entries.emplace(name, Json{{"name", name}, {"description", builtin.description}, {"scope", "builtin"}});
  }
  // The keys of the order are taken once: a listing may hold 65,536 entries, and the
  // comparisons are many times that.
  struct Item {
    bool builtin;
    const std::string* name;
    Json* entry;
  };
  std::vector<Item> ordered;
  ordered.reserve(scan.entries.size());
  for (auto& [name, entry] : scan.entries) ordered.push_back({entry["scope"] == "builtin", &name, &entry});
  const Collator collator;
  std::sort(ordered.begin(), ordered.end(), [&](const Item& a, const Item& b) {
    if (a.builtin != b.builtin) return a.builtin;
    return collator.less(*a.name, *b.name);
  });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(ordered.size());
  for (const Item& item : ordered) out.push_back(std::move(*item.entry));
  return out;
}

}  // namespace tavik::session_tools
