/*
 * Builds and tears down the host's handle to one runtime. `start` makes an unbounded command
 * channel that bumps the loop's wake-up, a bounded event channel that bumps the host's wake-up, a
 * shared stop flag and a finished flag, then runs `run` on a detached thread that holds the
 * RuntimeState. The Backend keeps only the host's channel ends and the two flags. Its destructor
 * sets the stop flag, kills the children registered under it, and sends Shutdown, in that order.
 * `detached` makes the same channels and flags with no thread, so a test can play the runtime's
 * side.
 */
#include "engine/runtime/backend.hpp"

#include "core/thread.hpp"
#include "engine/runtime/run.hpp"
#include "engine/runtime/state.hpp"
#include "platform/owned_process.hpp"

namespace tavik::runtime {

Backend::Backend(Sender<Command> commands, Receiver<Event> events, OwnerFlag stop,
                 std::shared_ptr<std::atomic<bool>> finished)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      stop_(std::move(stop)),
      finished_(std::move(finished)) {}

// The flag is set before the kill, so a launch still in progress sees it. The Shutdown send's
// result is ignored because the runtime may already have closed its end.
Backend::~Backend() {
  stop_->store(true, std::memory_order_release);
  owned_process::kill_owned_for_cancel(stop_);
  (void)commands_.send(ShutdownCommand{});
}

std::shared_ptr<Backend> Backend::configured(std::optional<std::string> executable,
                                             std::shared_ptr<Wakeup> host_wakeup) {
  return start_with_options(ShellEnvironment{}, std::move(executable), std::move(host_wakeup));
}

std::shared_ptr<Backend> Backend::start_with_options(ShellEnvironment environment,
                                                     std::optional<std::string> executable,
                                                     std::shared_ptr<Wakeup> host_wakeup) {
  RuntimeOptions options;
  options.environment = std::move(environment);
  options.executable = std::move(executable);
  options.host_wakeup = std::move(host_wakeup);
  return start(std::move(options));
}

std::shared_ptr<Backend> Backend::start(RuntimeOptions options) {
  // The command channel shares this wake-up, so every command wakes the loop. One passed in is
  // reused, which lets a test that moves the clock bump the same wake-up.
  auto wakeup = options.wakeup ? options.wakeup : std::make_shared<Wakeup>();
  options.wakeup = wakeup;
  auto [command_tx, command_rx] = make_unbounded<Command>(wakeup);
  auto [event_tx, event_rx] = make_channel<Event>(kEventCapacity, options.host_wakeup);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The state gets the same stop flag the Backend holds, so setting it in the destructor reaches
  // the runtime's producers and children.
  auto state = std::make_shared<RuntimeState>(std::move(options), std::move(event_tx), stop);
  start_thread([rx = std::move(command_rx), state = std::move(state), finished]() mutable {
    run(std::move(rx), state);
    // The thread drops its reference to the state before `finished` is set, so `finished()`
    // turning true means the thread is done with it.
    state.reset();
    finished->store(true);
  }).detach();
  return std::make_shared<Backend>(std::move(command_tx), std::move(event_rx), std::move(stop),
                                   std::move(finished));
}

std::pair<std::shared_ptr<Backend>, Backend::Detached> Backend::detached(
    std::shared_ptr<Wakeup> host_wakeup) {
  // No wake-up is given for commands: nothing sleeps on this channel except the test that reads
  // it.
  auto [command_tx, command_rx] = make_unbounded<Command>();
  auto [event_tx, event_rx] = make_channel<Event>(kEventCapacity, std::move(host_wakeup));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto backend = std::make_shared<Backend>(std::move(command_tx), std::move(event_rx), stop,
                                           std::move(finished));
  return {std::move(backend), Detached{std::move(command_rx), std::move(event_tx), std::move(stop)}};
}

// Only the send's success is kept; the rejected command is dropped.
bool Backend::send(Command command) { return commands_.send(std::move(command)).has_value(); }

std::expected<Event, RecvError> Backend::try_recv() { return events_.try_recv(); }

bool Backend::finished() const { return finished_->load(); }

}  // namespace tavik::runtime
