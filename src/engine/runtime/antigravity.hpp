// Antigravity sessions: one `agy` process per turn, with the whole prompt on its command line and
// its input closed, printing one JSON event per line until the prompt is done. Nothing runs
// between turns; the agent's conversation id, reported by its "init" line, is what the next
// turn resumes. The agent never asks for permissions or answers, so nothing is held for it, and
// it has no remote control.
//
// A turn is accepted when the agent names its conversation; its response streams under
// "agy-{g}:response", tool steps under "agy-{g}:{step_index as JSON text}" (g: the turn's
// generation); the process's exit ends the turn, failed when the exit code is not 0 or any part
// of the turn reported a failure. The streamed response follows the same pace as Claude Code's
// text (FramePacer) and is capped at 8 MiB: beyond that the process is shut down, its further
// lines are void, and its exit ends the turn as failed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "engine/runtime/pacer.hpp"
#include "engine/runtime/provider.hpp"

namespace tavik::runtime {

inline constexpr size_t kMaxAntigravityResponseBytes = 8 * 1024 * 1024;

// One turn's `agy` process and what the turn has gathered. Touched by the runtime thread only
// once installed.
struct AntigravityAgent : Agent {
  uint64_t generation = 0;             // the turn's
  std::optional<std::string> session;  // the conversation id the agent reported
  std::optional<std::string> title;    // the turn's prompt, once accepted
  bool failed = false;                 // some part of the turn reported a failure
  bool overflowed = false;             // shut down for a response above the limit
  std::string response;                // the text of the agent's deltas
  FramePacer pacer;
};

class AntigravityProvider final : public Provider {
 public:
  Result<void> start(RuntimeState& rt, const StartCommand& command, const ShellEnvironment& environment,
                     const std::string& executable) override;
  Result<void> dispatch(RuntimeState& rt, const SendCommand& command,
                        const ShellEnvironment& environment) override;
  void line(RuntimeState& rt, Agent& agent, Json line) override;
  void exited(RuntimeState& rt, Agent& agent, std::optional<int32_t> code,
              const std::string& error_text) override;
  void interrupt(RuntimeState& rt, uint64_t panel, bool turn_running) override;
  void set_mode(RuntimeState& rt, uint64_t panel, const std::string& mode) override;
  void stop(RuntimeState& rt, uint64_t panel) override;
  void remote_control(RuntimeState& rt, const RemoteControlCommand& command) override;
  // Nothing runs between turns: there is nothing to put to sleep.
  bool holds_agent_between_turns() const override { return false; }
  Result<void> answer_permission(RuntimeState& rt, uint64_t panel, const std::string& id,
                                 const HeldRequest& request, const PermissionCommand& answer) override;
  Result<void> answer_question(RuntimeState& rt, uint64_t panel, const std::string& id,
                               const HeldRequest& request, const Json& answers) override;
  void withdraw(RuntimeState& rt, uint64_t panel, const std::string& id, const HeldRequest& request) override;
  std::optional<Instant> next_deadline(RuntimeState& rt) override;
  void tick(RuntimeState& rt, Instant now) override;
  void flush(RuntimeState& rt, uint64_t panel) override;

 private:
  void init(RuntimeState& rt, AntigravityAgent& a, const Json& line);
  void step_update(RuntimeState& rt, AntigravityAgent& a, const Json& line);
  void result(RuntimeState& rt, AntigravityAgent& a, const Json& line);
  void send_held(RuntimeState& rt, AntigravityAgent& a, Instant now);

  // Panels whose response frame is held back. Loop thread only.
  std::set<uint64_t> held_panels_;
};

}  // namespace tavik::runtime
