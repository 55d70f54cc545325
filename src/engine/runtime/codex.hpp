// Codex sessions: one Codex app-server (a CodexClient) per runtime, shared by every Codex panel of
// the runtime. Each panel is one Codex thread and each dispatched turn one Codex turn.
//
// The client is launched by the first start or dispatch that needs it, with the runtime's stop
// flag and wake-up: its notifications wake the loop, which drains them only when it can take the
// client's slot without waiting (a job holds the slot while it launches the client). Requests go
// out from job threads and never hold the slot, so a slow request of one panel (a turn that takes
// a minute to start) holds up nobody else's events or requests.
//
// What the agent reports is routed to a panel by its thread: notifications of unknown threads
// are dropped, and server requests of unknown threads are refused. Approvals and questions are
// held until the host answers them, in the vocabulary of the request that asked. Retry notices
// of a running turn are shown as its status; a failed turn's error is shown once, however many
// times the agent repeats it. When the app-server ends, every panel is told (`error`, its turn
// failed with "process-exit", `exit`) and the next start or dispatch launches a new one.
//
// Answers and reasoning stream: each piece the agent sends re-sends the item's whole text so far
// as a pending `text` (or thinking `block`) under the item's id, paced as every agent's streamed
// text is (FramePacer); the item's completion is its final frame. A turn that ends without it
// (interrupted, its model stream cut, the app-server gone) ends the text where it got to, as a
// final frame: the host never keeps a text pending that nothing will finish. A frame held back by
// the pacing goes out when it falls due, or before anything else its panel reports.
//
// Remote control is the runtime's CodexRemoteControl: switched by RemoteControl commands,
// restored on every new thread, its pairing cleared when a panel stops and when the runtime ends.
//
// A sleeping panel lets go of its thread (its events no longer reach it) and resumes it when it
// wakes. Once every panel of the runtime sleeps, and no remote access is wanted, the app-server
// is kept for a lease of idle seconds and then ended; a panel woken later launches a new one.
#pragma once

#include <memory>
#include <optional>

#include "engine/runtime/provider.hpp"

namespace tavik {
class CodexClient;
class RpcId;
}  // namespace tavik

namespace tavik::runtime {

class CodexProvider final : public Provider {
 public:
  CodexProvider();
  ~CodexProvider() override;

  Result<void> start(RuntimeState& rt, const StartCommand& command,
                     const ShellEnvironment& environment, const std::string& executable) override;
  Result<void> dispatch(RuntimeState& rt, const SendCommand& command,
                        const ShellEnvironment& environment) override;
  // Codex panels have no agent processes of their own: the client is drained by `poll`.
  void line(RuntimeState&, Agent&, Json) override {}
  void exited(RuntimeState&, Agent&, std::optional<int32_t>, const std::string&) override {}
  void interrupt(RuntimeState& rt, uint64_t panel, bool turn_running) override;
  void set_mode(RuntimeState& rt, uint64_t panel, const std::string& mode) override;
  void stop(RuntimeState& rt, uint64_t panel) override;
  void remote_control(RuntimeState& rt, const RemoteControlCommand& command) override;
  Result<void> answer_permission(RuntimeState& rt, uint64_t panel, const std::string& id,
                                 const HeldRequest& request, const PermissionCommand& answer) override;
  Result<void> answer_question(RuntimeState& rt, uint64_t panel, const std::string& id,
                               const HeldRequest& request, const Json& answers) override;
  void withdraw(RuntimeState& rt, uint64_t panel, const std::string& id, const HeldRequest& request) override;
  void poll(RuntimeState& rt) override;
  void shutdown(RuntimeState& rt) override;
  std::optional<Instant> next_deadline(RuntimeState& rt) override;
  void tick(RuntimeState& rt, Instant now) override;
  // Sends the panel's held-back frames; once its turn has ended, its texts' final frames.
  void flush(RuntimeState& rt, uint64_t panel) override;
  bool can_sleep(RuntimeState& rt, uint64_t panel) override;
  void sleep(RuntimeState& rt, uint64_t panel) override;
  Result<void> wake(RuntimeState& rt, const WakeTicket& ticket, const ShellEnvironment& environment,
                    const std::string& executable) override;

  struct Shared;   // the tables shared with job threads
  struct Streams;  // the texts being streamed (runtime thread only)

 private:
  void server_request(RuntimeState& rt, const std::shared_ptr<CodexClient>& client, const RpcId& id,
                      const std::string& method, const Json& params);
  void notification(RuntimeState& rt, const std::shared_ptr<CodexClient>& client, const std::string& method,
                    const Json& params);
  void turn_completed(RuntimeState& rt, uint64_t panel, const Json& params);
  // One piece of an agent message or reasoning item.
  void stream_piece(RuntimeState& rt, uint64_t panel, const std::string& method, const Json& params);

  // Ends the app-server once its lease has run out with every panel asleep (runtime thread).
  void release_idle_client(RuntimeState& rt, Instant now);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Streams> streams_;
  // When the app-server that no awake panel uses is ended.
  std::optional<Instant> lease_;
};

}  // namespace tavik::runtime
