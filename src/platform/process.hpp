// Agent child processes that speak JSON lines on their standard input and output.
//
// JsonlProcess::spawn starts a child as the leader of its own process group and runs three
// threads for it: an output reader (lines -> ProcessEvent on a channel of 256, back-pressure on
// the child), an error reader (keeps the last 64 KiB of standard error) and a waiter (reaps the
// child, then kills whatever is left of its group). A child that closes its standard output and
// lives on is killed 1.5 s later; once its exit is known, the readers stop waiting on pipes that a
// descendant outside the group still holds, so every child's events end with Exited and its
// threads and descriptors go. Writes are bounded by a deadline of at most
// 5 s; a write that fails or times out closes the input and kills the group, because a child
// that cannot take its input is treated as hung. Lines and messages are capped at 8 MiB.
// Every stop acts on the whole group; the last owner of a ProcessGroup kills it.
//
// Writing to a child whose reader is gone must never end the engine, so spawning makes sure the
// engine process ignores SIGPIPE (as the engine sets it anyway); children get default signal
// dispositions and an empty signal mask. Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik {

// Limits of the JSON-lines channel.
inline constexpr size_t kMaxJsonlMessageBytes = 8 * 1024 * 1024;  // serialized message, no LF
inline constexpr size_t kMaxJsonlInputBytes = kMaxJsonlMessageBytes + 1;  // one line with its LF
inline constexpr size_t kMaxJsonlLineBytes = 8 * 1024 * 1024;     // output line with its LF
inline constexpr size_t kProcessErrorTailBytes = 64 * 1024;
inline constexpr size_t kProcessEventCapacity = 256;
inline constexpr std::chrono::milliseconds kMaxWriteLimit{5000};
inline constexpr std::chrono::milliseconds kMaxShutdownGrace{5000};
inline constexpr std::chrono::milliseconds kDropShutdownGrace{50};

// What to launch. Overrides are set on top of the inherited environment; nothing is removed.
struct ProcessSpec {
  ProcessSpec() = default;
  explicit ProcessSpec(std::string program_path) : program(std::move(program_path)) {}

  std::string program;                                 // absolute path of the executable
  std::vector<std::string> arguments;                  // passed unchanged, no shell
  std::optional<std::string> working_directory;        // absent: the engine's own
  std::map<std::string, std::string> environment_overrides;
};

// An owned descriptor, closed when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The process group of one child (its id is the child's pid). Shared between the child record
// and the ownership registry (which holds weak references only). The last owner kills it.
class ProcessGroup {
 public:
  explicit ProcessGroup(pid_t id) : id_(id) {}
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // Signals the whole group if an id is still held (the result of kill is ignored). SIGKILL
  // also forgets the id, so that no later signal can reach a group id the system has reused.
  void signal(int signal_number);
  // The id still held, if any.
  std::optional<pid_t> id() const;

 private:
  mutable std::mutex mutex_;
  std::optional<pid_t> id_;
};

// The record shared by a JsonlProcess and its threads: the group and the child's pid with its
// exit status, taken from the kernel exactly once and cached.
class SharedChild {
 public:
  SharedChild(std::shared_ptr<ProcessGroup> group, pid_t pid);

  const std::shared_ptr<ProcessGroup>& group() const { return group_; }
  pid_t pid() const { return pid_; }
  // The raw wait status once the child has exited (asks the kernel without blocking; the
  // cached status counts); nullopt while it runs; the error when asking fails.
  Result<std::optional<int>> try_wait();

 private:
  std::shared_ptr<ProcessGroup> group_;
  pid_t pid_;
  std::mutex mutex_;
  std::optional<int> status_;
};

// One item of a child's event stream. At most one Exited ends it.
struct ProcessEvent {
  enum class Kind { Json, Malformed, Failed, Exited };

  Kind kind = Kind::Malformed;
  Json value;                   // Json: the parsed line
  std::string text;             // Failed: the message; Exited: the standard-error tail (lossy UTF-8)
  std::optional<int32_t> code;  // Exited: exit code; absent when ended by a signal

  static ProcessEvent json(Json v);
  static ProcessEvent malformed();
  static ProcessEvent failed(std::string message);
  static ProcessEvent exited(std::optional<int32_t> exit_code, std::string error_text);
};

using OwnerFlag = std::shared_ptr<std::atomic<bool>>;

class JsonlProcess {
 public:
  // Validates the paths ("Process needs an absolute executable and existing absolute working
  // directory"), starts the child with three pipes in a new group and starts its threads.
  // `wakeup`, when given, is bumped whenever an event is queued and when the stream ends, so
  // that one consumer can sleep on several children (and its own commands) at once.
  static Result<JsonlProcess> spawn(const ProcessSpec& spec, std::shared_ptr<Wakeup> wakeup = nullptr);

  JsonlProcess(JsonlProcess&&) noexcept;
  JsonlProcess& operator=(JsonlProcess&&) noexcept;
  JsonlProcess(const JsonlProcess&) = delete;
  JsonlProcess& operator=(const JsonlProcess&) = delete;
  // Performs shutdown(50 ms).
  ~JsonlProcess();

  // Compact JSON plus a line feed; above 8 MiB fails with "Provider message exceeds byte limit"
  // and leaves the child alone.
  Result<void> send_json_timeout(const Json& value, std::chrono::milliseconds limit);
  // Writes all bytes before min(limit, 5 s) passes. Above 8 MiB + 1 fails with "Provider input
  // exceeds byte limit" (child untouched). A lock not obtained in time kills the group; a closed
  // input, a time-out or a write error closes the input and kills the group.
  Result<void> write_timeout(std::string_view bytes, std::chrono::milliseconds limit);

  std::expected<ProcessEvent, RecvError> recv_timeout(std::chrono::milliseconds duration);
  std::expected<ProcessEvent, RecvError> try_recv();

  bool is_running();
  // Closes the input unless a writer holds it right now (then the writer's deadline ends it).
  void close_input();
  // Registers the group under `owner`; kills it at once when `owner` is already set.
  void register_owner(const OwnerFlag& owner);
  // SIGTERM to the group, close the input, wait up to min(grace, 5 s), SIGKILL to the group.
  void shutdown(std::chrono::milliseconds grace);

  pid_t pid() const;
  const std::shared_ptr<ProcessGroup>& group() const;

  struct State;

 private:
  explicit JsonlProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Lower-level start used by JsonlProcess and by the other launchers of agent children (the
// login-shell capture, the bounded one-shot runner). No path checks here.
enum class StdioMode { Pipe, Null };
struct ChildStdio {
  StdioMode input = StdioMode::Pipe;
  StdioMode output = StdioMode::Pipe;
  StdioMode error = StdioMode::Pipe;
};
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd input;   // write end, when piped
  UniqueFd output;  // read end, when piped
  UniqueFd error;   // read end, when piped
};
// Starts the program as the leader of a new process group, with default signal dispositions, an
// empty signal mask, the inherited environment plus the overrides, and the given working
// directory. Our ends of the pipes are close-on-exec. A start failure is the I/O error.
Result<SpawnedChild> spawn_child(const ProcessSpec& spec, ChildStdio stdio);

// SIGKILL to the child alone, then a blocking reap (retried while interrupted).
void kill_and_reap(pid_t pid);

// Adds O_NONBLOCK to a descriptor; the error of the failed fcntl call otherwise.
Result<void> set_nonblocking(int fd);

}  // namespace tavik
