// The terminal host: the host's terminal panels, served on the terminal worker thread. Requests
// arrive through the terminal queue; replies and "terminal.*" events leave through the terminal
// output channel, which the frame loop forwards.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/frame.hpp"

namespace tavik {

class TerminalHost {
 public:
  TerminalHost();
  ~TerminalHost();
  TerminalHost(const TerminalHost&) = delete;
  TerminalHost& operator=(const TerminalHost&) = delete;

  // nullopt when there is no terminal method by that name.
  std::optional<Result<Json>> dispatch(std::string_view method, const Json& params);
  // Event bodies ({"type": "terminal.data" | "terminal.exit", ...}) produced since the last call.
  std::vector<Json> poll();
  // Drops every terminal without events.
  void shutdown();
};

// Runs the terminal worker until the shutdown flag is set or the queue is disconnected.
std::thread spawn_terminal_worker(Receiver<frame::Request> requests, Sender<Json> output,
                                  std::shared_ptr<std::atomic<bool>> shutdown);

}  // namespace tavik
