/*
 * Drives one long-lived agent process per panel over JSON lines. `dispatch` launches the process
 * when none is usable, writes each prompt, and records the generation the process now owes. `line`
 * sends each output line, by its "type", to handlers that accept the turn, stream text, thinking
 * and tool blocks, track background tasks, hold permission and question requests, and close the
 * turn on "result"; `exited` ends whatever turn the process still owed. Text frames are paced per
 * block: held frames are counted in `waiting`, their panel sits in `waiting_panels_`, and a tick,
 * a flush or the panel's next non-delta line sends them in the order they were held. A mode change
 * counts only once the agent confirms it.
 */
#include "engine/runtime/claude.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/validate.hpp"
#include "engine/runtime/held.hpp"
#include "engine/runtime/state.hpp"
#include "platform/interaction.hpp"
#include "platform/orphans.hpp"
#include "platform/provider_remote.hpp"
#include "platform/providers.hpp"

namespace tavik::runtime {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProviderName = "claude";
constexpr std::string_view kQuestionTool = "AskUserQuestion";
constexpr std::string_view kBadQuestionAnswer =
    "Tavik could not display this question payload. Ask the user again with valid choices.";
constexpr std::string_view kBadQuestionError = "Invalid Claude question payload";
constexpr std::string_view kNotAccepted = "Provider did not accept the turn";
constexpr std::string_view kTurnFailed = "Claude Code turn failed";
constexpr std::string_view kModeRefused = "Claude Code refused the permission mode";
constexpr std::string_view kNotInstalled = "Claude Code CLI is not installed or is unavailable on PATH";
constexpr std::string_view kDeniedByUser = "Denied by user";
constexpr std::string_view kDefaultPermissionMode = "approve";
constexpr std::string_view kCompactionNotice =
    "This session is being continued from a previous conversation that ran out of context.";
constexpr std::string_view kProcessExit = "process-exit";
constexpr std::string_view kBlockTooLarge =
    "Claude Code streamed a content block larger than 8 MiB; the agent was stopped";
constexpr std::string_view kSessionScope = "session";
// A running total has a few parts in 1e17 of noise; a turn's share is given to this many places.
constexpr double kCostPlaces = 1e12;

// Context windows by model name when the agent did not report one.
constexpr double kSmallWindow = 200'000;
constexpr double kLargeWindow = 1'000'000;

bool is_true(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

Json copy(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? *v : Json(nullptr);
}

double finite_or_zero(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  return std::isfinite(d) ? d : 0;
}

// A count as the agent would print it: integral values without a fraction.
Json count_value(double v) {
  // Integral values below 2^53 are sent as integers, so 200000.0 prints as 200000; fractions, NaN
  // and larger magnitudes stay doubles.
  if (v >= 0 && v < 9007199254740992.0 && std::floor(v) == v) return static_cast<uint64_t>(v);
  if (v < 0 && v > -9007199254740992.0 && std::floor(v) == v) return static_cast<int64_t>(v);
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The match ignores case and looks for a substring. "haiku" is checked first, and any name that
// matches nothing gets the small window.
double default_window(std::string_view model) {
  const std::string m = lower(model);
  if (m.find("haiku") != std::string::npos) return kSmallWindow;
  for (auto large : {"opus", "sonnet", "fable", "mythos"})
    if (m.find(large) != std::string::npos) return kLargeWindow;
  return kSmallWindow;
}

// Keys are "<message id>:<content index>", for example "msg_1:2", so one block never collides with
// another block of the same message.
std::string block_key(std::string_view message, uint64_t index) {
  std::string key(message);
  key.push_back(':');
  key.append(std::to_string(index));
  return key;
}

// A missing, negative or fractional index counts as 0.
uint64_t event_index(const Json& event) {
  const Json* v = member(event, "index");
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return 0;
}

std::optional<std::string> errors_text(const Json& line) {
  // Non-string and blank entries are skipped and the rest are joined with newlines; when nothing
  // is left the result is nullopt, so the caller falls back to "result".
  const Json* errors = member(line, "errors");
  if (!errors || !errors->is_array()) return std::nullopt;
  std::string joined;
  for (const auto& e : *errors) {
    if (!e.is_string() || is_blank(e.get_ref<const std::string&>())) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(e.get_ref<const std::string&>());
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// The reason a failed "result" line gives. The agent puts it in "errors" (a mode refusing a
// command, a session it cannot resume); "result" then holds the model's last answer, if anything.
std::optional<std::string> result_reason(const Json& line) {
  if (auto errors = errors_text(line)) return errors;
  if (auto r = member_string(line, "result")) return std::string(*r);
  return std::nullopt;
}

// What the agent suggested to allow for the rest of the session, as rules of this session only.
// Its other suggestions (a permission mode, more folders) would allow far more than the command
// the user was asked about; a mode is switched only when the host asks for it.
Json session_rules(const Json& suggestions) {
  // Only "addRules" suggestions with behavior "allow" are kept, each with its destination
  // rewritten to "session"; a non-array gives an empty array, so the caller adds no rules.
  Json rules = Json::array();
  if (!suggestions.is_array()) return rules;
  for (const auto& s : suggestions) {
    if (member_string(s, "type") != "addRules" || member_string(s, "behavior") != "allow") continue;
    Json rule = s;
    rule["destination"] = kSessionScope;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Standard error as a reason a panel can show: terminal escapes and control characters removed.
std::optional<std::string> stderr_reason(std::string_view tail) {
  // Example: "\x1b[31mError\x1b[0m\n" becomes "Error" (the escapes are skipped and the trailing
  // newline is trimmed).
  std::string out;
  out.reserve(tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tail[i]);
    if (c == 0x1b) {
      // ESC [ ... final byte, or ESC ] ... BEL / ESC \, or ESC and one character.
      if (i + 1 < tail.size() && tail[i + 1] == '[') {
        i += 2;
        while (i < tail.size() && !(tail[i] >= 0x40 && tail[i] <= 0x7e)) ++i;
      } else if (i + 1 < tail.size() && tail[i + 1] == ']') {
        // An OSC runs to BEL or to ESC \. On ESC the extra ++i moves to the backslash, and the
        // loop's ++i skips it.
        i += 2;
        while (i < tail.size() && tail[i] != '\a' && !(tail[i] == 0x1b && i + 1 < tail.size() && tail[i + 1] == '\\'))
          ++i;
        if (i < tail.size() && tail[i] == 0x1b) ++i;
      } else {
        ++i;
      }
      continue;
    }
    // A tab becomes a space and a newline is kept. Other bytes below 0x20, and DEL, are dropped.
    // Bytes from 0x80 up are kept, so UTF-8 text passes through.
    if (c == '\t') {
      out.push_back(' ');
    } else if (c == '\n' || c >= 0x20) {
      if (c != 0x7f) out.push_back(static_cast<char>(c));
    }
  }
  const std::string_view cleaned = trim(out);
  // Output that is only escapes and whitespace gives nullopt, so no empty error is reported.
  if (cleaned.empty()) return std::nullopt;
  return agent_text(cleaned);
}

Json mode_request(const std::string& request_id, Json body) {
  Json request = Json::object();
  request["type"] = "control_request";
  request["request_id"] = request_id;
  request["request"] = std::move(body);
  return request;
}

ClaudeAgent* claude_agent(const std::shared_ptr<Agent>& a) {
  // The provider name is checked before the cast, so a null agent or another provider's agent
  // gives nullptr, never a wrongly typed pointer.
  if (!a || a->provider != kProviderName) return nullptr;
  return static_cast<ClaudeAgent*>(a.get());
}

Result<void> write(Agent& a, const Json& message) {
  // Each write is bounded by kAgentWriteLimit, so a stalled agent input cannot block the caller
  // forever.
  return a.process->send_json_timeout(message, kAgentWriteLimit);
}

}  // namespace

// ---- the turns a process owes ----

void ClaudeAgent::owe(uint64_t generation) {
  // Generations are queued in the order their prompts are written; the front is the turn the agent
  // answers next.
  std::lock_guard lock(owed_mutex_);
  owed_.push_back(generation);
}

void ClaudeAgent::forgive(uint64_t generation) {
  std::lock_guard lock(owed_mutex_);
  // Only the most recent occurrence is removed: the reverse iterator's base is converted back to
  // the element it points at before erasing.
  if (auto it = std::find(owed_.rbegin(), owed_.rend(), generation); it != owed_.rend())
    owed_.erase(std::next(it).base());
}

std::optional<uint64_t> ClaudeAgent::working_on() const {
  std::lock_guard lock(owed_mutex_);
  if (owed_.empty()) return std::nullopt;
  return owed_.front();
}

// A "result" answers the oldest turn owed, so each result pops exactly one generation, or none
// when nothing is owed.
std::optional<uint64_t> ClaudeAgent::settle() {
  std::lock_guard lock(owed_mutex_);
  if (owed_.empty()) return std::nullopt;
  const uint64_t generation = owed_.front();
  owed_.pop_front();
  return generation;
}

bool ClaudeAgent::owes(uint64_t generation) const {
  std::lock_guard lock(owed_mutex_);
  return std::find(owed_.begin(), owed_.end(), generation) != owed_.end();
}

// ---- usage ----

void emit_claude_usage(RuntimeState& rt, ClaudeAgent& a, const Json& source, bool final) {
  // Context is taken only from non-final usage (a message start) as input plus cache-read plus
  // cache-creation tokens, for example 1200 + 30000 + 500 = 31700. A final "result" line keeps the
  // last message's figure.
  static const Json kNoUsage = Json::object();
  const Json* found = member(source, "usage");
  const Json& usage = found && found->is_object() ? *found : kNoUsage;
  if (!final) {
    a.context = finite_or_zero(usage, "input_tokens") + finite_or_zero(usage, "cache_read_input_tokens") +
                finite_or_zero(usage, "cache_creation_input_tokens");
  }
  std::optional<double> window;
  if (a.reported_model) {
    if (const Json* models = member(source, "modelUsage")) {
      if (const Json* entry = member(*models, *a.reported_model)) {
        if (const Json* w = member(*entry, "contextWindow"); w && w->is_number()) {
          // A window the agent reports for its model is kept on the agent and used from then on in
          // place of the default chosen by name.
          a.window = w->get<double>();
        }
      }
    }
  }
  window = a.window ? *a.window : default_window(a.reported_model ? *a.reported_model : a.model);
  Json out = Json::object();
  // Context is left out until a message start has set it, while the window is always sent.
  if (a.context) out["contextTokens"] = count_value(*a.context);
  out["contextWindow"] = count_value(*window);
  if (const Json* v = member(usage, "input_tokens"); v && v->is_number()) out["inputTokens"] = *v;
  if (const Json* v = member(usage, "output_tokens"); v && v->is_number()) out["outputTokens"] = *v;
  rt.sink.send(Event::usage(a.panel, std::move(out)));
}

// ---- launch and dispatch ----

Result<std::shared_ptr<ClaudeAgent>> ClaudeProvider::launch(
    RuntimeState& rt, uint64_t panel, const std::string& executable, const std::string& cwd,
    const ShellEnvironment& environment, const std::string& mode, const std::string& model,
    const std::string& effort, const std::optional<std::string>& resume) {
  // An empty model or effort is passed as absent, so the agent falls back to its own default.
  auto optional_view = [](const std::string& s) -> std::optional<std::string_view> {
    if (s.empty()) return std::nullopt;
    return std::string_view(s);
  };
  std::optional<std::string_view> resume_view;
  if (resume) resume_view = *resume;
  auto spec = providers::claude_spec(executable, cwd, environment, mode, optional_view(model),
                                     optional_view(effort), resume_view);
  if (!spec) return fail(spec.error());
  // Whatever the agent starts inherits the mark, and ends with the panel.
  spec->environment_overrides[std::string(orphans::kOriginVariable)] = rt.origin(panel);
  auto process = JsonlProcess::spawn(*spec, rt.wakeup);
  if (!process) return fail(process.error());
  // The process is registered under the runtime's stop flag, so the Backend's destructor kills it
  // even while it is starting up.
  process->register_owner(rt.stop);
  auto a = std::make_shared<ClaudeAgent>();
  a->provider = std::string(kProviderName);
  a->panel = panel;
  a->model = model;
  a->effort = effort;
  a->cwd = cwd;
  a->process = std::make_shared<JsonlProcess>(std::move(*process));
  // The resumed id stands as the session until the agent's "init" line reports one.
  if (resume) a->session = *resume;
  return a;
}

Result<void> ClaudeProvider::start(RuntimeState& rt, const StartCommand& command,
                                   const ShellEnvironment& environment, const std::string& executable) {
  auto launched = launch(rt, command.panel, executable, command.cwd, environment, command.mode, command.model,
                         command.effort, command.resume_session);
  if (!launched) return fail(launched.error());
  // The agent is installed only if the runtime is not stopping and this start is still the panel's
  // current one; otherwise start reports the session as stopped.
  const bool installed = rt.install_agent(*launched, [&] {
    return !rt.stopping() && rt.start_current(command.panel, command.generation);
  });
  if (!installed) return fail_message(std::string(kSessionStopped));
  Json meta = Json::object();
  meta["model"] = command.model;
  meta["permissionMode"] = command.mode;
  rt.sink.send(Event::meta(command.panel, std::move(meta)));
  return {};
}

Result<void> ClaudeProvider::dispatch(RuntimeState& rt, const SendCommand& command,
                                      const ShellEnvironment& environment) {
  const uint64_t panel = command.panel;
  const uint64_t generation = command.generation;
  // Checked both when the agent is installed and again under the dispatch lock, because an
  // interrupt or a newer prompt can arrive between launch and write.
  auto still_current = [&] {
    return !rt.was_interrupted(panel, generation) && rt.unfinished_turn(panel) == generation;
  };
  std::shared_ptr<Agent> a = rt.agent(panel);
  // A new process is started when the panel has no agent of this provider, when its agent was
  // retired by an expired interrupt, or when its process has exited.
  if (!claude_agent(a) || claude_agent(a)->retired || !a->process->is_running()) {
    std::string executable;
    // An executable given in the options overrides resolving the agent by name.
    if (rt.executable) {
      executable = *rt.executable;
    } else if (auto found = resolve_binary(kProviderName, environment)) {
      executable = std::move(*found);
    } else {
      return fail_message(std::string(kNotInstalled));
    }
    // A mode the agent refused, or one chosen while no agent ran, is the one in force.
    const std::string mode = rt.mode(panel).value_or(command.mode);
    auto launched = launch(rt, panel, executable, command.cwd, environment, mode, command.model, command.effort,
                           command.provider_session);
    if (!launched) return fail(launched.error());
    if (!rt.install_agent(*launched, [&] { return !rt.stopping() && still_current(); })) {
      if (rt.stopping()) return fail(Error::closed());
      return fail_message(std::string(kInterruptedBeforeDispatch));
    }
    a = *launched;
  }
  // The lock keeps this write, interrupt writes and the exit handler apart; `exited` takes the
  // same lock.
  std::lock_guard lock(a->dispatch_mutex);
  if (!still_current()) return fail_message(std::string(kInterruptedBeforeDispatch));
  auto* agent = claude_agent(a);
  // The acceptance is recorded before the write so that `recognise_turn` can announce it with its
  // dispatch id and text as soon as the agent starts working.
  a->set_acceptance(PendingAcceptance{generation, command.text});
  // Owed before it is written: the answer may be read before the write returns.
  agent->owe(generation);
  auto written = write(*a, providers::claude_user_message(command.text));
  if (!written) {
    a->set_acceptance(std::nullopt);
    agent->forgive(generation);
    // Reported before the lock is let go: a failed write kills the agent, and its exit, which
    // waits for this lock, must find the turn ended for the reason that ended it.
    fail_dispatch(rt, panel, generation, written.error().display());
    return fail(written.error());
  }
  return {};
}

// ---- lines ----

void ClaudeProvider::line(RuntimeState& rt, Agent& agent, Json line) {
  auto& a = static_cast<ClaudeAgent&>(agent);
  // After a block overflowed, every further line of this process is ignored until it exits.
  if (!line.is_object() || a.overflowed) return;
  const uint64_t panel = a.panel;
  const std::string_view type = member_string(line, "type").value_or("");
  const Json* event = type == "stream_event" ? member(line, "event") : nullptr;
  // Deltas do not flush held frames, so a streaming block keeps its pace. Any other line first
  // sends every held frame, so nothing reported later overtakes them.
  const bool delta = event && member_string(*event, "type") == "content_block_delta";
  // A held-back frame goes out before anything the panel reports after it.
  if (a.waiting > 0 && !delta) send_waiting(rt, a, rt.clock(), false);

  // A sub-agent's lines become sub-agent updates only: they neither prove nor end the panel's
  // turn.
  if (auto parent = member_string(line, "parent_tool_use_id"); parent && !parent->empty()) {
    for (auto& update : subagent_updates(*parent, line)) rt.sink.send(Event::subagent(panel, std::move(update)));
    return;
  }

  // A message line, a result with num_turns above 0, or a tool permission request shows the agent
  // is working. A result with zero turns, as from a session that cannot be resumed, proves
  // nothing.
  bool proves_turn = type == "user" || type == "assistant" || type == "stream_event";
  if (type == "result") {
    const Json* turns = member(line, "num_turns");
    proves_turn = turns && turns->is_number() && turns->get<double>() > 0;
  } else if (type == "control_request") {
    const Json* request = member(line, "request");
    proves_turn = request && member_string(*request, "subtype") == "can_use_tool";
  }
  if (proves_turn) recognise_turn(rt, a);

  if (type == "system") {
    system(rt, a, line);
  } else if (type == "stream_event") {
    if (event) stream_event(rt, a, *event);
  } else if (type == "user") {
    user(rt, a, line);
  } else if (type == "result") {
    result(rt, a, line);
  } else if (type == "control_request") {
    control_request(rt, a, line);
  } else if (type == "control_response") {
    control_response(rt, a, line);
  } else if (type == "rate_limit_event") {
    // Missing fields default to "unknown"; "resetsAt" is sent only when it is a number, and
    // "isUsingOverage" defaults to false.
    static const Json kNone = Json::object();
    const Json* found = member(line, "rate_limit_info");
    const Json& info = found ? *found : kNone;
    const Json* resets = member(info, "resetsAt");
    const Json* overage = member(info, "isUsingOverage");
    Json out = Json::object();
    out["limitType"] = std::string(member_string(info, "rateLimitType").value_or("unknown"));
    out["status"] = std::string(member_string(info, "status").value_or("unknown"));
    out["resetsAt"] = resets && resets->is_number() ? *resets : Json(nullptr);
    out["isUsingOverage"] = overage ? *overage : Json(false);
    rt.sink.send(Event::rate_limit(panel, std::move(out)));
  } else if (type == "control_cancel_request") {
    // The agent's cancel withdraws the held request with that id.
    if (auto id = member_string(line, "request_id")) withdrawn_by_agent(rt, panel, std::string(*id));
  }
}

void ClaudeProvider::recognise_turn(RuntimeState& rt, ClaudeAgent& a) {
  const uint64_t panel = a.panel;
  // Nothing owed means the agent began a turn of its own. It is recorded as generation 0, and
  // opened on the panel only if no turn is open there already.
  auto working_on = a.working_on();
  if (!working_on) {
    // The agent began a turn of its own (after a background task, for instance).
    a.owe(0);
    working_on = 0;
    if (!rt.unfinished_turn(panel)) {
      rt.sink.begin(panel, 0);
      rt.journal.begin(panel, 0, a.session.value_or(""));
      rt.open_turn(panel, 0);
    }
  }
  // The agent is still on an earlier turn (one the engine has ended, or its own while a prompt
  // waits behind it): that proves nothing about the panel's turn.
  if (rt.unfinished_turn(panel) != working_on) return;
  rt.sink.ensure_row(panel);
  // The provider-started mark is set once per turn; later lines find it accepted.
  if (auto flags = rt.sink.flags(panel); flags && !flags->accepted) rt.sink.provider_started(panel);
  // The acceptance is taken, not read, so repeated lines of the same turn announce it only once.
  if (auto acceptance = a.take_acceptance_for(*working_on))
    rt.sink.send(Event::accepted(acceptance->dispatch_id, panel, std::move(acceptance->text), std::nullopt,
                                 std::nullopt));
}

void ClaudeProvider::system(RuntimeState& rt, ClaudeAgent& a, const Json& line) {
  const uint64_t panel = a.panel;
  const std::string_view subtype = member_string(line, "subtype").value_or("");
  // The mode reported is the panel's own, or "approve" when none was set. The session id is
  // recorded, journaled and reported only when `valid_id` accepts it.
  if (subtype == "init") {
    Json meta = Json::object();
    meta["permissionMode"] = rt.mode(panel).value_or(std::string(kDefaultPermissionMode));
    auto model = member_string(line, "model");
    if (model) meta["model"] = *model;
    if (const Json* tools = member(line, "tools"); tools && tools->is_array()) meta["toolCount"] = tools->size();
    rt.sink.send(Event::meta(panel, std::move(meta)));
    if (model) a.reported_model = std::string(*model);
    if (auto id = member_string(line, "session_id"); id && valid_id(*id)) {
      a.session = std::string(*id);
      rt.journal.session(panel, *id);
      rt.sink.send(Event::session(panel, std::string(*id)));
    }
    return;
  }
  // Apart from "init", only the five task subtypes are handled; other system lines are ignored.
  if (subtype != "task_notification" && subtype != "task_started" && subtype != "task_progress" &&
      subtype != "task_updated" && subtype != "background_tasks_changed")
    return;
  std::optional<Json> tasks;
  {
    // The list is changed under background_mutex because `interrupt` reads the task ids under the
    // same lock; the event is sent after the lock is released.
    std::lock_guard lock(a.background_mutex);
    if (a.background.apply(line)) tasks = a.background.list();
  }
  if (tasks) rt.sink.send(Event::background_tasks(panel, std::move(*tasks)));
  if (auto update = task_update(line)) rt.sink.send(Event::subagent(panel, std::move(*update)));
}

void ClaudeProvider::stream_event(RuntimeState& rt, ClaudeAgent& a, const Json& event) {
  const uint64_t panel = a.panel;
  const std::string_view kind = member_string(event, "type").value_or("");
  // The message id becomes the prefix of the keys of the blocks that follow, and the message's
  // usage updates the context figure.
  if (kind == "message_start") {
    static const Json kNone = Json::object();
    const Json* message = member(event, "message");
    if (message) {
      if (auto id = member_string(*message, "id")) a.message = std::string(*id);
    }
    emit_claude_usage(rt, a, message ? *message : kNone, false);
    return;
  }
  if (kind != "content_block_start" && kind != "content_block_delta" && kind != "content_block_stop") return;
  // Blocks streamed before any message id are keyed under "stream".
  const std::string key = block_key(a.message ? std::string_view(*a.message) : "stream", event_index(event));

  if (kind == "content_block_start") {
    // A block restarted under the same key first gives up its held frame, so `waiting` keeps
    // counting exactly the held blocks.
    auto& b = a.blocks[key];
    if (b.pacer.held()) --a.waiting;
    b = ClaudeBlock{};
    static const Json kNone = Json::object();
    const Json* found = member(event, "content_block");
    const Json& block = found ? *found : kNone;
    // A block with no type counts as text. A tool_use block is listed as an open tool and reported
    // running with its first input; its id falls back to the block key.
    b.kind = std::string(member_string(block, "type").value_or("text"));
    if (b.kind == "tool_use") {
      b.tool = true;
      b.tool_id = std::string(member_string(block, "id").value_or(key));
      b.tool_name = std::string(member_string(block, "name").value_or("tool"));
      a.open_tools[b.tool_id] = {b.tool_name, copy(block, "input")};
      rt.sink.send(Event::tool(panel, b.tool_id, b.tool_name, copy(block, "input"), "running"));
    }
    if (auto text = member_string(block, "text")) {
      b.buffer = *text;
    } else if (auto thinking = member_string(block, "thinking")) {
      b.buffer = *thinking;
    }
    // The completion tracker is fed the starting text, so its state covers the whole buffer that
    // later deltas extend.
    b.completion.feed(b.buffer);
    return;
  }

  auto& b = a.blocks[key];
  if (kind == "content_block_delta") {
    std::string_view piece;
    if (const Json* d = member(event, "delta")) {
      // The first of the three fields present is the piece; a delta with none appends nothing but
      // still passes through pacing.
      for (auto name : {"text", "thinking", "partial_json"}) {
        if (auto s = member_string(*d, name)) {
          piece = *s;
          break;
        }
      }
    }
    // The cap is tested before appending, so the buffer never exceeds it. On overflow the process
    // is shut down at once, the error is reported, and `overflowed` makes `line` ignore the rest
    // of its output.
    if (b.buffer.size() + piece.size() > kMaxBlockBytes) {
      a.overflowed = true;
      a.process->shutdown(0ms);
      a.last_error = std::string(kBlockTooLarge);
      rt.sink.send(Event::error(panel, a.last_error));
      return;
    }
    b.buffer.append(piece);
    b.completion.feed(piece);
    // Frames of other blocks that are held back belong before this block's.
    if (a.waiting > (b.pacer.held() ? 1u : 0u)) send_waiting(rt, a, rt.clock(), false, &key);
    block_changed(rt, a, key, b, false);
  } else {
    // A content_block_stop sends the block's final, not pending, frame.
    block_changed(rt, a, key, b, true);
  }
}

void ClaudeProvider::block_changed(RuntimeState& rt, ClaudeAgent& a, const std::string& key, ClaudeBlock& b,
                                   bool final) {
  // Tool blocks are never paced. The input is re-sent each time the tracker says the buffer may be
  // complete JSON and it parses; the open-tool entry gets the same input, so the tool's completion
  // carries the latest one.
  if (b.tool) {
    if (!b.completion.candidate()) return;
    if (auto input = try_parse_json(b.buffer)) {
      if (auto open = a.open_tools.find(b.tool_id); open != a.open_tools.end()) open->second.second = *input;
      rt.sink.send(Event::tool(a.panel, b.tool_id, b.tool_name, std::move(*input), "running"));
    }
    return;
  }
  // A blank text or thinking block sends nothing, not even on stop.
  if (is_blank(b.buffer)) return;
  if (final) {
    // The final frame replaces any held one, so the held frame is dropped and no longer counted.
    if (b.pacer.held()) {
      b.pacer.drop();
      --a.waiting;
    }
    rt.sink.send(frame(a.panel, key, b, false));
    return;
  }
  const Instant now = rt.clock();
  const bool was_held = b.pacer.held();
  // Skip sends nothing yet. Send sends now and records the size and time. Hold counts the block
  // once when it first becomes held, lists the panel for `tick`, and stamps the order that
  // `send_waiting` sorts by.
  switch (b.pacer.grew(b.buffer.size(), now)) {
    case FramePacer::Step::Skip:
      return;
    case FramePacer::Step::Send:
      rt.sink.send(frame(a.panel, key, b, true));
      b.pacer.sent(b.buffer.size(), now);
      return;
    case FramePacer::Step::Hold:
      if (!was_held) {
        ++a.waiting;
        waiting_panels_.insert(a.panel);
      }
      b.order = ++order_;
      return;
  }
}

void ClaudeProvider::user(RuntimeState& rt, ClaudeAgent& a, const Json& line) {
  const uint64_t panel = a.panel;
  const Json* message = member(line, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  // Compaction summaries, and synthetic lines carrying the compaction notice, are not shown as
  // messages.
  if (is_true(line, "isCompactSummary")) return;
  if (is_true(line, "isSynthetic") && content &&
      tool_result_text(*content).find(kCompactionNotice) != std::string::npos)
    return;
  if (!content || !content->is_array()) return;
  std::string message_id;
  // The key prefix comes from the message id, then the line's uuid, then the current streamed
  // message, then "response".
  if (auto id = member_string(*message, "id")) {
    message_id = *id;
  } else if (auto uuid = member_string(line, "uuid")) {
    // A line of the agent's own (the marker of an interrupt) after the message it follows: under
    // that message's id it would replace the message's text.
    message_id = *uuid;
  } else if (a.message) {
    message_id = *a.message;
  } else {
    message_id = "response";
  }
  // A line that carries tool results shows only its tool elements; its text and thinking elements
  // are skipped.
  const bool has_result = std::any_of(content->begin(), content->end(), [](const Json& e) {
    return member_string(e, "type") == "tool_result";
  });
  for (size_t i = 0; i < content->size(); ++i) {
    const Json& element = (*content)[i];
    const std::string_view type = member_string(element, "type").value_or("");
    const std::string key = block_key(message_id, i);
    if (type == "text" && !has_result) {
      if (auto text = member_string(element, "text"))
        rt.sink.send(Event::text(panel, key, std::string(*text), false));
    } else if (type == "thinking" && !has_result) {
      if (auto text = member_string(element, "thinking"))
        rt.sink.send(Event::block(panel, key, "assistant", "thinking", std::string(*text), std::nullopt,
                                  std::nullopt, false));
    } else if (type == "tool_use") {
      // A tool call in a user line is reported complete at once and closed, using the same id
      // fallback as its event.
      a.open_tools.erase(std::string(member_string(element, "id").value_or(key)));
      rt.sink.send(Event::tool(panel, std::string(member_string(element, "id").value_or(key)),
                               std::string(member_string(element, "name").value_or("tool")),
                               copy(element, "input"), "complete"));
    } else if (type == "tool_result") {
      const std::string tool_use_id(member_string(element, "tool_use_id").value_or(""));
      // The agent never repeats a call it streamed; its result is what completes it.
      // A refused call, or one whose command failed, failed.
      const char* status = is_true(element, "is_error") ? "failed" : "complete";
      // The streamed call is completed with the name and latest input kept for it. A result whose
      // call was never open still gets its result block, keyed "<tool id>:result".
      if (auto open = a.open_tools.find(tool_use_id); open != a.open_tools.end()) {
        rt.sink.send(Event::tool(panel, tool_use_id, open->second.first, std::move(open->second.second), status));
        a.open_tools.erase(open);
      }
      rt.sink.send(Event::block(panel, tool_use_id + ":result", "tool", "tool_result",
                                tool_result_text(copy(element, "content")), "result", tool_use_id, false));
    }
  }
}

void ClaudeProvider::result(RuntimeState& rt, ClaudeAgent& a, const Json& line) {
  const uint64_t panel = a.panel;
  emit_claude_usage(rt, a, line, true);

  // The agent's "total_cost_usd" is the running total of its process: a turn costs what it added.
  Json cost = nullptr;
  if (const Json* total = member(line, "total_cost_usd"); total && total->is_number()) {
    const double now = total->get<double>();
    if (std::isfinite(now)) {
      // A total lower than the last one is taken to start anew, so the whole total is this turn's.
      // Example: 0.50 then 0.80 gives 0.30; 0.50 then 0.20 gives 0.20. Rounding to 12 places turns
      // 0.30000000000000004 into 0.3.
      const double added = now >= a.total_cost ? now - a.total_cost : now;
      cost = std::round(added * kCostPlaces) / kCostPlaces;
      a.total_cost = now;
    }
  }

  // Which turn this "result" ends. One the panel no longer waits for (the engine ended it, or it
  // was the agent's own while the panel's prompt waited behind it) closes nothing; nor does one
  // that answers no turn at all (a session that cannot be resumed says so at start).
  const auto answered = a.settle();
  const auto generation = rt.unfinished_turn(panel);
  const bool current = answered && generation && *answered == *generation;

  const auto flags = rt.sink.flags(panel);
  const bool interrupted = current && flags && flags->generation == *generation && flags->interrupted;
  // An interrupted turn counts as a success even when the agent marks its result as an error.
  const bool success = !is_true(line, "is_error") || interrupted;
  const auto reason = result_reason(line);

  if (current) {
    rt.clear_interrupt_deadline(panel);
    // An acceptance still pending means the turn was never announced; on failure it is answered
    // with send_failed and the reason.
    if (auto acceptance = a.take_acceptance_for(*generation); acceptance && !success)
      rt.sink.send(Event::send_failed(panel, acceptance->dispatch_id, agent_text(reason.value_or(std::string(kNotAccepted)))));
    // When the turn streamed no output, the result's text is shown as a text block keyed
    // "local-<generation>".
    if (!(flags && flags->output_seen)) {
      if (auto text = member_string(line, "result"); text && !is_blank(*text))
        rt.sink.send(Event::text(panel, "local-" + std::to_string(*generation), std::string(trim(*text)), false));
    }
  }
  // An error is shown for the current turn, or for a result that answered no turn, such as a
  // refused resume; a stale turn's failure shows nothing.
  if (!success && (current || !answered)) {
    a.last_error = agent_text(reason.value_or(std::string(kTurnFailed)));
    rt.sink.send(Event::error(panel, a.last_error));
  }

  static const Json kNone = Json::object();
  const Json* usage_found = member(line, "usage");
  const Json& usage = usage_found ? *usage_found : kNone;
  Json stats = Json::object();
  stats["costUsd"] = std::move(cost);
  stats["durationMs"] = copy(line, "duration_ms");
  stats["inputTokens"] = copy(usage, "input_tokens");
  stats["outputTokens"] = copy(usage, "output_tokens");

  // A turn another finisher has completed already (the interrupt deadline) is not reported twice.
  const bool finishing = current && rt.finish_turn(panel, *generation);
  if (finishing) {
    rt.journal.complete(panel, *generation, success ? kSuccess : kFailed, std::move(stats), rt.sink);
    cancel_pending_ui(rt, panel);
  }
  // Per-turn state is cleared even when nothing was finished, so the next turn starts with no
  // blocks, held frames or open tools; Ready is sent only after that.
  a.reported_model.reset();
  a.message.reset();
  forget_waiting(a);
  a.blocks.clear();
  a.open_tools.clear();
  if (finishing) rt.sink.send(Event::status(*generation, panel, std::string(kReady)));
}

void ClaudeProvider::control_request(RuntimeState& rt, ClaudeAgent& a, const Json& line) {
  const uint64_t panel = a.panel;
  auto id = member_string(line, "request_id");
  const Json* request = member(line, "request");
  // Only tool permission requests with a valid request id are handled; anything else is left
  // unanswered.
  if (!id || !valid_id(*id) || !request || member_string(*request, "subtype") != "can_use_tool") return;
  const std::string request_id(*id);
  const std::string_view tool = member_string(*request, "tool_name").value_or("tool");
  HeldRequest held;
  held.provider = std::string(kProviderName);
  if (auto t = member_string(*request, "tool_use_id")) held.tool_use_id = std::string(*t);
  held.input = copy(*request, "input");

  if (tool == kQuestionTool) {
    auto questions = interaction::claude_questions(held.input);
    // A question payload that cannot be shown is denied at once with a message asking the model to
    // ask again, and is not held.
    if (!questions) {
      Json deny = Json::object();
      deny["behavior"] = "deny";
      deny["message"] = kBadQuestionAnswer;
      (void)write(a, providers::claude_control_response(request_id, std::move(deny)));
      rt.sink.send(Event::error(panel, std::string(kBadQuestionError)));
      return;
    }
    held.question = true;
    Json shown = Json::object();
    shown["requestId"] = request_id;
    shown["toolUseId"] = held.tool_use_id ? Json(*held.tool_use_id) : Json(nullptr);
    shown["questions"] = std::move(*questions);
    hold_request(rt, panel, request_id, std::move(held), std::move(shown));
    return;
  }
  // The suggestions are kept with the held request so that a session-wide allow can turn them into
  // session rules.
  held.suggestions = copy(*request, "permission_suggestions");
  Json shown = Json::object();
  shown["requestId"] = request_id;
  shown["toolName"] = tool;
  shown["displayName"] = copy(*request, "display_name");
  shown["input"] = held.input;
  shown["description"] = copy(*request, "description");
  shown["toolUseId"] = copy(*request, "tool_use_id");
  shown["suggestions"] = copy(*request, "permission_suggestions");
  hold_request(rt, panel, request_id, std::move(held), std::move(shown));
}

void ClaudeProvider::control_response(RuntimeState& rt, ClaudeAgent& a, const Json& line) {
  const Json* response = member(line, "response");
  if (!response) return;
  auto id = member_string(*response, "request_id");
  if (!id) return;
  // A remote-control answer after its deadline finds no request and is ignored.
  if (rt.remote->answer(rt.sink, a.panel, std::string(*id), claude_remote_response(*response))) return;
  auto it = mode_changes_.find(*id);
  if (it == mode_changes_.end()) return;
  // The agent answers its control requests in order.
  ModeChange change = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) mode_changes_.erase(it);
  if (change.panel != a.panel) return;
  // A refusal reports the agent's error text, or a default, and re-sends the mode in force so the
  // host goes back to it.
  if (member_string(*response, "subtype") == "error") {
    rt.sink.send(Event::error(change.panel, std::string(member_string(*response, "error").value_or(kModeRefused))));
    if (auto in_force = rt.mode(change.panel)) rt.sink.send(Event::mode(change.panel, *in_force));
    return;
  }
  rt.set_mode(change.panel, change.mode);
  rt.sink.send(Event::mode(change.panel, std::move(change.mode)));
}

// ---- exit ----

void ClaudeProvider::exited(RuntimeState& rt, Agent& agent, std::optional<int32_t> code,
                            const std::string& error_text) {
  // The dispatch lock is taken so a prompt being written now reports its failure before the exit
  // is handled.
  auto& a = static_cast<ClaudeAgent&>(agent);
  const uint64_t panel = agent.panel;
  // A prompt being written to this agent fails now; its turn job reports that first.
  std::lock_guard dispatching(agent.dispatch_mutex);
  // Changes the agent never confirmed did not happen; the host learns the mode still in force.
  if (forget_mode_changes(panel)) {
    if (auto in_force = rt.mode(panel)) rt.sink.send(Event::mode(panel, *in_force));
  }
  // An agent that quits on its own says why on standard error (a refused option, a missing
  // login); the host hears it, once.
  if (code != 0 && !a.retired) {
    // A missing exit code compares unequal to 0 and counts as a failure. A retired agent was shut
    // down on purpose and reports nothing, and a reason equal to the last error is not repeated.
    if (auto reason = stderr_reason(error_text); reason && *reason != a.last_error)
      rt.sink.send(Event::error(panel, *reason));
  }
  // Only a turn this process owed an answer ends with it: a prompt not yet written to it is the
  // next process's to answer (or its write fails, and says so).
  const auto unfinished = rt.unfinished_turn(panel);
  const bool owed = unfinished && a.owes(*unfinished);
  // A turn the process did not owe is left open; the exit status then carries generation 0.
  const uint64_t generation = owed ? *unfinished : 0;
  rt.sink.send(Event::exit(panel, code));
  // With no exit code the status reads "Exited (-1)".
  rt.sink.send(Event::status(generation, panel, "Exited (" + std::to_string(code.value_or(-1)) + ")"));
  // A turn must end: the agent that was working on it is gone.
  if (owed && rt.finish_turn(panel, generation)) {
    rt.clear_interrupt_deadline(panel);
    Json stats = Json::object();
    stats["failureReason"] = kProcessExit;
    rt.journal.complete(panel, generation, kFailed, std::move(stats), rt.sink);
    rt.sink.send(Event::status(generation, panel, std::string(kReady)));
  }
}

bool ClaudeProvider::forget_mode_changes(uint64_t panel) {
  // Pending changes of this panel are removed under every request id, and emptied queues are
  // erased; true when any were dropped.
  bool dropped = false;
  for (auto it = mode_changes_.begin(); it != mode_changes_.end();) {
    dropped |= std::erase_if(it->second, [&](const ModeChange& c) { return c.panel == panel; }) > 0;
    it = it->second.empty() ? mode_changes_.erase(it) : std::next(it);
  }
  return dropped;
}

// ---- commands ----

void ClaudeProvider::interrupt_expired(RuntimeState& rt, uint64_t panel) {
  std::shared_ptr<Agent> a = rt.agent(panel);
  auto* agent = claude_agent(a);
  if (!agent) return;
  // Its process group goes, and with it whatever the turn was still running; the next prompt
  // starts the agent again on the same session, as after any exit.
  agent->retired = true;
  a->process->shutdown(0ms);
}

void ClaudeProvider::interrupt(RuntimeState& rt, uint64_t panel, bool turn_running) {
  auto a = rt.agent(panel);
  if (!claude_agent(a)) return;
  // During a turn an interrupt request is written under the dispatch lock. With no turn running,
  // each background task is asked to stop instead.
  if (turn_running) {
    std::lock_guard lock(a->dispatch_mutex);
    (void)write(*a, providers::claude_interrupt("native-" + std::to_string(panel)));
    return;
  }
  std::vector<std::string> tasks;
  {
    std::lock_guard lock(a->background_mutex);
    // The ids are copied under the lock, and the writes happen after it is released.
    tasks = a->background.ids();
  }
  for (const auto& task : tasks) {
    (void)write(*a, providers::claude_stop_task("native-stop-" + std::to_string(panel) + "-" + task, task));
  }
}

Result<void> ClaudeProvider::request_mode(RuntimeState&, ClaudeAgent& a, const std::string& request_id,
                                          const std::string& mode) {
  auto body = interaction::claude_mode(mode);
  if (!body) return fail(body.error());
  // A change is queued under its request id only after the write succeeds; a failed write leaves
  // nothing waiting for an answer.
  auto written = write(a, mode_request(request_id, std::move(*body)));
  if (!written) return written;
  mode_changes_[request_id].push_back(ModeChange{a.panel, mode});
  return {};
}

void ClaudeProvider::set_mode(RuntimeState& rt, uint64_t panel, const std::string& mode) {
  auto body = interaction::claude_mode(mode);
  // An unknown mode is rejected before any agent is asked.
  if (!body) {
    rt.sink.send(Event::error(panel, body.error().display()));
    return;
  }
  auto* a = claude_agent(rt.agent(panel));
  if (!a) {
    // No agent to ask: the mode is the panel's from now on and takes effect at the next launch.
    rt.set_mode(panel, mode);
    rt.sink.send(Event::mode(panel, mode));
    return;
  }
  // Every change of a panel uses "mode-<panel>" as its request id, so successive changes queue
  // under one key and are answered in order.
  auto requested = request_mode(rt, *a, "mode-" + std::to_string(panel), mode);
  if (!requested) {
    rt.sink.send(Event::error(panel, requested.error().display()));
    if (auto in_force = rt.mode(panel)) rt.sink.send(Event::mode(panel, *in_force));
  }
}

void ClaudeProvider::stop(RuntimeState& rt, uint64_t panel) {
  (void)forget_mode_changes(panel);
  waiting_panels_.erase(panel);
  if (auto a = rt.remove_agent(panel)) a->process->shutdown(0ms);
}

void ClaudeProvider::remote_control(RuntimeState& rt, const RemoteControlCommand& command) {
  const uint64_t panel = command.panel;
  std::shared_ptr<Agent> a = rt.agent(panel);
  // A panel with no running agent of this provider gets an immediate failure.
  if (!claude_agent(a) || !a->process->is_running()) {
    rt.sink.send(Event::remote_control_result(command.request_id, panel, remote_failure(kNoLiveSession)));
    return;
  }
  std::string id = rt.remote->next_id(panel);
  Json request = claude_remote_request(id, command.enabled, command.name);
  // Open before the write: the agent may answer before the write returns.
  rt.remote->open(panel, id, command.request_id, rt.clock() + kRemoteAnswerLimit);
  // The write runs on its own detached thread so the loop never waits on it; the thread holds the
  // agent and the remote registry so both outlive the write, and a failed write answers the
  // request with the error.
  start_thread([a = std::move(a), remote = rt.remote, sink = rt.sink, panel, id = std::move(id),
                request = std::move(request)]() mutable {
    auto written = write(*a, request);
    if (!written) remote->answer(sink, panel, id, remote_failure(written.error().display()));
  }).detach();
}

// ---- held requests ----

Result<void> ClaudeProvider::answer_permission(RuntimeState& rt, uint64_t panel, const std::string& id,
                                               const HeldRequest& request, const PermissionCommand& answer) {
  auto* a = claude_agent(rt.agent(panel));
  if (!a) return fail(Error::closed());
  Json decision = Json::object();
  if (answer.allow) {
    decision["behavior"] = "allow";
    // An allow sends the host's edited input when given, or the input the agent asked with.
    decision["updatedInput"] = answer.updated_input ? *answer.updated_input : request.input;
  } else {
    decision["behavior"] = "deny";
    decision["message"] = answer.message ? *answer.message : std::string(kDeniedByUser);
  }
  // Allowed for the session: the agent's own rules for what it asked, kept for this session only;
  // it then stops asking for that, and only for that.
  if (answer.allow && answer.scope == kSessionScope) {
    if (Json rules = session_rules(request.suggestions); !rules.empty())
      decision["updatedPermissions"] = std::move(rules);
  }
  // The tool call's id is included when the agent gave one, so the decision can be tied to the
  // call.
  if (request.tool_use_id) decision["toolUseID"] = *request.tool_use_id;
  return write(*a, providers::claude_control_response(id, std::move(decision)));
}

Result<void> ClaudeProvider::answer_question(RuntimeState& rt, uint64_t panel, const std::string& id,
                                             const HeldRequest& request, const Json& answers) {
  // The answers are mapped before the agent is looked up, so answers that cannot be mapped fail
  // even while an agent is running.
  auto mapped = interaction::claude_question_answer(request.input, answers);
  if (!mapped) return fail(mapped.error());
  auto* a = claude_agent(rt.agent(panel));
  if (!a) return fail(Error::closed());
  Json decision = Json::object();
  decision["behavior"] = "allow";
  decision["updatedInput"] = std::move(*mapped);
  return write(*a, providers::claude_control_response(id, std::move(decision)));
}

void ClaudeProvider::withdraw(RuntimeState& rt, uint64_t panel, const std::string& id, const HeldRequest& request) {
  auto* a = claude_agent(rt.agent(panel));
  if (!a) return;
  // A withdrawn request is denied with the interrupted message. The write's result is ignored, and
  // a panel without an agent is left alone.
  Json decision = Json::object();
  decision["behavior"] = "deny";
  decision["message"] = kTurnInterruptedAnswer;
  if (request.tool_use_id) decision["toolUseID"] = *request.tool_use_id;
  (void)write(*a, providers::claude_control_response(id, std::move(decision)));
}

// ---- streaming frames ----

Event ClaudeProvider::frame(uint64_t panel, const std::string& key, const ClaudeBlock& b, bool pending) const {
  // Thinking blocks go out as blocks and everything else as text; `pending` marks a frame that
  // more text may follow.
  if (b.kind == "thinking")
    return Event::block(panel, key, "assistant", "thinking", b.buffer, std::nullopt, std::nullopt, pending);
  return Event::text(panel, key, b.buffer, pending);
}

void ClaudeProvider::send_waiting(RuntimeState& rt, ClaudeAgent& a, Instant now, bool due_only,
                                  const std::string* except) {
  // Held blocks are gathered (less the excepted one, and only due ones when `due_only`), sorted by
  // hold order, and sent. Example: A held with order 3 and B with order 1 go out as B, then A.
  std::vector<std::pair<uint64_t, std::string>> ready;
  for (auto& [key, b] : a.blocks) {
    if (!b.pacer.held() || (except && key == *except) || (due_only && b.pacer.due() > now)) continue;
    ready.emplace_back(b.order, key);
  }
  std::sort(ready.begin(), ready.end());
  for (const auto& [order, key] : ready) {
    auto& b = a.blocks[key];
    --a.waiting;
    rt.sink.send(frame(a.panel, key, b, true));
    b.pacer.sent(b.buffer.size(), now);
  }
}

void ClaudeProvider::forget_waiting(ClaudeAgent& a) {
  // Held frames are dropped unsent; the caller clears the blocks or sends a final frame in their
  // place.
  for (auto& [key, b] : a.blocks) b.pacer.drop();
  a.waiting = 0;
}

void ClaudeProvider::flush(RuntimeState& rt, uint64_t panel) {
  auto* a = claude_agent(rt.agent(panel));
  if (a && a->waiting > 0) send_waiting(rt, *a, rt.clock(), false);
}

std::optional<Instant> ClaudeProvider::next_deadline(RuntimeState& rt) {
  // Panels whose agent is gone or has nothing held are pruned as they are met; the earliest due
  // time among held blocks is returned, or nullopt when nothing is held.
  std::optional<Instant> next;
  for (auto it = waiting_panels_.begin(); it != waiting_panels_.end();) {
    auto* a = claude_agent(rt.agent(*it));
    if (!a || a->waiting == 0) {
      it = waiting_panels_.erase(it);
      continue;
    }
    for (const auto& [key, b] : a->blocks)
      if (b.pacer.held() && (!next || b.pacer.due() < *next)) next = b.pacer.due();
    ++it;
  }
  return next;
}

void ClaudeProvider::tick(RuntimeState& rt, Instant now) {
  // Only frames that are due by `now` are sent; the others stay held for a later tick.
  for (uint64_t panel : waiting_panels_) {
    auto* a = claude_agent(rt.agent(panel));
    if (a && a->waiting > 0) send_waiting(rt, *a, now, true);
  }
}

}  // namespace tavik::runtime
