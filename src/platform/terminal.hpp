// One interactive program on a pseudo-terminal. The program runs in a session of its own with the
// PTY as its controlling terminal, so job control, SIGHUP and `stty` behave as in a real terminal.
//
// Contract:
// - spawn: the program path (and the working directory, when given) must be safe absolute paths;
//   sizes are clamped to 1..1000; the environment is the engine's own with the map laid over it
//   and TERM forced to "xterm-256color". The child gets default signal dispositions, an empty
//   signal mask and no descriptor of ours but the PTY.
// - Output arrives through try_recv in blocks of at most 8 KiB (at most 256 blocks wait before
//   the reader pauses), followed by one Exit once the program has exited and its output is read.
//   A read failure arrives as Error; a terminal that is shut down sends neither.
// - Nothing polls on a timer: the reader sleeps on the PTY, the waiter on the program's exit.
//   A `wakeup` given to spawn is bumped for every event, when the events end, and when the exit
//   status becomes known, so one consumer can sleep on many terminals.
// - When the program exits, its whole process group is killed; shutdown kills every process of
//   the program's session, so jobs a job-control shell put in groups of their own end too.
// - input waits at most 250 ms; hangup and shutdown never block. Destroying a Terminal shuts it
//   down; shutdown is idempotent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"

namespace tavik {

inline constexpr size_t kTerminalReadBlock = 8192;
inline constexpr size_t kTerminalEventCapacity = 256;
inline constexpr size_t kTerminalMaxInputBytes = 65536;
inline constexpr uint16_t kTerminalMaxDimension = 1000;

struct TerminalOutput {
  std::string bytes;
};
struct TerminalExit {
  uint32_t code;
};
struct TerminalFailure {
  std::string text;
};
using TerminalEvent = std::variant<TerminalOutput, TerminalExit, TerminalFailure>;

struct TerminalSize {
  uint16_t cols;
  uint16_t rows;
};

class Terminal {
 public:
  static Result<std::unique_ptr<Terminal>> spawn(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::optional<std::string>& cwd,
                                                 const std::map<std::string, std::string>& env,
                                                 uint32_t cols, uint32_t rows,
                                                 std::shared_ptr<Wakeup> wakeup = nullptr);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  Result<void> input(std::string_view bytes);
  Result<void> resize(uint32_t cols, uint32_t rows);
  // SIGHUP to the foreground process group (to the program itself when the PTY is busy).
  void hangup();
  // Hangs up, kills the program's session and closes its input; no events follow.
  void shutdown();
  // Never blocks: an event, or RecvError::Empty / RecvError::Disconnected.
  std::expected<TerminalEvent, RecvError> try_recv();
  std::optional<uint32_t> exit_code() const;
  // SIGKILL to the program's process group and to the program; at most once per terminal.
  void kill_group();

  // The PTY's current window size (what the program sees).
  Result<TerminalSize> size() const;
  pid_t pid() const;
  // True once the program has been reaped.
  bool reaped() const;

  struct State;

 private:
  Terminal() = default;

  std::shared_ptr<State> state_;
  Receiver<TerminalEvent> events_;
  std::thread reader_;
  std::thread waiter_;
};

}  // namespace tavik
