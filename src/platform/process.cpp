#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/clock.hpp"
#include "core/json_line.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/validate.hpp"
#include "platform/launch.hpp"
#include "platform/owned_process.hpp"

extern char** environ;

namespace tavik {

namespace {

using namespace std::chrono_literals;

constexpr size_t kOutputReadBuffer = 8192;
constexpr size_t kErrorReadChunk = 4096;
constexpr size_t kMaxWriteChunk = 2147483647;
constexpr auto kWriteRetryWait = 2ms;
constexpr auto kLockRetryWait = 2ms;
constexpr auto kWaiterPoll = 10ms;  // only when the kernel cannot block for us
constexpr auto kShutdownPoll = 10ms;
constexpr auto kOutputClosedWait = 1500ms;
constexpr auto kAfterKillWait = 100ms;
// A child that closed its standard output is of no more use to its reader; one that goes on
// living without it is ended after this long (it would otherwise hold its turn open for ever).
constexpr auto kExitAfterOutputWait = 1500ms;
// After the exit code is known the error reader normally has all of standard error already;
// this bounds the wait for its last chunk (a descendant outside the group may hold it open).
constexpr auto kErrorDrainWait = 250ms;

constexpr std::string_view kBadPaths =
    "Process needs an absolute executable and existing absolute working directory";
constexpr std::string_view kMessageTooLong = "Provider message exceeds byte limit";
constexpr std::string_view kInputTooLong = "Provider input exceeds byte limit";
constexpr std::string_view kLineTooLong = "Provider JSONL line exceeds byte limit";
constexpr std::string_view kInputLockSubject = "provider input lock";
constexpr std::string_view kInputSubject = "provider input";

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

bool is_ascii_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

std::string errno_text(int err) { return Error::io_errno(err).display(); }

// Standard error of one child, shared by its error reader and its output reader.
struct ErrorTail {
  std::mutex mutex;
  std::condition_variable drained_cv;
  std::string bytes;
  bool drained = false;
};

std::optional<int32_t> exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<int32_t>(WEXITSTATUS(status) & 0xff);
  return std::nullopt;
}

struct Unit {};

// Lets the waiter end a child's readers once its exit is known while a descendant outside its
// group (one that called setsid, say) still holds the pipes open: without it the readers would
// wait on those pipes for as long as the descendant lives, each keeping a thread and a
// descriptor. One byte written makes the read end readable for good; readers look at it only
// when their own pipe has nothing to read, so no output the child wrote is lost.
class ReadCancel {
 public:
  ReadCancel() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      error_ = errno;
      return;
    }
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  // The error of the pipe's creation; 0 when it was made.
  int error() const { return error_; }
  void fire() const {
    const char byte = 1;
    while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
  int error_ = 0;
};

// read() on a non-blocking pipe that waits until there is something to read, the pipe ends, or
// the cancel fires (then it reports end of input).
ssize_t read_or_cancel(int fd, char* buf, size_t size, const ReadCancel& cancel) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
    if (fds[1].revents != 0 && fds[0].revents == 0) return 0;
  }
}

void run_error_reader(UniqueFd fd, std::shared_ptr<ErrorTail> tail, std::shared_ptr<ReadCancel> cancel) {
  char buf[kErrorReadChunk];
  for (;;) {
    const ssize_t n = read_or_cancel(fd.get(), buf, sizeof buf, *cancel);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(tail->mutex);
    tail->bytes.append(buf, static_cast<size_t>(n));
    if (tail->bytes.size() > kProcessErrorTailBytes)
      tail->bytes.erase(0, tail->bytes.size() - kProcessErrorTailBytes);
  }
  fd.reset();
  {
    std::lock_guard lock(tail->mutex);
    tail->drained = true;
  }
  tail->drained_cv.notify_all();
}

// A Json event whose value is still the raw line: the value is marked discarded (a state no
// parsed document has) and the bytes wait in `text`.
ProcessEvent unparsed_line(std::string_view line) {
  ProcessEvent e;
  e.kind = ProcessEvent::Kind::Json;
  e.value = Json(Json::value_t::discarded);
  e.text.assign(line);
  return e;
}

// Turns a received raw line into the event its consumer sees: the parsed value, or Malformed.
std::expected<ProcessEvent, RecvError> settle(std::expected<ProcessEvent, RecvError> received) {
  if (!received || received->kind != ProcessEvent::Kind::Json || !received->value.is_discarded())
    return received;
  auto parsed = parse_agent_line(received->text);
  if (!parsed) return ProcessEvent::malformed();
  return ProcessEvent::json(std::move(*parsed));
}

struct OutputReader {
  UniqueFd fd;
  Sender<ProcessEvent> events;
  Sender<Unit> output_closed;
  Receiver<std::optional<int32_t>> exit;
  std::shared_ptr<SharedChild> child;
  std::shared_ptr<ErrorTail> tail;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<ReadCancel> cancel;
  bool receiver_gone = false;

  // The line travels unparsed and is parsed by whoever receives it (see settle): a parsed value
  // is dozens of small allocations, and building them here only for another thread to free them
  // costs more in allocator contention than the parse itself.
  void deliver(std::string_view line) {
    if (is_ascii_blank(line)) return;
    if (!events.send(unparsed_line(line))) receiver_gone = true;
  }

  // Reads lines until end of output, a read error or a gone receiver; the error text if any.
  std::optional<std::string> read_lines() {
    std::string line;
    char buf[kOutputReadBuffer];
    for (;;) {
      const ssize_t n = read_or_cancel(fd.get(), buf, sizeof buf, *cancel);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_text(errno);
      }
      if (n == 0) {
        if (!line.empty()) deliver(line);
        return std::nullopt;
      }
      size_t pos = 0;
      const size_t len = static_cast<size_t>(n);
      while (pos < len) {
        const void* nl = std::memchr(buf + pos, '\n', len - pos);
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1 : len;
        const size_t piece = end - pos;
        if (line.size() + piece > kMaxJsonlLineBytes) return std::string(kLineTooLong);
        if (nl && line.empty()) {
          // The whole line is in the buffer: parse it in place, no copy.
          deliver(std::string_view(buf + pos, piece));
        } else {
          line.append(buf + pos, piece);
          if (nl) {
            deliver(line);
            line.clear();
          }
        }
        pos = end;
        if (receiver_gone) return std::nullopt;
      }
    }
  }

  void run() {
    if (auto error = read_lines()) {
      child->group()->signal(SIGKILL);
      (void)events.send(ProcessEvent::failed(std::move(*error)));
    }
    (void)output_closed.send(Unit{});
    auto code = exit.recv_timeout(kExitAfterOutputWait);
    if (!code && code.error() == RecvError::Timeout) {
      child->group()->signal(SIGKILL);
      code = exit.recv();
    }
    if (code) {
      std::string text;
      {
        std::unique_lock lock(tail->mutex);
        tail->drained_cv.wait_for(lock, kErrorDrainWait, [&] { return tail->drained; });
        text = utf8_lossy(tail->bytes);
      }
      (void)events.send(ProcessEvent::exited(*code, std::move(text)));
    }
    fd.reset();
    events.reset();
    finished->store(true, std::memory_order_release);
  }
};

// Blocks until the child has exited, without reaping it: the status is still taken (and cached)
// by SharedChild::try_wait alone. An idle child so costs no wake-ups. False when the kernel would
// not wait (then the caller falls back to polling).
bool block_until_exited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return errno == ECHILD;  // ECHILD: already reaped through try_wait
  }
}

struct Waiter {
  std::thread reader;
  std::shared_ptr<std::atomic<bool>> reader_finished;
  std::shared_ptr<SharedChild> child;
  Sender<ProcessEvent> events;
  Sender<std::optional<int32_t>> exit;
  Receiver<Unit> output_closed;
  std::shared_ptr<ReadCancel> cancel;

  void release_reader() {
    if (reader_finished->load(std::memory_order_acquire))
      reader.join();
    else
      reader.detach();
  }

  void run() {
    int status = 0;
    for (;;) {
      auto st = child->try_wait();
      if (!st) {
        (void)events.send(ProcessEvent::failed(st.error().display()));
        exit.reset();
        events.reset();
        cancel->fire();
        release_reader();
        return;
      }
      if (*st) {
        status = **st;
        break;
      }
      if (!block_until_exited(child->pid())) std::this_thread::sleep_for(kWaiterPoll);
    }
    (void)exit.send(exit_code_of(status));
    exit.reset();
    events.reset();
    if (!output_closed.recv_timeout(kOutputClosedWait)) {
      // A descendant still holds standard output open; it dies with the group.
      child->group()->signal(SIGKILL);
      (void)output_closed.recv_timeout(kAfterKillWait);
    }
    child->group()->signal(SIGKILL);
    // A descendant that left the group may hold the pipes still; the readers stop waiting on it.
    cancel->fire();
    release_reader();
  }
};

}  // namespace

// ---- UniqueFd ----

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- ProcessGroup ----

ProcessGroup::~ProcessGroup() { signal(SIGKILL); }

void ProcessGroup::signal(int signal_number) {
  std::lock_guard lock(mutex_);
  if (id_) (void)::kill(-*id_, signal_number);
  if (signal_number == SIGKILL) id_.reset();
}

std::optional<pid_t> ProcessGroup::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

// ---- SharedChild ----

SharedChild::SharedChild(std::shared_ptr<ProcessGroup> group, pid_t pid)
    : group_(std::move(group)), pid_(pid) {}

Result<std::optional<int>> SharedChild::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<int>{};
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (errno == EINTR) continue;
    return fail(Error::io_errno(errno));
  }
}

// ---- ProcessEvent ----

ProcessEvent ProcessEvent::json(Json v) {
  ProcessEvent e;
  e.kind = Kind::Json;
  e.value = std::move(v);
  return e;
}

ProcessEvent ProcessEvent::malformed() { return ProcessEvent{}; }

ProcessEvent ProcessEvent::failed(std::string message) {
  ProcessEvent e;
  e.kind = Kind::Failed;
  e.text = std::move(message);
  return e;
}

ProcessEvent ProcessEvent::exited(std::optional<int32_t> exit_code, std::string error_text) {
  ProcessEvent e;
  e.kind = Kind::Exited;
  e.code = exit_code;
  e.text = std::move(error_text);
  return e;
}

// ---- spawning ----

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(Error::io_errno(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::io_errno(errno));
  return {};
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<SpawnedChild> spawn_child(const ProcessSpec& spec, ChildStdio stdio) {
  ignore_sigpipe_once();

  SpawnedChild child;
  UniqueFd child_ends[3];
  LaunchPlan plan;
  const StdioMode modes[3] = {stdio.input, stdio.output, stdio.error};
  UniqueFd* ours[3] = {&child.input, &child.output, &child.error};
  static constexpr char kNullDevice[] = "/dev/null";
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] == StdioMode::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::io_errno(errno));
      // Standard input: the child reads fds[0]; output streams: the child writes fds[1].
      const bool child_reads = stream == 0;
      child_ends[stream].reset(child_reads ? fds[0] : fds[1]);
      ours[stream]->reset(child_reads ? fds[1] : fds[0]);
      plan.streams[stream] = LaunchStream{LaunchStream::Kind::Descriptor, child_ends[stream].get()};
    } else {
      plan.streams[stream] = LaunchStream{LaunchStream::Kind::Open, -1, kNullDevice,
                                          stream == 0 ? O_RDONLY : O_WRONLY};
    }
  }

  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
    if (spec.environment_overrides.contains(name)) continue;
    envp.push_back(*e);
  }
  env_storage.reserve(spec.environment_overrides.size());
  for (const auto& [name, value] : spec.environment_overrides) {
    env_storage.push_back(name + "=" + value);
  }
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  plan.program = spec.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  if (spec.working_directory) plan.cwd = spec.working_directory->c_str();
  // An agent whose engine is gone has nobody to answer: it ends at once, whatever it was doing.
  plan.death_signal = SIGKILL;
  auto pid = launch(plan);
  if (!pid) return fail(pid.error());
  child.pid = *pid;
  return child;
}

// ---- JsonlProcess ----

struct JsonlProcess::State {
  std::shared_ptr<SharedChild> child;
  std::shared_ptr<ErrorTail> error_tail;
  std::mutex input_mutex;
  UniqueFd input;
  std::mutex events_mutex;
  Receiver<ProcessEvent> events;
};

JsonlProcess::JsonlProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
JsonlProcess::JsonlProcess(JsonlProcess&&) noexcept = default;

JsonlProcess& JsonlProcess::operator=(JsonlProcess&& o) noexcept {
  if (this != &o) {
    if (state_) shutdown(kDropShutdownGrace);
    state_ = std::move(o.state_);
  }
  return *this;
}

JsonlProcess::~JsonlProcess() {
  if (state_) shutdown(kDropShutdownGrace);
}

Result<JsonlProcess> JsonlProcess::spawn(const ProcessSpec& spec, std::shared_ptr<Wakeup> wakeup) {
  bool paths_ok = safe_absolute_path(spec.program);
  if (paths_ok && spec.working_directory) {
    struct stat st {};
    paths_ok = safe_absolute_path(*spec.working_directory) &&
               ::stat(spec.working_directory->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (!paths_ok) return fail_message(std::string(kBadPaths));

  auto cancel = std::make_shared<ReadCancel>();
  if (cancel->error() != 0) return fail(Error::io_errno(cancel->error()));
  auto spawned = spawn_child(spec, ChildStdio{});
  if (!spawned) return fail(spawned.error());
  for (int fd : {spawned->input.get(), spawned->output.get(), spawned->error.get()}) {
    if (auto nb = set_nonblocking(fd); !nb) {
      kill_and_reap(spawned->pid);
      return fail(nb.error());
    }
  }

  auto state = std::make_unique<State>();
  auto group = std::make_shared<ProcessGroup>(spawned->pid);
  state->child = std::make_shared<SharedChild>(group, spawned->pid);
  state->error_tail = std::make_shared<ErrorTail>();
  state->input = std::move(spawned->input);

  auto [events_tx, events_rx] = make_batching_channel<ProcessEvent>(kProcessEventCapacity, kProcessEventCapacity / 8);
  // Set before the handles are shared with the threads.
  events_tx.state_for_setup()->wakeup = std::move(wakeup);
  auto [closed_tx, closed_rx] = make_unbounded<Unit>();
  auto [exit_tx, exit_rx] = make_unbounded<std::optional<int32_t>>();
  state->events = std::move(events_rx);

  auto reader_finished = std::make_shared<std::atomic<bool>>(false);
  auto reader = std::make_shared<OutputReader>(OutputReader{
      std::move(spawned->output), events_tx, std::move(closed_tx), std::move(exit_rx),
      state->child, state->error_tail, reader_finished, cancel});
  std::thread reader_thread = start_thread([reader] { reader->run(); });

  start_thread([fd = std::move(spawned->error), tail = state->error_tail, cancel]() mutable {
    run_error_reader(std::move(fd), std::move(tail), std::move(cancel));
  }).detach();

  auto waiter = std::make_shared<Waiter>(Waiter{std::move(reader_thread), reader_finished,
                                                state->child, std::move(events_tx),
                                                std::move(exit_tx), std::move(closed_rx), cancel});
  start_thread([waiter] { waiter->run(); }).detach();

  return JsonlProcess(std::move(state));
}

Result<void> JsonlProcess::send_json_timeout(const Json& value, std::chrono::milliseconds limit) {
  std::string line;
  try {
    line = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(Error::json(e.what()));
  }
  if (line.size() > kMaxJsonlMessageBytes) return fail_message(std::string(kMessageTooLong));
  line.push_back('\n');
  return write_timeout(line, limit);
}

Result<void> JsonlProcess::write_timeout(std::string_view bytes, std::chrono::milliseconds limit) {
  if (bytes.size() > kMaxJsonlInputBytes) return fail_message(std::string(kInputTooLong));
  const auto deadline = SteadyClock::now() + std::clamp(limit, 0ms, kMaxWriteLimit);
  const auto& group = state_->child->group();

  std::unique_lock lock(state_->input_mutex, std::defer_lock);
  while (!lock.try_lock()) {
    if (SteadyClock::now() >= deadline) {
      group->signal(SIGKILL);
      return fail(Error::timeout(std::string(kInputLockSubject)));
    }
    std::this_thread::sleep_for(kLockRetryWait);
  }

  auto give_up = [&](Error error) -> Result<void> {
    UniqueFd closing = std::move(state_->input);
    closing.reset();
    lock.unlock();
    group->signal(SIGKILL);
    return fail(std::move(error));
  };

  if (!state_->input) return give_up(Error::closed());
  const int fd = state_->input.get();
  size_t written = 0;
  while (written < bytes.size()) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return give_up(Error::timeout(std::string(kInputSubject)));
    const size_t chunk = std::min(bytes.size() - written, kMaxWriteChunk);
    const ssize_t n = ::write(fd, bytes.data() + written, chunk);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return give_up(Error::closed());
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // Wake as soon as the pipe has room again instead of sleeping the whole retry interval.
      const auto left = std::chrono::duration_cast<Millis>(deadline - now);
      struct pollfd p {fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(std::clamp<Millis>(left, 0ms, kWriteRetryWait).count()));
      continue;
    }
    return give_up(Error::io_errno(errno));
  }
  return {};
}

std::expected<ProcessEvent, RecvError> JsonlProcess::recv_timeout(std::chrono::milliseconds duration) {
  std::lock_guard lock(state_->events_mutex);
  return settle(state_->events.recv_timeout(duration));
}

std::expected<ProcessEvent, RecvError> JsonlProcess::try_recv() {
  std::lock_guard lock(state_->events_mutex);
  return settle(state_->events.try_recv());
}

bool JsonlProcess::is_running() {
  auto st = state_->child->try_wait();
  return st && !st->has_value();
}

void JsonlProcess::close_input() {
  std::unique_lock lock(state_->input_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  state_->input.reset();
}

void JsonlProcess::register_owner(const OwnerFlag& owner) {
  owned_process::register_owner(state_->child->group(), owner);
}

void JsonlProcess::shutdown(std::chrono::milliseconds grace) {
  const auto& group = state_->child->group();
  group->signal(SIGTERM);
  close_input();
  const auto deadline = SteadyClock::now() + std::clamp(grace, 0ms, kMaxShutdownGrace);
  if (is_running()) {
    for (;;) {
      if (SteadyClock::now() >= deadline) break;
      std::this_thread::sleep_for(kShutdownPoll);
      if (!is_running()) break;
    }
  }
  group->signal(SIGKILL);
}

pid_t JsonlProcess::pid() const { return state_->child->pid(); }

const std::shared_ptr<ProcessGroup>& JsonlProcess::group() const { return state_->child->group(); }

}  // namespace tavik
