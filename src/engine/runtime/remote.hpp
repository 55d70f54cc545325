// Remote-control requests a runtime has carried to an agent and not yet answered to the host.
// Each is keyed by its panel and the request id written to the agent, remembers the host's pending
// key, and may carry a deadline by which the agent must have answered. Answering takes the request
// out of the table; whoever finds it gone stays silent, so the agent's answer, the deadline, and
// the end of the panel's agent never answer one request twice, and a late answer is ignored.
//
// Shared by the loop (deadlines, clean-up) and the jobs and stream handlers that answer; each
// operation holds the table's lock only for itself, never while an event is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/runtime/sink.hpp"

namespace tavik::runtime {

class RuntimeState;

inline constexpr std::string_view kNoLiveSession = "no live session";
inline constexpr std::string_view kRemoteNoAnswer = "no response from CLI (Claude Code too old?)";
// How long Claude Code has to answer a remote-control request.
inline constexpr std::chrono::seconds kRemoteAnswerLimit{60};

// {"ok": false, "error": error}
Json remote_failure(std::string_view error);

class RemoteControls {
 public:
  // A request id of the panel no other request of this runtime has: "remote-{panel}-{n}".
  std::string next_id(uint64_t panel);

  // Records a request before it is written, so that an answer cannot outrun it.
  void open(uint64_t panel, std::string id, uint64_t host_request, std::optional<Instant> deadline);
  // Sends `remote_control_result` with `result` for the request and closes it; false (nothing
  // sent) when it is not open: answered already, expired, failed, or never opened.
  bool answer(EventSink& sink, uint64_t panel, const std::string& id, Json result);

  // Answers every request whose deadline is not after `now` with "no response from CLI".
  void expire(EventSink& sink, Instant now);
  std::optional<Instant> next_deadline() const;
  // Answers every request of the panel (of every panel) with "session stopped".
  void fail_panel(EventSink& sink, uint64_t panel);
  void fail_all(EventSink& sink);

 private:
  struct Open {
    uint64_t host_request = 0;
    std::optional<Instant> deadline;
  };
  using Key = std::pair<uint64_t, std::string>;
  static void send(EventSink& sink, uint64_t panel, uint64_t host_request, Json result);
  std::vector<std::pair<Key, Open>> take_if(const std::function<bool(const Key&, const Open&)>& pick);

  mutable std::mutex mutex_;
  std::map<Key, Open> open_;
  std::atomic<uint64_t> counter_{0};
};

// The panel's agent is stopped or gone: its open requests are answered "session stopped".
void fail_remote_controls(RuntimeState& rt, uint64_t panel);

}  // namespace tavik::runtime
