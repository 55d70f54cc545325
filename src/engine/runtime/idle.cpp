/*
 * Tracks, per panel, when the agent was last active and whether it may be put to sleep, woken, or
 * must start a new session after a refused resume. IdleTracker keeps one record per panel under a
 * single mutex, reading the injected clock before taking the lock: `started` creates the record,
 * `noticed` feeds it every event, and `due` and `next_deadline` pick out ready, Awake panels whose
 * idle limit has run out. A panel moves to Asleep through `sleep` and back through `prompted`, or
 * goes through Waking via `begin_wake`, whose token must still match for `take_finished` to apply
 * a finished wake. The unconfirmed, last_error and fresh flags let `ended_unconfirmed` and
 * `resume_refused` turn a failed resume into a new session on the next prompt.
 */
#include "engine/runtime/idle.hpp"

#include <algorithm>

#include "core/thread.hpp"
#include "engine/runtime/state.hpp"

namespace tavik::runtime {

namespace {

constexpr std::string_view kResumeRefused = "The session could not be resumed";
constexpr std::string_view kNextStartsNew = "the next message starts a new session.";
constexpr std::string_view kNewSessionLabel = "New session";
constexpr std::string_view kNewSessionText =
    "This message starts a new session: the earlier one could not be resumed.";

bool is_true(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A sub-agent's update says it is still at work.
bool at_work(std::string_view status) { return status == "running" || status == "pending"; }

}  // namespace

// An idle limit is `second` times idle_seconds; for example, second = 1s and idle_seconds = 300
// give a 300-second limit.
IdleTracker::IdleTracker(std::function<Instant()> clock, std::chrono::nanoseconds second,
                         std::shared_ptr<Wakeup> wakeup)
    : clock_(std::move(clock)), second_(second), wakeup_(std::move(wakeup)) {}

IdleTracker::Panel* IdleTracker::find(uint64_t panel) {
  auto it = panels_.find(panel);
  return it == panels_.end() ? nullptr : &it->second;
}

const IdleTracker::Panel* IdleTracker::find(uint64_t panel) const {
  auto it = panels_.find(panel);
  return it == panels_.end() ? nullptr : &it->second;
}

// Replaces any earlier record of the panel wholesale; in this file only a Started event with "ok":
// true, seen by `noticed`, sets the record ready.
void IdleTracker::started(uint64_t panel, std::optional<uint64_t> idle_seconds, std::optional<std::string> session) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  Panel fresh;
  // Without idle_seconds the limit stays empty, and `due` and `next_deadline` skip the panel for
  // good.
  if (idle_seconds) fresh.limit = second_ * static_cast<int64_t>(*idle_seconds);
  fresh.last = now;
  fresh.session = std::move(session);
  // A new token from the shared counter, so a finished wake belonging to the replaced record no
  // longer matches.
  fresh.token = ++tokens_;
  panels_[panel] = std::move(fresh);
}

void IdleTracker::forget(uint64_t panel) {
  std::lock_guard lock(mutex_);
  panels_.erase(panel);
}

void IdleTracker::touch(uint64_t panel) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  if (Panel* p = find(panel)) p->last = now;
}

// Events without a panel, such as usage_record, and panels with no record are ignored; any other
// event counts as activity and pushes the deadline back.
void IdleTracker::noticed(const Event& event) {
  const auto panel = event.panel();
  if (!panel) return;
  const Instant now = clock_();
  bool armed = false;
  {
    std::lock_guard lock(mutex_);
    Panel* p = find(*panel);
    if (!p) return;
    p->last = now;
    if (event.kind == EventKind::Started) {
      const Json* result = member(event.body, "result");
      // Ready only when the result object holds "ok": true, so a failed start never becomes due.
      p->ready = result && is_true(*result, "ok");
      armed = p->ready && p->limit.has_value();
    } else {
      note(*p, event);
    }
  }
  // Outside the lock: the loop looks at the deadline as soon as it wakes.
  if (armed && wakeup_) wakeup_->notify();
}

void IdleTracker::note(Panel& p, const Event& event) {
  const Json& body = event.body;
  switch (event.kind) {
    case EventKind::Session:
      // A session event confirms the session: the resume is no longer in doubt, and any error kept
      // for it is dropped.
      if (auto id = event.string_field("id")) p.session = std::string(*id);
      p.unconfirmed = false;
      p.last_error.reset();
      break;
    case EventKind::BackgroundTasks:
      // The count is replaced by the array's length, not added to it.
      if (const Json* tasks = member(body, "tasks"); tasks && tasks->is_array()) p.background = tasks->size();
      break;
    case EventKind::Subagent: {
      const Json* update = member(body, "update");
      if (!update) break;
      auto task = member_string(*update, "taskId");
      auto status = member_string(*update, "status");
      if (!task || !status) break;
      if (at_work(*status)) {
        // Only the start says where the task runs; later updates keep what it said.
        auto [it, added] = p.subagents.try_emplace(std::string(*task), is_true(*update, "background"));
        if (!added && is_true(*update, "background")) it->second = true;
      } else {
        // Any status other than running or pending removes the sub-agent.
        p.subagents.erase(std::string(*task));
      }
      break;
    }
    case EventKind::TurnComplete:
      // A sub-agent of the turn ends with it; one sent to the background goes on.
      std::erase_if(p.subagents, [](const auto& entry) { return !entry.second; });
      break;
    case EventKind::RemoteControlResult: {
      auto key = event.request_id();
      // Only a result answering a request recorded by `remote_requested` counts; remote_on takes
      // the asked value only when the result is ok, and the entry is removed either way.
      auto asked = key ? p.remote_asked.find(*key) : p.remote_asked.end();
      if (asked == p.remote_asked.end()) break;
      const Json* result = member(body, "result");
      if (result && is_true(*result, "ok")) p.remote_on = asked->second;
      p.remote_asked.erase(asked);
      break;
    }
    case EventKind::Exit:
      // Whatever ran in the agent's process went with it.
      p.background = 0;
      p.subagents.clear();
      p.remote_on = false;
      break;
    case EventKind::Error:
      // Errors are kept only while a resume is unconfirmed, the latest one overwriting earlier
      // ones, as the reason `ended_unconfirmed` hands out.
      if (p.unconfirmed) {
        if (auto message = event.string_field("message")) p.last_error = std::string(*message);
      }
      break;
    default:
      break;
  }
}

// The asked value waits here until its result arrives; while it waits, `quiet` is false.
void IdleTracker::remote_requested(uint64_t panel, uint64_t request_id, bool enabled) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  if (Panel* p = find(panel)) {
    p->remote_asked[request_id] = enabled;
    p->last = now;
  }
}

// Example: a 300s limit, last activity at t = 1000s, and now = 1300s make the panel due, since the
// comparison is >=.
std::vector<uint64_t> IdleTracker::due() const {
  const Instant now = clock_();
  std::vector<uint64_t> out;
  std::lock_guard lock(mutex_);
  for (const auto& [panel, p] : panels_)
    if (p.ready && p.state == State::Awake && p.limit && now - p.last >= *p.limit) out.push_back(panel);
  return out;
}

// The earliest last + limit among the same panels `due` considers; nullopt when there are none,
// leaving the loop no deadline to wait for.
std::optional<Instant> IdleTracker::next_deadline() const {
  std::optional<Instant> next;
  std::lock_guard lock(mutex_);
  for (const auto& [panel, p] : panels_) {
    if (!p.ready || p.state != State::Awake || !p.limit) continue;
    const Instant at = p.last + *p.limit;
    if (!next || at < *next) next = at;
  }
  return next;
}

// A panel without a record is never quiet.
bool IdleTracker::quiet(uint64_t panel) const {
  std::lock_guard lock(mutex_);
  const Panel* p = find(panel);
  return p && p->background == 0 && p->subagents.empty() && p->remote_asked.empty() && !p->remote_on;
}

void IdleTracker::sleep(uint64_t panel) {
  std::lock_guard lock(mutex_);
  if (Panel* p = find(panel)) p->state = State::Asleep;
}

bool IdleTracker::asleep(uint64_t panel) const {
  std::lock_guard lock(mutex_);
  const Panel* p = find(panel);
  return p && p->state == State::Asleep;
}

bool IdleTracker::waking(uint64_t panel) const {
  std::lock_guard lock(mutex_);
  const Panel* p = find(panel);
  return p && p->state == State::Waking;
}

// A panel without a record counts as awake, so this returns false only when every listed panel is
// known and asleep; an empty set returns false.
bool IdleTracker::any_awake(const std::set<uint64_t>& panels) const {
  std::lock_guard lock(mutex_);
  for (uint64_t panel : panels) {
    const Panel* p = find(panel);
    if (!p || p->state != State::Asleep) return true;
  }
  return false;
}

// The fresh mark is used up by the first prompt and also drops the stored session; waking from
// Asleep marks the resume unconfirmed only when the prompt carries a session and does not start
// fresh.
IdleTracker::Prompted IdleTracker::prompted(uint64_t panel, const std::optional<std::string>& session) {
  const Instant now = clock_();
  Prompted out;
  std::lock_guard lock(mutex_);
  Panel* p = find(panel);
  if (!p) return out;
  p->last = now;
  if (p->fresh) {
    out.fresh = true;
    p->fresh = false;
    p->session.reset();
  }
  if (p->state == State::Asleep) {
    out.woke = true;
    p->state = State::Awake;
    p->unconfirmed = !out.fresh && session.has_value();
    p->last_error.reset();
  }
  return out;
}

WakeTicket IdleTracker::begin_wake(uint64_t panel) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  Panel* p = find(panel);
  // A panel without a record gets token 0 and no session.
  if (!p) return WakeTicket{panel, 0, std::nullopt};
  p->state = State::Waking;
  // Each wake takes a new token, so a result from an earlier wake of the panel no longer matches.
  p->token = ++tokens_;
  p->last = now;
  p->unconfirmed = p->session.has_value();
  p->last_error.reset();
  return WakeTicket{panel, p->token, p->session};
}

bool IdleTracker::wake_current(uint64_t panel, uint64_t token) const {
  std::lock_guard lock(mutex_);
  const Panel* p = find(panel);
  return p && p->state == State::Waking && p->token == token;
}

// Only queues the result; `take_finished` applies it later, under the same lock.
void IdleTracker::wake_finished(uint64_t panel, uint64_t token, std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  finished_.push_back(Finished{panel, token, std::move(failure)});
}

std::vector<IdleTracker::Finished> IdleTracker::take_finished() {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  std::vector<Finished> out;
  for (auto& f : finished_) {
    Panel* p = find(f.panel);
    // A stale result is dropped when the panel is gone, no longer waking, or has a newer token;
    // the queue is cleared either way.
    if (!p || p->state != State::Waking || p->token != f.token) continue;
    p->state = State::Awake;
    p->last = now;
    out.push_back(std::move(f));
  }
  finished_.clear();
  return out;
}

// Uses up the unconfirmed flag; true only for a nonzero exit code. For example, exit code 1 after
// a kept error gives true with that error as the reason, while exit code 0 gives false.
bool IdleTracker::ended_unconfirmed(uint64_t panel, std::optional<int32_t> code, std::string& reason) {
  std::lock_guard lock(mutex_);
  Panel* p = find(panel);
  if (!p || !p->unconfirmed) return false;
  p->unconfirmed = false;
  // Ended by a signal (the engine's own stop among them), the agent refused nothing.
  if (!code || *code == 0) return false;
  reason = p->last_error.value_or("");
  p->last_error.reset();
  return true;
}

// The next `prompted` then reports fresh, and the old session is no longer offered.
void IdleTracker::resume_refused(uint64_t panel) {
  std::lock_guard lock(mutex_);
  if (Panel* p = find(panel)) {
    p->fresh = true;
    p->unconfirmed = false;
    p->session.reset();
  }
}

bool IdleTracker::starts_fresh(uint64_t panel) const {
  std::lock_guard lock(mutex_);
  const Panel* p = find(panel);
  return p && p->fresh;
}

bool IdleTracker::resuming(uint64_t panel) const {
  std::lock_guard lock(mutex_);
  const Panel* p = find(panel);
  return p && p->unconfirmed;
}

// A detached thread owns the process: it closes the agent's input, then waits up to kSleepGrace
// for the process to exit, returning early on exit or disconnection; if time runs out, it shuts
// the process down with the same grace.
void end_sleeping_agent(std::shared_ptr<JsonlProcess> process) {
  start_thread([process = std::move(process)] {
    process->close_input();
    const Instant deadline = SteadyClock::now() + kSleepGrace;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      auto event = process->recv_timeout(left);
      if (!event) {
        if (event.error() == RecvError::Disconnected) return;
        // A timeout or other receive error only loops again, and the remaining time is recomputed
        // from the fixed deadline.
        continue;
      }
      if (event->kind == ProcessEvent::Kind::Exited) return;
    }
    process->shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kSleepGrace));
  }).detach();
}

// The message reads "The session could not be resumed (reason); the next message starts a new
// session.", with the parenthesis left out when no reason was kept.
void report_resume_refused(RuntimeState& rt, uint64_t panel, std::string_view reason) {
  rt.idle->resume_refused(panel);
  std::string message(kResumeRefused);
  if (!reason.empty()) {
    message += " (";
    message += agent_text(reason);
    message += ")";
  }
  message += "; ";
  message += kNextStartsNew;
  rt.sink.send(Event::error(panel, std::move(message)));
}

// The block key carries the generation, so each new session's notice gets its own key; it is never
// pending.
Event new_session_notice(uint64_t panel, uint64_t generation) {
  return Event::block(panel, "new-session-" + std::to_string(generation), "tool", "text", std::string(kNewSessionText),
                      std::string(kNewSessionLabel), std::nullopt, false);
}

}  // namespace tavik::runtime
