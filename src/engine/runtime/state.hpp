// The state of one runtime, shared by its loop and its job threads. Every table is keyed by panel
// and guarded by its own mutex; locks are held for one lookup or update only. The one nesting is
// `install_agent`, which calls its check with the agent table locked: checks must not touch the
// agent table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "engine/runtime/backend.hpp"
#include "engine/runtime/idle.hpp"
#include "engine/runtime/journal.hpp"
#include "engine/runtime/provider.hpp"
#include "engine/runtime/remote.hpp"
#include "engine/runtime/sink.hpp"
#include "platform/shell_env.hpp"

namespace tavik::runtime {

inline constexpr std::chrono::milliseconds kLoginCaptureLimit{5000};
inline constexpr std::chrono::milliseconds kAgentWriteLimit{2000};
inline constexpr std::chrono::milliseconds kInterruptGrace{5000};


struct ActiveTurn {
  uint64_t generation = 0;
  bool finished = false;
};

struct PanelSettings {
  std::string provider;
  std::string cwd;
  std::string model;
  std::string effort;
};

// Shared ownership lets a provider's job threads keep the state alive beyond the loop's end.
class RuntimeState : public std::enable_shared_from_this<RuntimeState> {
 public:
  RuntimeState(RuntimeOptions options, Sender<Event> events, OwnerFlag stop);
  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  EventSink sink;
  TurnJournal journal;
  const OwnerFlag stop;
  const std::optional<std::string> executable;
  const std::function<Instant()> clock;
  const std::shared_ptr<Wakeup> wakeup;
  // Remote-control requests awaiting the agent's answer (shared with the jobs that write them).
  const std::shared_ptr<RemoteControls> remote = std::make_shared<RemoteControls>();
  // Which panels are idle, asleep or waking (shared with every copy of the sink, which reports
  // each event to it).
  const std::shared_ptr<IdleTracker> idle;

  bool stopping() const { return stop->load(std::memory_order_acquire); }

  // The login environment, captured once (within 5 s) on first need; the empty environment when
  // the capture fails. Job threads only: the capture blocks.
  ShellEnvironment login_environment();

  // The provider object of "claude", ...; null for an agent this runtime cannot serve.
  Provider* provider(std::string_view name) const;
  const std::map<std::string, std::unique_ptr<Provider>, std::less<>>& providers() const { return providers_; }
  // The provider of the panel: its live agent's, else the one its start named.
  Provider* provider_of(uint64_t panel) const;

  // Start generations and settings.
  void record_start(uint64_t panel, uint64_t generation, PanelSettings settings);
  bool start_current(uint64_t panel, uint64_t generation) const;
  void forget_start(uint64_t panel);
  std::optional<PanelSettings> settings(uint64_t panel) const;

  // Active turns. `finish_turn` is the one arbiter between a turn's competing finishers: only the
  // first call for the panel's unfinished turn of that generation returns true.
  void open_turn(uint64_t panel, uint64_t generation);
  std::optional<ActiveTurn> active_turn(uint64_t panel) const;
  std::optional<uint64_t> unfinished_turn(uint64_t panel) const;
  bool finish_turn(uint64_t panel, uint64_t generation);

  // Turns that were interrupted or stopped (one per panel).
  void mark_interrupted(uint64_t panel, uint64_t generation);
  bool was_interrupted(uint64_t panel, uint64_t generation) const;

  // Interrupt deadlines.
  void set_interrupt_deadline(uint64_t panel, Instant deadline);
  void clear_interrupt_deadline(uint64_t panel);
  std::optional<Instant> next_interrupt_deadline() const;
  std::vector<uint64_t> take_due_interrupts(Instant now);

  // Permission modes in force.
  std::optional<std::string> mode(uint64_t panel) const;
  void set_mode(uint64_t panel, std::string mode);
  void forget_mode(uint64_t panel);

  // The agent table.
  std::shared_ptr<Agent> agent(uint64_t panel) const;
  std::vector<std::shared_ptr<Agent>> agents() const;
  // Makes `agent` the panel's live agent when `still_wanted` (called with the table locked)
  // agrees; an agent it replaces is shut down. False, with `agent` shut down, otherwise.
  bool install_agent(std::shared_ptr<Agent> agent, const std::function<bool()>& still_wanted);
  // Removes the panel's agent (only `expected` when given) and returns it.
  std::shared_ptr<Agent> remove_agent(uint64_t panel, const Agent* expected = nullptr);

  // The origin mark (platform/orphans) of the panel's agents: what they start carries it, and goes
  // when the panel goes. One per panel, kept for its relaunches, unique in the engine process.
  std::string origin(uint64_t panel);
  // The panel's mark, when it has one (it has none any more).
  std::optional<std::string> forget_origin(uint64_t panel);
  std::vector<std::string> take_origins();

  // Skill roots for a panel's next turn (agents that take them).
  void set_skill_roots(uint64_t panel, std::vector<std::string> roots);
  std::vector<std::string> skill_roots(uint64_t panel) const;

  // Held requests.
  void hold(uint64_t panel, const std::string& id, HeldRequest request);
  std::optional<HeldRequest> take_held(uint64_t panel, const std::string& id);
  std::vector<std::pair<std::string, HeldRequest>> take_all_held(uint64_t panel);
  bool is_held(uint64_t panel, const std::string& id) const;
  // Whether the panel has any request held for the host.
  bool holds_requests(uint64_t panel) const;

 private:
  std::map<std::string, std::unique_ptr<Provider>, std::less<>> providers_;

  mutable std::mutex environment_mutex_;
  std::optional<ShellEnvironment> environment_;

  mutable std::mutex starts_mutex_;
  std::unordered_map<uint64_t, uint64_t> start_generations_;
  mutable std::mutex settings_mutex_;
  std::unordered_map<uint64_t, PanelSettings> settings_;
  mutable std::mutex turns_mutex_;
  std::unordered_map<uint64_t, ActiveTurn> turns_;
  mutable std::mutex interrupted_mutex_;
  std::unordered_map<uint64_t, uint64_t> interrupted_;
  mutable std::mutex deadlines_mutex_;
  std::unordered_map<uint64_t, Instant> deadlines_;
  mutable std::mutex modes_mutex_;
  std::unordered_map<uint64_t, std::string> modes_;
  mutable std::mutex agents_mutex_;
  std::map<uint64_t, std::shared_ptr<Agent>> agents_;
  mutable std::mutex origins_mutex_;
  std::map<uint64_t, std::string> origins_;
  mutable std::mutex roots_mutex_;
  std::unordered_map<uint64_t, std::vector<std::string>> skill_roots_;
  mutable std::mutex held_mutex_;
  std::map<std::pair<uint64_t, std::string>, HeldRequest> held_;
};

// Ends a turn whose prompt could not be handed to its agent: `send_failed` with the reason, the
// turn completed as "failed", then "Ready". Nothing when another finisher ended the turn first
// (the turn has been reported as ended already).
void fail_dispatch(RuntimeState& rt, uint64_t panel, uint64_t generation, const std::string& message);

}  // namespace tavik::runtime
