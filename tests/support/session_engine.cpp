/*
 * Builds the harness around one engine process: a temporary folder with home, profile, project and
 * logs subfolders, a marker variable in the engine's environment, shell wrappers that launch the
 * fake agent, and a growing buffer of every output line. SessionEngine sends requests through
 * EngineProcess and appends output to lines_. wait_line scans that buffer from a given index, and
 * reply, wait_event and wait_status are built on it; returned indices stay valid because lines_
 * only grows. Agent processes are found by scanning /proc environments for the marker and adding
 * the engine's direct children. GatedShell holds login shells at a FIFO until open() is called.
 */
#include "support/session_engine.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tavik::test {

namespace {

constexpr std::string_view kMarkerName = "TAVIK_SESSION_TEST_MARK";

// Runs inside the constructor's initialiser list before engine_ exists, which works because dir_
// is declared before marker_ and engine_ and so is built first. Only home and profile become
// flags; project and logs are created for later use.
std::vector<std::string> engine_args(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "profile");
  std::filesystem::create_directories(dir.path() / "project");
  std::filesystem::create_directories(dir.path() / "logs");
  return {"--home", (dir.path() / "home").string(), "--profile", (dir.path() / "profile").string()};
}

// `extra` is applied last, so a caller's HOME or SHELL replaces the default; for example SHELL set
// to GatedShell::path() swaps the quick shell for the gated one.
std::map<std::string, std::string> engine_env(const TempDir& dir, const std::string& marker,
                                              std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env{
      {"HOME", (dir.path() / "home").string()},
      // The login environment is captured once per runtime; a plain shell keeps that quick.
      {"SHELL", "/bin/sh"},
      {std::string(kMarkerName), marker},
  };
  for (auto& [k, v] : extra) env[k] = std::move(v);
  return env;
}

// Only all-digit names under /proc are process ids. An error opening /proc goes to `ec` and yields
// an empty list.
std::vector<pid_t> numeric_entries() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A file that cannot be opened, such as one of a process that exited after the listing, gives an
// empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent pid and state letter from /proc/<pid>/stat.
std::optional<std::pair<pid_t, char>> parent_and_state(pid_t pid) {
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')': the state letter comes first, then the parent pid.
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = '?';
  pid_t ppid = 0;
  rest >> state >> ppid;
  return std::make_pair(ppid, state);
}

// Single quotes stop all shell expansion; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quote_for_sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

// The marker value is this instance's temporary path, so agents of two live SessionEngines carry
// different markers.
SessionEngine::SessionEngine(std::map<std::string, std::string> env)
    : marker_(dir_.str()), engine_(engine_args(dir_), engine_env(dir_, marker_, std::move(env))) {}

SessionEngine::~SessionEngine() = default;

std::string SessionEngine::fake_claude(std::string_view name, std::string_view scenario,
                                       const std::map<std::string, std::string>& env) {
  // The scenario sits in its own file that the wrapper names, so calling again with the same name
  // overwrites it and the next launch reads the new text.
  const auto scenario_path = dir_.write("scenarios/" + std::string(name) + ".txt", scenario);
  std::string exports;
  // Extra exports come after the two fixed ones, so a key of FAKE_CLAUDE_LOG or
  // FAKE_CLAUDE_SCENARIO in `env` overrides them.
  for (const auto& [key, value] : env) exports += "export " + key + "=" + quote_for_sh(value) + "\n";
  // exec replaces the wrapper shell with the fake, so the process the engine spawned is the fake
  // itself and "$@" passes the engine's arguments through unchanged.
  const std::string script = "#!/bin/sh\n"
                             "export FAKE_CLAUDE_SCENARIO=" + quote_for_sh(scenario_path.string()) + "\n"
                             "export FAKE_CLAUDE_LOG=" + quote_for_sh(log_path(name).string()) + "\n" + exports +
                             "exec " + quote_for_sh(fixture_binary("fake_claude")) + " \"$@\"\n";
  const auto path = dir_.write("bin/" + std::string(name), script);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::filesystem::path SessionEngine::log_path(std::string_view name) const {
  return dir_.path() / "logs" / (std::string(name) + ".log");
}

std::vector<std::string> SessionEngine::log_lines(std::string_view name) const {
  std::vector<std::string> out;
  // read_file returns empty for a missing log, so before the fake's first launch this gives no
  // lines rather than failing.
  std::istringstream in(read_file(log_path(name)));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> SessionEngine::received(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& line : log_lines(name))
    if (!line.starts_with("ARGS ")) out.push_back(std::move(line));
  return out;
}

bool SessionEngine::wait_logged(std::string_view name, std::string_view needle, size_t count,
                                std::chrono::milliseconds limit) const {
  // Each poll re-reads the whole log and counts lines, not occurrences: two matches on one line
  // count once.
  return wait_until(
      [&] {
        size_t n = 0;
        for (const auto& l : log_lines(name))
          if (l.find(needle) != std::string::npos) ++n;
        return n >= count;
      },
      limit);
}

void SessionEngine::request(uint64_t id, std::string_view method, const Json& params) {
  engine_.request(id, method, params);
}

void SessionEngine::request_unchecked(uint64_t id, std::string_view method, const Json& params) {
  engine_.request_unchecked(id, method, params);
}

Json SessionEngine::start_params(std::string_view panel, const std::string& executable, std::string_view mode) const {
  Json p = Json::object();
  p["panelId"] = panel;
  p["engine"] = "claude";
  p["cwd"] = project();
  p["executable"] = executable;
  p["mode"] = mode;
  return p;
}

const std::vector<std::string>& SessionEngine::lines() {
  while (auto line = engine_.read_line(std::chrono::milliseconds(0))) lines_.push_back(std::move(*line));
  return lines_;
}

// Buffered lines from `from` are checked before anything is read, so a line that arrived earlier
// matches immediately. Lines that do not parse as JSON are skipped but kept in lines_. Each new
// line is read with the remaining time, and nullopt comes back when the deadline passes or
// read_line gives nothing.
std::optional<size_t> SessionEngine::wait_line(const std::function<bool(const Json&)>& match, size_t from,
                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      auto frame = try_parse_json(lines_[next]);
      if (frame && match(*frame)) return next;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = engine_.read_line(left);
    if (!line) return std::nullopt;
    lines_.push_back(std::move(*line));
  }
}

std::optional<size_t> SessionEngine::reply_index(uint64_t id, std::chrono::milliseconds limit) {
  return wait_line(
      [&](const Json& f) {
        const Json* i = member(f, "id");
        return i && i->is_number_unsigned() && i->get<uint64_t>() == id;
      },
      0, limit);
}

std::optional<Json> SessionEngine::reply(uint64_t id, std::chrono::milliseconds limit) {
  auto i = reply_index(id, limit);
  if (!i) return std::nullopt;
  return try_parse_json(lines_[*i]);
}

std::optional<size_t> SessionEngine::wait_event(std::string_view panel, std::string_view type, size_t from,
                                                std::chrono::milliseconds limit) {
  return wait_line(
      [&](const Json& f) {
        const Json* e = member(f, "event");
        return e && member_string(*e, "panelId") == panel && member_string(*e, "type") == type;
      },
      from, limit);
}

std::optional<size_t> SessionEngine::wait_status(std::string_view panel, std::string_view status, size_t from,
                                                 std::chrono::milliseconds limit) {
  return wait_line(
      [&](const Json& f) {
        const Json* e = member(f, "event");
        return e && member_string(*e, "panelId") == panel && member_string(*e, "type") == "status" &&
               member_string(*e, "status") == status;
      },
      from, limit);
}

// `to` past the end is clamped to lines_.size(). Lines come back verbatim so tests can compare
// text, for instance after without_stamps.
std::vector<std::string> SessionEngine::event_lines(std::string_view panel, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to && i < lines_.size(); ++i) {
    auto frame = try_parse_json(lines_[i]);
    const Json* e = frame ? member(*frame, "event") : nullptr;
    if (e && member_string(*e, "panelId") == panel) out.push_back(lines_[i]);
  }
  return out;
}

Json SessionEngine::start(uint64_t id, std::string_view panel, const std::string& executable, std::string_view mode) {
  request(id, "agent.start", start_params(panel, executable, mode));
  auto r = reply(id);
  // An empty Json means no reply arrived in time; a reply without "result" (an error reply) is
  // returned whole.
  if (!r) return Json();
  const Json* result = member(*r, "result");
  return result ? *result : *r;
}

std::vector<pid_t> SessionEngine::agent_processes() const {
  // The engine carries the marker too, so it is removed. Its direct children are added even if
  // they no longer carry the marker or are zombies, and none is listed twice.
  std::vector<pid_t> out = processes_with_environment(std::string(kMarkerName) + "=" + marker_);
  std::erase(out, engine_.pid());
  for (pid_t child : children_of(engine_.pid()))
    if (std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
  return out;
}

bool SessionEngine::no_agent_left(std::chrono::milliseconds limit) const {
  return wait_until([&] { return agent_processes().empty(); }, limit);
}

GatedShell::GatedShell() {
  // The script's `: <` redirection opens the FIFO for reading and blocks until a writer exists,
  // then execs /bin/sh with the original arguments.
  const auto gate = dir_.path() / "gate";
  ::mkfifo(gate.c_str(), 0600);
  const auto path = dir_.write("shell", "#!/bin/sh\n: < " + quote_for_sh(gate.string()) + "\nexec /bin/sh \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  shell_ = path.string();
}

GatedShell::~GatedShell() {
  if (writer_ >= 0) ::close(writer_);
}

void GatedShell::open() {
  // O_RDWR opens a FIFO without waiting for a reader, and the descriptor stays open until
  // destruction, so every later shell opening the gate proceeds. A second call keeps the first
  // descriptor.
  if (writer_ < 0) writer_ = ::open((dir_.path() / "gate").c_str(), O_RDWR | O_CLOEXEC);
}

std::string without_stamps(std::string line) {
  static constexpr std::string_view kKey = "\"completedAt\":";
  // The digits after each key are replaced with 0, e.g. "completedAt":12345 becomes
  // "completedAt":0. The next search starts one past the key, so each occurrence is handled once.
  for (size_t at = line.find(kKey); at != std::string::npos; at = line.find(kKey, at + 1)) {
    const size_t begin = at + kKey.size();
    size_t end = begin;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    line.replace(begin, end - begin, "0");
  }
  return line;
}

std::vector<pid_t> processes_with_environment(std::string_view entry) {
  std::vector<pid_t> out;
  for (pid_t pid : numeric_entries()) {
    const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    // environ holds NUL-separated NAME=value entries, and each is compared whole. The first match
    // ends the scan; state 'Z' or 'X' (zombie or dead) excludes the process.
    while (start < env.size()) {
      size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (std::string_view(env).substr(start, end - start) == entry) {
        auto st = parent_and_state(pid);
        if (st && st->second != 'Z' && st->second != 'X') out.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  // A pid of 0 or below returns no children without scanning /proc.
  if (parent <= 0) return out;
  for (pid_t pid : numeric_entries())
    if (auto st = parent_and_state(pid); st && st->first == parent) out.push_back(pid);
  return out;
}

std::optional<int> stdin_backlog(pid_t pid) {
  // A second read end of the same pipe; it is only asked how much is waiting, never read.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int waiting = 0;
  // FIONREAD reports the bytes queued in the pipe without consuming them. A failed open or ioctl
  // gives nullopt.
  const bool ok = ::ioctl(fd, FIONREAD, &waiting) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return waiting;
}

}  // namespace tavik::test
