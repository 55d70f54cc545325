/*
 * Turns the host's requests into commands for agent runtimes, and the runtimes' events into reply
 * and event frames. dispatch checks a request and routes it to a method that answers at once,
 * refuses, or defers; a deferred request leaves a Pending whose key the runtime echoes back as the
 * reply's request id. poll drains every runtime, drops superseded streaming states, matches
 * replies to Pendings, keeps each panel's turn, permission and question state, restarts exited
 * Codex sessions, removes finished auxiliary runs and times out overdue Pendings. One counter
 * supplies generations, Pending keys and dispatch ids. Codex runtimes are shared by canonical
 * executable path and may outlive their panel under a retry lease.
 */
#include "engine/host.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "core/validate.hpp"
#include "engine/params.hpp"
#include "platform/files.hpp"

namespace tavik {

namespace {

using runtime::Backend;
using runtime::Event;
using runtime::EventKind;
using Runtime = std::shared_ptr<Backend>;

// Ids the host's JavaScript numbers cannot hold exactly are refused.
constexpr uint64_t kMaxSessionRequestId = 1ull << 53;

// Both versions are reported in the result that hello() builds for engine.hello.
constexpr int kProtocolVersion = 1;
constexpr std::string_view kEngineVersion = "0.2.2";

// start checks this only for a panel id not yet in the map; auxiliary checks it every time, since
// its ids are always new.
constexpr size_t kMaxPanels = 64;  // auxiliary sessions included
// queued refuses at this size; start and auxiliary also check it before changing any state.
constexpr size_t kMaxPending = 128;
// Checked only when a start would add a new canonical path to provider_runtimes; reusing an
// existing one is never refused by it.
constexpr size_t kMaxProviderRuntimes = 64;
// Applies to the panelId of agent.start only; other methods just look the id up.
constexpr size_t kMaxPanelIdBytes = 512;
// Upper bound on the `extraRoots` array of one agent.send to a Codex session.
constexpr size_t kMaxExtraRoots = 500;
// Keeps one busy session from starving the others and the frame loop.
constexpr size_t kMaxEventsPerRuntime = 256;
// Codex restarts in a row without an accepted turn in between.
constexpr unsigned kMaxReconnects = 3;
// Every Pending gets now() plus this as its deadline; poll answers an overdue one with a "timeout"
// error and forgets it.
constexpr auto kReplyTimeout = std::chrono::seconds(125);
// `idleSeconds`: from half a minute, so that a panel is not put to sleep between two prompts of
// someone typing, to 30 days.
constexpr uint64_t kMinIdleSeconds = 30;
// 30 days in seconds: 30 * 24 * 60 * 60 = 2,592,000.
constexpr uint64_t kMaxIdleSeconds = 30ull * 24 * 60 * 60;
// How long a failed Codex start's runtime stays in provider_runtimes after a stop that asked to
// retain it; expire_retries drops it once the lease runs out.
constexpr auto kRetryLease = std::chrono::seconds(30);

// Auxiliary ids begin with a NUL byte, which no host panel id can contain.
constexpr std::string_view kAuxiliaryPrefix{"\0aux-", 5};

namespace msg {
// Messages of the invalid_request errors that dispatch sends when a method refuses.
constexpr std::string_view kInvalidRequestId = "Invalid request id";
constexpr std::string_view kParamsNotObject = "params must be an object";
constexpr std::string_view kInvalidPanelId = "Invalid panel id";
constexpr std::string_view kUnsupportedEngine = "Unsupported engine";
constexpr std::string_view kInvalidCwd = "Invalid working directory";
constexpr std::string_view kInvalidMode = "Invalid permission mode";
constexpr std::string_view kInvalidIdleSeconds = "Invalid idle seconds";
constexpr std::string_view kTooManySessions = "Too many sessions";
constexpr std::string_view kTooManyPending = "Too many pending requests";
constexpr std::string_view kTooManyProviderRuntimes = "Too many provider runtimes";
constexpr std::string_view kEngineUnavailable = "Engine unavailable";
constexpr std::string_view kUnknownSession = "Unknown session";
constexpr std::string_view kUnknownMethod = "Unknown method";
constexpr std::string_view kNotReady = "Session is not ready";
constexpr std::string_view kActiveTurn = "Session already has an active turn";
constexpr std::string_view kInvalidPrompt = "Invalid prompt";
constexpr std::string_view kInvalidSkillRoots = "Invalid skill roots";
constexpr std::string_view kInvalidSkillRoot = "Invalid skill root";
constexpr std::string_view kUnknownQuestion = "Unknown question request";
constexpr std::string_view kInvalidAnswers = "Invalid answers";
constexpr std::string_view kUnknownPermission = "Unknown permission request";
constexpr std::string_view kMissingDecision = "Missing permission decision";
constexpr std::string_view kInvalidDecision = "Invalid permission decision";
constexpr std::string_view kReconnectionFailed = "Codex reconnection failed";
}  // namespace msg

// What a method answers: a result now, nothing now (the reply is deferred), or a refusal.
using Reply = std::expected<std::optional<Json>, std::string>;

// The refusal side of Reply; dispatch sends its text as an invalid_request error for the request's
// id.
std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}
// Same, with the text that the error's display() gives.
std::unexpected<std::string> refuse(const Error& error) { return std::unexpected(error.display()); }
// An empty optional: dispatch sends no reply now, and the request's one reply comes later from
// poll, either the runtime's answer or a timeout.
Reply deferred() { return std::optional<Json>(); }
// A result that dispatch sends at once as an ok frame.
Reply answer(Json result) { return std::optional<Json>(std::move(result)); }

// start refuses any other engine name; auxiliary runs do not check it.
bool known_engine(std::string_view engine) {
  return engine == "claude" || engine == "codex" || engine == "antigravity";
}

// stat follows symbolic links, so a link to a directory passes; a missing path or a failed stat
// gives false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


// Only auxiliary ids can match, because start refuses any panel id that contains a NUL byte.
bool is_auxiliary(std::string_view panel_id) { return panel_id.starts_with('\0'); }

// `idleSeconds`: absent or null (never), else a whole number of seconds within the limits.
std::expected<std::optional<uint64_t>, std::string_view> idle_seconds(const Json& params) {
  // A missing member and an explicit null both mean no idle limit.
  const Json* v = member(params, "idleSeconds");
  if (!v || v->is_null()) return std::optional<uint64_t>();
  // A whole number, however it was read (JSON text gives unsigned numbers, a host's value built in
  // code may be signed).
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<int64_t>() < 0))
    return std::unexpected(msg::kInvalidIdleSeconds);
  // The check above has ruled out negative values, so reading the number as unsigned keeps it.
  // Example: 29 is refused, 30 and 2,592,000 are accepted, 2,592,001 is refused.
  const uint64_t seconds = v->get<uint64_t>();
  if (seconds < kMinIdleSeconds || seconds > kMaxIdleSeconds) return std::unexpected(msg::kInvalidIdleSeconds);
  return std::optional<uint64_t>(seconds);
}

// The immediate result of engine.hello; it needs no panel and touches no state.
Json hello() {
  Json result = Json::object();
  result["protocolVersion"] = kProtocolVersion;
  result["engineVersion"] = kEngineVersion;
  result["capabilities"] = Json::array({"agents", "services"});
  return result;
}

// The three frames the host builds itself while it reconnects a Codex session.
Json status_ready_frame(const std::string& panel_id) {
  // Sent by deliver when the start of a Codex reconnection succeeds, in place of a reply to any
  // request.
  Json body = Json::object();
  body["type"] = "status";
  body["panelId"] = panel_id;
  body["status"] = "Ready";
  body["dispatch_id"] = 0;
  return frame::event(std::move(body));
}

// Sent together with exit_without_code_frame when a reconnection's start reports failure.
Json reconnection_error_frame(const std::string& panel_id) {
  Json body = Json::object();
  body["type"] = "error";
  body["panelId"] = panel_id;
  body["message"] = msg::kReconnectionFailed;
  return frame::event(std::move(body));
}

// Also sent by poll when the reconnection's start command cannot even be handed to the runtime.
Json exit_without_code_frame(const std::string& panel_id) {
  Json body = Json::object();
  body["type"] = "exit";
  body["panelId"] = panel_id;
  body["code"] = nullptr;
  return frame::event(std::move(body));
}

// `result.ok` of a start result; anything but a JSON true counts as a failed start.
bool start_succeeded(const Json& result) {
  // A missing `ok`, a string "true" or the number 1 all count as failure.
  const Json* ok = member(result, "ok");
  return ok && ok->is_boolean() && ok->get<bool>();
}

// Takes a member out of an event body (the body is not forwarded afterwards).
Json take(Json& body, const char* key) {
  // A missing key gives JSON null; the member is moved out, which is fine only because the body is
  // not forwarded afterwards.
  auto it = body.find(key);
  if (it == body.end()) return nullptr;
  return std::move(*it);
}

// The `requestId` of a held permission request or question.
std::optional<std::string_view> held_request_id(const Event& event) {
  // Empty when the event body has no `request` member, and then nothing is held.
  const Json* request = member(event.body, "request");
  if (!request) return std::nullopt;
  return member_string(*request, "requestId");
}

// One session, or one auxiliary run, under a panel id. `generation` tags this instance in commands
// and is matched against the generation events name, so events of an earlier session under the
// same id never reach this one. `permissions` and `questions` hold the request ids the agent is
// waiting on; answers for any other id are refused.
struct Panel {
  // Set by send; cleared by TurnComplete or SendFailed carrying the same dispatch id, or by a
  // Codex exit that is going to be reconnected.
  std::optional<uint64_t> active;        // dispatch id of the turn in progress
  // deliver recognises the reconnection's Started event by this key and handles it without any
  // Pending.
  std::optional<uint64_t> reconnecting;  // key of a Codex reconnection's start in progress
  std::string engine;
  std::string cwd;
  std::string model;
  std::string effort;
  std::string mode;
  std::optional<std::string> provider_session;
  // As the start request gave them; a Codex reconnection starts the agent with them again.
  std::optional<std::string> executable;
  std::optional<std::string> provider_model;
  std::optional<uint64_t> idle_seconds;
  Runtime runtime;
  std::unordered_set<std::string> permissions;
  std::unordered_set<std::string> questions;
  uint64_t generation = 0;
  bool ready = false;
  // Set from the Started reply; remove_with_retry leases the shared Codex runtime only when this
  // is true and the stop asked to retain it.
  bool start_failed = false;
  // Title and slash-command runs: their events are never forwarded and the panel is removed once
  // its reply has been sent.
  bool auxiliary = false;
  // Reset by each Accepted event; at kMaxReconnects the next exit is forwarded without a
  // reconnection.
  unsigned reconnect_attempts = 0;

  bool codex() const { return engine == "codex"; }
  bool idle() const { return !active.has_value(); }
};

// A deferred request. Its key in State::pending is the request id the runtime gets; `request_id`
// is the host's own id for the reply, and `generation` must equal the generation the reply event
// names or the reply is ignored.
struct Pending {
  std::string panel_id;
  uint64_t request_id = 0;
  uint64_t generation = 0;
  Instant deadline;
};

using PanelMap = std::map<std::string, Panel>;

}  // namespace

// `outbox` gathers frames made while a request is handled (cancellations of a replaced session's
// requests), which dispatch sends before that request's reply. `counter` is the one source of
// generations, Pending keys and dispatch ids.
struct Host::State {
  HostOptions options;
  std::vector<Json> outbox;
  PanelMap panels;
  std::map<std::string, Runtime> provider_runtimes;  // canonical executable path -> runtime
  std::map<std::string, Instant> retry_leases;        // canonical executable path -> deadline
  std::map<uint64_t, Pending> pending;
  uint64_t counter = 0;

  // Pre-increment: the first value handed out is 1.
  uint64_t next() { return ++counter; }
  Instant now() const { return options.clock(); }

  Reply handle(frame::Request& request);
  Reply start(frame::Request& request);
  Reply auxiliary(frame::Request& request, bool title);
  Reply stop(frame::Request& request);
  Reply remote(frame::Request& request);
  Reply session_method(frame::Request& request);
  Reply send(frame::Request& request, Panel& panel, uint64_t dispatch_id);
  Reply permission(frame::Request& request, Panel& panel);

  // Refuses at kMaxPending; otherwise takes a fresh key and registers the Pending with its
  // deadline.
  std::expected<uint64_t, std::string_view> queued(const std::string& panel_id, uint64_t request_id,
                                                   uint64_t generation);
  // A refusal that comes after the Pending was registered takes the Pending back, so that the
  // request's one reply is the refusal and not also a "timeout" later.
  void withdraw(uint64_t key) { pending.erase(key); }
  // One "cancelled" error for each Pending of the panel, removing those entries; linear in all
  // Pendings.
  std::vector<Json> cancel_responses(const std::string& panel_id);
  void remove_with_retry(const std::string& panel_id, bool retain);
  void expire_retries();

  // Scratch of poll, kept to reuse its memory.
  struct Source {
    Backend* runtime = nullptr;
    std::vector<PanelMap::iterator> panels;
  };
  struct Arrival {
    PanelMap::iterator panel;
    Event event;
  };
  std::vector<Source> sources;
  // Maps a runtime to its index in `sources`, so panels that share a Codex runtime are grouped
  // under one Source and the runtime is drained once.
  std::unordered_map<const Backend*, size_t> source_index;
  std::vector<Arrival> arrivals;
  // Entry i is 1 when arrivals[i] is to be skipped; mark_superseded sizes it to the arrivals of
  // each poll.
  std::vector<char> superseded;

  void collect();
  void mark_superseded();
  void deliver(Arrival& arrival, std::vector<Json>& frames,
               std::vector<PanelMap::iterator>& reconnect, std::vector<std::string>& removals);
};

// Without a backends factory, each call starts a Backend for the given executable; the lambda
// copies the wakeup and idle_second options before `options` is moved into the state.
Host::Host(HostOptions options) : state_(std::make_unique<State>()) {
  if (!options.backends) {
    options.backends = [wakeup = options.wakeup, second = options.idle_second](std::optional<std::string> executable) {
      runtime::RuntimeOptions runtime;
      runtime.executable = std::move(executable);
      runtime.host_wakeup = wakeup;
      runtime.idle_second = second;
      return Backend::start(std::move(runtime));
    };
  }
  state_->options = std::move(options);
}

Host::~Host() = default;

// Lapsed leases are dropped first, so their runtimes are neither reused nor counted against
// kMaxProviderRuntimes. Frames from the outbox go first, then the reply: a refusal becomes an
// invalid_request error, an answer an ok frame, a deferred reply nothing. Example: a start that
// replaces a panel with two waiting requests yields two "cancelled" errors and no reply yet.
std::vector<Json> Host::dispatch(frame::Request request) {
  State& s = *state_;
  s.expire_retries();
  Reply reply = s.handle(request);
  std::vector<Json> frames = std::move(s.outbox);
  // A moved-from vector's contents are unspecified; clearing it leaves an empty outbox for the
  // next request.
  s.outbox.clear();
  if (!reply)
    frames.push_back(frame::error(request.id, "invalid_request", reply.error()));
  else if (*reply)
    frames.push_back(frame::ok(request.id, std::move(**reply)));
  return frames;
}

// Ids at or above 2^53 (9,007,199,254,740,992) are refused before anything else. The named methods
// have their own handlers; every other method name goes to session_method, which needs an existing
// panel.
Reply Host::State::handle(frame::Request& request) {
  if (request.id >= kMaxSessionRequestId) return refuse(msg::kInvalidRequestId);
  if (!request.params.is_object()) return refuse(msg::kParamsNotObject);
  const std::string& method = request.method;
  if (method == "engine.hello") return answer(hello());
  if (method == "agent.start") return start(request);
  if (method == "agent.title") return auxiliary(request, true);
  if (method == "agent.slashCommands") return auxiliary(request, false);
  if (method == "agent.stop") return stop(request);
  if (method == "agent.remote") return remote(request);
  return session_method(request);
}

std::expected<uint64_t, std::string_view> Host::State::queued(const std::string& panel_id,
                                                              uint64_t request_id,
                                                              uint64_t generation) {
  if (pending.size() >= kMaxPending) return std::unexpected(msg::kTooManyPending);
  const uint64_t key = next();
  // The key, not the host's id, is what the runtime echoes back, so requests from the host with
  // the same id cannot be confused.
  pending.emplace(key, Pending{panel_id, request_id, generation, now() + kReplyTimeout});
  return key;
}

// Used when a session ends by stop or by a start under the same panel id.
std::vector<Json> Host::State::cancel_responses(const std::string& panel_id) {
  std::vector<Json> frames;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.panel_id != panel_id) {
      ++it;
      continue;
    }
    frames.push_back(frame::error(it->second.request_id, "cancelled", "Session stopped"));
    it = pending.erase(it);
  }
  return frames;
}

// Removes the panel and sends its runtime a stop for the panel's generation, ignoring whether that
// send worked. A runtime still used by another panel stays as is. A shared Codex runtime that no
// panel uses any more is either leased for kRetryLease (retain requested, Codex panel, failed
// start) or dropped from provider_runtimes together with any lease.
void Host::State::remove_with_retry(const std::string& panel_id, bool retain) {
  auto found = panels.find(panel_id);
  if (found == panels.end()) return;
  Panel panel = std::move(found->second);
  panels.erase(found);
  (void)panel.runtime->send(runtime::StopCommand{panel.generation});
  // Linear in the number of panels; two panels share a runtime only through provider_runtimes.
  for (const auto& [id, other] : panels)
    if (other.runtime == panel.runtime) return;
  // Linear search by value, since the map is keyed by path and not by runtime.
  auto provider = provider_runtimes.begin();
  while (provider != provider_runtimes.end() && provider->second != panel.runtime) ++provider;
  if (provider == provider_runtimes.end()) return;  // the last handle goes with `panel`
  if (retain && panel.codex() && panel.start_failed) {
    // Kept for a moment so that a retried start finds the runtime (and its agent) still there.
    retry_leases.insert_or_assign(provider->first, now() + kRetryLease);
    return;
  }
  retry_leases.erase(provider->first);
  provider_runtimes.erase(provider);
}

// A lease expires when now reaches its deadline (an equal time expires it), dropping the runtime
// it kept from provider_runtimes.
void Host::State::expire_retries() {
  if (retry_leases.empty()) return;
  const Instant t = now();
  for (auto it = retry_leases.begin(); it != retry_leases.end();) {
    if (t < it->second) {
      ++it;
      continue;
    }
    provider_runtimes.erase(it->first);
    it = retry_leases.erase(it);
  }
}

// Every parameter is checked before any state changes, so a refused start leaves the previous
// session under this panel id running. After that the previous session is cancelled and removed, a
// Pending is registered, the runtime is chosen (shared by path for Codex, new otherwise) and sent
// a StartCommand. The reply is deferred until the runtime's Started event.
Reply Host::State::start(frame::Request& request) {
  const Json& p = request.params;
  auto panel_id = params::string(p, "panelId");
  if (!panel_id) return refuse(panel_id.error());
  // A NUL byte is refused so that no host id can begin like an auxiliary id.
  if (panel_id->size() > kMaxPanelIdBytes || panel_id->find('\0') != std::string::npos)
    return refuse(msg::kInvalidPanelId);
  auto engine = params::string(p, "engine");
  if (!engine) return refuse(engine.error());
  if (!known_engine(*engine)) return refuse(msg::kUnsupportedEngine);
  auto cwd = params::string(p, "cwd");
  if (!cwd) return refuse(cwd.error());
  // The session would refuse a path with ".." later, as a folder that no longer exists.
  if (!safe_absolute_path(*cwd) || !is_directory(*cwd)) return refuse(msg::kInvalidCwd);
  auto executable = params::executable(p);
  if (!executable) return refuse(executable.error());
  auto mode = params::string(p, "mode");
  if (!mode) return refuse(mode.error());
  if (!params::valid_mode(*engine, *mode)) return refuse(msg::kInvalidMode);
  auto provider_model = params::optional(p, "providerModel");
  if (!provider_model) return refuse(provider_model.error());
  auto model = params::optional(p, "model");
  if (!model) return refuse(model.error());
  auto effort = params::optional(p, "effort");
  if (!effort) return refuse(effort.error());
  auto resume = params::optional(p, "resumeSessionId");
  if (!resume) return refuse(resume.error());
  auto idle = idle_seconds(p);
  if (!idle) return refuse(idle.error());

  // Replacing an existing panel id does not count against the limit.
  if (!panels.contains(*panel_id) && panels.size() >= kMaxPanels)
    return refuse(msg::kTooManySessions);
  // Checked here, before the old session is removed, so a refusal leaves that session in place.
  if (pending.size() >= kMaxPending) return refuse(msg::kTooManyPending);

  const bool codex = *engine == "codex";
  std::optional<std::string> canonical;
  if (codex) {
    // Shared Codex runtimes are keyed by this path; a path that cannot be resolved refuses the
    // start.
    canonical = files::canonical_path(*executable);
    if (!canonical) return refuse(params::kInvalidExecutable);
    retry_leases.erase(*canonical);  // the runtime it kept is reused below
  }

  // From here on the previous session under this panel id has ended, whatever follows.
  for (auto& frame : cancel_responses(*panel_id)) outbox.push_back(std::move(frame));
  remove_with_retry(*panel_id, false);

  // A fresh generation, so events the old session left queued in a shared runtime do not reach the
  // new one.
  const uint64_t generation = next();
  auto key = queued(*panel_id, request.id, generation);
  if (!key) return refuse(key.error());

  Runtime runtime;
  if (codex) {
    auto shared = provider_runtimes.find(*canonical);
    if (shared == provider_runtimes.end()) {
      if (provider_runtimes.size() >= kMaxProviderRuntimes) {
        withdraw(*key);
        return refuse(msg::kTooManyProviderRuntimes);
      }
      // The factory gets the executable as the request gave it; the map is keyed by the canonical
      // path.
      shared = provider_runtimes.emplace(*canonical, options.backends(*executable)).first;
    }
    runtime = shared->second;
  } else {
    runtime = options.backends(*executable);
  }

  Panel panel;
  panel.engine = std::move(*engine);
  panel.cwd = std::move(*cwd);
  // providerModel wins over model, and both absent give "". Example: model "a" with providerModel
  // "b" starts with "b".
  panel.model = provider_model->value_or(model->value_or(""));
  panel.effort = effort->value_or("");
  panel.mode = std::move(*mode);
  panel.provider_session = std::move(*resume);
  panel.executable = std::move(*executable);
  panel.provider_model = std::move(*provider_model);
  panel.idle_seconds = *idle;
  panel.runtime = std::move(runtime);
  panel.generation = generation;

  runtime::StartCommand command;
  // The StartCommand carries the Pending key as its request id and the panel's generation as its
  // panel, which collect and deliver match against the Pending and the Panel.
  command.request_id = *key;
  command.panel = generation;
  command.generation = *key;
  command.provider = panel.engine;
  command.cwd = panel.cwd;
  command.model = panel.model;
  command.effort = panel.effort;
  command.mode = panel.mode;
  command.resume_session = panel.provider_session;
  command.executable = panel.executable;
  command.provider_model = panel.provider_model;
  command.idle_seconds = panel.idle_seconds;
  // On failure the Pending is withdrawn so the only reply is the refusal, not also a later
  // timeout.
  if (!panel.runtime->send(std::move(command))) {
    withdraw(*key);
    // A shared runtime whose thread is gone would refuse every later start with this
    // executable: forget it, so the next start makes a fresh one.
    if (codex) {
      auto shared = provider_runtimes.find(*canonical);
      if (shared != provider_runtimes.end() && shared->second == panel.runtime) {
        provider_runtimes.erase(shared);
        retry_leases.erase(*canonical);
      }
    }
    return refuse(msg::kEngineUnavailable);
  }
  // Any earlier panel under this id was removed above; the new one takes its place.
  panels.insert_or_assign(std::move(*panel_id), std::move(panel));
  return deferred();
}

// Each call makes a new panel with a NUL-prefixed id and a runtime of its own, never a shared one.
// The engine defaults to "claude". A Pending is registered before the runtime is made, and the
// reply is deferred until the Title or SlashCommands event, after which deliver marks the panel
// for removal.
Reply Host::State::auxiliary(frame::Request& request, bool title) {
  const Json& p = request.params;
  if (panels.size() >= kMaxPanels) return refuse(msg::kTooManySessions);
  const uint64_t generation = next();
  // Example: generation 42 gives the id "\0aux-42".
  std::string aux_id = std::string(kAuxiliaryPrefix) + std::to_string(generation);
  auto executable = params::executable(p);
  if (!executable) return refuse(executable.error());
  auto cwd = params::string(p, "cwd");
  if (!cwd) return refuse(cwd.error());
  const uint64_t key = next();
  auto engine = params::optional(p, "engine");
  if (!engine) return refuse(engine.error());
  std::string engine_name = engine->value_or("claude");
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> provider_model;
  if (title) {
    auto text = params::string(p, "prompt");
    if (!text) return refuse(text.error());
    prompt = std::move(*text);
    auto m = params::optional(p, "model");
    if (!m) return refuse(m.error());
    model = std::move(*m);
    auto pm = params::optional(p, "providerModel");
    if (!pm) return refuse(pm.error());
    provider_model = std::move(*pm);
  }
  // Same limit as queued, checked inline because this Pending is keyed by the auxiliary id.
  if (pending.size() >= kMaxPending) return refuse(msg::kTooManyPending);
  pending.emplace(key, Pending{aux_id, request.id, generation, now() + kReplyTimeout});

  // The runtime is configured only once the request is known to be good: a refused request
  // would only start a thread to stop it again.
  Panel panel;
  panel.engine = std::move(engine_name);
  panel.cwd = std::move(*cwd);
  panel.runtime = options.backends(*executable);
  panel.generation = generation;
  panel.auxiliary = true;

  runtime::Command command;
  if (title) {
    command = runtime::TitleCommand{key,           generation, panel.engine, std::move(prompt),
                                    panel.cwd,     model.value_or(""), std::move(provider_model)};
  } else {
    // Slash commands take the engine's home directory and no prompt or model.
    command = runtime::SlashCommandsCommand{key, generation, panel.engine, panel.cwd, options.home};
  }
  if (!panel.runtime->send(std::move(command))) {
    withdraw(key);
    return refuse(msg::kEngineUnavailable);
  }
  panels.emplace(std::move(aux_id), std::move(panel));
  return deferred();
}

// Answers {"stopped": true} even for an unknown panel id; any requests still waiting for that
// panel get "cancelled" errors first, through the outbox.
Reply Host::State::stop(frame::Request& request) {
  auto panel_id = params::string(request.params, "panelId");
  if (!panel_id) return refuse(panel_id.error());
  auto retain = params::optional_bool(request.params, "retainForRetry");
  if (!retain) return refuse(retain.error());
  for (auto& frame : cancel_responses(*panel_id)) outbox.push_back(std::move(frame));
  remove_with_retry(*panel_id, *retain);
  Json result = Json::object();
  result["stopped"] = true;
  return answer(std::move(result));
}

// Needs an existing panel; the reply is deferred until the runtime answers the
// RemoteControlCommand with the Pending key.
Reply Host::State::remote(frame::Request& request) {
  const Json& p = request.params;
  auto panel_id = params::string(p, "panelId");
  if (!panel_id) return refuse(panel_id.error());
  auto found = panels.find(*panel_id);
  if (found == panels.end()) return refuse(msg::kUnknownSession);
  Panel& panel = found->second;
  auto enabled = params::required_bool(p, "enabled");
  if (!enabled) return refuse(enabled.error());
  auto name = params::optional(p, "name");
  if (!name) return refuse(name.error());
  // The Pending carries the panel's generation, and deliver checks it against the generation the
  // reply event names.
  auto key = queued(*panel_id, request.id, panel.generation);
  if (!key) return refuse(key.error());
  if (!panel.runtime->send(
          runtime::RemoteControlCommand{panel.generation, *key, *enabled, std::move(*name)})) {
    withdraw(*key);
    return refuse(msg::kEngineUnavailable);
  }
  return deferred();
}

// A dispatch id is taken before the panel lookup, so a counter value is used even when the request
// is then refused; only agent.send uses it.
Reply Host::State::session_method(frame::Request& request) {
  Json& p = request.params;
  auto panel_id = params::string(p, "panelId");
  if (!panel_id) return refuse(panel_id.error());
  const uint64_t dispatch_id = next();
  auto found = panels.find(*panel_id);
  if (found == panels.end()) return refuse(msg::kUnknownSession);
  Panel& panel = found->second;
  const std::string& method = request.method;

  if (method == "agent.send") return send(request, panel, dispatch_id);
  if (method == "agent.permission") return permission(request, panel);

  // Answers null at once. The panel's mode changes before the runtime hears of it; a later Mode
  // event replaces it with the mode actually in force.
  if (method == "agent.mode") {
    auto mode = params::string(p, "mode");
    if (!mode) return refuse(mode.error());
    if (!params::valid_mode(panel.engine, *mode)) return refuse(msg::kInvalidMode);
    panel.mode = *mode;
    if (!panel.runtime->send(runtime::SetModeCommand{panel.generation, std::move(*mode)}))
      return refuse(msg::kEngineUnavailable);
    return answer(nullptr);
  }

  // The interrupt is sent whether or not a turn is running; `interrupted` tells whether one was.
  if (method == "agent.interrupt") {
    const bool had_turn = !panel.idle();
    if (!panel.runtime->send(runtime::InterruptCommand{panel.generation}))
      return refuse(msg::kEngineUnavailable);
    Json result = Json::object();
    result["interrupted"] = had_turn;
    return answer(std::move(result));
  }

  // The question id must be held; it is erased before the answer goes out, so a second answer to
  // the same id is refused as unknown.
  if (method == "agent.userInput") {
    auto request_id = params::string(p, "requestId");
    if (!request_id) return refuse(request_id.error());
    if (!panel.questions.contains(*request_id)) return refuse(msg::kUnknownQuestion);
    auto answers = p.find("answers");
    if (answers == p.end() || !answers->is_object()) return refuse(msg::kInvalidAnswers);
    panel.questions.erase(*request_id);
    if (!panel.runtime->send(
            runtime::UserInputCommand{panel.generation, std::move(*request_id), std::move(*answers)}))
      return refuse(msg::kEngineUnavailable);
    return answer(nullptr);
  }

  return refuse(msg::kUnknownMethod);
}

// Needs a ready panel with no turn running and a prompt that is not blank after trim. A Codex
// session first gets a SkillRootsCommand with the extra roots (an empty list when none are given),
// sent ahead of the SendCommand on the same runtime. The result carries the dispatch id that later
// TurnComplete or SendFailed events must name to end the turn.
Reply Host::State::send(frame::Request& request, Panel& panel, uint64_t dispatch_id) {
  const Json& p = request.params;
  if (!panel.ready) return refuse(msg::kNotReady);
  if (!panel.idle()) return refuse(msg::kActiveTurn);
  auto text = params::string(p, "text");
  if (!text) return refuse(text.error());
  if (trim(*text).empty()) return refuse(msg::kInvalidPrompt);

  if (panel.codex()) {
    std::vector<std::string> roots;
    if (const Json* extra = member(p, "extraRoots")) {
      if (!extra->is_array() || extra->size() > kMaxExtraRoots)
        return refuse(msg::kInvalidSkillRoots);
      roots.reserve(extra->size());
      for (const Json& root : *extra) {
        if (!root.is_string()) return refuse(msg::kInvalidSkillRoot);
        const auto& path = root.get_ref<const std::string&>();
        // Each root must be non-empty, start with '/' and contain no NUL byte.
        if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
          return refuse(msg::kInvalidSkillRoot);
        roots.push_back(path);
      }
    }
    if (!panel.runtime->send(runtime::SkillRootsCommand{panel.generation, std::move(roots)}))
      return refuse(msg::kEngineUnavailable);
  }

  // Checked only: a workspace the host names must at least be well formed.
  auto workspace = params::optional(p, "workspaceId");
  if (!workspace) return refuse(workspace.error());
  auto revision = params::optional(p, "workspaceRevision");
  if (!revision) return refuse(revision.error());

  // The turn is marked before the command goes out, so a second send is refused as an active turn.
  panel.active = dispatch_id;
  runtime::SendCommand command;
  command.panel = panel.generation;
  command.generation = dispatch_id;
  command.text = std::move(*text);
  command.provider = panel.engine;
  command.cwd = panel.cwd;
  command.model = panel.model;
  command.effort = panel.effort;
  command.mode = panel.mode;
  command.provider_session = panel.provider_session;
  if (!panel.runtime->send(std::move(command))) return refuse(msg::kEngineUnavailable);
  Json result = Json::object();
  result["accepted"] = true;
  result["dispatchId"] = dispatch_id;
  return answer(std::move(result));
}

// Needs a held permission id and a decision whose behavior is "allow" or "deny". setMode is
// checked on both, applied only on allow. The scope defaults to "once", and a null updatedInput
// counts as absent. Answers null at once.
Reply Host::State::permission(frame::Request& request, Panel& panel) {
  Json& p = request.params;
  auto request_id = params::string(p, "requestId");
  if (!request_id) return refuse(request_id.error());
  if (!panel.permissions.contains(*request_id)) return refuse(msg::kUnknownPermission);
  auto decision = p.find("decision");
  if (decision == p.end() || decision->is_null()) return refuse(msg::kMissingDecision);
  const auto behavior = member_string(*decision, "behavior");
  if (behavior != "allow" && behavior != "deny") return refuse(msg::kInvalidDecision);
  const bool allow = behavior == "allow";
  auto scope = params::optional(p, "scope");
  if (!scope) return refuse(scope.error());
  auto message = params::optional(*decision, "message");
  if (!message) return refuse(message.error());
  auto set_mode = params::optional(*decision, "setMode");
  if (!set_mode) return refuse(set_mode.error());
  if (*set_mode && !params::valid_mode(panel.engine, **set_mode)) return refuse(msg::kInvalidMode);

  if (allow && *set_mode) {
    panel.mode = **set_mode;
    if (!panel.runtime->send(runtime::SetModeCommand{panel.generation, std::move(**set_mode)}))
      return refuse(msg::kEngineUnavailable);
  }
  // Erased before sending, so a repeated answer for the same id is refused as unknown.
  panel.permissions.erase(*request_id);
  std::optional<Json> updated_input;
  if (auto updated = decision->find("updatedInput");
      updated != decision->end() && !updated->is_null())
    updated_input = std::move(*updated);
  runtime::PermissionCommand command{panel.generation,         std::move(*request_id), allow,
                                     scope->value_or("once"), std::move(*message),
                                     std::move(updated_input)};
  if (!panel.runtime->send(std::move(command))) return refuse(msg::kEngineUnavailable);
  return answer(nullptr);
}

// Every runtime is drained once per poll: the panels' runtimes in panel order, then the Codex
// runtimes that no panel uses any more (a leased one still has events to take).
void Host::State::collect() {
  // Clearing keeps the vectors' capacity for the next poll.
  sources.clear();
  source_index.clear();
  arrivals.clear();
  for (auto it = panels.begin(); it != panels.end(); ++it) {
    // The first panel that uses a runtime creates its Source; later panels join it. Panels come in
    // map order, so each Source lists its panels in panel id order.
    auto [slot, added] = source_index.try_emplace(it->second.runtime.get(), sources.size());
    if (added) sources.push_back(Source{it->second.runtime.get(), {}});
    sources[slot->second].panels.push_back(it);
  }
  // Codex runtimes that no panel uses get a Source with no panels: their events are drained and,
  // with no panel to match, dropped.
  for (const auto& [path, runtime] : provider_runtimes)
    if (source_index.try_emplace(runtime.get(), sources.size()).second)
      sources.push_back(Source{runtime.get(), {}});

  for (Source& source : sources) {
    // At most 256 events per runtime per poll; the rest wait in the runtime for the next poll.
    for (size_t taken = 0; taken < kMaxEventsPerRuntime; ++taken) {
      auto event = source.runtime->try_recv();
      if (!event) break;
      // The session this event belongs to: same runtime and, when the event names one, the same
      // generation. Events of a replaced or removed session find none and are dropped.
      const std::optional<uint64_t> generation = event->panel();
      for (auto panel : source.panels) {
        if (generation && panel->second.generation != *generation) continue;
        arrivals.push_back(Arrival{panel, std::move(*event)});
        break;
      }
    }
  }
}

namespace {

// Identifies one streamed text or block: the panel, the event kind and the event's `key`.
struct StreamKey {
  const std::string* panel_id;  // points into the panel map, so identity is equality
  EventKind kind;
  std::string_view key;
  bool operator==(const StreamKey&) const = default;
};

struct StreamKeyHash {
  size_t operator()(const StreamKey& k) const {
    const size_t h = std::hash<std::string_view>{}(k.key);
    // Combines the key's hash with the panel pointer's hash (times 31) and the kind; equal
    // StreamKeys always hash equally.
    return h ^ (std::hash<const void*>{}(k.panel_id) * 31) ^ static_cast<size_t>(k.kind);
  }
};

}  // namespace

// A streamed text or block is sent whole every time it grows, so an earlier pending state that
// a later event of the same session, kind and key replaces within this batch tells the host
// nothing: it is left out. Final (pending false) states and every other kind are kept, in order.
// One backward pass keeps the cost linear in the batch.
void Host::State::mark_superseded() {
  // Every flag starts cleared, so with fewer than two arrivals nothing is skipped.
  superseded.assign(arrivals.size(), 0);
  if (arrivals.size() < 2) return;
  std::unordered_set<StreamKey, StreamKeyHash> later;
  later.reserve(arrivals.size());
  // Walking backwards, a key already in `later` means a newer event of the same panel, kind and
  // key exists. Example: pending, pending, final Text events under one key mark the first two and
  // keep the final one.
  for (size_t i = arrivals.size(); i-- > 0;) {
    const Event& event = arrivals[i].event;
    if (event.kind != EventKind::Text && event.kind != EventKind::Block) continue;
    const auto key = event.string_field("key");
    if (!key) continue;
    const bool seen = !later.insert(StreamKey{&arrivals[i].panel->first, event.kind, *key}).second;
    if (seen && event.is_pending()) superseded[i] = 1;
  }
}

// Handles one event in this order: a Codex reconnection's start; a Codex exit to reconnect;
// Accepted resetting the attempt count; a suppressed Codex "Exited" status; a reply matched to its
// Pending and sent as an ok frame; otherwise the panel's state is updated and the event forwarded,
// unless the panel is auxiliary.
void Host::State::deliver(Arrival& arrival, std::vector<Json>& frames,
                          std::vector<PanelMap::iterator>& reconnect,
                          std::vector<std::string>& removals) {
  const std::string& panel_id = arrival.panel->first;
  Panel& panel = arrival.panel->second;
  Event& event = arrival.event;

  // A Codex reconnection's start answers the host, not the application's request.
  if (event.kind == EventKind::Started && panel.reconnecting &&
      event.request_id() == panel.reconnecting) {
    panel.reconnecting.reset();
    if (const Json* result = member(event.body, "result"); result && start_succeeded(*result)) {
      panel.ready = true;
      frames.push_back(status_ready_frame(panel_id));
    } else {
      panel.ready = false;
      frames.push_back(reconnection_error_frame(panel_id));
      frames.push_back(exit_without_code_frame(panel_id));
    }
    return;
  }
  // Only sessions are reconnected: a Codex title run is an auxiliary panel with a runtime of its own.
  if (event.kind == EventKind::Exit && panel.codex() && !panel.auxiliary &&
      panel.reconnect_attempts < kMaxReconnects) {
    // The exit is still forwarded to the host, carrying `recoverable`; poll sends the new start
    // once delivery of the batch is done.
    event.body["recoverable"] = true;
    panel.ready = false;
    panel.active.reset();
    ++panel.reconnect_attempts;
    reconnect.push_back(arrival.panel);
  }
  if (event.kind == EventKind::Accepted) panel.reconnect_attempts = 0;
  if (event.kind == EventKind::Status && panel.codex()) {
    // The host restarts the agent itself; its exit status would only alarm the user.
    const auto status = event.string_field("status");
    // Other statuses, and this one for other engines, go on to be forwarded.
    if (status && status->starts_with("Exited")) return;
  }

  // Only an event whose request id is a live Pending key becomes a reply; events with other ids
  // fall through to normal handling.
  if (const auto key = event.request_id()) {
    auto waiting = pending.find(*key);
    if (waiting != pending.end()) {
      // A reply for another session's request would be a runtime fault: that request keeps its
      // Pending (and so still gets its one reply) and the event goes nowhere.
      if (waiting->second.panel_id != panel_id || waiting->second.generation != event.panel())
        return;
      const uint64_t request_id = waiting->second.request_id;
      pending.erase(waiting);
      Json result;
      switch (event.kind) {
        case EventKind::Started:
          result = take(event.body, "result");
          // Sets readiness from the start result, and start_failed so that a later stop can retain
          // the Codex runtime for a retry.
          panel.ready = start_succeeded(result);
          panel.start_failed = !panel.ready;
          break;
        case EventKind::Title: result = take(event.body, "title"); break;
        case EventKind::SlashCommands: result = take(event.body, "commands"); break;
        default: result = take(event.body, "result"); break;
      }
      frames.push_back(frame::ok(request_id, std::move(result)));
      // The removal waits until poll has delivered every arrival, because other arrivals still
      // hold iterators into the panel map.
      if (panel.auxiliary) removals.push_back(panel_id);
      return;
    }
  }

  switch (event.kind) {
    case EventKind::Exit:
      panel.permissions.clear();
      panel.questions.clear();
      break;
    case EventKind::TurnComplete:
      panel.permissions.clear();
      panel.questions.clear();
      // Only the turn in progress is ended: a late completion of an earlier dispatch id leaves
      // `active` set.
      if (panel.active && event.dispatch_id() == panel.active) panel.active.reset();
      break;
    case EventKind::SendFailed:
      if (panel.active && event.dispatch_id() == panel.active) panel.active.reset();
      break;
    case EventKind::Permission:
      if (auto id = held_request_id(event)) panel.permissions.emplace(*id);
      break;
    case EventKind::UserInput:
      if (auto id = held_request_id(event)) panel.questions.emplace(*id);
      break;
    case EventKind::RequestCancelled:
      if (auto id = event.string_field("request_id")) {
        const std::string held(*id);
        panel.permissions.erase(held);
        panel.questions.erase(held);
      }
      break;
    case EventKind::Session:
      if (auto id = event.string_field("id")) panel.provider_session = std::string(*id);
      break;
    case EventKind::Mode:
      // The mode really in force (the agent may have refused a change, or applied one a
      // permission answer suggested); later turns and reconnections carry it.
      if (auto mode = event.string_field("mode")) panel.mode = std::string(*mode);
      break;
    default:
      break;
  }
  // Auxiliary runs answer through their reply only; their other events are not forwarded.
  if (panel.auxiliary) return;
  frames.push_back(frame::event(runtime::for_host(std::move(event.body), panel_id)));
}

// Drains and delivers events first, then starts the Codex reconnections, then removes finished
// auxiliary panels, and last answers overdue Pendings with "timeout" errors. The frames come back
// in that order.
std::vector<Json> Host::poll() {
  State& s = *state_;
  s.expire_retries();
  std::vector<Json> frames;

  s.collect();
  s.mark_superseded();
  // No panel leaves the map before the removals below, so the arrivals' iterators stay valid.
  std::vector<PanelMap::iterator> reconnect;
  std::vector<std::string> removals;
  for (size_t i = 0; i < s.arrivals.size(); ++i)
    if (!s.superseded[i]) s.deliver(s.arrivals[i], frames, reconnect, removals);
  s.arrivals.clear();

  // The new start has no Pending; deliver recognises its Started event through panel.reconnecting
  // and the same key.
  for (auto it : reconnect) {
    Panel& panel = it->second;
    const uint64_t key = s.next();
    panel.reconnecting = key;
    runtime::StartCommand command;
    command.request_id = key;
    command.panel = panel.generation;
    command.generation = key;
    command.provider = panel.engine;
    command.cwd = panel.cwd;
    command.model = panel.model;
    command.effort = panel.effort;
    command.mode = panel.mode;
    command.resume_session = panel.provider_session;  // the agent picks up its own session
    command.executable = panel.executable;
    command.provider_model = panel.provider_model;
    command.idle_seconds = panel.idle_seconds;
    // When the runtime cannot take the command, the session ends with a code-less exit frame and
    // stays not ready.
    if (!panel.runtime->send(std::move(command))) {
      panel.reconnecting.reset();
      frames.push_back(exit_without_code_frame(it->first));
    }
  }

  // Done after delivery and reconnection, since removal invalidates the iterators both of them
  // use.
  for (const auto& id : removals) s.remove_with_retry(id, false);

  if (!s.pending.empty()) {
    const Instant t = s.now();
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      // A Pending is kept while now is before its deadline; at the deadline it times out.
      if (t < it->second.deadline) {
        ++it;
        continue;
      }
      frames.push_back(frame::error(it->second.request_id, "timeout", "Engine request timed out"));
      const std::string panel_id = std::move(it->second.panel_id);
      it = s.pending.erase(it);
      // An auxiliary run whose request timed out is removed, since no reply will ever finish it.
      if (is_auxiliary(panel_id)) s.remove_with_retry(panel_id, false);
    }
  }
  return frames;
}

// Every waiting request gets a "cancelled" error, then every panel, shared runtime and lease is
// dropped; no stop commands are sent here.
std::vector<Json> Host::close() {
  // Every reply still owed is answered now: the engine is ending and no runtime will answer.
  std::vector<Json> frames;
  for (const auto& [key, waiting] : state_->pending)
    frames.push_back(frame::error(waiting.request_id, "cancelled", "Session stopped"));
  state_->pending.clear();
  state_->panels.clear();
  state_->provider_runtimes.clear();
  state_->retry_leases.clear();
  return frames;
}

// The earliest of all Pending deadlines and lease expiries; empty when nothing is waiting and
// nothing is leased.
std::optional<Instant> Host::next_deadline() const {
  std::optional<Instant> earliest;
  auto consider = [&](Instant t) {
    if (!earliest || t < *earliest) earliest = t;
  };
  for (const auto& [key, waiting] : state_->pending) consider(waiting.deadline);
  for (const auto& [path, deadline] : state_->retry_leases) consider(deadline);
  return earliest;
}

}  // namespace tavik
