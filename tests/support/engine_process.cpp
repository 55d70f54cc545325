/*
 * Starts the engine under test as a child process with its standard input, output and error on
 * pipes, and separately runs any command to completion with a deadline. EngineProcess writes each
 * request as one compact JSON line. Before the line goes out, a ProtocolChecker looks at it, and
 * it looks at each output line as read_line takes it from a buffer. Frames passed over while
 * waiting for a reply are kept in `skipped`. The destructor closes input, takes and checks what
 * output is left, waits at most five seconds before SIGKILL, and fails the test on a sanitizer
 * report.
 */
#include "support/engine_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/protocol_schema.hpp"

// The parent's environment, which changed_environment copies entry by entry.
extern char** environ;

namespace tavik::test {

namespace {

// Every pipe end is close-on-exec so that no child keeps the others' ends open. dup2 clears the
// flag on the copy, so only descriptors 0, 1 and 2 survive execve, and EOF arrives once the child
// is gone.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// A name containing '/' is used as given. Otherwise each PATH directory is tried in turn, with
// "/usr/bin:/bin" when PATH is unset. For "git" with PATH "/a:/usr/bin", "/a/git" is tried before
// "/usr/bin/git". With no hit the bare name comes back and execve fails, so the child exits 127.
std::string find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return name;
}

}  // namespace

// Entries named in `env` or `unset` are dropped from the copy, and `env` is then appended, so an
// override replaces a variable instead of doubling it. With HOME=/root inherited and env {HOME:
// /t}, only HOME=/t remains, at the end.
std::vector<std::string> changed_environment(const std::map<std::string, std::string>& env,
                                             const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    auto name = entry.substr(0, entry.find('='));
    bool drop = env.count(std::string(name)) > 0;
    for (auto& u : unset)
      if (u == name) drop = true;
    if (!drop) out.emplace_back(entry);
  }
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `strings`, so that vector must outlive them and must not change size.
// The trailing null ends the array as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// TAVIK_ENGINE_BINARY in the environment runs the tests against another build of the engine (a
// sanitizer build, say) than the one beside them.
std::string engine_binary() {
  // An empty value counts as unset and falls back to the path built in.
  const char* other = std::getenv("TAVIK_ENGINE_BINARY");
  return other && *other ? std::string(other) : std::string(TAVIK_ENGINE_BINARY);
}
bool engine_sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  const char* sanitizer = std::getenv("TAVIK_ENGINE_SANITIZER");
  return sanitizer && *sanitizer;
#endif
}
std::string fixture_binary(std::string_view name) {
  return std::string(TAVIK_FIXTURE_BIN_DIR) + "/" + std::string(name);
}
std::string fixture_source(std::string_view name) {
  return std::string(TAVIK_FIXTURE_SRC_DIR) + "/" + std::string(name);
}

// argv and envp are built before fork, so the child only calls dup2, execve and _exit. execve does
// no PATH search, so engine_binary must be a path. Any pipe failure aborts the whole test binary.
EngineProcess::EngineProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                             std::vector<std::string> unset) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) set_cloexec(fd);

  std::vector<std::string> env_strings = changed_environment(env, unset);
  std::vector<std::string> argv_strings{engine_binary()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_strings), envp = pointers(env_strings);

  pid_ = ::fork();
  // In the child, the pipe ends replace 0, 1 and 2. Exit status 127 means execve failed.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only its own ends. It closed the child's ends above so that EOF on output
  // follows the engine's exit.
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  checker_ = std::make_unique<ProtocolChecker>();
}

EngineProcess EngineProcess::with_temp_home(const TempDir& dir, std::map<std::string, std::string> env) {
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "profile");
  // The agents' own folders are those of the temporary home unless a test says otherwise:
  // the caller's CLAUDE_CONFIG_DIR or CODEX_HOME would point the engine at real logs.
  std::vector<std::string> unset;
  // A variable is unset only when the test does not set it itself.
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"})
    if (!env.contains(name)) unset.push_back(name);
  return EngineProcess({"--home", (dir.path() / "home").string(), "--profile",
                        (dir.path() / "profile").string()},
                       std::move(env), std::move(unset));
}

// The source is left with pid -1 and descriptors -1, so its destructor closes nothing, waits for
// nothing and checks nothing, because its checker is null.
EngineProcess::EngineProcess(EngineProcess&& o) noexcept
    : pid_(o.pid_), in_fd_(o.in_fd_), out_fd_(o.out_fd_), err_fd_(o.err_fd_),
      out_buffer_(std::move(o.out_buffer_)), err_buffer_(std::move(o.err_buffer_)),
      out_eof_(o.out_eof_), status_(o.status_), checker_(std::move(o.checker_)) {
  o.pid_ = -1;
  o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
}

// Order matters: closing input tells the engine its input is over. check_rest then takes the
// output still owed, and the wait shares the same five-second deadline. Only then is the engine
// killed and reaped.
EngineProcess::~EngineProcess() {
  close_input();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (pid_ > 0) check_rest(deadline);
  if (pid_ > 0 && !status_) {
    if (!wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  if (pid_ > 0 && err_fd_ >= 0) {
    // A sanitizer build of the engine reports on its standard error and may go on working: the
    // test that ran it fails with the report.
    const std::string err = stderr_text();
    // The report is quoted from 200 bytes before the first mark found, for up to 6000 bytes. A
    // mark at offset 1000 quotes from 800.
    for (std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                  "runtime error:"}) {
      const size_t at = err.find(mark);
      if (at == std::string::npos) continue;
      ADD_FAILURE() << "the engine's sanitizer reported:\n" << err.substr(at > 200 ? at - 200 : 0, 6000);
      break;
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void EngineProcess::signal(int signal_number) {
  // Nothing is sent once status_ is set, because after the child is reaped its pid may belong to
  // another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

// Partial writes are continued and EINTR retried. Any other error, EPIPE included, returns false.
bool EngineProcess::write_raw(std::string_view bytes) {
  if (in_fd_ < 0) return false;
  // A dead engine must not kill the test with SIGPIPE.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The line is sent whatever the check found.
bool EngineProcess::send_line(std::string_view line) {
  check_request(line);
  return send_raw_line(line);
}

// request_unchecked below builds the same frame but skips the checker, so a test can send what the
// schema would reject.
bool EngineProcess::request(uint64_t id, std::string_view method, const Json& params) {
  Json frame = Json::object();
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = params;
  return send_line(to_compact(frame));
}

bool EngineProcess::request_unchecked(uint64_t id, std::string_view method, const Json& params) {
  Json frame = Json::object();
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = params;
  return send_raw_line(to_compact(frame));
}

// Checks are skipped when checker_ is null (a moved-from object) or when protocol checks are off.
void EngineProcess::check_request(std::string_view line) {
  if (!checker_ || !protocol_checks_on()) return;
  if (auto problem = checker_->request(line)) report_protocol_failure("the test sent", *problem);
}

void EngineProcess::check_output(std::string_view line) {
  if (!checker_ || !protocol_checks_on()) return;
  if (auto problem = checker_->output(line)) report_protocol_failure("the engine wrote", *problem);
}

// Each pass reaps the engine without blocking, drains standard error, and reads one line. It stops
// when nothing came and output ended, the engine has exited, or the deadline passed.
void EngineProcess::check_rest(std::chrono::steady_clock::time_point deadline) {
  if (!checker_ || !protocol_checks_on()) return;
  // What the engine writes on its way out (the replies it still owes) is checked too. A process
  // that inherited its output may keep the pipe open after it ended: once the engine has exited,
  // only what has already arrived is taken.
  for (;;) {
    if (!status_) {
      int st = 0;
      // The status is the exit code, or the negated signal number: SIGKILL gives -9.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    if (err_fd_ >= 0) stderr_text();  // a long report on standard error must not block the engine
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait is the time left, capped at 50 ms: 120 ms left gives 50, and 30 ms gives 30. It
    // drops to zero once the engine has exited.
    const auto wait = status_ || left.count() <= 0 ? std::chrono::milliseconds(0)
                                                    : std::min(left, std::chrono::milliseconds(50));
    if (!read_line(wait)) {
      if (out_eof_ || status_ || left.count() <= 0) return;
    }
  }
}

// Can be called more than once; the descriptor is closed only the first time.
void EngineProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Setting out_eof_ makes read_line return at once instead of polling a closed descriptor.
void EngineProcess::close_output_for_test() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  out_eof_ = true;
}

// Returns one line without its '\n' and keeps any partial rest in out_buffer_. After EOF a last
// fragment without a newline is never returned.
std::optional<std::string> EngineProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      check_output(line);
      return line;
    }
    if (out_eof_) return std::nullopt;
    // Looks at the pipe at least once, so that a zero timeout takes what has arrived.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    // A deadline already past becomes a zero timeout, never a negative one, which would block
    // forever.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r <= 0) {
      if (left.count() <= 0) return std::nullopt;
      continue;
    }
    char buf[65536];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // Zero bytes or a read error other than EINTR marks EOF. The loop goes round again, so
    // buffered lines are still handed out first.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      out_eof_ = true;
      continue;
    }
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

// Gives nullopt when no line came in time; otherwise whatever try_parse_json makes of the line.
std::optional<Json> EngineProcess::read_frame(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  return try_parse_json(*line);
}

// The timeout covers the whole search. Events, other ids and non-objects are appended to `skipped`
// in arrival order for the test to inspect. The search ends early at the first missing or unparsed
// frame.
std::optional<Json> EngineProcess::read_reply(uint64_t id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = read_frame(left);
    if (!frame) return std::nullopt;
    if (frame->is_object() && frame->contains("id") && (*frame)["id"] == id) return frame;
    skipped.push_back(std::move(*frame));
  }
}

// A reaped status is cached and returned again. A live engine is polled every 2 ms.
std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // An engine that reports on its way out (a sanitizer's report is long) must not block on a
    // full standard error pipe while it is waited for.
    if (err_fd_ >= 0) stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads until the non-blocking read reports EOF or EAGAIN. It returns everything gathered so far,
// so each call returns the whole text up to then.
std::string EngineProcess::stderr_text() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    err_buffer_.append(buf, static_cast<size_t>(n));
  }
  return err_buffer_;
}

}  // namespace tavik::test

namespace tavik::test {

// args must not be empty: args[0] is resolved with find_in_path. The child exits 126 if it cannot
// chdir and 127 if execve fails. Returns nullopt when the deadline passes before both outputs end
// or before the command exits; in the second case the command is first killed.
std::optional<CommandResult> run_command(const std::vector<std::string>& args, std::string_view input,
                                         const std::string& cwd, std::map<std::string, std::string> env,
                                         std::vector<std::string> unset, std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) set_cloexec(fd);
  std::vector<std::string> env_strings = changed_environment(env, unset);
  std::vector<std::string> argv_strings = args;
  argv_strings[0] = find_in_path(argv_strings[0]);
  std::vector<char*> argv = pointers(argv_strings), envp = pointers(env_strings);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // A command that exits without reading its input must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int to_child = in[1];
  ::fcntl(to_child, F_SETFL, O_NONBLOCK);
  // With no input the command sees EOF on its standard input at once.
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int open_outputs = 2;
  while (open_outputs > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Closed outputs are set to -1, which poll ignores. The input entry is polled only while it is
    // open.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
    // A timeout or EINTR goes back round, so the time left is computed again.
    if (::poll(fds, to_child >= 0 ? 3 : 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(to_child, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      // EAGAIN leaves the rest of the input for the next POLLOUT. Other errors, such as EPIPE from
      // a command that closed its input, stop the feeding.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  for (int fd : {to_child, out[0], err[0]})
    if (fd >= 0) ::close(fd);
  int st = 0;
  // Reaping shares the output loop's deadline. A command that closed its outputs but keeps running
  // is killed when that deadline comes.
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Output cut off by the deadline counts as failure, even when the command exited in time.
  if (open_outputs > 0) return std::nullopt;
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return result;
}

}  // namespace tavik::test
