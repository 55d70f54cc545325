#include "platform/terminal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/clock.hpp"
#include "core/thread.hpp"
#include "core/validate.hpp"
#include "platform/launch.hpp"

extern char** environ;

namespace tavik {

namespace {

constexpr std::string_view kInvalidProgramOrDirectory = "Invalid terminal executable or directory";
constexpr std::string_view kInputTooLarge = "Terminal input exceeds byte limit";
constexpr std::string_view kTermName = "TERM";
constexpr std::string_view kTermValue = "xterm-256color";
// After the program has exited, how long a quiet master is given for output still on its way
// through the PTY before the reader concludes everything has been read.
constexpr auto kReaderDrainGrace = Millis(10);
// How long a reader that found the PTY closed waits for the program's exit status: a program
// can close its terminal and go on running, and then it is not waited for.
constexpr auto kExitStatusWait = Millis(500);
constexpr auto kInputDeadline = Millis(250);
constexpr auto kInputRetry = Millis(2);
// A program ended by a signal reports 128 + the signal number, as shells do.
constexpr uint32_t kSignalExitBase = 128;

// SIGKILL to every process of session `sid` but its leader (Linux: found through /proc).
void kill_session(pid_t sid);

Error errno_message(int err) { return Error::message(std::error_code(err, std::system_category()).message()); }

uint16_t clamp_dimension(uint32_t v) {
  return static_cast<uint16_t>(std::clamp<uint32_t>(v, 1, kTerminalMaxDimension));
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace

struct Terminal::State {
  ~State() {
    if (master >= 0) ::close(master);
    if (writer >= 0) ::close(writer);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The child: guarded by child_mutex. `alive` is cleared the first time the group is killed;
  // `reaped` is set once the waiter has collected the child, after which its pid is no longer ours.
  mutable std::mutex child_mutex;
  pid_t pid = -1;
  pid_t pgid = -1;
  bool alive = true;
  bool reaped = false;

  mutable std::mutex status_mutex;
  std::optional<uint32_t> status;

  std::atomic<bool> stop{false};

  std::mutex master_mutex;
  int master = -1;

  std::mutex writer_mutex;
  int writer = -1;  // -1 once taken away by shutdown

  std::atomic<bool> waiter_done{false};

  // The reader sleeps in poll on the PTY and this descriptor; shutdown and the waiter (once the
  // exit status is known) write to it, so the reader never needs a timer to notice either.
  int wake_fd = -1;
  // Whoever consumes the events sleeps on this; the waiter bumps it when the exit status is known
  // (which the consumer may be waiting for after the events have ended).
  std::shared_ptr<Wakeup> consumer;

  void wake_reader() const {
    const uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void clear_wake() const {
    uint64_t count;
    while (::read(wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  std::optional<uint32_t> exit_status() const {
    std::lock_guard lock(status_mutex);
    return status;
  }

  // `whole_session` also ends the jobs a job-control shell moved into process groups of their
  // own, which the group kill cannot reach. That is done only while the program is not yet
  // reaped: its pid then still names our session and nobody else's.
  void kill_group(bool whole_session) {
    std::lock_guard lock(child_mutex);
    // The session's other groups go even when the program has already ended by itself (the
    // hangup of a shutdown ends a shell before the shutdown gets here).
    if (whole_session && !reaped && pid > 0) kill_session(pid);
    if (!alive) return;
    alive = false;
    if (pgid > 0) ::kill(-pgid, SIGKILL);
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
  }

  // SIGHUP to the PTY's foreground process group, unless that is the engine's own group.
  void hangup_foreground() {
    const pid_t group = ::tcgetpgrp(master);
    if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGHUP);
  }
};

namespace {

// The session a process belongs to, read from its /proc entry; -1 when it is gone.
pid_t session_of(const char* pid_dir) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_dir);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": comm may hold anything, so parse after its end.
  const char* close = std::strrchr(buf, ')');
  if (!close) return -1;
  char state;
  long ppid, pgrp, session;
  if (std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return -1;
  return static_cast<pid_t>(session);
}

void kill_session(pid_t sid) {
  // A job forked while the list is read is caught by the next pass.
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const pid_t member = static_cast<pid_t>(std::atol(entry->d_name));
      if (member == sid || session_of(entry->d_name) != sid) continue;
      ::kill(member, SIGKILL);
      found = true;
    }
    ::closedir(proc);
    if (!found) return;
  }
}

// Waits until the PTY has something to read or the reader is woken (stop, exit status known).
// `timeout` -1 waits without limit. True when the PTY is readable (or closed: the read says so).
bool wait_readable(const Terminal::State& state, int fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {state.wake_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents != 0) state.clear_wake();
    return fds[0].revents != 0;
  }
}

// Reads what the PTY holds into `block` (up to kTerminalReadBlock). A read of the
// master side returns at most what the line discipline buffers, a few KiB, and a program that
// writes fast keeps it refilled: reading on until the PTY is empty or the block is full turns
// several reads into one event, so the consumer wakes once per block rather than once per read,
// while output that stops (a keystroke's echo) is handed on as soon as the PTY is empty.
// Returns the last read's result: > 0 when the block filled, else 0, or -1 with `err` set.
ssize_t read_block(int fd, std::string& block, int& err) {
  ssize_t n = 0;
  block.resize_and_overwrite(kTerminalReadBlock, [&](char* data, size_t capacity) {
    size_t used = 0;
    while (used < capacity) {
      n = ::read(fd, data + used, capacity - used);
      if (n > 0) {
        used += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      break;
    }
    return used;
  });
  return n;
}

// Hands events to the consumer, waking it once per batch rather than once per event: a wake-up
// is a hand-over between threads, which costs more than the block it announces.
class EventSink {
 public:
  EventSink(Sender<TerminalEvent>& events, const std::shared_ptr<Wakeup>& consumer)
      : events_(events), consumer_(consumer) {}

  // False once the consumer is gone.
  bool send(TerminalEvent event) {
    auto sent = events_.try_send(std::move(event));
    if (!sent) {
      if (sent.error().kind == SendErrorKind::Disconnected) return false;
      wake();  // the channel is full: the consumer has to make room before this one fits
      if (!events_.send(std::move(sent.error().value))) return false;
    }
    if (++unannounced_ >= kTerminalBlocksPerWake) wake();
    return true;
  }
  // Wakes the consumer for whatever it has not been told about.
  void flush() {
    if (unannounced_ > 0) wake();
  }

 private:
  void wake() {
    unannounced_ = 0;
    if (consumer_) consumer_->notify();
  }

  Sender<TerminalEvent>& events_;
  const std::shared_ptr<Wakeup>& consumer_;
  size_t unannounced_ = 0;
};

void run_reader(std::shared_ptr<Terminal::State> state, Fd fd, Sender<TerminalEvent> events) {
  EventSink sink(events, state->consumer);
  std::string block;
  while (!state->stop.load(std::memory_order_acquire)) {
    int err = 0;
    const ssize_t n = read_block(fd.get(), block, err);
    if (block.size() > kTerminalReadBlock / 2) {
      if (!sink.send(TerminalOutput{std::move(block)})) return;
      block = std::string();
    } else if (!block.empty()) {
      // Short output (typing, a prompt) travels in a string of its own size; the block's
      // buffer stays for the next read.
      if (!sink.send(TerminalOutput{std::string(block)})) return;
    }
    if (n > 0) continue;  // the block filled; the PTY may hold more
    // The PTY is empty or ended: what was read goes out now.
    sink.flush();
    if (n == 0) break;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (state->exit_status()) {
        // The program is gone; output it wrote just before exiting may still be crossing the
        // PTY, so give a quiet master a moment before concluding everything has been read.
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kReaderDrainGrace.count())) > 0) continue;
        break;
      }
      wait_readable(*state, fd.get(), -1);
      continue;
    }
    if (err == EIO) break;  // every holder of the slave side has closed it
    (void)sink.send(TerminalFailure{std::error_code(err, std::system_category()).message()});
    return;
  }
  // The PTY is closed or drained: the exit event follows as soon as the waiter has the status.
  const auto deadline = SteadyClock::now() + kExitStatusWait;
  while (!state->stop.load(std::memory_order_acquire)) {
    if (auto code = state->exit_status()) {
      (void)events.send(TerminalExit{*code});
      return;
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
    if (left <= 0) return;
    pollfd p{state->wake_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left) + 1) > 0) state->clear_wake();
  }
}

void run_waiter(std::shared_ptr<Terminal::State> state) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid and group id stay reserved until the group
    // has been killed below: no signal can reach an unrelated process that reused them. Without
    // WNOHANG this sleeps until the child exits.
    const int rc = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
    if (rc != 0) {
      if (errno == EINTR) continue;
      break;
    }
    const uint32_t code = info.si_code == CLD_EXITED
                              ? static_cast<uint32_t>(info.si_status)
                              : kSignalExitBase + static_cast<uint32_t>(info.si_status);
    {
      std::lock_guard lock(state->status_mutex);
      state->status = code;
    }
    state->wake_reader();
    if (state->consumer) state->consumer->notify();
    // A program that ended because its terminal is being shut down takes its session along
    // while its pid still names that session.
    state->kill_group(state->stop.load());
    std::lock_guard lock(state->child_mutex);
    int st = 0;
    while (::waitpid(state->pid, &st, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    break;
  }
  state->waiter_done.store(true, std::memory_order_release);
}

// The child's environment: ours, the map laid over it, then TERM.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string, std::less<>> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    merged.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : overrides) merged.insert_or_assign(name, value);
  merged.insert_or_assign(std::string(kTermName), std::string(kTermValue));
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// Starts the program as the leader of a new session whose controlling terminal is the slave at
// `slave_path`. Opening the slave without O_NOCTTY right after setsid is what makes it the
// controlling terminal; the spawn reports exec failures itself.
Result<pid_t> spawn_on_slave(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<std::string>& cwd,
                             const std::vector<std::string>& env, const std::string& slave_path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  LaunchPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  if (cwd) plan.cwd = cwd->c_str();
  plan.new_session = true;
  plan.streams[0] = LaunchStream{LaunchStream::Kind::Open, -1, slave_path.c_str(), O_RDWR};
  plan.streams[1] = LaunchStream{LaunchStream::Kind::SameAsInput};
  plan.streams[2] = LaunchStream{LaunchStream::Kind::SameAsInput};
  // An engine that dies leaves the terminal's session as a killed panel does: hung up.
  plan.death_signal = SIGHUP;
  return launch(plan);
}

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::spawn(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::optional<std::string>& cwd,
                                                  const std::map<std::string, std::string>& env,
                                                  uint32_t cols, uint32_t rows,
                                                  std::shared_ptr<Wakeup> wakeup) {
  if (!safe_absolute_path(program) || (cwd && (!safe_absolute_path(*cwd) || !is_directory(*cwd))))
    return fail_message(std::string(kInvalidProgramOrDirectory));

  // Every descriptor is close-on-exec from the moment it exists, so a child started by another
  // thread meanwhile cannot inherit the PTY.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail(errno_message(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(errno_message(errno));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(errno_message(rc));
  const std::string slave_path = name;
  // Held open until the child has its own, so the PTY never sees its slave side closed.
  Fd slave(::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return fail(errno_message(errno));
  winsize ws{};
  ws.ws_col = clamp_dimension(cols);
  ws.ws_row = clamp_dimension(rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(errno_message(errno));

  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::io_errno(errno));

  Fd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (reader.get() < 0) return fail(Error::io_errno(errno));
  Fd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (writer.get() < 0) return fail(Error::io_errno(errno));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(Error::io_errno(errno));

  auto pid = spawn_on_slave(program, args, cwd, child_environment(env), slave_path);
  if (!pid) return fail(pid.error());
  slave.reset();

  auto state = std::make_shared<State>();
  state->pid = *pid;
  state->pgid = *pid;  // a session leader leads its own process group
  state->master = master.release();
  state->writer = writer.release();
  state->wake_fd = wake.release();
  state->consumer = wakeup;

  std::unique_ptr<Terminal> terminal(new Terminal());
  terminal->state_ = state;
  // The reader wakes the consumer itself, once per batch of events (see EventSink), so the
  // channel has no wake-up of its own.
  auto [tx, rx] = make_channel<TerminalEvent>(kTerminalEventCapacity);
  terminal->events_ = std::move(rx);
  terminal->reader_ = start_thread([state, fd = std::move(reader), tx = std::move(tx)]() mutable {
    run_reader(state, std::move(fd), std::move(tx));
    // The sender is gone, so the events have ended: the consumer looks once more and sees it.
    if (state->consumer) state->consumer->notify();
  });
  terminal->waiter_ = start_thread([state]() mutable { run_waiter(std::move(state)); });
  return terminal;
}

Terminal::~Terminal() {
  shutdown();
  // Without a receiver a reader blocked on a full channel wakes up; one asleep on the PTY was
  // woken by shutdown; either way it finds the stop flag set and ends.
  events_.reset();
  if (reader_.joinable()) reader_.join();
  // The waiter ends once the killed child is reaped; a child that cannot die yet (stuck in the
  // kernel) must not hold up the caller, so its waiter is left to finish on its own.
  if (waiter_.joinable()) {
    if (state_->waiter_done.load(std::memory_order_acquire))
      waiter_.join();
    else
      waiter_.detach();
  }
}

Result<void> Terminal::input(std::string_view bytes) {
  if (bytes.size() > kTerminalMaxInputBytes) return fail_message(std::string(kInputTooLarge));
  auto& s = *state_;
  if (s.stop.load(std::memory_order_acquire)) return fail(Error::closed());
  const auto deadline = SteadyClock::now() + kInputDeadline;
  std::unique_lock lock(s.writer_mutex, std::defer_lock);
  while (!lock.try_lock()) {
    if (SteadyClock::now() >= deadline) return fail(Error::timeout("terminal input lock"));
    std::this_thread::sleep_for(kInputRetry);
  }
  if (s.writer < 0) return fail(Error::closed());
  while (!bytes.empty()) {
    if (s.stop.load(std::memory_order_acquire)) return fail(Error::closed());
    const ssize_t n = ::write(s.writer, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return fail(Error::closed());
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return fail(Error::io_errno(err));
    if (SteadyClock::now() >= deadline) return fail(Error::timeout("terminal input"));
    std::this_thread::sleep_for(kInputRetry);
  }
  return {};
}

Result<void> Terminal::resize(uint32_t cols, uint32_t rows) {
  std::lock_guard lock(state_->master_mutex);
  winsize ws{};
  ws.ws_col = clamp_dimension(cols);
  ws.ws_row = clamp_dimension(rows);
  if (::ioctl(state_->master, TIOCSWINSZ, &ws) != 0) return fail(errno_message(errno));
  return {};
}

Result<TerminalSize> Terminal::size() const {
  std::lock_guard lock(state_->master_mutex);
  winsize ws{};
  if (::ioctl(state_->master, TIOCGWINSZ, &ws) != 0) return fail(errno_message(errno));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

void Terminal::hangup() {
  auto& s = *state_;
  std::unique_lock master(s.master_mutex, std::try_to_lock);
  if (master.owns_lock()) {
    s.hangup_foreground();
    return;
  }
  std::lock_guard child(s.child_mutex);
  if (!s.reaped) ::kill(s.pid, SIGHUP);
}

void Terminal::shutdown() {
  auto& s = *state_;
  if (s.stop.exchange(true)) return;
  s.wake_reader();
  {
    std::unique_lock master(s.master_mutex, std::try_to_lock);
    if (master.owns_lock()) s.hangup_foreground();
  }
  s.kill_group(true);
  std::unique_lock writer(s.writer_mutex, std::try_to_lock);
  if (writer.owns_lock() && s.writer >= 0) {
    ::close(s.writer);
    s.writer = -1;
  }
}

std::expected<TerminalEvent, RecvError> Terminal::try_recv() { return events_.try_recv(); }

std::optional<uint32_t> Terminal::exit_code() const { return state_->exit_status(); }

void Terminal::kill_group() { state_->kill_group(false); }

pid_t Terminal::pid() const { return state_->pid; }

bool Terminal::reaped() const {
  std::lock_guard lock(state_->child_mutex);
  return state_->reaped;
}

}  // namespace tavik
