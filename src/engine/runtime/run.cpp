#include "engine/runtime/run.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/validate.hpp"
#include "engine/runtime/held.hpp"
#include "engine/runtime/idle.hpp"
#include "engine/runtime/values.hpp"
#include "platform/inventory.hpp"
#include "platform/orphans.hpp"
#include "platform/session_tools.hpp"

namespace tavik::runtime {

namespace {

using namespace std::chrono_literals;

// Events taken from one child per round, so that a flooding child cannot starve the commands or
// the other children.
constexpr size_t kEventsPerChildPerRound = 256;
// How long an idle loop sleeps before looking again for nothing in particular.
constexpr auto kIdleWait = std::chrono::hours(1);

constexpr size_t kMaxSkillRoots = 500;
constexpr size_t kMaxResumeChars = 200;

constexpr std::string_view kCwdGone = "Working directory no longer exists";
constexpr std::string_view kBadStart = "Invalid session, model or effort";
constexpr std::string_view kInvalidProvider = "Invalid provider";
constexpr std::string_view kBadFixture = "Provider fixture must be an absolute executable path";
constexpr std::string_view kBadModelOrEffort = "Invalid model or effort";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    (void)decode_utf8(s, i, len);
    i += len;
  }
  return n;
}

bool model_fits(std::string_view provider, std::string_view model) {
  if (model.empty()) return true;
  if (provider == "claude") return inventory::safe_claude_model(model);
  if (provider == "antigravity") return inventory::safe_model_label(model);
  return valid_token(model);
}

std::string binary_name(std::string_view provider) {
  return provider == "antigravity" ? std::string("agy") : std::string(provider);
}

// Title runs are switched off in the host's automated runs unless a fixture agent was named.
bool titles_switched_off() {
  auto is_one = [](const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "1";
  };
  return is_one("MAST_E2E") || is_one("MAST_SMOKE") || std::getenv("MAST_SHOT") != nullptr;
}

Json failure(std::string message) {
  Json result = Json::object();
  result["ok"] = false;
  result["error"] = std::move(message);
  return result;
}

template <class F>
void job(F&& body) {
  start_thread(std::forward<F>(body)).detach();
}

// The agent's program: the runtime's own when it was given one, else the agent's found on the
// login PATH.
Result<std::string> agent_executable(const RuntimeState& rt, const std::string& provider,
                                     const ShellEnvironment& environment) {
  if (rt.executable) return *rt.executable;
  if (auto found = resolve_binary(binary_name(provider), environment)) return std::move(*found);
  return fail_message(provider + " CLI is not installed");
}

// The panel a command is about; none for commands of no panel.
std::optional<uint64_t> command_panel(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::optional<uint64_t> {
        if constexpr (requires { c.panel; }) {
          return c.panel;
        } else {
          return std::nullopt;
        }
      },
      command);
}

// ---- jobs ----

void start_job(const std::shared_ptr<RuntimeState>& rt, const StartCommand& command) {
  auto outcome = [&]() -> Result<void> {
    if (!safe_absolute_path(command.cwd) || !is_directory(command.cwd)) return fail_message(std::string(kCwdGone));
    const bool resume_ok = !command.resume_session ||
                           (!command.resume_session->empty() &&
                            char_count(*command.resume_session) <= kMaxResumeChars &&
                            command.resume_session->find("..") == std::string::npos);
    if (!model_fits(command.provider, command.model) || !resume_ok) return fail_message(std::string(kBadStart));
    const ShellEnvironment environment = rt->login_environment();
    auto executable = agent_executable(*rt, command.provider, environment);
    if (!executable) return fail(executable.error());
    if (rt->stopping() || !rt->start_current(command.panel, command.generation))
      return fail_message(std::string(kSessionStopped));
    Provider* provider = rt->provider(command.provider);
    if (!provider) return fail_message(std::string(kInvalidProvider));
    return provider->start(*rt, command, environment, *executable);
  }();
  Json result = Json::object();
  if (outcome) {
    result["ok"] = true;
  } else {
    result = failure(agent_text(outcome.error().display()));
  }
  rt->sink.send(Event::started(command.request_id, command.panel, std::move(result)));
}

void title_job(const std::shared_ptr<RuntimeState>& rt, const TitleCommand& command) {
  auto title = [&]() -> std::optional<std::string> {
    if (!safe_absolute_path(command.cwd)) return std::nullopt;
    if (!rt->executable && titles_switched_off()) return std::nullopt;
    if (command.provider != "claude" && command.provider != "codex" && command.provider != "antigravity")
      return std::nullopt;
    const ShellEnvironment environment = rt->login_environment();
    std::string executable;
    if (rt->executable) {
      executable = *rt->executable;
    } else if (auto found = resolve_binary(binary_name(command.provider), environment)) {
      executable = std::move(*found);
    } else {
      return std::nullopt;
    }
    std::optional<std::string_view> provider_model;
    if (command.provider_model) provider_model = *command.provider_model;
    auto generated = session_tools::generate_session_title(environment, command.provider, executable,
                                                           command.prompt, command.model, provider_model,
                                                           rt->stop);
    if (!generated) return std::nullopt;
    return *generated;
  }();
  rt->sink.send(Event::title(command.request_id, command.panel, std::move(title)));
}

void slash_commands_job(const std::shared_ptr<RuntimeState>& rt, const SlashCommandsCommand& command) {
  Json commands = Json::array();
  // The engine's home, as for `commands.list`: the host may serve another home than its own.
  std::optional<std::string> home;
  if (!command.home.empty()) {
    home = command.home;
  } else if (const char* env = std::getenv("HOME")) {
    home = env;
  }
  if (home) {
    if (auto listed = session_tools::list_slash_commands(*home, command.cwd)) commands = std::move(*listed);
  }
  rt->sink.send(Event::slash_commands(command.request_id, command.panel, std::move(commands)));
}

Result<void> dispatch_turn(const std::shared_ptr<RuntimeState>& rt, const SendCommand& command) {
  const ShellEnvironment environment = rt->login_environment();
  if (auto flags = rt->sink.flags(command.panel);
      flags && flags->generation == command.generation && flags->interrupted)
    return fail_message(std::string(kInterruptedBeforeDispatch));
  rt->sink.send(Event::status(command.generation, command.panel, "Running"));
  if (rt->executable && (rt->executable->empty() || rt->executable->front() != '/'))
    return fail_message(std::string(kBadFixture));
  if ((!command.model.empty() && !valid_provider_model(command.provider, command.model)) ||
      (!command.effort.empty() && !valid_token(command.effort)))
    return fail_message(std::string(kBadModelOrEffort));
  Provider* provider = rt->provider(command.provider);
  if (!provider) return fail_message(std::string(kInvalidProvider));
  return provider->dispatch(*rt, command, environment);
}

void turn_job(const std::shared_ptr<RuntimeState>& rt, const SendCommand& command) {
  rt->sink.send(Event::status(command.generation, command.panel, "Starting"));
  auto dispatched = dispatch_turn(rt, command);
  if (!dispatched) fail_dispatch(*rt, command.panel, command.generation, dispatched.error().display());
}

// Wakes a sleeping panel for a command that needs its agent, then lets the loop go on with it.
void wake_job(const std::shared_ptr<RuntimeState>& rt, const WakeTicket& ticket) {
  auto woke = [&]() -> Result<void> {
    auto settings = rt->settings(ticket.panel);
    if (!settings) return fail_message(std::string(kSessionStopped));
    Provider* provider = rt->provider(settings->provider);
    if (!provider) return fail_message(std::string(kInvalidProvider));
    const ShellEnvironment environment = rt->login_environment();
    auto executable = agent_executable(*rt, settings->provider, environment);
    if (!executable) return fail(executable.error());
    return provider->wake(*rt, ticket, environment, *executable);
  }();
  std::optional<std::string> failure;
  // A session the agent refused to resume has been reported already, with the agent's reason.
  if (!woke && !rt->idle->starts_fresh(ticket.panel)) failure = woke.error().display();
  rt->idle->wake_finished(ticket.panel, ticket.token, std::move(failure));
  rt->wakeup->notify();
}

// ---- the loop ----

class Loop {
 public:
  Loop(Receiver<Command> commands, std::shared_ptr<RuntimeState> rt)
      : commands_(std::move(commands)), rt_(std::move(rt)) {}

  void run() {
    for (;;) {
      const uint64_t seen = rt_->wakeup->sequence();
      if (!take_commands()) break;
      rt_->remote->expire(rt_->sink, rt_->clock());
      for (auto& [name, provider] : rt_->providers()) provider->poll(*rt_);
      complete_interrupted();
      const bool more = drain_agents();
      finish_wakes();
      sleep_idle();
      for (auto& [name, provider] : rt_->providers()) provider->tick(*rt_, rt_->clock());
      if (rt_->stopping()) break;
      if (more) continue;
      rt_->wakeup->wait(seen, wait_limit());
    }
    end();
  }

 private:
  // False when the loop must end.
  bool take_commands() {
    for (;;) {
      auto command = commands_.try_recv();
      if (!command) return command.error() != RecvError::Disconnected;
      if (std::holds_alternative<ShutdownCommand>(*command)) return false;
      // Whatever the host asks of a panel counts as activity.
      if (auto panel = command_panel(*command)) rt_->idle->touch(*panel);
      std::visit([this](auto& c) { handle(c); }, *command);
    }
  }

  std::chrono::nanoseconds wait_limit() const {
    std::optional<Instant> next = rt_->next_interrupt_deadline();
    if (auto d = rt_->remote->next_deadline(); d && (!next || *d < *next)) next = d;
    if (auto d = rt_->idle->next_deadline(); d && (!next || *d < *next)) next = d;
    for (auto& [name, provider] : rt_->providers()) {
      auto d = provider->next_deadline(*rt_);
      if (d && (!next || *d < *next)) next = d;
    }
    if (!next) return kIdleWait;
    return std::max(std::chrono::nanoseconds(0), *next - rt_->clock());
  }

  void handle(StartCommand& c) {
    rt_->record_start(c.panel, c.generation, PanelSettings{c.provider, c.cwd, c.model, c.effort});
    rt_->set_mode(c.panel, c.mode);
    Provider* p = rt_->provider(c.provider);
    const bool sleeps = p && p->holds_agent_between_turns();
    rt_->idle->started(c.panel, sleeps ? c.idle_seconds : std::nullopt, c.resume_session);
    job([rt = rt_, c] { start_job(rt, c); });
    // A restart ends a wake in flight; what waited for it goes on now.
    replay(c.panel);
  }

  void handle(TitleCommand& c) {
    job([rt = rt_, c] { title_job(rt, c); });
  }

  void handle(SlashCommandsCommand& c) {
    job([rt = rt_, c] { slash_commands_job(rt, c); });
  }

  void handle(SendCommand& c) {
    if (defer(c.panel, c)) return;
    // A sleeping panel's agent is relaunched by the dispatch, on the session the host names.
    const auto prompted = rt_->idle->prompted(c.panel, c.provider_session);
    if (prompted.fresh) c.provider_session.reset();
    rt_->sink.begin(c.panel, c.generation);
    rt_->journal.begin(c.panel, c.generation, c.provider_session.value_or(""));
    rt_->open_turn(c.panel, c.generation);
    if (prompted.fresh) rt_->sink.send(new_session_notice(c.panel, c.generation));
    job([rt = rt_, c] { turn_job(rt, c); });
  }

  void handle(PermissionCommand& c) {
    if (defer(c.panel, c)) return;
    answer_permission(*rt_, c);
  }

  void handle(UserInputCommand& c) {
    if (defer(c.panel, c)) return;
    answer_user_input(*rt_, c);
  }

  void handle(RemoteControlCommand& c) {
    if (defer(c.panel, c)) return;
    if (rt_->idle->asleep(c.panel)) {
      // Asked of the agent, once it is there again.
      start_wake(c.panel);
      deferred_[c.panel].push_back(c);
      return;
    }
    rt_->idle->remote_requested(c.panel, c.request_id, c.enabled);
    if (Provider* p = rt_->provider_of(c.panel)) {
      p->remote_control(*rt_, c);
      return;
    }
    rt_->sink.send(Event::remote_control_result(c.request_id, c.panel, failure(std::string(kRemoteUnsupported))));
  }

  void handle(SetModeCommand& c) {
    if (defer(c.panel, c)) return;
    const bool asleep = rt_->idle->asleep(c.panel);
    // Without its agent the panel takes the mode at once; the agent woken next starts in it.
    if (Provider* p = rt_->provider_of(c.panel)) p->set_mode(*rt_, c.panel, c.mode);
    if (asleep) start_wake(c.panel);
  }

  void handle(SkillRootsCommand& c) {
    if (defer(c.panel, c)) return;
    if (c.roots.size() > kMaxSkillRoots) return;
    for (const auto& root : c.roots)
      if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos) return;
    rt_->set_skill_roots(c.panel, std::move(c.roots));
  }

  void handle(InterruptCommand& c) {
    if (defer(c.panel, c)) return;
    Provider* p = rt_->provider_of(c.panel);
    auto generation = rt_->unfinished_turn(c.panel);
    if (!generation) {
      if (p) p->interrupt(*rt_, c.panel, false);
      return;
    }
    rt_->sink.set_interrupted(c.panel);
    cancel_pending(*rt_, c.panel);
    rt_->mark_interrupted(c.panel, *generation);
    if (p) p->interrupt(*rt_, c.panel, true);
    rt_->set_interrupt_deadline(c.panel, rt_->clock() + kInterruptGrace);
  }

  void handle(StopCommand& c) {
    Provider* p = rt_->provider_of(c.panel);
    // A wake in flight finds the panel gone and keeps nothing it launched; what waited for it is
    // dropped (the host answers its own requests of a stopped panel).
    deferred_.erase(c.panel);
    rt_->idle->forget(c.panel);
    rt_->forget_start(c.panel);
    fail_remote_controls(*rt_, c.panel);
    if (auto generation = rt_->unfinished_turn(c.panel)) rt_->mark_interrupted(c.panel, *generation);
    rt_->clear_interrupt_deadline(c.panel);
    if (p) p->stop(*rt_, c.panel);
    if (auto a = rt_->remove_agent(c.panel)) a->process->shutdown(0ms);
    // What the panel's agents started and left running outside their process groups.
    if (auto origin = rt_->forget_origin(c.panel)) orphans::kill_origin(*origin);
    // After the stop, so that only an agent that lives on (one serving other panels too) is
    // answered; a stopped child is not written to.
    cancel_pending(*rt_, c.panel);
    rt_->forget_mode(c.panel);
  }

  void handle(ShutdownCommand&) {}

  // ---- sleeping and waking ----

  // While the panel is being woken, its commands wait, in order, for the wake to finish.
  template <class C>
  bool defer(uint64_t panel, C& command) {
    if (!rt_->idle->waking(panel)) return false;
    deferred_[panel].push_back(std::move(command));
    return true;
  }

  void start_wake(uint64_t panel) {
    const WakeTicket ticket = rt_->idle->begin_wake(panel);
    job([rt = rt_, ticket] { wake_job(rt, ticket); });
  }

  void replay(uint64_t panel) {
    auto it = deferred_.find(panel);
    if (it == deferred_.end()) return;
    std::vector<Command> commands = std::move(it->second);
    deferred_.erase(it);
    for (auto& command : commands) std::visit([this](auto& c) { handle(c); }, command);
  }

  // Woken panels are awake again ("Ready"), and what they were asked meanwhile is handled now.
  void finish_wakes() {
    for (auto& finished : rt_->idle->take_finished()) {
      if (finished.failure) rt_->sink.send(Event::error(finished.panel, agent_text(*finished.failure)));
      rt_->sink.send(Event::status(0, finished.panel, std::string(kReady)));
      replay(finished.panel);
    }
  }

  // Panels idle for their whole limit sleep, when nothing keeps them awake; the others are
  // looked at again one limit later (or sooner, when something happens on them).
  void sleep_idle() {
    for (uint64_t panel : rt_->idle->due()) {
      Provider* p = rt_->provider_of(panel);
      const bool can = p && !rt_->unfinished_turn(panel) && !rt_->holds_requests(panel) &&
                       rt_->idle->quiet(panel) && p->can_sleep(*rt_, panel);
      if (!can) {
        rt_->idle->touch(panel);
        continue;
      }
      p->flush(*rt_, panel);
      p->sleep(*rt_, panel);
      rt_->idle->sleep(panel);
      rt_->sink.send(Event::status(0, panel, std::string(kSleeping)));
    }
  }

  // Turns whose agent ignored an interrupt for the whole grace are completed here.
  void complete_interrupted() {
    for (uint64_t panel : rt_->take_due_interrupts(rt_->clock())) {
      auto generation = rt_->unfinished_turn(panel);
      if (!generation || !rt_->finish_turn(panel, *generation)) continue;
      Provider* p = rt_->provider_of(panel);
      if (p) {
        p->flush(*rt_, panel);
        // An agent that goes on with the turn regardless (running its tools, say) is ended.
        p->interrupt_expired(*rt_, panel);
      }
      // "success" becomes "interrupted" through the turn's flags.
      rt_->journal.complete(panel, *generation, kSuccess, Json::object(), rt_->sink);
      cancel_pending_ui(*rt_, panel);
      rt_->sink.send(Event::status(*generation, panel, std::string(kReady)));
    }
  }

  // True when some child has more output waiting than one round takes.
  bool drain_agents() {
    bool more = false;
    for (const auto& a : rt_->agents()) {
      Provider* p = rt_->provider(a->provider);
      if (!p) continue;
      size_t taken = 0;
      for (; taken < kEventsPerChildPerRound; ++taken) {
        auto event = a->process->try_recv();
        if (!event) {
          if (event.error() == RecvError::Disconnected) {
            // The stream ended without the child's exit status (waiting for it failed).
            agent_ended(*p, a, std::nullopt, std::string());
          }
          break;
        }
        if (!handle_event(*p, a, *event)) break;
      }
      if (taken == kEventsPerChildPerRound) more = true;
    }
    return more;
  }

  // False once the child's record is gone.
  bool handle_event(Provider& p, const std::shared_ptr<Agent>& a, ProcessEvent& event) {
    switch (event.kind) {
      case ProcessEvent::Kind::Json:
        p.line(*rt_, *a, std::move(event.value));
        return true;
      case ProcessEvent::Kind::Malformed:
        return true;
      case ProcessEvent::Kind::Failed:
        p.flush(*rt_, a->panel);
        rt_->sink.send(Event::error(a->panel, agent_text(event.text)));
        return true;
      case ProcessEvent::Kind::Exited:
        agent_ended(p, a, event.code, event.text);
        return false;
    }
    return true;
  }

  void agent_ended(Provider& p, const std::shared_ptr<Agent>& a, std::optional<int32_t> code,
                   const std::string& error_text) {
    const uint64_t panel = a->panel;
    p.flush(*rt_, panel);
    bool had_tasks = false;
    {
      std::lock_guard lock(a->background_mutex);
      had_tasks = !a->background.empty();
      a->background.clear();
    }
    // The tasks died with the process; the host must not keep showing them.
    if (had_tasks) rt_->sink.send(Event::background_tasks(panel, Json::array()));
    fail_remote_controls(*rt_, panel);
    cancel_pending_ui(*rt_, panel);
    p.exited(*rt_, *a, code, error_text);
    rt_->remove_agent(panel, a.get());
    // An agent woken to resume a session that ends before it confirmed the session could not
    // resume it.
    if (std::string reason; rt_->idle->ended_unconfirmed(panel, code, reason)) report_resume_refused(*rt_, panel, reason);
  }

  void end() {
    // Answered while the host may still listen (after Shutdown; a dropped host has stopped us).
    rt_->remote->fail_all(rt_->sink);
    rt_->stop->store(true, std::memory_order_release);
    for (auto& [name, provider] : rt_->providers()) provider->shutdown(*rt_);
    for (const auto& a : rt_->agents()) {
      if (auto removed = rt_->remove_agent(a->panel, a.get())) removed->process->shutdown(0ms);
    }
    for (const auto& origin : rt_->take_origins()) orphans::kill_origin(origin);
  }

  Receiver<Command> commands_;
  std::shared_ptr<RuntimeState> rt_;
  // Commands of panels being woken, in arrival order.
  std::unordered_map<uint64_t, std::vector<Command>> deferred_;
};

}  // namespace

void run(Receiver<Command> commands, const std::shared_ptr<RuntimeState>& rt) {
  Loop(std::move(commands), rt).run();
}

}  // namespace tavik::runtime
