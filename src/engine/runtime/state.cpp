/*
 * Implements RuntimeState as a set of per-panel maps: start generations, settings, open turns,
 * interrupted generations, interrupt deadlines, modes, agents, origins, skill roots and held
 * requests. Each map has its own mutex, so the loop and job threads can use them at the same time.
 * The loop records starts and opens turns. Start jobs check start_current before launching, and
 * install_agent publishes a child. finish_turn is the gate that lets interrupt expiry or
 * fail_dispatch complete a given turn only once. The three providers are created in the
 * constructor and looked up by name.
 */
#include "engine/runtime/state.hpp"

#include "engine/runtime/antigravity.hpp"
#include "engine/runtime/claude.hpp"
#include "engine/runtime/codex.hpp"
#include "engine/runtime/values.hpp"
#include "platform/orphans.hpp"

namespace tavik::runtime {

namespace {

// An empty clock function falls back to the steady clock, so a caller-supplied clock is used only
// when one was given.
std::function<Instant()> clock_or_steady(std::function<Instant()> clock) {
  if (clock) return clock;
  return [] { return SteadyClock::now(); };
}

}  // namespace

RuntimeState::RuntimeState(RuntimeOptions options, Sender<Event> events, OwnerFlag stop_flag)
    : sink(std::move(events), stop_flag),
      journal(clock_or_steady(options.clock)),
      stop(std::move(stop_flag)),
      executable(std::move(options.executable)),
      clock(clock_or_steady(std::move(options.clock))),
      wakeup(options.wakeup ? std::move(options.wakeup) : std::make_shared<Wakeup>()),
      idle(std::make_shared<IdleTracker>(clock, options.idle_second, wakeup)) {
  // The tracker, not the state: a copy of the sink in a job may outlive the state.
  sink.watch([idle = idle](const Event& event) { idle->noticed(event); });
  // An empty ShellEnvironment leaves environment_ unset, so the first login_environment call
  // captures the login shell's environment instead.
  if (options.environment != ShellEnvironment{}) environment_ = std::move(options.environment);
  // These names are the keys provider() matches against the provider names in commands and panel
  // settings.
  providers_.emplace("claude", std::make_unique<ClaudeProvider>());
  providers_.emplace("codex", std::make_unique<CodexProvider>());
  providers_.emplace("antigravity", std::make_unique<AntigravityProvider>());
}

RuntimeState::~RuntimeState() = default;

// Captures once under the mutex and caches the result, so concurrent first callers wait for that
// one capture. A failed capture caches an empty environment and is not retried. Each caller gets
// its own copy.
ShellEnvironment RuntimeState::login_environment() {
  std::lock_guard lock(environment_mutex_);
  if (!environment_) {
    auto captured = discover_login_environment(kLoginCaptureLimit, stop);
    environment_ = captured ? std::move(*captured) : ShellEnvironment{};
  }
  return *environment_;
}

Provider* RuntimeState::provider(std::string_view name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second.get();
}

// A live agent's provider is preferred; a panel with no agent still resolves through the settings
// of its last start.
Provider* RuntimeState::provider_of(uint64_t panel) const {
  if (auto a = agent(panel)) return provider(a->provider);
  if (auto s = settings(panel)) return provider(s->provider);
  return nullptr;
}

// The generation stored here is what start_current compares against. A newer start of the same
// panel therefore makes an earlier start job fail its check.
void RuntimeState::record_start(uint64_t panel, uint64_t generation, PanelSettings s) {
  {
    std::lock_guard lock(starts_mutex_);
    start_generations_[panel] = generation;
  }
  std::lock_guard lock(settings_mutex_);
  settings_[panel] = std::move(s);
}

bool RuntimeState::start_current(uint64_t panel, uint64_t generation) const {
  std::lock_guard lock(starts_mutex_);
  auto it = start_generations_.find(panel);
  return it != start_generations_.end() && it->second == generation;
}

void RuntimeState::forget_start(uint64_t panel) {
  std::lock_guard lock(starts_mutex_);
  start_generations_.erase(panel);
}

std::optional<PanelSettings> RuntimeState::settings(uint64_t panel) const {
  std::lock_guard lock(settings_mutex_);
  auto it = settings_.find(panel);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

void RuntimeState::open_turn(uint64_t panel, uint64_t generation) {
  std::lock_guard lock(turns_mutex_);
  turns_[panel] = ActiveTurn{generation, false};
}

std::optional<ActiveTurn> RuntimeState::active_turn(uint64_t panel) const {
  std::lock_guard lock(turns_mutex_);
  auto it = turns_.find(panel);
  if (it == turns_.end()) return std::nullopt;
  return it->second;
}

// A turn is unfinished only while finish_turn has not succeeded for it. A finished turn stays in
// the map until the next open_turn replaces it.
std::optional<uint64_t> RuntimeState::unfinished_turn(uint64_t panel) const {
  auto turn = active_turn(panel);
  if (!turn || turn->finished) return std::nullopt;
  return turn->generation;
}

// Returns true only for the first call with the panel's current generation. A stale generation or
// a repeat call returns false, so callers report a turn's end at most once.
bool RuntimeState::finish_turn(uint64_t panel, uint64_t generation) {
  std::lock_guard lock(turns_mutex_);
  auto it = turns_.find(panel);
  if (it == turns_.end() || it->second.generation != generation || it->second.finished) return false;
  it->second.finished = true;
  return true;
}

// Keeps only the latest interrupted generation per panel, so was_interrupted is true only for that
// generation.
void RuntimeState::mark_interrupted(uint64_t panel, uint64_t generation) {
  std::lock_guard lock(interrupted_mutex_);
  interrupted_[panel] = generation;
}

bool RuntimeState::was_interrupted(uint64_t panel, uint64_t generation) const {
  std::lock_guard lock(interrupted_mutex_);
  auto it = interrupted_.find(panel);
  return it != interrupted_.end() && it->second == generation;
}

void RuntimeState::set_interrupt_deadline(uint64_t panel, Instant deadline) {
  std::lock_guard lock(deadlines_mutex_);
  deadlines_[panel] = deadline;
}

void RuntimeState::clear_interrupt_deadline(uint64_t panel) {
  std::lock_guard lock(deadlines_mutex_);
  deadlines_.erase(panel);
}

// The earliest deadline across all panels; the loop uses it to bound its wait.
std::optional<Instant> RuntimeState::next_interrupt_deadline() const {
  std::lock_guard lock(deadlines_mutex_);
  std::optional<Instant> next;
  for (const auto& [panel, at] : deadlines_)
    if (!next || at < *next) next = at;
  return next;
}

// Removes and returns each panel whose deadline is at or before now. For example, with deadlines 5
// and 9 and now at 5, only the first panel is returned and the 9 stays.
std::vector<uint64_t> RuntimeState::take_due_interrupts(Instant now) {
  std::vector<uint64_t> due;
  std::lock_guard lock(deadlines_mutex_);
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    if (it->second <= now) {
      due.push_back(it->first);
      it = deadlines_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::optional<std::string> RuntimeState::mode(uint64_t panel) const {
  std::lock_guard lock(modes_mutex_);
  auto it = modes_.find(panel);
  if (it == modes_.end()) return std::nullopt;
  return it->second;
}

void RuntimeState::set_mode(uint64_t panel, std::string m) {
  std::lock_guard lock(modes_mutex_);
  modes_[panel] = std::move(m);
}

void RuntimeState::forget_mode(uint64_t panel) {
  std::lock_guard lock(modes_mutex_);
  modes_.erase(panel);
}

std::shared_ptr<Agent> RuntimeState::agent(uint64_t panel) const {
  std::lock_guard lock(agents_mutex_);
  auto it = agents_.find(panel);
  return it == agents_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Agent>> RuntimeState::agents() const {
  std::lock_guard lock(agents_mutex_);
  std::vector<std::shared_ptr<Agent>> out;
  out.reserve(agents_.size());
  for (const auto& [panel, a] : agents_) out.push_back(a);
  return out;
}

// The still_wanted check and the install happen under one hold of the agents lock, so no
// remove_agent on the panel runs between them. A replaced child or a rejected child is shut down
// after the lock is released.
bool RuntimeState::install_agent(std::shared_ptr<Agent> a, const std::function<bool()>& still_wanted) {
  std::shared_ptr<Agent> replaced;
  bool installed = false;
  {
    std::lock_guard lock(agents_mutex_);
    if (still_wanted()) {
      auto& slot = agents_[a->panel];
      replaced = std::exchange(slot, a);
      installed = true;
    }
  }
  if (replaced && replaced->process) replaced->process->shutdown(std::chrono::milliseconds(0));
  if (!installed) {
    if (a->process) a->process->shutdown(std::chrono::milliseconds(0));
    return false;
  }
  // Lines may be queued already; the loop must look at the new child.
  wakeup->notify();
  return true;
}

// With expected set, only that exact agent is removed. If a newer agent was installed for the
// panel since, it is left in place and nullptr is returned.
std::shared_ptr<Agent> RuntimeState::remove_agent(uint64_t panel, const Agent* expected) {
  std::lock_guard lock(agents_mutex_);
  auto it = agents_.find(panel);
  if (it == agents_.end() || (expected && it->second.get() != expected)) return nullptr;
  auto a = std::move(it->second);
  agents_.erase(it);
  return a;
}

std::string RuntimeState::origin(uint64_t panel) {
  // Panels are numbered per host; runtimes of several hosts (tests) share one process.
  static std::atomic<uint64_t> next{0};
  std::lock_guard lock(origins_mutex_);
  auto [it, added] = origins_.try_emplace(panel);
  // The counter is process-wide and pre-incremented, so the first origin made uses 1. A panel
  // keeps its origin until forget_origin or take_origins removes it.
  if (added) it->second = orphans::origin(++next);
  return it->second;
}

std::optional<std::string> RuntimeState::forget_origin(uint64_t panel) {
  std::lock_guard lock(origins_mutex_);
  auto it = origins_.find(panel);
  if (it == origins_.end()) return std::nullopt;
  std::string origin = std::move(it->second);
  origins_.erase(it);
  return origin;
}

// Empties the map. end() uses this at shutdown to kill every origin still recorded.
std::vector<std::string> RuntimeState::take_origins() {
  std::lock_guard lock(origins_mutex_);
  std::vector<std::string> out;
  for (auto& [panel, origin] : origins_) out.push_back(std::move(origin));
  origins_.clear();
  return out;
}

void RuntimeState::set_skill_roots(uint64_t panel, std::vector<std::string> roots) {
  std::lock_guard lock(roots_mutex_);
  skill_roots_[panel] = std::move(roots);
}

std::vector<std::string> RuntimeState::skill_roots(uint64_t panel) const {
  std::lock_guard lock(roots_mutex_);
  auto it = skill_roots_.find(panel);
  return it == skill_roots_.end() ? std::vector<std::string>{} : it->second;
}

void RuntimeState::hold(uint64_t panel, const std::string& id, HeldRequest request) {
  std::lock_guard lock(held_mutex_);
  // held_ is ordered by (panel, id), so one panel's entries are contiguous; lower_bound at (panel,
  // empty string) finds the first of them.
  held_[{panel, id}] = std::move(request);
}

std::optional<HeldRequest> RuntimeState::take_held(uint64_t panel, const std::string& id) {
  std::lock_guard lock(held_mutex_);
  auto it = held_.find({panel, id});
  if (it == held_.end()) return std::nullopt;
  auto request = std::move(it->second);
  held_.erase(it);
  return request;
}

std::vector<std::pair<std::string, HeldRequest>> RuntimeState::take_all_held(uint64_t panel) {
  std::vector<std::pair<std::string, HeldRequest>> out;
  std::lock_guard lock(held_mutex_);
  // Walks from the panel's first key until the panel number changes, erasing each entry as it is
  // moved out.
  auto it = held_.lower_bound({panel, std::string()});
  while (it != held_.end() && it->first.first == panel) {
    out.emplace_back(it->first.second, std::move(it->second));
    it = held_.erase(it);
  }
  return out;
}

bool RuntimeState::is_held(uint64_t panel, const std::string& id) const {
  std::lock_guard lock(held_mutex_);
  return held_.contains({panel, id});
}

bool RuntimeState::holds_requests(uint64_t panel) const {
  std::lock_guard lock(held_mutex_);
  auto it = held_.lower_bound({panel, std::string()});
  return it != held_.end() && it->first.first == panel;
}

// Clips agent-supplied text to kMaxAgentTextChars characters before it is reported.
std::string agent_text(std::string_view text) { return clip_chars(text, kMaxAgentTextChars); }

void fail_dispatch(RuntimeState& rt, uint64_t panel, uint64_t generation, const std::string& message) {
  // A turn that is already finished, for example by interrupt expiry, sends nothing. Otherwise
  // send_failed, the journal's failed completion and Ready follow, in that order.
  if (!rt.finish_turn(panel, generation)) return;
  rt.sink.send(Event::send_failed(panel, generation, agent_text(message)));
  rt.journal.complete(panel, generation, kFailed, Json::object(), rt.sink);
  rt.sink.send(Event::status(generation, panel, std::string(kReady)));
}

}  // namespace tavik::runtime
