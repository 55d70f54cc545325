// The session host's handle to one runtime: an unbounded command channel in, a bounded event
// channel (256) out, and the runtime's cancellation flag. The runtime is one thread that owns the
// agent children of its panels; the host never touches a child itself.
//
// Dropping the Backend ends the runtime: the flag is set (so every producer stops and every child
// the runtime registered under it, also one still being launched, is killed), then Shutdown is
// sent. The host never joins the runtime thread.
//
// `host_wakeup`, when given, is bumped whenever an event is queued, so the frame loop sleeps
// until there is something to poll instead of polling on a timer.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "engine/runtime/command.hpp"
#include "engine/runtime/event.hpp"
#include "platform/process.hpp"
#include "platform/shell_env.hpp"

namespace tavik::runtime {

inline constexpr size_t kEventCapacity = 256;

struct RuntimeOptions {
  // The login environment to use; empty means "capture it on first need".
  ShellEnvironment environment;
  // The agent executable to launch instead of resolving the agent by name.
  std::optional<std::string> executable;
  // Bumped whenever an event is queued for the host.
  std::shared_ptr<Wakeup> host_wakeup;
  // The monotonic clock of the runtime's deadlines (tests move it by hand).
  std::function<Instant()> clock;
  // What the loop sleeps on: its commands and the output of every child. Created when absent; a
  // test that moves the clock bumps it so the loop looks at the new time.
  std::shared_ptr<Wakeup> wakeup;
  // How long one second of a panel's idle limit lasts (tests shorten it).
  std::chrono::nanoseconds idle_second = std::chrono::seconds(1);
};

class Backend {
 public:
  // A runtime that launches `executable` when given instead of resolving the agent by name.
  static std::shared_ptr<Backend> configured(std::optional<std::string> executable,
                                             std::shared_ptr<Wakeup> host_wakeup = nullptr);
  // The same with a preset login environment (tests and the title job use it; empty means
  // "capture on first need").
  static std::shared_ptr<Backend> start_with_options(ShellEnvironment environment,
                                                     std::optional<std::string> executable,
                                                     std::shared_ptr<Wakeup> host_wakeup = nullptr);
  // The same with every option (a test clock and wake-up among them).
  static std::shared_ptr<Backend> start(RuntimeOptions options);

  // The far end of a Backend with no runtime thread behind it: a test plays the runtime.
  struct Detached {
    Receiver<Command> commands;
    Sender<Event> events;
    OwnerFlag stop;
  };
  static std::pair<std::shared_ptr<Backend>, Detached> detached(
      std::shared_ptr<Wakeup> host_wakeup = nullptr);

  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // False when the runtime thread has gone (the command channel is closed).
  bool send(Command command);
  std::expected<Event, RecvError> try_recv();
  // Set once `run` has returned.
  bool finished() const;

  Backend(Sender<Command> commands, Receiver<Event> events, OwnerFlag stop,
          std::shared_ptr<std::atomic<bool>> finished);

 private:
  Sender<Command> commands_;
  Receiver<Event> events_;
  OwnerFlag stop_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace tavik::runtime
