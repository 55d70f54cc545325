// The seam between the run loop and the agents it drives. The loop owns the commands, the turn
// bookkeeping and the shared tables; everything that depends on which agent serves a panel (how
// it is started, how a prompt reaches it, what its output means, how it is interrupted, switched
// to another permission mode, stopped, asked for remote control, and how its held requests are
// answered) is behind `Provider`, one object per agent kind and runtime.
//
// Threads: `start` and `dispatch` run on job threads and must only touch the runtime through its
// locked tables; every other member runs on the runtime thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/runtime/background.hpp"
#include "engine/runtime/command.hpp"
#include "platform/process.hpp"
#include "platform/shell_env.hpp"

namespace tavik::runtime {

class RuntimeState;
struct WakeTicket;

// Texts and words shared by the loop and the providers.
inline constexpr std::string_view kSessionStopped = "session stopped";
inline constexpr std::string_view kInterruptedBeforeDispatch = "Turn interrupted before dispatch";
inline constexpr std::string_view kRemoteUnsupported = "Remote Control is not supported by this agent";
inline constexpr std::string_view kReady = "Ready";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailed = "failed";

// The longest text of an agent's (an error reason, a refusal) handed to the host. Agents have
// answered with thousands of characters (every method they know, listed), more than a panel can
// show; longer texts are cut to this many characters, the last of them "…".
inline constexpr size_t kMaxAgentTextChars = 500;
std::string agent_text(std::string_view text);

// A turn written to an agent whose first sign of life has not come yet: the dispatch id and the
// prompt, reported as `accepted` by the first line that proves the turn.
struct PendingAcceptance {
  uint64_t dispatch_id = 0;
  std::string text;
};

// One live agent child of a panel. Providers keep their own per-process state in a subclass.
struct Agent {
  virtual ~Agent() = default;

  std::string provider;
  uint64_t panel = 0;
  std::string model;
  std::string effort;
  std::string cwd;
  std::shared_ptr<JsonlProcess> process;

  // Held while a prompt is checked and written, so that an interrupt cannot overtake it.
  std::mutex dispatch_mutex;

  std::optional<PendingAcceptance> take_acceptance() {
    std::lock_guard lock(acceptance_mutex_);
    return std::exchange(acceptance_, std::nullopt);
  }
  // The pending acceptance, only when it is the one of this dispatch.
  std::optional<PendingAcceptance> take_acceptance_for(uint64_t dispatch_id) {
    std::lock_guard lock(acceptance_mutex_);
    if (!acceptance_ || acceptance_->dispatch_id != dispatch_id) return std::nullopt;
    return std::exchange(acceptance_, std::nullopt);
  }
  void set_acceptance(std::optional<PendingAcceptance> value) {
    std::lock_guard lock(acceptance_mutex_);
    acceptance_ = std::move(value);
  }

  std::mutex background_mutex;
  BackgroundWork background;

 private:
  std::mutex acceptance_mutex_;
  std::optional<PendingAcceptance> acceptance_;
};

// A permission request or question an agent is waiting on, held until the host answers it.
struct HeldRequest {
  std::string provider;
  bool question = false;
  std::optional<std::string> tool_use_id;
  Json input;  // Codex: the request's params
  // What the agent suggested for the rest of the session (its rules, folders, a mode), as it
  // sent it; null when it suggested nothing.
  Json suggestions;
  // Codex server requests: the JSON-RPC id as the agent sent it, and the method.
  Json rpc_id;
  std::string method;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Start job, after the checks every provider shares: launch or prepare the agent found at
  // `executable` and report `meta` (and `session` where the agent's session is known at once).
  virtual Result<void> start(RuntimeState& rt, const StartCommand& command,
                             const ShellEnvironment& environment, const std::string& executable) = 0;
  // Turn job: hand the prompt to the agent, launching it when needed.
  virtual Result<void> dispatch(RuntimeState& rt, const SendCommand& command,
                                const ShellEnvironment& environment) = 0;

  // One JSON line of the agent's output.
  virtual void line(RuntimeState& rt, Agent& agent, Json line) = 0;
  // The agent's process ended; the loop has already withdrawn its held requests.
  virtual void exited(RuntimeState& rt, Agent& agent, std::optional<int32_t> code,
                      const std::string& error_text) = 0;
  // `turn_running`: the panel has an unfinished turn (the loop has marked it interrupted).
  virtual void interrupt(RuntimeState& rt, uint64_t panel, bool turn_running) = 0;
  // The panel's interrupted turn was not ended by its agent in time; the loop has completed it.
  virtual void interrupt_expired(RuntimeState&, uint64_t) {}
  virtual void set_mode(RuntimeState& rt, uint64_t panel, const std::string& mode) = 0;
  // The panel is going away; its agent must be stopped.
  virtual void stop(RuntimeState& rt, uint64_t panel) = 0;
  virtual void remote_control(RuntimeState& rt, const RemoteControlCommand& command) = 0;

  // Deliver the host's answer to a held request.
  virtual Result<void> answer_permission(RuntimeState& rt, uint64_t panel, const std::string& id,
                                         const HeldRequest& request, const PermissionCommand& answer) = 0;
  virtual Result<void> answer_question(RuntimeState& rt, uint64_t panel, const std::string& id,
                                       const HeldRequest& request, const Json& answers) = 0;
  // Refuse a held request towards the agent because its turn ends.
  virtual void withdraw(RuntimeState& rt, uint64_t panel, const std::string& id,
                        const HeldRequest& request) = 0;

  // Timed work of the provider (held-back streaming frames): when it is next due, and doing what
  // is due by `now`.
  virtual std::optional<Instant> next_deadline(RuntimeState&) { return std::nullopt; }
  virtual void tick(RuntimeState&, Instant) {}
  // Sends every frame held back for the panel, before the loop reports something of its own.
  virtual void flush(RuntimeState&, uint64_t) {}
  // Work of each loop round that does not come from a child of the agent table.
  virtual void poll(RuntimeState&) {}

  // Sleeping (see idle.hpp). Whether the agent of an idle panel holds anything between turns
  // that sleeping would release; false for an agent that runs only for a turn.
  virtual bool holds_agent_between_turns() const { return true; }
  // Whether the panel's agent can be ended now without losing anything: it is there, and it
  // owes the panel nothing (the loop has checked turns, held requests, tasks and remote control).
  virtual bool can_sleep(RuntimeState&, uint64_t) { return false; }
  // Ends the panel's agent for its sleep, quietly (the host hears no exit).
  virtual void sleep(RuntimeState&, uint64_t) {}
  // Job thread: the sleeping panel's agent (found at `executable`) again, resuming the ticket's
  // session, in the panel's mode, model and effort. Fails with the reason when it cannot be had;
  // an agent that refuses to resume the session has been reported (report_resume_refused).
  virtual Result<void> wake(RuntimeState&, const WakeTicket&, const ShellEnvironment&, const std::string&) {
    return fail_message("This agent does not sleep");
  }
  // The runtime ends.
  virtual void shutdown(RuntimeState&) {}
};

}  // namespace tavik::runtime
