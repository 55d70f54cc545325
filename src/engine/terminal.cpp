#include "engine/terminal.hpp"

#include "core/thread.hpp"
#include "engine/protocol.hpp"

namespace tavik {

namespace {
constexpr auto kRequestWait = std::chrono::milliseconds(10);
}

TerminalHost::TerminalHost() = default;
TerminalHost::~TerminalHost() { shutdown(); }

std::optional<Result<Json>> TerminalHost::dispatch(std::string_view, const Json&) {
  return std::nullopt;
}

std::vector<Json> TerminalHost::poll() { return {}; }

void TerminalHost::shutdown() {}

std::thread spawn_terminal_worker(Receiver<frame::Request> requests, Sender<Json> output,
                                  std::shared_ptr<std::atomic<bool>> shutdown) {
  return start_thread([requests = std::move(requests), output = std::move(output),
                       shutdown = std::move(shutdown)]() mutable {
    TerminalHost host;
    while (!shutdown->load(std::memory_order_acquire)) {
      auto request = requests.recv_timeout(kRequestWait);
      if (request) {
        auto outcome = host.dispatch(request->method, request->params);
        Json reply;
        if (!outcome)
          reply = frame::error(request->id, "method_not_found", "Unknown terminal method");
        else if (*outcome)
          reply = frame::ok(request->id, std::move(**outcome));
        else
          reply = frame::error(request->id, "terminal_error", "Terminal operation failed");
        if (!emit(output, *shutdown, std::move(reply))) break;
      } else if (request.error() == RecvError::Disconnected) {
        break;
      }
      bool failed = false;
      for (auto& body : host.poll()) {
        if (!emit(output, *shutdown, frame::event(std::move(body)))) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    host.shutdown();
  });
}

}  // namespace tavik
