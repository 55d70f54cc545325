/*
 * Measures UTF-8 text in terminal columns and shapes it to fit. decode reads one code point at a
 * time and char_width gives it zero, one or two columns; display_width, fit, fit_left, pad and
 * wrap all walk text through this pair, so an invalid byte counts as one column everywhere. clean
 * and escape_json_text use the same decoder with hidden_character to name or escape characters.
 * out keeps the first failed write to standard output and writes nothing after it, and page pipes
 * text to a pager run through /bin/sh, falling back to out.
 */
#include "cli/term.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tavik::cli {

namespace {

constexpr int kMinWidth = 20;
constexpr int kDefaultWidth = 80;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // …
constexpr int kTabWidth = 4;

// One code point from `text` at `i`; advances `i`. Invalid sequences give -1 and advance one byte.
int32_t decode(std::string_view text, size_t& i) {
  // Callers keep i below text.size(); every path below advances i by at least one byte, so their
  // loops always end.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // The lead byte fixes the length and the smallest value that length may encode; the check
  // against min rejects overlong forms, such as bytes C0 80 giving 0, which is below 0x80.
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else {
    ++i;
    return -1;
  }
  // A sequence cut short by the end of the text is rejected one byte at a time, so each remaining
  // byte is tried again as a start.
  if (i + len > text.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Values past 0x10FFFF and surrogate halves are not characters in UTF-8 and count as invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

int char_width(int32_t cp) {
  if (cp < 0) return 1;  // shown as U+FFFD
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
      (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xE0100 && cp <= 0xE01EF))
    return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x1FA70 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x3FFFD))
    return 2;
  return 1;
}

std::string styled(const Term& term, const char* code, std::string_view text) {
  // Without colour, or for empty text, nothing is added, so no bare start-and-reset pair is ever
  // written.
  if (!term.color || text.empty()) return std::string(text);
  std::string s = "\x1b[";
  s += code;
  s += 'm';
  s += text;
  s += "\x1b[0m";
  return s;
}

int tty_width(int fd) {
  struct winsize ws {};
  // 0 means unknown: not a terminal, or no column count; callers fall back on a detected or
  // default width.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

}  // namespace

bool colour_wanted(ColorMode mode, bool out_tty) {
  // Always and Never decide alone. Under Auto, FORCE_COLOR=1 turns styles on even when output is a
  // pipe, and FORCE_COLOR=0 turns them off even on a terminal.
  if (mode != ColorMode::Auto) return mode == ColorMode::Always;
  if (const char* force = std::getenv("FORCE_COLOR"); force != nullptr && *force != '\0') {
    const std::string_view f = force;
    return f != "0" && f != "false";
  }
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return out_tty;
}

Term detect_term() {
  Term t;
  t.out_tty = ::isatty(STDOUT_FILENO) == 1;
  t.in_tty = ::isatty(STDIN_FILENO) == 1;
  const char* term = std::getenv("TERM");
  t.dumb = term != nullptr && std::string_view(term) == "dumb";
  t.color = colour_wanted(ColorMode::Auto, t.out_tty);
  int width = t.out_tty ? tty_width(STDOUT_FILENO) : 0;
  if (width == 0) {
    if (const char* columns = std::getenv("COLUMNS")) {
      char* end = nullptr;
      const long v = std::strtol(columns, &end, 10);
      // The whole value must be a number: COLUMNS=120 gives 120, while 120x is refused because
      // strtol stops before the x, and 0 or anything from 10000 up is refused too.
      if (end != columns && *end == '\0' && v > 0 && v < 10000) width = static_cast<int>(v);
    }
  }
  // COLUMNS=10 still gives 20; with neither a terminal width nor COLUMNS the width is 80.
  t.width = std::max(width == 0 ? kDefaultWidth : width, kMinWidth);
  return t;
}

int current_width(const Term& term) {
  if (!term.out_tty) return term.width;
  const int w = tty_width(STDOUT_FILENO);
  // Asked again on each call so a resized window is seen; a failed query keeps the detected width.
  return w == 0 ? term.width : std::max(w, kMinWidth);
}

int display_width(std::string_view text) {
  int w = 0;
  // Invalid bytes decode to -1 and count one column each, matching the one U+FFFD that clean
  // prints for them.
  for (size_t i = 0; i < text.size();) w += char_width(decode(text, i));
  return w;
}

std::string fit(std::string_view text, int width) {
  if (width <= 0) return {};
  if (display_width(text) <= width) return std::string(text);
  std::string out;
  int used = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const int w = char_width(decode(text, i));
    // One column stays free for the ellipsis: "abcdefgh" at width 5 gives "abcd…". A two-column
    // character that would cross the limit is dropped whole, so the result can be a column
    // narrower.
    if (used + w > width - 1) break;
    out.append(text.substr(start, i - start));
    used += w;
  }
  out += kEllipsis;
  return out;
}

std::string fit_left(std::string_view text, int width) {
  if (width <= 0) return {};
  if (display_width(text) <= width) return std::string(text);
  // Walk the code points, then keep as many from the end as fit after the ellipsis.
  std::vector<std::pair<size_t, int>> points;  // start offset, width
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    points.emplace_back(start, char_width(decode(text, i)));
  }
  int used = 0;
  size_t keep = text.size();
  // Walks back from the last code point, moving keep to the start of each one that still fits;
  // "abcdefgh" at width 5 keeps "efgh" behind the ellipsis.
  for (size_t k = points.size(); k-- > 0;) {
    if (used + points[k].second > width - 1) break;
    used += points[k].second;
    keep = points[k].first;
  }
  return std::string(kEllipsis) + std::string(text.substr(keep));
}

std::string pad(std::string_view text, int width, bool right) {
  std::string s = fit(text, width);
  // The width is measured after fit because a cut that drops a wide character can leave fewer
  // columns than asked; the fill makes up the difference.
  const int w = display_width(s);
  const std::string fill(static_cast<size_t>(std::max(0, width - w)), ' ');
  return right ? fill + s : s + fill;
}

bool hidden_character(int32_t cp, bool exact) {
  // Always: what reorders a line (embeddings, overrides, isolates) or takes no room at all
  // while separating nothing a reader can see.
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200B ||
      (cp >= 0x2060 && cp <= 0x2065) || (cp >= 0x206A && cp <= 0x206F) || cp == 0xFEFF || cp == 0x180E ||
      cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
      (cp >= 0xE0000 && cp <= 0xE007F))
    return true;
  // For text that is approved: also the marks that legitimate text uses (joiners in emoji and
  // Indic or Persian words, direction marks, variation selectors, the soft hyphen), since inside
  // a command or a path they make two different texts look the same.
  return exact && (cp == 0x00AD || cp == 0x034F || cp == 0x061C || (cp >= 0x17B4 && cp <= 0x17B5) ||
                   (cp >= 0x180B && cp <= 0x180F) || (cp >= 0x200C && cp <= 0x200F) ||
                   (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1D173 && cp <= 0x1D17A) ||
                   (cp >= 0xE0100 && cp <= 0xE01EF));
}

std::string clean(std::string_view text, bool multiline, bool exact) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const int32_t cp = decode(text, i);
    // ASCII never reaches hidden_character. "%04X" writes at least four hex digits, so a plane-14
    // tag shows as "<U+E0001>", which still fits the 16-byte buffer.
    if (cp > 0x7F && hidden_character(cp, exact)) {
      char name[16];
      std::snprintf(name, sizeof name, "<U+%04X>", static_cast<unsigned>(cp));
      out += name;
    } else if (cp == '\n' || cp == '\t') {
      // On one line both become one space; with multiline a tab becomes four spaces and a line
      // feed stays.
      if (!multiline) out += ' ';
      else if (cp == '\t') out.append(kTabWidth, ' ');
      else out += '\n';
    } else if (cp < 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      // A lone carriage return at a line end is only the other line-ending convention.
      if (cp == '\r' && i < text.size() && text[i] == '\n') continue;
      // Invalid bytes and every C0, DEL and C1 control, escape above all, become U+FFFD; a
      // carriage return directly before a line feed is skipped instead.
      out += kReplacement;
    } else {
      // Everything else is copied as its original bytes, not re-encoded.
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string escape_json_text(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  auto escape = [&](unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
  };
  for (size_t i = 0; i < json.size();) {
    const size_t start = i;
    const int32_t cp = decode(json, i);
    // Controls below 0x20 are left alone because JSON strings must already escape them. Invalid
    // bytes decode to -1, match none of these tests and are copied unchanged.
    if (cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp > 0x7F && hidden_character(cp, true))) {
      if (cp >= 0x10000) {
        escape(0xD800 + ((static_cast<unsigned>(cp) - 0x10000) >> 10));
        escape(0xDC00 + ((static_cast<unsigned>(cp) - 0x10000) & 0x3FF));
      } else {
        escape(static_cast<unsigned>(cp));
      }
    } else {
      out.append(json.substr(start, i - start));
    }
  }
  return out;
}

std::vector<std::string> wrap(std::string_view text, int width) {
  width = std::max(width, 1);
  std::vector<std::string> pieces(1);
  int used = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const int w = char_width(decode(text, i));
    // A new piece starts only when the current one holds something, so each piece takes at least
    // one character: "abcd" at width 3 gives "abc" and "d", and a two-column character at width 1
    // stands alone, two columns wide.
    if (used > 0 && used + w > width) {
      pieces.emplace_back();
      used = 0;
    }
    pieces.back().append(text.substr(start, i - start));
    used += w;
  }
  return pieces;
}

std::string bold(const Term& term, std::string_view text) { return styled(term, "1", text); }
std::string dim(const Term& term, std::string_view text) { return styled(term, "2", text); }
std::string cyan(const Term& term, std::string_view text) { return styled(term, "36", text); }
std::string green(const Term& term, std::string_view text) { return styled(term, "32", text); }
std::string yellow(const Term& term, std::string_view text) { return styled(term, "33", text); }
std::string red(const Term& term, std::string_view text) { return styled(term, "31", text); }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A signal before anything was written is retried; a short write loops on the part still
    // unwritten.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {
int out_errno = 0;
}  // namespace

void out(std::string_view text) {
  if (out_errno != 0 || text.empty()) return;
  // The first failure is kept and later calls return at once; if errno was somehow 0, EIO stands
  // in so output_error() is never 0 after a failure.
  if (!write_all(STDOUT_FILENO, text)) out_errno = errno == 0 ? EIO : errno;
}

int output_error() { return out_errno; }
// Errors on standard error are dropped: there is nowhere left to report them.
void err(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

namespace {

// Whether the pager's program can be run: its first word found on PATH, or a file that may be
// run. A command the shell must read (quotes, variables, pipes) is given the benefit of the doubt.
bool pager_runnable(const std::string& pager) {
  const size_t start = pager.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  // Only the first word of the command is checked; leading blanks are skipped and an all-blank
  // pager counts as not runnable.
  const std::string word = pager.substr(start, pager.find_first_of(" \t", start) - start);
  if (word.find_first_of("$`\"'\\|;&<>(){}*?~=") != std::string::npos) return true;
  // A word with a slash is a path and is checked directly for execute permission, without a PATH
  // search.
  if (word.find('/') != std::string::npos) return ::access(word.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const std::string dirs = path;
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    // An empty PATH entry means the current directory, and the loop runs up to and including the
    // end, so PATH "/bin:" checks /bin and then ".".
    const std::string dir = colon == at ? "." : dirs.substr(at, colon - at);
    const std::string candidate = dir + "/" + word;
    struct stat st {};
    // A directory or other non-regular file named like the pager does not count, even when it has
    // execute permission.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

// The shell's statuses for a command it could not find or not run.
constexpr int kNotRunnable = 126;
constexpr int kNotFound = 127;

}  // namespace

void page(const Term& term, const std::string& text, bool allow) {
  // A dumb terminal cannot page.
  if (!allow || !term.out_tty || term.dumb) {
    out(text);
    return;
  }
  const char* pager_env = std::getenv("PAGER");
  const std::string pager = pager_env && *pager_env ? pager_env : "less";
  // "cat" would show nothing a plain write does not, so the text is written directly.
  if (pager == "cat" || !pager_runnable(pager)) {
    out(text);
    return;
  }
  int fds[2];
  // O_CLOEXEC keeps the write end out of the pager; otherwise the pager would hold its own input
  // open and never see its end. The dup2 to standard input leaves the pager's copy of the read end
  // open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out(text);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // The pager takes the terminal's signals itself; ours go back to their defaults in it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The default set takes effect only with POSIX_SPAWN_SETSIGDEF among the flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // LESS=FRX is added only when LESS is unset, so a user's own LESS settings are kept.
  if (!std::getenv("LESS")) env_text.emplace_back("LESS=FRX");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c", command = pager;
  // Running through sh -c lets PAGER hold arguments and shell syntax, which is why pager_runnable
  // lets such commands through.
  char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  // The read end is closed in this process first, so once the pager exits a write fails instead of
  // waiting for a reader that never comes.
  if (spawned != 0) {
    ::close(fds[1]);
    out(text);
    return;
  }
  // A pager quit early closes its input: the rest is simply not shown.
  (void)write_all(fds[1], text);
  ::close(fds[1]);
  int status = 0;
  // waitpid is retried after signals so the pager's status is read and the child does not linger.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The shell started but found nothing to run: nothing was shown, so the text is printed.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == kNotRunnable || WEXITSTATUS(status) == kNotFound)) out(text);
}

}  // namespace tavik::cli
