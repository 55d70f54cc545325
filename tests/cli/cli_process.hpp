// The built `tavik` binary as a user runs it: with pipes (standard input written by the test,
// standard output and error read with a time limit) or on a pseudo-terminal of a given size.
// Every run carries a marker variable that the engine and the agents inherit, so a test can tell
// whether any of them is left after `tavik` has gone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/session_engine.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavik::test {

using namespace std::chrono_literals;

inline std::string cli_binary() { return TAVIK_CLI_BINARY; }

// `tavik args…` as exec takes it, with this process's environment less the names in `unset` and
// with `env` laid over it. The pointers point into the object, which therefore stays put.
class CliCommand {
 public:
  CliCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& unset = {})
      : args_{cli_binary()}, env_(changed_environment(env, unset)) {
    args_.insert(args_.end(), args.begin(), args.end());
    argv_ = pointers(args_);
    envp_ = pointers(env_);
  }
  CliCommand(const CliCommand&) = delete;
  CliCommand& operator=(const CliCommand&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

class CliProcess {
 public:
  // Runs `tavik` with `args`; `env` is added to (or replaces in) this process's environment.
  // Standard output goes to `out_fd` instead of a pipe read here when one is given.
  CliProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {}, int out_fd = -1) {
    int in[2], out[2] = {-1, -1}, err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    if (out_fd < 0 && ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    spawn(args, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~CliProcess() {
    if (in_ >= 0) ::close(in_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int raw;
      ::waitpid(pid_, &raw, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& marker() const { return marker_; }
  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int number) { ::kill(pid_, number); }

  // Standard output so far.
  const std::string& out() {
    pump(0ms);
    return out_text_;
  }
  const std::string& err() {
    pump(0ms);
    return err_text_;
  }
  // Waits until standard output holds `needle` at or after `from`; the position just after it.
  std::optional<size_t> wait_for(std::string_view needle, size_t from = 0, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = out_text_.find(needle, from); at != std::string::npos) return at + needle.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return std::nullopt;
      pump(std::min(left, 100ms));
    }
  }
  // Waits for the exit; the status (or 128 + signal), nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump(20ms);
    }
    while (out_ >= 0 || err_ >= 0) pump(100ms);
    return status_;
  }
  // Processes other than the test that carry this run's marker (tavik, the engine, the agents).
  std::vector<pid_t> left_behind() const { return processes_with_environment("TAVIK_CLI_TEST_MARK=" + marker_); }

 private:
  void spawn(const std::vector<std::string>& args, std::map<std::string, std::string> env,
             posix_spawn_file_actions_t* actions) {
    static int counter = 0;
    marker_ = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    env["TAVIK_CLI_TEST_MARK"] = marker_;
    CliCommand command(args, env);
    if (posix_spawn(&pid_, command.argv()[0], actions, nullptr, command.argv(), command.envp()) != 0) std::abort();
  }

  void pump(std::chrono::milliseconds wait) {
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return;
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? out_text_ : err_text_).append(buf, static_cast<size_t>(n));
      else {
        ::close(fd);
        fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_, marker_;
  std::optional<int> status_;
};

// Runs `tavik` to its end with `input` on standard input.
struct CliRun {
  int status = -1;
  std::string out, err;
};
inline CliRun run_cli(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      std::string_view input = "", std::chrono::milliseconds limit = 60s, int out_fd = -1) {
  CliProcess p(std::move(args), std::move(env), out_fd);
  p.write(input);
  p.close_input();
  CliRun r;
  r.status = p.wait_exit(limit).value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// `tavik` on a pseudo-terminal of `cols` columns, as a person runs it: what is written goes to
// the terminal as typed (the terminal echoes it), and the screen's bytes are read with a time
// limit. The marker variable is carried as for CliProcess.
class CliTerminal {
 public:
  CliTerminal(const std::vector<std::string>& args, int cols, std::map<std::string, std::string> env = {}) {
    static int counter = 0;
    marker_ = std::to_string(::getpid()) + "-t" + std::to_string(++counter);
    env["TAVIK_CLI_TEST_MARK"] = marker_;
    // A terminal of a known kind, whatever the one running the tests is (CI may have none).
    env.emplace("TERM", "xterm-256color");
    int slave = -1;
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = 40;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) std::abort();
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    CliCommand command(args, env, {"NO_COLOR", "FORCE_COLOR", "COLUMNS"});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::execve(command.argv()[0], command.argv(), command.envp());
      ::_exit(127);
    }
    ::close(slave);
  }
  ~CliTerminal() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int raw;
      ::waitpid(pid_, &raw, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  CliTerminal(const CliTerminal&) = delete;
  CliTerminal& operator=(const CliTerminal&) = delete;

  const std::string& marker() const { return marker_; }
  // Types `text` (a "\n" is Enter; the terminal turns it into the program's line end).
  bool type(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(master_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything shown so far.
  const std::string& screen() {
    pump(0ms);
    return out_;
  }
  // Waits until the screen holds `needle` at or after `from`; the position just after it.
  std::optional<size_t> wait_for(std::string_view needle, size_t from = 0, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = out_.find(needle, from); at != std::string::npos) return at + needle.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || master_ < 0) return std::nullopt;
      pump(std::min(left, 100ms));
    }
  }
  // Reads to the end of the output and reaps `tavik`: its status (or 128 + signal), nullopt
  // when it has not ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (master_ >= 0 && std::chrono::steady_clock::now() < deadline) pump(100ms);
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  std::vector<pid_t> left_behind() const { return processes_with_environment("TAVIK_CLI_TEST_MARK=" + marker_); }

 private:
  void pump(std::chrono::milliseconds wait) {
    if (master_ < 0) return;
    struct pollfd pfd = {master_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<size_t>(n));
    } else {  // EIO once the terminal's last writer has gone
      ::close(master_);
      master_ = -1;
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_, marker_;
  std::optional<int> status_;
};

// Runs `tavik` to its end on a pseudo-terminal of `cols` columns; everything it printed.
inline CliRun run_cli_on_terminal(std::vector<std::string> args, int cols, std::map<std::string, std::string> env = {}) {
  CliTerminal terminal(args, cols, std::move(env));
  CliRun r;
  r.status = terminal.wait_exit(60s).value_or(-1);
  r.out = terminal.screen();
  return r;
}

}  // namespace tavik::test
