// Idle panels sleep. A panel started with an idle limit whose agent has had nothing to do for
// that long (no turn, no permission request or question held for the user, no background task
// or sub-agent running, remote control off, no remote-control request unanswered) has its agent
// ended cleanly; the panel reports the status "Sleeping" and holds no process (a Codex panel
// lets go of its thread, and the app-server ends once no awake panel uses it). Nothing of the
// conversation is lost: the agent's own session holds it.
//
// Anything that needs the agent wakes the panel. A prompt relaunches it through the provider's
// own dispatch, with the panel's session to resume, as after any exit of the agent; a mode switch
// or a remote-control request wakes it on a job first (the loop keeps whatever else the panel is
// asked meanwhile until the wake is done) and is then handled as usual.
//
// A woken agent that cannot resume its session (Claude Code ends before it confirmed the
// session; the Codex app-server refuses the thread) is reported with the agent's reason, and the
// panel's next prompt starts a new session and says so.
//
// The tracker keeps, per panel, what the decision needs and what the runtime's events tell: the
// last activity (any command or event of the panel), the background tasks and running sub-agents
// the agent reported, remote control asked for or switched on, and the session to resume. The
// loop asks the provider the rest (a live agent, nothing it is still waiting for). Times come from
// the runtime's clock. Thread-safe: events are reported from every thread of the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "engine/runtime/event.hpp"
#include "platform/process.hpp"

namespace tavik::runtime {

class RuntimeState;

inline constexpr std::string_view kSleeping = "Sleeping";
// How long a sleeping agent has to end on its own once its input is closed, before it is
// stopped (SIGTERM, then SIGKILL after the same grace).
inline constexpr std::chrono::seconds kSleepGrace{5};
// How many idle seconds a Codex app-server outlives the last awake panel that used it (as long
// as the host keeps the runtime of a start to retry).
inline constexpr int64_t kAppServerLeaseSeconds = 30;

// A wake the loop has handed to a job: the panel, the wake's token (a stop or restart of the
// panel makes it stale) and the session to resume, if any.
struct WakeTicket {
  uint64_t panel = 0;
  uint64_t token = 0;
  std::optional<std::string> session;
};

class IdleTracker {
 public:
  // `second`: how long one idle second lasts (tests shorten it). `wakeup` is the loop's: a panel
  // whose start succeeds (on a job) has a deadline the loop must begin to wait for.
  IdleTracker(std::function<Instant()> clock, std::chrono::nanoseconds second, std::shared_ptr<Wakeup> wakeup);

  std::chrono::nanoseconds second() const { return second_; }

  // A start (or restart) of the panel: its idle limit in seconds (none: it never sleeps) and the
  // session it resumes. The panel counts only once its start has succeeded.
  void started(uint64_t panel, std::optional<uint64_t> idle_seconds, std::optional<std::string> session);
  // The panel is stopped: everything about it goes, and a wake in flight becomes stale.
  void forget(uint64_t panel);

  // Something happened on the panel: its idle time starts again.
  void touch(uint64_t panel);
  // Every event the runtime sends passes here (before it is queued).
  void noticed(const Event& event);
  // The host asked for remote control (`request_id`: its pending key).
  void remote_requested(uint64_t panel, uint64_t request_id, bool enabled);

  // Awake panels whose idle limit has passed since their last activity.
  std::vector<uint64_t> due() const;
  std::optional<Instant> next_deadline() const;
  // No background task, running sub-agent or remote control keeps the panel awake.
  bool quiet(uint64_t panel) const;

  // The panel's agent has been ended: it sleeps.
  void sleep(uint64_t panel);
  bool asleep(uint64_t panel) const;
  bool waking(uint64_t panel) const;
  // Whether any of these panels is awake (started, not asleep).
  bool any_awake(const std::set<uint64_t>& panels) const;

  // A prompt for the panel. `woke`: the panel slept and the prompt relaunches its agent;
  // `fresh`: an earlier wake failed, so the prompt starts a new session (and must say so).
  struct Prompted {
    bool woke = false;
    bool fresh = false;
  };
  // `session`: the session the dispatch resumes (the host's view of it).
  Prompted prompted(uint64_t panel, const std::optional<std::string>& session);

  // A sleeping panel is woken on a job; the ticket for it.
  WakeTicket begin_wake(uint64_t panel);
  bool wake_current(uint64_t panel, uint64_t token) const;
  // The job is done (any thread); the loop takes the outcome with `take_finished`.
  void wake_finished(uint64_t panel, uint64_t token, std::optional<std::string> failure);
  struct Finished {
    uint64_t panel = 0;
    uint64_t token = 0;
    std::optional<std::string> failure;  // the reason, when the agent could not be woken
  };
  // The wakes that are done and still current; their panels are awake from now on.
  std::vector<Finished> take_finished();

  // The panel's agent process ended. True when it had been relaunched to resume a session it
  // never confirmed: the resume failed (`reason`: what the agent said, when it said something).
  bool ended_unconfirmed(uint64_t panel, std::optional<int32_t> code, std::string& reason);
  // The panel's session cannot be resumed: its next prompt starts a new one.
  void resume_refused(uint64_t panel);
  bool starts_fresh(uint64_t panel) const;
  // The panel's agent was relaunched to resume a session and has not confirmed it yet.
  bool resuming(uint64_t panel) const;

 private:
  enum class State { Awake, Asleep, Waking };
  struct Panel {
    std::optional<std::chrono::nanoseconds> limit;
    Instant last{};
    bool ready = false;
    State state = State::Awake;
    uint64_t token = 0;
    std::optional<std::string> session;
    // Relaunched to resume `session`: until the agent confirms it, an end means the resume failed.
    bool unconfirmed = false;
    std::optional<std::string> last_error;  // what the agent said while unconfirmed
    bool fresh = false;
    size_t background = 0;
    std::map<std::string, bool> subagents;  // running sub-agent task -> runs in the background
    std::map<uint64_t, bool> remote_asked;  // pending key -> enabled
    bool remote_on = false;
  };
  // What an event (not a start's) tells about the panel; with the lock held.
  static void note(Panel& p, const Event& event);
  Panel* find(uint64_t panel);
  const Panel* find(uint64_t panel) const;

  const std::function<Instant()> clock_;
  const std::chrono::nanoseconds second_;
  const std::shared_ptr<Wakeup> wakeup_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Panel> panels_;
  std::vector<Finished> finished_;
  uint64_t tokens_ = 0;
};

// Ends an agent process that sleeps: its input is closed so that it ends on its own, and it is
// stopped after kSleepGrace if it has not (on a job thread; returns at once).
void end_sleeping_agent(std::shared_ptr<JsonlProcess> process);

// Tells the host that the panel's session could not be resumed (with `reason` when known) and
// that the next prompt starts a new session.
void report_resume_refused(RuntimeState& rt, uint64_t panel, std::string_view reason);

// What the turn that starts a new session in place of one that could not be resumed shows first.
Event new_session_notice(uint64_t panel, uint64_t generation);

}  // namespace tavik::runtime
