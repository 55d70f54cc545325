// Claude Code sessions: one long-lived Claude Code process per panel in stream-JSON mode. The
// provider launches it, writes each prompt as a user message, and turns every line it prints
// into events: streamed text and thinking, tool calls and results, permission requests and
// questions (held until the host answers), usage, background tasks, sub-agent steps, and the
// "result" line that ends a turn.
//
// Streaming is linear: a block's deltas are appended to one buffer, and its growing text is sent
// as a pending frame at most every 16-80 ms (longer for longer texts, so the bytes re-sent per
// second stay bounded); the frame held back is sent on the loop's deadline, before anything else
// the panel reports, or replaced by the block's final frame. The host therefore sees a subset of
// the pending frames, in order, and every other event.
//
// A permission-mode change is confirmed by the agent: the stored mode and the `mode` event follow
// its answer, and a refusal reports the agent's reason and the mode still in force.
#pragma once

#include <cstdint>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "engine/runtime/event.hpp"
#include "engine/runtime/pacer.hpp"
#include "engine/runtime/provider.hpp"
#include "engine/runtime/values.hpp"

namespace tavik::runtime {

inline constexpr size_t kMaxBlockBytes = 8 * 1024 * 1024;

// One content block being streamed.
struct ClaudeBlock {
  std::string kind = "text";  // the block's type
  bool tool = false;
  std::string tool_id;
  std::string tool_name;
  std::string buffer;
  JsonCompletion completion;
  FramePacer pacer;
  uint64_t order = 0;  // when the held-back text last grew, to send held-back frames in order
};

struct ClaudeAgent : Agent {
  std::optional<std::string> session;         // the agent's session id
  std::optional<std::string> reported_model;  // the model "init" reported (this turn)
  std::optional<std::string> message;         // the id of the message being streamed
  std::optional<double> context;              // context tokens of the last message
  std::optional<double> window;               // context window the agent reported
  std::unordered_map<std::string, ClaudeBlock> blocks;
  // Tool calls of this turn still waiting for their result: id -> (name, input).
  std::unordered_map<std::string, std::pair<std::string, Json>> open_tools;
  size_t waiting = 0;  // blocks with a held-back frame
  bool overflowed = false;  // stopped for a block above the limit; its further lines are void
  // The process's running total of cost at its last "result": a turn costs what it added.
  double total_cost = 0;
  // The last reason reported for this process, so that its exit does not repeat it.
  std::string last_error;
  // Set when the engine ends this process (an interrupt it did not honour in time): the next
  // prompt goes to a new one.
  std::atomic<bool> retired{false};

  // The turns this process owes a "result", oldest first: the dispatch id of each prompt written
  // to it, 0 for a turn it began on its own. The agent works through them in that order, so a
  // "result" answers the oldest, and a turn the panel no longer waits for closes nothing.
  void owe(uint64_t generation);
  void forgive(uint64_t generation);  // a prompt that could not be written
  std::optional<uint64_t> working_on() const;
  std::optional<uint64_t> settle();  // the turn a "result" answers
  bool owes(uint64_t generation) const;

 private:
  mutable std::mutex owed_mutex_;
  std::deque<uint64_t> owed_;
};

// Reports usage from a message ("message_start", final false) or a "result" line (final true).
void emit_claude_usage(RuntimeState& rt, ClaudeAgent& agent, const Json& source, bool final);

class ClaudeProvider final : public Provider {
 public:
  Result<void> start(RuntimeState& rt, const StartCommand& command,
                     const ShellEnvironment& environment, const std::string& executable) override;
  Result<void> dispatch(RuntimeState& rt, const SendCommand& command,
                        const ShellEnvironment& environment) override;
  void line(RuntimeState& rt, Agent& agent, Json line) override;
  void exited(RuntimeState& rt, Agent& agent, std::optional<int32_t> code,
              const std::string& error_text) override;
  void interrupt(RuntimeState& rt, uint64_t panel, bool turn_running) override;
  void interrupt_expired(RuntimeState& rt, uint64_t panel) override;
  void set_mode(RuntimeState& rt, uint64_t panel, const std::string& mode) override;
  void stop(RuntimeState& rt, uint64_t panel) override;
  void remote_control(RuntimeState& rt, const RemoteControlCommand& command) override;
  Result<void> answer_permission(RuntimeState& rt, uint64_t panel, const std::string& id,
                                 const HeldRequest& request, const PermissionCommand& answer) override;
  Result<void> answer_question(RuntimeState& rt, uint64_t panel, const std::string& id,
                               const HeldRequest& request, const Json& answers) override;
  void withdraw(RuntimeState& rt, uint64_t panel, const std::string& id, const HeldRequest& request) override;
  std::optional<Instant> next_deadline(RuntimeState& rt) override;
  void tick(RuntimeState& rt, Instant now) override;
  void flush(RuntimeState& rt, uint64_t panel) override;
  // Sleeping (claude_sleep.cpp): the panel's process ends and is launched again on its session.
  bool can_sleep(RuntimeState& rt, uint64_t panel) override;
  void sleep(RuntimeState& rt, uint64_t panel) override;
  Result<void> wake(RuntimeState& rt, const WakeTicket& ticket, const ShellEnvironment& environment,
                    const std::string& executable) override;

 private:
  struct ModeChange {
    uint64_t panel = 0;
    std::string mode;
  };

  Result<std::shared_ptr<ClaudeAgent>> launch(RuntimeState& rt, uint64_t panel, const std::string& executable,
                                              const std::string& cwd, const ShellEnvironment& environment,
                                              const std::string& mode, const std::string& model,
                                              const std::string& effort,
                                              const std::optional<std::string>& resume);
  Result<void> request_mode(RuntimeState& rt, ClaudeAgent& agent, const std::string& request_id,
                            const std::string& mode);

  void recognise_turn(RuntimeState& rt, ClaudeAgent& a);
  void system(RuntimeState& rt, ClaudeAgent& a, const Json& line);
  void stream_event(RuntimeState& rt, ClaudeAgent& a, const Json& event);
  void block_changed(RuntimeState& rt, ClaudeAgent& a, const std::string& key, ClaudeBlock& b, bool final);
  void user(RuntimeState& rt, ClaudeAgent& a, const Json& line);
  void result(RuntimeState& rt, ClaudeAgent& a, const Json& line);
  void control_request(RuntimeState& rt, ClaudeAgent& a, const Json& line);
  void control_response(RuntimeState& rt, ClaudeAgent& a, const Json& line);
  // True when changes of the panel were waiting for the agent's answer.
  bool forget_mode_changes(uint64_t panel);

  // Streaming frames.
  Event frame(uint64_t panel, const std::string& key, const ClaudeBlock& b, bool pending) const;
  void send_waiting(RuntimeState& rt, ClaudeAgent& a, Instant now, bool due_only,
                    const std::string* except = nullptr);
  void forget_waiting(ClaudeAgent& a);

  // Loop thread only.
  std::map<std::string, std::deque<ModeChange>, std::less<>> mode_changes_;
  std::set<uint64_t> waiting_panels_;
  uint64_t order_ = 0;
};

}  // namespace tavik::runtime
