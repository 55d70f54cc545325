/*
 * Captures the user's login-shell environment and uses it to find agent executables and to build
 * their child environments. capture_environment spawns the shell with only stdout piped: a
 * detached thread (read_capture) drains the pipe into a channel while the calling thread polls
 * waitpid until the shell exits or the deadline passes. The shell's group is then killed and the
 * bytes go to parse_capture, which keeps the absolute PATH pieces and the kKeptVariables.
 * resolve_binary and child_overrides each build a directory list from the engine's PATH, the login
 * path and extra_bin_dirs(), each in its own order.
 */
#include "platform/shell_env.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/validate.hpp"
#include "platform/owned_process.hpp"
#include "platform/process.hpp"

namespace tavik {

namespace {

using namespace std::chrono_literals;

// `env -0` ends each entry with NUL, so values holding newlines survive, and the NUL-ended markers
// bracket the dump so that anything start-up files print before or after it is ignored.
constexpr std::string_view kCaptureScript =
    "printf '__TAVIK_ENV_BEGIN__\\0'; /usr/bin/env -0; printf '__TAVIK_ENV_END__\\0'";
constexpr std::string_view kCaptureFlag = "-ilc";
// The explicit lengths take in the NUL that printf emits after each marker: 19 characters plus NUL
// gives 20 here, 17 plus NUL gives 18 below; without them the literal would stop at the NUL.
constexpr std::string_view kBeginMarker{"__TAVIK_ENV_BEGIN__\0", 20};
constexpr std::string_view kEndMarker{"__TAVIK_ENV_END__\0", 18};
// kExitPoll is the waitpid polling interval; kOutputWait is how long the reader thread gets, after
// the shell has exited, to hand over what it read.
constexpr auto kExitPoll = 10ms;
constexpr auto kOutputWait = 100ms;
constexpr size_t kCaptureReadChunk = 65536;
// Counts every entry visited in the nvm versions folder, directories or not.
constexpr size_t kMaxNvmVersions = 100;

constexpr std::string_view kShellNotAbsolute = "Shell must be an absolute executable";
constexpr std::string_view kCaptureTooLong = "Login shell environment exceeds byte limit";
constexpr std::string_view kNoBeginMarker = "Missing shell environment marker";
constexpr std::string_view kNoEndMarker = "Incomplete shell environment capture";
constexpr std::string_view kBadSearchPath = "Invalid executable search path";
// These two name what timed out in Error::timeout, not full messages.
constexpr std::string_view kCaptureTimeout = "login shell environment";
constexpr std::string_view kOutputTimeout = "login shell output";

constexpr std::string_view kAntigravityCommand = "agy";
constexpr std::string_view kAntigravityBundle = "/antigravity.app/contents/";

// The only variables that agents read from the login shell.
constexpr std::array<std::string_view, 7> kKeptVariables = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY",
    "GEMINI_API_KEY",    "GOOGLE_API_KEY",     "GOOGLE_CLOUD_PROJECT",
};

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// HOME as the engine sees it; an empty value is treated as unset (it would only yield relative
// directories, which every search skips).
std::optional<std::string> home_dir() {
  auto home = env_value("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

// Always yields at least one piece, and adjacent separators give empty pieces: "a::b" gives "a",
// "", "b", and "" gives one empty piece; callers skip the empty ones.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Adds a slash only when `dir` lacks one: ("/x/", "y") and ("/x", "y") both give "/x/y", and ("",
// "y") gives "/y".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> engine_path_pieces() {
  std::vector<std::string> out;
  if (auto path = env_value("PATH"))
    for (auto piece : split(*path, ':')) out.emplace_back(piece);
  return out;
}

// The directory that holds `executable`, when the path names something inside one.
std::optional<std::string> parent_dir(std::string_view executable) {
  while (executable.size() > 1 && executable.back() == '/') executable.remove_suffix(1);
  // Trailing slashes were stripped first, keeping a lone "/": "/usr/bin/claude" gives "/usr/bin",
  // "/claude" gives "/", and "claude", "/" or "/a/.." give nothing.
  const size_t slash = executable.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view last = executable.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(executable.substr(0, slash));
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An executable regular file (following links) whose canonical path can be computed.
std::optional<std::string> accepted_candidate(const std::string& candidate, bool antigravity) {
  // stat follows links, and any one of the three execute bits is enough.
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return std::nullopt;
  char resolved[PATH_MAX];
  // A path that realpath cannot resolve is rejected for every name, not only agy.
  if (!::realpath(candidate.c_str(), resolved)) return std::nullopt;
  // A foreign `agy` (not the Antigravity application's) is passed over.
  if (antigravity &&
      ascii_lower(utf8_lossy(resolved)).find(kAntigravityBundle) == std::string::npos)
    return std::nullopt;
  // The path as searched is returned, not the resolved one.
  return candidate;
}

using CaptureResult = Result<std::string>;

// Reads at most one byte past kMaxCaptureBytes, so the caller can tell an over-long capture from
// one exactly at the limit without buffering without bound. The send result is ignored because the
// receiver may already have given up.
void read_capture(UniqueFd fd, Sender<CaptureResult> out) {
  std::string bytes;
  std::string chunk(kCaptureReadChunk, '\0');
  const size_t cap = kMaxCaptureBytes + 1;
  while (bytes.size() < cap) {
    const size_t want = std::min(chunk.size(), cap - bytes.size());
    const ssize_t n = ::read(fd.get(), chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      fd.reset();
      (void)out.send(fail(Error::io_errno(err)));
      return;
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
  fd.reset();
  (void)out.send(std::move(bytes));
}

}  // namespace

Result<std::map<std::string, std::string>> ShellEnvironment::child_overrides(
    std::string_view executable) const {
  // Order is the executable's directory, then the login path, extra_bin_dirs() and the engine's
  // PATH; duplicates are kept, so the earliest copy wins the lookup.
  std::vector<std::string> dirs;
  if (auto parent = parent_dir(executable)) dirs.push_back(std::move(*parent));
  dirs.insert(dirs.end(), path.begin(), path.end());
  for (auto& d : extra_bin_dirs()) dirs.push_back(std::move(d));
  for (auto& d : engine_path_pieces()) dirs.push_back(std::move(d));

  std::string search;
  for (const auto& d : dirs) {
    if (d.empty() || d.front() != '/') continue;
    // A ':' would split one directory into two PATH entries, so it fails the whole call rather
    // than being dropped.
    if (d.find(':') != std::string::npos) return fail_message(std::string(kBadSearchPath));
    if (!search.empty()) search.push_back(':');
    search.append(d);
  }

  std::map<std::string, std::string> overrides;
  for (const auto& [name, value] : variables) {
    const auto own = env_value(name.c_str());
    if (own && !own->empty()) continue;  // the engine's own value wins
    overrides.emplace(name, value);
  }
  // PATH is always overridden, even when no absolute directory was found and `search` is empty.
  overrides["PATH"] = std::move(search);
  return overrides;
}

Result<ShellEnvironment> discover_login_environment(std::chrono::milliseconds limit, const OwnerFlag& owner) {
  const auto shell = env_value("SHELL");
  // Only an unset SHELL falls back to the default; a set value goes through the absolute-path
  // check as it is.
  return capture_environment(shell ? std::string_view(*shell) : kDefaultLoginShell, limit, owner);
}

Result<ShellEnvironment> capture_environment(std::string_view shell, std::chrono::milliseconds limit,
                                             const OwnerFlag& owner) {
  if (!safe_absolute_path(shell)) return fail_message(std::string(kShellNotAbsolute));

  ProcessSpec spec{std::string(shell)};
  spec.arguments = {std::string(kCaptureFlag), std::string(kCaptureScript)};
  spec.environment_overrides["TERM"] = "dumb";
  if (auto home = env_value("HOME")) spec.working_directory = *home;
  // Stdin and stderr are null, so an interactive start-up file cannot wait on input or mix its
  // errors into the capture.
  auto child = spawn_child(spec, ChildStdio{StdioMode::Null, StdioMode::Pipe, StdioMode::Null});
  if (!child) return fail(child.error());
  const pid_t pid = child->pid;
  // The caller's thread may never get back here (the engine may end first): the owner then
  // kills the shell.
  auto group = std::make_shared<ProcessGroup>(pid);
  // Without an owner the shell is killed only by this function's own kill below.
  if (owner) owned_process::register_owner(group, owner);

  auto [tx, rx] = make_unbounded<CaptureResult>();
  // The reader is detached, so a pipe held open by a stray job cannot hold this thread; it ends at
  // EOF, at the byte cap or on a read error.
  start_thread([fd = std::move(child->output), tx = std::move(tx)]() mutable {
    read_capture(std::move(fd), std::move(tx));
  }).detach();

  // The limit is clamped to 0 through 8 s: 20 s becomes 8 s, and a negative limit gives a deadline
  // that has already passed.
  const auto deadline = SteadyClock::now() + std::clamp(limit, 0ms, kMaxCaptureLimit);
  bool exited = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // EINTR keeps polling; any other waitpid error counts as exited.
    if (r == pid || (r < 0 && errno != EINTR)) {
      exited = true;  // an error here means there is nothing left to reap
      break;
    }
    if (SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  // Start-up files may have left background jobs behind: the whole group goes.
  group->signal(SIGKILL);
  if (!exited) {
    int status = 0;
    // The killed shell is reaped before the timeout is reported, so no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::timeout(std::string(kCaptureTimeout)));
  }

  // After the group kill the pipe's writers are gone, so the reader should reach EOF within
  // kOutputWait; an empty result means it did not.
  auto got = rx.recv_timeout(kOutputWait);
  if (!got) return fail(Error::timeout(std::string(kOutputTimeout)));
  if (!*got) return fail(got->error());
  // Only a read that reached the extra byte is over the limit.
  if ((*got)->size() > kMaxCaptureBytes) return fail_message(std::string(kCaptureTooLong));
  return parse_capture(**got);
}

Result<ShellEnvironment> parse_capture(std::string_view bytes) {
  // rfind takes the last begin marker, which is the script's own when a start-up file prints the
  // same text earlier; the end marker is sought only after it.
  const size_t begin = bytes.rfind(kBeginMarker);
  if (begin == std::string_view::npos) return fail_message(std::string(kNoBeginMarker));
  const size_t body_start = begin + kBeginMarker.size();
  const size_t end = bytes.find(kEndMarker, body_start);
  if (end == std::string_view::npos) return fail_message(std::string(kNoEndMarker));

  ShellEnvironment env;
  // Empty entries, entries without '=', empty values and invalid UTF-8 are skipped; a later PATH
  // replaces an earlier one, and its relative pieces are dropped.
  for (auto entry : split(bytes.substr(body_start, end - body_start), '\0')) {
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = entry.substr(0, eq);
    const auto value = entry.substr(eq + 1);
    if (value.empty() || !is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    if (name == "PATH") {
      env.path.clear();
      for (auto piece : split(value, ':'))
        if (!piece.empty() && piece.front() == '/') env.path.emplace_back(piece);
    } else if (std::find(kKeptVariables.begin(), kKeptVariables.end(), name) !=
               kKeptVariables.end()) {
      env.variables[std::string(name)] = std::string(value);
    }
  }
  return env;
}

std::vector<std::string> extra_bin_dirs() {
  std::vector<std::string> dirs;
  const auto home = home_dir();
  // The fixed system directories always follow nvm's current bin, with or without HOME.
  if (home) dirs.push_back(join_path(*home, ".nvm/current/bin"));
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  if (home) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A missing or unreadable versions folder sets `ec` and adds nothing; versions come in
    // directory order, and only those with a bin directory are added.
    fs::directory_iterator it(join_path(*home, ".nvm/versions/node"), ec);
    for (size_t seen = 0; !ec && it != fs::directory_iterator() && seen < kMaxNvmVersions;
         it.increment(ec), ++seen) {
      const std::string bin = join_path(it->path().string(), "bin");
      if (is_directory(bin)) dirs.push_back(bin);
    }
    dirs.push_back(join_path(*home, ".local/bin"));
    dirs.push_back(join_path(*home, ".cargo/bin"));
  }
  return dirs;
}

std::optional<std::string> resolve_binary(std::string_view name, const ShellEnvironment& environment) {
  // valid_token is checked before any directory is built or touched.
  if (!valid_token(name)) return std::nullopt;
  const bool antigravity = name == kAntigravityCommand;

  std::vector<std::string> dirs;
  if (antigravity)
    if (auto home = home_dir()) dirs.push_back(join_path(*home, ".local/bin"));
  for (auto& d : engine_path_pieces()) dirs.push_back(std::move(d));
  dirs.insert(dirs.end(), environment.path.begin(), environment.path.end());
  for (auto& d : extra_bin_dirs()) dirs.push_back(std::move(d));

  for (const auto& dir : dirs) {
    // Empty and relative directories are skipped; the first accepted candidate wins.
    if (dir.empty() || dir.front() != '/') continue;
    if (auto found = accepted_candidate(join_path(dir, name), antigravity)) return found;
  }
  return std::nullopt;
}

}  // namespace tavik
