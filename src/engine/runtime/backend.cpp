#include "engine/runtime/backend.hpp"

#include "core/thread.hpp"
#include "platform/owned_process.hpp"

namespace tavik::runtime {

Backend::Backend(Sender<Command> commands, Receiver<Event> events, OwnerFlag stop,
                 std::shared_ptr<std::atomic<bool>> finished)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      stop_(std::move(stop)),
      finished_(std::move(finished)) {}

Backend::~Backend() {
  stop_->store(true, std::memory_order_release);
  owned_process::kill_owned_for_cancel(stop_);
  (void)commands_.send(ShutdownCommand{});
}

std::shared_ptr<Backend> Backend::configured(std::optional<std::string> executable,
                                             std::shared_ptr<Wakeup> host_wakeup) {
  return start_with_options(ShellEnvironment{}, std::move(executable), std::move(host_wakeup));
}

// Interim runtime until the run loop lands: it refuses every start so that the host side can be
// exercised end to end.
std::shared_ptr<Backend> Backend::start_with_options(ShellEnvironment, std::optional<std::string>,
                                                     std::shared_ptr<Wakeup> host_wakeup) {
  auto [command_tx, command_rx] = make_unbounded<Command>();
  auto [event_tx, event_rx] = make_channel<Event>(kEventCapacity, std::move(host_wakeup));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  start_thread([rx = std::move(command_rx), tx = std::move(event_tx), finished]() mutable {
    for (;;) {
      auto command = rx.recv();
      if (!command || std::holds_alternative<ShutdownCommand>(*command)) break;
      if (auto* start = std::get_if<StartCommand>(&*command)) {
        Json result = Json::object();
        result["ok"] = false;
        result["error"] = "Invalid provider";
        (void)tx.try_send(Event::started(start->request_id, start->panel, std::move(result)));
      }
    }
    finished->store(true);
  }).detach();
  return std::make_shared<Backend>(std::move(command_tx), std::move(event_rx), std::move(stop),
                                   std::move(finished));
}

std::pair<std::shared_ptr<Backend>, Backend::Detached> Backend::detached(
    std::shared_ptr<Wakeup> host_wakeup) {
  auto [command_tx, command_rx] = make_unbounded<Command>();
  auto [event_tx, event_rx] = make_channel<Event>(kEventCapacity, std::move(host_wakeup));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto backend = std::make_shared<Backend>(std::move(command_tx), std::move(event_rx), stop,
                                           std::move(finished));
  return {std::move(backend), Detached{std::move(command_rx), std::move(event_tx), std::move(stop)}};
}

bool Backend::send(Command command) { return commands_.send(std::move(command)).has_value(); }

std::expected<Event, RecvError> Backend::try_recv() { return events_.try_recv(); }

bool Backend::finished() const { return finished_->load(); }

}  // namespace tavik::runtime
