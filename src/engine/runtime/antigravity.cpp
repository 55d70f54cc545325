/*
 * Runs the Antigravity agent as one "agy" process per turn and turns the JSON lines it prints into
 * panel events. `dispatch` finds the executable, builds a spawn spec from the command and the
 * panel's mode, and installs the agent only while its turn is still current. `line` routes each
 * event to `init`, `step_update` or `result`, and `exited` closes the turn. Streamed response text
 * is paced by the agent's `FramePacer`. A held frame's panel is kept in `held_panels_` until
 * `next_deadline`/`tick` send it, or until another event from that panel forces it out first.
 */
#include "engine/runtime/antigravity.hpp"

#include "core/text.hpp"
#include "engine/runtime/state.hpp"
#include "engine/runtime/values.hpp"
#include "platform/orphans.hpp"
#include "platform/providers.hpp"

namespace tavik::runtime {

namespace {

using namespace std::chrono_literals;

// Compared with `Agent::provider` in `antigravity_agent`, which makes its static cast valid only
// for agents that `dispatch` tagged with this name.
constexpr std::string_view kProviderName = "antigravity";
constexpr std::string_view kBinaryName = "agy";
constexpr std::string_view kNotInstalled = "Antigravity CLI is not installed";
constexpr std::string_view kTurnFailed = "Antigravity turn failed";
constexpr std::string_view kInvalidMode = "Invalid Antigravity mode";
constexpr std::string_view kDefaultModelLabel = "antigravity";
constexpr size_t kMaxConversationBytes = 200;

// Windows reported in usage frames, picked by substring. "claude" is checked before "gpt-oss", so
// a name containing both gets 200000.
constexpr uint64_t kClaudeWindow = 200'000;
constexpr uint64_t kGptOssWindow = 131'072;
constexpr uint64_t kDefaultWindow = 1'048'576;

// Lowers ASCII letters only; every other byte is kept, so non-ASCII letters never match the
// lower-case names.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One static null lets lookups on absent members chain without checks; the reference stays valid
// for the whole program.
const Json& or_null(const Json* v) {
  static const Json kNull;
  return v ? *v : kNull;
}

// A missing key yields JSON null, so usage figures the agent leaves out are sent as null instead
// of being dropped.
Json copy(const Json& object, std::string_view key) { return or_null(member(object, key)); }

// What the agent may name as its conversation: an id the next turn can hand back on its command
// line without it reaching outside the agent's own store.
bool usable_conversation(std::string_view id) {
  // For example "../x", "a\\b" and "a..b" are refused while "a.b" passes; an id of 201 bytes is
  // refused too.
  return !id.empty() && id.size() <= kMaxConversationBytes && id.find('\0') == std::string_view::npos &&
         id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

// A top-level string id is preferred; otherwise the one nested under "init" is used.
std::optional<std::string_view> conversation_id(const Json& line) {
  if (auto id = member_string(line, "conversation_id")) return id;
  if (const Json* init = member(line, "init")) return member_string(*init, "conversation_id");
  return std::nullopt;
}

// Null when the panel has no agent or its agent belongs to another provider.
AntigravityAgent* antigravity_agent(const std::shared_ptr<Agent>& a) {
  if (!a || a->provider != kProviderName) return nullptr;
  return static_cast<AntigravityAgent*>(a.get());
}

// Generation 7 gives "agy-7:response"; every partial and final text frame of one turn uses this
// same key.
std::string response_key(uint64_t generation) { return "agy-" + std::to_string(generation) + ":response"; }

// The context window of a model, matched in lower case; the empty name gets the default.
uint64_t context_window(std::string_view model) {
  const std::string m = ascii_lower(model);
  if (m.find("claude") != std::string::npos) return kClaudeWindow;
  if (m.find("gpt-oss") != std::string::npos) return kGptOssWindow;
  return kDefaultWindow;
}

// A tool step's key: the step index as JSON text (a number as its digits, a string with its
// quotes, an absent index as null).
std::string step_key(uint64_t generation, const Json* step_index) {
  return "agy-" + std::to_string(generation) + ":" + to_compact(or_null(step_index));
}

}  // namespace

// ---- start and dispatch ----

Result<void> AntigravityProvider::start(RuntimeState& rt, const StartCommand& command, const ShellEnvironment&,
                                        const std::string&) {
  // The process lives for one turn; a start only reports what the turns will use.
  Json meta = Json::object();
  // Only the reported label falls back; the agent's `model` stays empty, so `context_window` later
  // returns the default window.
  meta["model"] = command.model.empty() ? std::string(kDefaultModelLabel) : command.model;
  meta["permissionMode"] = command.mode;
  rt.sink.send(Event::meta(command.panel, std::move(meta)));
  if (command.resume_session) rt.sink.send(Event::session(command.panel, *command.resume_session));
  return {};
}

Result<void> AntigravityProvider::dispatch(RuntimeState& rt, const SendCommand& command,
                                           const ShellEnvironment& environment) {
  const uint64_t panel = command.panel;
  const uint64_t generation = command.generation;
  std::string executable;
  // A configured executable overrides the lookup of "agy" through the shell environment.
  if (rt.executable) {
    executable = *rt.executable;
  } else if (auto found = resolve_binary(kBinaryName, environment)) {
    executable = std::move(*found);
  } else {
    return fail_message(std::string(kNotInstalled));
  }
  // A mode stored by `set_mode` for the panel wins over the mode carried by the command.
  const std::string mode = rt.mode(panel).value_or(command.mode);
  std::optional<std::string_view> model;
  if (!command.model.empty()) model = command.model;
  std::optional<std::string_view> conversation;
  if (command.provider_session) conversation = *command.provider_session;
  auto spec = providers::antigravity_spec(executable, command.cwd, environment, command.text, mode, model,
                                          conversation);
  if (!spec) return fail(spec.error());
  // The child receives the panel's origin in the orphan-origin variable.
  spec->environment_overrides[std::string(orphans::kOriginVariable)] = rt.origin(command.panel);
  auto process = JsonlProcess::spawn(*spec, rt.wakeup);
  if (!process) return fail(process.error());
  // The process is tied to the runtime's stop, and nothing is ever written to it, so its input is
  // closed straight after spawning.
  process->register_owner(rt.stop);
  process->close_input();

  auto a = std::make_shared<AntigravityAgent>();
  a->provider = std::string(kProviderName);
  a->panel = panel;
  a->model = command.model;
  a->effort = command.effort;
  a->cwd = command.cwd;
  a->process = std::make_shared<JsonlProcess>(std::move(*process));
  a->generation = generation;
  // If shutdown began while spawning, the new process is killed at once and the turn fails as
  // closed instead of being installed.
  if (rt.stopping()) {
    a->process->shutdown(0ms);
    return fail(Error::closed());
  }
  // The turn stays pending until the first usable conversation id arrives in `init`.
  a->set_acceptance(PendingAcceptance{generation, command.text});
  // Installation is refused when shutdown began, the turn was interrupted, or the panel's active
  // turn is now another generation.
  const bool installed = rt.install_agent(a, [&] {
    const auto turn = rt.active_turn(panel);
    return !rt.stopping() && !rt.was_interrupted(panel, generation) && turn && turn->generation == generation;
  });
  if (!installed) return fail(Error::closed());
  return {};
}

// ---- lines ----

void AntigravityProvider::line(RuntimeState& rt, Agent& agent, Json line) {
  auto& a = static_cast<AntigravityAgent&>(agent);
  // Once the response has overflowed, every later line is ignored until the process exits.
  if (a.overflowed || !line.is_object()) return;
  auto event = member_string(line, "event");
  if (!event) return;
  const uint64_t panel = a.panel;
  // Response steps do not flush a held frame because they carry newer text for the same key. Any
  // other event sends it first, so output keeps its order.
  const bool response_step =
      *event == "step_update" && member_string(or_null(member(line, "step_update")), "step_type") == "agent_response";
  // A held-back frame goes out before anything else the panel reports after it.
  if (a.pacer.held() && !response_step) send_held(rt, a, rt.clock());

  if (*event == "init") {
    init(rt, a, line);
  } else if (*event == "error") {
    // A failed flag makes `exited` journal the turn as failed even when the process exits with 0.
    a.failed = true;
    rt.sink.send(Event::error(panel, std::string(member_string(line, "message").value_or(kTurnFailed))));
  } else if (*event == "step_update") {
    step_update(rt, a, line);
  } else if (*event == "result") {
    result(rt, a, line);
  }
}

void AntigravityProvider::init(RuntimeState& rt, AntigravityAgent& a, const Json& line) {
  const uint64_t panel = a.panel;
  auto id = conversation_id(line);
  if (!id) return;
  rt.journal.session(panel, *id);
  // The id is journaled even when it is unusable; an unusable id is not reported, and the turn
  // stays unaccepted.
  if (!usable_conversation(*id)) return;
  a.session = std::string(*id);
  rt.sink.send(Event::session(panel, *a.session));
  // Only the first "init" of the process accepts the turn.
  if (auto acceptance = a.take_acceptance()) {
    // The accepted prompt becomes the title written into the usage record.
    a.title = acceptance->text;
    rt.sink.provider_started(panel);
    rt.sink.send(Event::accepted(acceptance->dispatch_id, panel, std::move(acceptance->text), std::nullopt,
                                 std::nullopt));
  }
}

void AntigravityProvider::step_update(RuntimeState& rt, AntigravityAgent& a, const Json& line) {
  const uint64_t panel = a.panel;
  const Json& step = or_null(member(line, "step_update"));
  const std::string_view type = member_string(step, "step_type").value_or("");
  if (type == "agent_response") {
    auto delta = member_string(step, "text_delta");
    if (!delta) return;
    // Checked before appending, so the buffer never grows past the limit; the killed process's
    // exit then completes the turn.
    if (a.response.size() + delta->size() > kMaxAntigravityResponseBytes) {
      // The turn cannot complete its answer; its exit ends it, as a failure.
      a.overflowed = true;
      a.failed = true;
      a.process->shutdown(0ms);
      return;
    }
    a.response.append(*delta);
    const Instant now = rt.clock();
    // Skip sends nothing yet; Hold records the panel so `next_deadline` and `tick` send the frame
    // once the pacer says it is due.
    switch (a.pacer.grew(a.response.size(), now)) {
      case FramePacer::Step::Skip:
        return;
      case FramePacer::Step::Send:
        rt.sink.send(Event::text(panel, response_key(a.generation), a.response, true));
        a.pacer.sent(a.response.size(), now);
        return;
      case FramePacer::Step::Hold:
        held_panels_.insert(panel);
        return;
    }
    return;
  }
  // Step types other than responses and tools are ignored.
  if (type != "tool") return;
  const std::string key = step_key(a.generation, member(step, "step_index"));
  const Json& info = or_null(member(step, "tool_info"));
  std::string name;
  // A top-level tool name wins over the name in `tool_info`; with neither present the tool is
  // called "tool".
  if (auto n = member_string(step, "tool_name")) {
    name = *n;
  } else {
    name = member_string(info, "name").value_or("tool");
  }
  // Any state other than "done", in any case, is reported as running.
  const bool done = ascii_lower(member_string(step, "state").value_or("")) == "done";
  rt.sink.send(Event::tool(panel, key, std::move(name), copy(info, "parameters"), done ? "complete" : "running"));
  if (!done) return;
  // The result block is keyed after the tool step, which it also names as its parent; output that
  // is not a string is sent as compact JSON.
  if (const Json* output = member(info, "output")) {
    std::string text = output->is_string() ? output->get<std::string>() : to_compact(*output);
    rt.sink.send(Event::block(panel, key + ":result", "tool", "tool_result", std::move(text), std::nullopt, key,
                              false));
  }
}

void AntigravityProvider::result(RuntimeState& rt, AntigravityAgent& a, const Json& line) {
  const uint64_t panel = a.panel;
  const Json& r = or_null(member(line, "result"));
  // `contextTokens` repeats `input_tokens`; usage that is missing or not an object sends no usage
  // frames at all.
  if (const Json* usage = member(r, "usage"); usage && usage->is_object()) {
    Json figures = Json::object();
    figures["contextTokens"] = copy(*usage, "input_tokens");
    figures["contextWindow"] = context_window(a.model);
    figures["inputTokens"] = copy(*usage, "input_tokens");
    figures["outputTokens"] = copy(*usage, "output_tokens");
    rt.sink.send(Event::usage(panel, std::move(figures)));
    Json record = Json::object();
    // Without an adopted conversation id, the panel number stands as the session id.
    record["sessionId"] = a.session ? *a.session : std::to_string(panel);
    record["cwd"] = a.cwd;
    record["model"] = a.model;
    record["title"] = a.title.value_or("");
    record["input"] = copy(*usage, "input_tokens");
    record["output"] = copy(*usage, "output_tokens");
    rt.sink.send(Event::usage_record(std::move(record)));
  }

  std::optional<std::string> final_text;
  // Streamed text wins over the result's own response. Dropping the pacer keeps a held partial
  // from being sent after the final frame; blank text sends nothing.
  if (!a.response.empty()) {
    final_text = a.response;
  } else if (auto response = member_string(r, "response")) {
    final_text = std::string(*response);
  }
  if (final_text && !is_blank(*final_text)) {
    a.pacer.drop();
    rt.sink.send(Event::text(panel, response_key(a.generation), std::move(*final_text), false));
  }

  // A missing status is not a failure; any other status than "success", compared
  // case-insensitively, fails the turn.
  if (auto status = member_string(r, "status"); status && ascii_lower(*status) != "success") {
    a.failed = true;
    rt.sink.send(Event::error(panel, std::string(member_string(r, "error").value_or(kTurnFailed))));
  }
}

// ---- exit ----

void AntigravityProvider::exited(RuntimeState& rt, Agent& agent, std::optional<int32_t> code,
                                 const std::string& error_text) {
  auto& a = static_cast<AntigravityAgent&>(agent);
  const uint64_t panel = a.panel;
  // The panel leaves the held set whether or not this exit still owns the turn.
  held_panels_.erase(panel);
  // The turn may have been completed already (its interrupt's grace ran out first).
  if (!rt.finish_turn(panel, a.generation)) return;
  rt.clear_interrupt_deadline(panel);
  // An exit with no code counts as unsuccessful, since an empty optional never equals 0.
  const bool success = code == 0 && !a.failed;
  rt.journal.complete(panel, a.generation, success ? kSuccess : kFailed, Json::object(), rt.sink);
  // Exits of interrupted turns report no error; a missing code appears as -1 in the fallback
  // message.
  if (code != 0 && !rt.was_interrupted(panel, a.generation)) {
    std::string message(trim(error_text));
    if (message.empty()) message = "Antigravity exited with code " + std::to_string(code.value_or(-1));
    rt.sink.send(Event::error(panel, std::move(message)));
  }
  rt.sink.send(Event::status(a.generation, panel, std::string(kReady)));
}

// ---- commands ----

void AntigravityProvider::interrupt(RuntimeState& rt, uint64_t panel, bool turn_running) {
  // Without a running turn, an interrupt does nothing.
  if (!turn_running) return;
  // The process ends the turn by exiting; the loop completes it then.
  if (auto* a = antigravity_agent(rt.agent(panel))) a->process->shutdown(0ms);
}

void AntigravityProvider::set_mode(RuntimeState& rt, uint64_t panel, const std::string& mode) {
  // Only these three modes are stored; anything else is answered with an error and leaves the mode
  // unchanged.
  if (mode != "plan" && mode != "accept-edits" && mode != "bypass") {
    rt.sink.send(Event::error(panel, std::string(kInvalidMode)));
    return;
  }
  // The next turn's process is launched with it.
  rt.set_mode(panel, mode);
  rt.sink.send(Event::mode(panel, mode));
}

void AntigravityProvider::stop(RuntimeState& rt, uint64_t panel) {
  held_panels_.erase(panel);
  // The agent is removed before its process is killed.
  if (auto a = rt.remove_agent(panel)) a->process->shutdown(0ms);
}

void AntigravityProvider::remote_control(RuntimeState& rt, const RemoteControlCommand& command) {
  // Every remote-control request is answered as unsupported.
  rt.sink.send(Event::remote_control_result(command.request_id, command.panel, remote_failure(kRemoteUnsupported)));
}

// The agent never asks, so nothing of it is ever held.
Result<void> AntigravityProvider::answer_permission(RuntimeState&, uint64_t, const std::string&,
                                                    const HeldRequest&, const PermissionCommand&) {
  // Both answers fail as closed because there is never a held request to answer.
  return fail(Error::closed());
}

Result<void> AntigravityProvider::answer_question(RuntimeState&, uint64_t, const std::string&, const HeldRequest&,
                                                  const Json&) {
  return fail(Error::closed());
}

void AntigravityProvider::withdraw(RuntimeState&, uint64_t, const std::string&, const HeldRequest&) {}

// ---- streaming frames ----

void AntigravityProvider::send_held(RuntimeState& rt, AntigravityAgent& a, Instant now) {
  // Sends the whole response so far under the turn's key, then tells the pacer how much has been
  // sent.
  if (!a.pacer.held()) return;
  rt.sink.send(Event::text(a.panel, response_key(a.generation), a.response, true));
  a.pacer.sent(a.response.size(), now);
}

void AntigravityProvider::flush(RuntimeState& rt, uint64_t panel) {
  if (auto* a = antigravity_agent(rt.agent(panel))) send_held(rt, *a, rt.clock());
}

std::optional<Instant> AntigravityProvider::next_deadline(RuntimeState& rt) {
  std::optional<Instant> next;
  // Panels whose agent is gone or no longer holds a frame are pruned here; the earliest due time
  // among the rest is returned.
  for (auto it = held_panels_.begin(); it != held_panels_.end();) {
    auto* a = antigravity_agent(rt.agent(*it));
    if (!a || !a->pacer.held()) {
      it = held_panels_.erase(it);
      continue;
    }
    if (!next || a->pacer.due() < *next) next = a->pacer.due();
    ++it;
  }
  return next;
}

void AntigravityProvider::tick(RuntimeState& rt, Instant now) {
  // Sending does not change the set, so iterating it is unaffected; stale panels are only pruned
  // in `next_deadline`.
  for (uint64_t panel : held_panels_) {
    auto* a = antigravity_agent(rt.agent(panel));
    if (a && a->pacer.held() && a->pacer.due() <= now) send_held(rt, *a, now);
  }
}

}  // namespace tavik::runtime
