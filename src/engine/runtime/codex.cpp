#include "engine/runtime/codex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/thread.hpp"
#include "core/validate.hpp"
#include "engine/runtime/held.hpp"
#include "engine/runtime/idle.hpp"
#include "engine/runtime/pacer.hpp"
#include "engine/runtime/state.hpp"
#include "engine/runtime/values.hpp"
#include "platform/codex.hpp"
#include "platform/interaction.hpp"
#include "platform/provider_remote.hpp"
#include "platform/providers.hpp"

namespace tavik::runtime {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProviderName = "codex";
constexpr std::string_view kNotInstalled = "Codex CLI is not installed or is unavailable on PATH";
constexpr std::string_view kBadThreadId = "Codex did not return a valid thread id";
constexpr std::string_view kReportedError = "Codex reported an error";
constexpr std::string_view kTurnFailed = "Codex turn failed";
constexpr std::string_view kUnknownThread = "Unknown thread";
constexpr std::string_view kRestoreFailed = "Could not restore Codex Remote: ";
constexpr std::string_view kProcessExit = "process-exit";
constexpr std::string_view kInterrupted = "interrupted";
constexpr std::string_view kServiceName = "tavik";
constexpr std::string_view kUserInputMethod = "item/tool/requestUserInput";
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidRequest = -32600;
constexpr std::string_view kNoRollout = "no rollout found";

constexpr std::chrono::milliseconds kThreadStartLimit{30'000};
constexpr std::chrono::milliseconds kThreadResumeLimit{120'000};
constexpr std::chrono::milliseconds kTurnStartLimit{60'000};
constexpr std::chrono::milliseconds kInterruptLimit{5'000};
constexpr std::chrono::milliseconds kSettingsLimit{10'000};

// Events taken from the client per loop round, so that a flooding app-server cannot starve the
// commands and the other children.
constexpr size_t kEventsPerRound = 256;

template <class F>
void job(F&& body) {
  start_thread(std::forward<F>(body)).detach();
}

Json copy(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? *v : Json(nullptr);
}

const Json& object_member(const Json& object, std::string_view key) {
  static const Json kNone = Json::object();
  const Json* v = member(object, key);
  return v && v->is_object() ? *v : kNone;
}

bool is_true(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A server request's id as the host sees it: numbers in decimal, strings as they are.
std::string request_key(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  return to_compact(id);
}

std::string uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof b) {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// Reasoning is shown as its parts, blank ones left out, a blank line between two.
void append_part(std::string& out, std::string_view part) {
  if (is_blank(part)) return;
  if (!out.empty()) out.append("\n\n");
  out.append(part);
}

// The text of a reasoning item: its summary parts, then its raw content, each part a string (or
// an object with a "text").
std::string reasoning_text(const Json& item) {
  std::string out;
  for (std::string_view key : {"summary", "content"}) {
    const Json* parts = member(item, key);
    if (!parts || !parts->is_array()) continue;
    for (const Json& part : *parts) {
      std::optional<std::string_view> text;
      if (part.is_string()) {
        text = part.get_ref<const std::string&>();
      } else {
        text = member_string(part, "text");
      }
      if (text) append_part(out, *text);
    }
  }
  return out;
}

// Streamed texts are held to the size of one agent message line: pieces beyond it are dropped
// (the item's completion still shows the whole text). A turn streams a few items at a time; an
// agent that opens more than this many at once gets the rest shown only on completion, as do
// reasoning parts numbered beyond the last below.
constexpr size_t kMaxStreamBytes = 8 * 1024 * 1024;
constexpr size_t kMaxStreamsPerPanel = 64;
constexpr uint64_t kMaxReasoningPart = 255;

constexpr std::string_view kMessageDelta = "item/agentMessage/delta";
constexpr std::string_view kSummaryDelta = "item/reasoning/summaryTextDelta";
constexpr std::string_view kSummaryPart = "item/reasoning/summaryPartAdded";
constexpr std::string_view kReasoningDelta = "item/reasoning/textDelta";

// One agent message or reasoning item whose text is arriving piece by piece.
struct CodexStream {
  std::string key;  // the item's id
  bool thinking = false;
  std::string text;                              // an agent message's text
  std::map<uint64_t, std::string> summary, raw;  // a reasoning item's parts, by index
  size_t bytes = 0;                              // all its pieces together
  bool visible = false;                          // some piece was not blank
  FramePacer pacer;

  std::string shown() const {
    if (!thinking) return text;
    std::string out;
    for (const auto* parts : {&summary, &raw})
      for (const auto& [index, part] : *parts) append_part(out, part);
    return out;
  }

  Event frame(uint64_t panel, bool pending) const {
    if (thinking) return Event::block(panel, key, "assistant", "thinking", shown(), std::nullopt, std::nullopt, pending);
    return Event::text(panel, key, text, pending);
  }
};

// The words a tool's result is shown with: a text as it is, an MCP result by its content, an
// error by its message.
std::string result_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (const Json* content = member(value, "content"); content && content->is_array())
    return tool_result_text(*content);
  if (auto message = member_string(value, "message")) return std::string(*message);
  return tool_result_text(value);
}

std::optional<std::string> sandbox_mode(std::string_view policy_type) {
  if (policy_type == "workspaceWrite") return "workspace-write";
  if (policy_type == "readOnly") return "read-only";
  if (policy_type == "dangerFullAccess") return "bypass";
  return std::nullopt;
}

std::string approval_label(std::string_view method) {
  if (method == "item/permissions/requestApproval") return "Permissions";
  if (method == "item/fileChange/requestApproval" || method == "applyPatchApproval") return "File change";
  return "Command";
}

}  // namespace

struct CodexProvider::Shared {
  // The client's slot: a job holds it while it launches the client; the loop only tries it.
  std::mutex client_mutex;
  std::shared_ptr<CodexClient> client;

  const std::shared_ptr<CodexRemoteControl> remote = std::make_shared<CodexRemoteControl>();

  // The tables below; held for one lookup or update.
  mutable std::mutex mutex;
  std::set<uint64_t> panels;                                // started Codex panels
  std::map<uint64_t, std::string> threads;                  // panel -> thread id
  std::unordered_map<std::string, uint64_t> thread_panels;  // thread id -> panel
  std::set<std::string> client_ids;                         // our clientUserMessageId values
  std::map<uint64_t, std::string> turns;                    // panel -> running Codex turn
  std::unordered_map<std::string, uint64_t> turn_generations;  // Codex turn -> dispatch id
  std::set<std::string> interrupted;                           // Codex turns interrupted already
  // Error texts already shown for a Codex turn, which its completion must not show again.
  std::unordered_map<std::string, std::set<std::string>> shown_errors;
  // Turns sent with "turn/start" and not yet reported accepted: the first sign of the turn (its
  // "turn/started" or the request's reply, whichever the runtime sees first) reports it, so the
  // host learns of the acceptance before anything the turn produces.
  struct Acceptance {
    uint64_t generation = 0;
    std::string text;
    std::string client_id;
  };
  std::map<uint64_t, Acceptance> acceptances;
  // Held by the loop while it handles one of the client's messages, and by a turn's job while it
  // reports the acceptance it took from the reply: what the turn produces then never reaches the
  // host before its `accepted`, whichever of the two saw the turn first.
  std::mutex turn_order;
  // The app-server's last remote-access status and the panels it went to. Panels reconnecting
  // together restore access once: a panel whose thread opened after that status went out is told
  // it on its own, once.
  std::optional<Json> remote_status;
  std::set<uint64_t> remote_told;

  // ---- the client ----

  std::shared_ptr<CodexClient> current_client() {
    std::lock_guard lock(client_mutex);
    return client && client->is_alive() ? client : nullptr;
  }

  // The client when its slot is free right now (loop thread).
  std::shared_ptr<CodexClient> try_client() {
    std::unique_lock lock(client_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !client || !client->is_alive()) return nullptr;
    return client;
  }

  // Launches the client when there is none. `executable` is asked only then.
  Result<std::shared_ptr<CodexClient>> ensure_client(RuntimeState& rt, const ShellEnvironment& environment,
                                                     const std::function<Result<std::string>()>& executable) {
    std::lock_guard lock(client_mutex);
    if (client) {
      // A client that has just ended is the loop's to report; until then nothing can use it.
      if (!client->is_alive()) return fail(Error::closed());
      return client;
    }
    auto path = executable();
    if (!path) return fail(path.error());
    auto launched = CodexClient::launch_cancellable(*path, environment, kCodexClientVersion, rt.stop, rt.wakeup);
    if (!launched) return fail(launched.error());
    (*launched)->set_request_handler([](const RpcId&, const std::string& method, const Json&) {
      return interaction::is_codex_interactive(method);
    });
    client = std::move(*launched);
    return client;
  }

  // ---- tables ----

  void add_panel(uint64_t panel) {
    std::lock_guard lock(mutex);
    panels.insert(panel);
  }

  std::optional<std::string> thread_of(uint64_t panel) const {
    std::lock_guard lock(mutex);
    auto it = threads.find(panel);
    if (it == threads.end()) return std::nullopt;
    return it->second;
  }

  std::optional<uint64_t> panel_of(std::string_view thread) const {
    std::lock_guard lock(mutex);
    auto it = thread_panels.find(std::string(thread));
    if (it == thread_panels.end()) return std::nullopt;
    return it->second;
  }

  void record_thread(uint64_t panel, const std::string& thread) {
    std::lock_guard lock(mutex);
    if (auto old = threads.find(panel); old != threads.end()) thread_panels.erase(old->second);
    threads[panel] = thread;
    thread_panels[thread] = panel;
  }

  // Sends the status to every panel with a thread, and remembers it for panels yet to open one.
  void broadcast_remote_status(RuntimeState& rt, const Json& status) {
    std::vector<uint64_t> to;
    {
      std::lock_guard lock(mutex);
      remote_status = status;
      remote_told.clear();
      for (const auto& [panel, thread] : threads) {
        remote_told.insert(panel);
        to.push_back(panel);
      }
    }
    for (uint64_t panel : to) rt.sink.send(Event::remote_control_status(panel, status));
  }

  // Tells a panel with a thread the status it missed, if any.
  void catch_up_remote_status(RuntimeState& rt, uint64_t panel) {
    Json status;
    {
      std::lock_guard lock(mutex);
      if (!remote_status || !threads.contains(panel) || !remote_told.insert(panel).second) return;
      status = *remote_status;
    }
    rt.sink.send(Event::remote_control_status(panel, std::move(status)));
  }

  void remember_client_id(const std::string& id) {
    std::lock_guard lock(mutex);
    client_ids.insert(id);
  }

  bool ours(std::string_view client_id) const {
    std::lock_guard lock(mutex);
    return client_ids.contains(std::string(client_id));
  }

  void record_turn(uint64_t panel, const std::string& turn, std::optional<uint64_t> generation) {
    std::lock_guard lock(mutex);
    turns[panel] = turn;
    if (generation) turn_generations.try_emplace(turn, *generation);
  }

  std::optional<std::string> turn_of(uint64_t panel) const {
    std::lock_guard lock(mutex);
    auto it = turns.find(panel);
    if (it == turns.end()) return std::nullopt;
    return it->second;
  }

  std::optional<uint64_t> generation_of(const std::string& turn) const {
    std::lock_guard lock(mutex);
    auto it = turn_generations.find(turn);
    if (it == turn_generations.end()) return std::nullopt;
    return it->second;
  }

  void error_shown(const std::string& turn, const std::string& text) {
    std::lock_guard lock(mutex);
    shown_errors[turn].insert(text);
  }

  bool was_shown(const std::string& turn, const std::string& text) const {
    std::lock_guard lock(mutex);
    auto it = shown_errors.find(turn);
    return it != shown_errors.end() && it->second.contains(text);
  }

  void expect_acceptance(uint64_t panel, Acceptance acceptance) {
    std::lock_guard lock(mutex);
    acceptances[panel] = std::move(acceptance);
  }

  std::optional<Acceptance> take_acceptance(uint64_t panel, std::optional<uint64_t> generation = std::nullopt) {
    std::lock_guard lock(mutex);
    auto it = acceptances.find(panel);
    if (it == acceptances.end() || (generation && it->second.generation != *generation)) return std::nullopt;
    Acceptance out = std::move(it->second);
    acceptances.erase(it);
    return out;
  }

  void forget_turn(uint64_t panel, const std::string& turn) {
    std::lock_guard lock(mutex);
    if (auto it = turns.find(panel); it != turns.end() && it->second == turn) turns.erase(it);
    turn_generations.erase(turn);
    interrupted.erase(turn);
    shown_errors.erase(turn);
  }

  // ---- interrupts ----

  // Sends "turn/interrupt" for the turn once, however often it is asked for.
  void interrupt_once(const std::shared_ptr<CodexClient>& on, const std::string& thread, const std::string& turn) {
    {
      std::lock_guard lock(mutex);
      if (!interrupted.insert(turn).second) return;
    }
    job([on, thread, turn] {
      Json params = Json::object();
      params["threadId"] = thread;
      params["turnId"] = turn;
      // The turn ends by its "turn/completed", or by the runtime's interrupt deadline.
      (void)on->request_now("turn/interrupt", params, kInterruptLimit);
    });
  }

  // The panel's turn was interrupted while it was being started: interrupt it now that its id
  // is known.
  void interrupt_if_asked(RuntimeState& rt, const std::shared_ptr<CodexClient>& on, uint64_t panel,
                          const std::string& turn) {
    auto generation = rt.unfinished_turn(panel);
    if (!generation || !rt.was_interrupted(panel, *generation)) return;
    if (auto thread = thread_of(panel)) interrupt_once(on, *thread, turn);
  }
};

namespace {

using Shared = CodexProvider::Shared;

// The status sink of remote control: a claimed pairing goes to the panel that asked, a status to
// every panel with a Codex thread.
RemoteStatusSink status_sink(const std::weak_ptr<RuntimeState>& weak, const std::shared_ptr<Shared>& s,
                             uint64_t owner) {
  return [weak, s, owner](const Json& status) {
    auto rt = weak.lock();
    if (!rt) return;
    if (is_true(status, "pairingClaimed")) {
      rt->sink.send(Event::remote_pairing_claimed(owner));
      return;
    }
    s->broadcast_remote_status(*rt, status);
  };
}

// Restores remote access on the client of a new thread, when it is wanted.
void restore_codex_remote(RuntimeState& rt, const std::shared_ptr<Shared>& s, uint64_t panel,
                          const std::shared_ptr<CodexClient>& client) {
  if (!s->remote->wanted.load(std::memory_order_acquire)) return;
  std::weak_ptr<RuntimeState> weak = rt.weak_from_this();
  job([weak, s, panel, client] {
    auto restored = CodexRemoteControl::ensure_enabled(*s->remote, client, status_sink(weak, s, panel));
    auto rt = weak.lock();
    if (!rt) return;
    if (restored) {
      // Another panel's thread may have restored access before this one's thread opened.
      s->catch_up_remote_status(*rt, panel);
      return;
    }
    rt->sink.send(Event::error(panel, agent_text(std::string(kRestoreFailed) + codex_remote_error(restored.error()))));
  });
}

Json thread_params(const std::optional<std::string>& resume, const std::string& cwd,
                   const providers::CodexSandbox& sandbox, const std::string& model) {
  Json params = Json::object();
  if (resume) params["threadId"] = *resume;
  params["cwd"] = cwd;
  params["approvalPolicy"] = sandbox.approval_policy;
  params["sandbox"] = sandbox.sandbox;
  if (!model.empty()) params["model"] = model;
  params["serviceName"] = kServiceName;
  // Without it the app-server answers with the whole history of the thread in one line, which
  // for a long thread passes the line limit and fails the resume.
  if (resume) params["excludeTurns"] = true;
  return params;
}

// The agent's refusal to resume a thread it wrote nothing for: a thread whose first turn never
// came (the app-server keeps no file of it until then), or one it never had.
bool no_rollout(const Error& error) {
  return error.kind() == ErrorKind::Rpc && error.rpc_code() == kInvalidRequest &&
         error.detail().starts_with(kNoRollout);
}

// The model a thread runs on, as the agent's answer to "thread/start" or "thread/resume" names it.
std::string thread_model(const Json& opened) {
  if (auto model = member_string(opened, "model")) return std::string(*model);
  return std::string(member_string(object_member(opened, "thread"), "model").value_or(""));
}

// The agent's refusal of the thread a woken panel asked it to resume (an answer, not an app-server
// that went away or took too long).
bool refused_resume(RuntimeState& rt, uint64_t panel, const std::optional<std::string>& resume, const Error& error) {
  return resume && error.kind() == ErrorKind::Rpc && rt.idle->resuming(panel);
}

// Starts or resumes the panel's thread and records it; the thread id. A thread that cannot be
// resumed because it never had a turn has nothing to lose: the panel gets a fresh thread, whose
// id the caller reports as the panel's session.
Result<std::string> open_thread(RuntimeState& rt, Shared& s, const std::shared_ptr<CodexClient>& client,
                                uint64_t panel, const std::optional<std::string>& resume, const std::string& cwd,
                                const providers::CodexSandbox& sandbox, const std::string& model,
                                const std::string& mode, const std::function<bool()>& still_wanted) {
  auto opened = resume ? client->request("thread/resume", thread_params(resume, cwd, sandbox, model), kThreadResumeLimit)
                       : client->request("thread/start", thread_params(std::nullopt, cwd, sandbox, model), kThreadStartLimit);
  if (!opened && resume && no_rollout(opened.error()))
    opened = client->request("thread/start", thread_params(std::nullopt, cwd, sandbox, model), kThreadStartLimit);
  if (!opened) return fail(opened.error());
  Json meta = Json::object();
  // Without a model of the panel's own, the thread runs on the agent's default (its config's).
  meta["model"] = model.empty() ? thread_model(*opened) : model;
  meta["permissionMode"] = mode;
  rt.sink.send(Event::meta(panel, std::move(meta)));
  auto id = member_string(object_member(*opened, "thread"), "id");
  if (!id || !valid_id(*id)) return fail_message(std::string(kBadThreadId));
  if (!still_wanted()) return fail_message(std::string(kSessionStopped));
  s.record_thread(panel, std::string(*id));
  return std::string(*id);
}

}  // namespace

// The texts of each panel's turn being streamed, in the order their first pieces came.
struct CodexProvider::Streams {
  std::unordered_map<uint64_t, std::vector<CodexStream>> panels;
  std::set<uint64_t> waiting;  // panels that may have a frame held back

  CodexStream* find(uint64_t panel, std::string_view key) {
    auto it = panels.find(panel);
    if (it == panels.end()) return nullptr;
    for (auto& stream : it->second)
      if (stream.key == key) return &stream;
    return nullptr;
  }

  // The item's stream ends without a frame of its own (its completion is reported instead).
  std::optional<CodexStream> take(uint64_t panel, std::string_view key) {
    auto it = panels.find(panel);
    if (it == panels.end()) return std::nullopt;
    auto& list = it->second;
    for (auto at = list.begin(); at != list.end(); ++at) {
      if (at->key != key) continue;
      CodexStream taken = std::move(*at);
      list.erase(at);
      if (list.empty()) panels.erase(it);
      return taken;
    }
    return std::nullopt;
  }

  // Sends the panel's held-back frames (all of them, or those due by `due`), except the one of
  // `except`, in the order their items began.
  void send_held(RuntimeState& rt, uint64_t panel, Instant now, std::optional<Instant> due = std::nullopt,
                 std::string_view except = {}) {
    auto it = panels.find(panel);
    if (it == panels.end()) return;
    for (auto& stream : it->second) {
      if (!stream.pacer.held() || (!except.empty() && stream.key == except)) continue;
      if (due && stream.pacer.due() > *due) continue;
      rt.sink.send(stream.frame(panel, true));
      stream.pacer.sent(stream.bytes, now);
    }
  }

  // The panel's turn has ended: each text ends where it got to.
  void close(RuntimeState& rt, uint64_t panel) {
    auto it = panels.find(panel);
    if (it == panels.end()) return;
    std::vector<CodexStream> list = std::move(it->second);
    panels.erase(it);
    for (auto& stream : list)
      if (stream.visible) rt.sink.send(stream.frame(panel, false));
  }
};

CodexProvider::CodexProvider() : shared_(std::make_shared<Shared>()), streams_(std::make_unique<Streams>()) {}

CodexProvider::~CodexProvider() = default;

// ---- start and dispatch (job threads) ----

Result<void> CodexProvider::start(RuntimeState& rt, const StartCommand& command,
                                  const ShellEnvironment& environment, const std::string& executable) {
  Shared& s = *shared_;
  const uint64_t panel = command.panel;
  s.add_panel(panel);
  auto sandbox = providers::codex_sandbox(command.mode, command.cwd);
  if (!sandbox) return fail(sandbox.error());
  auto client = s.ensure_client(rt, environment, [&]() -> Result<std::string> { return executable; });
  if (!client) return fail(client.error());
  auto thread = open_thread(rt, s, *client, panel, command.resume_session, command.cwd, *sandbox, command.model,
                            command.mode, [&] {
                              return !rt.stopping() && rt.start_current(panel, command.generation);
                            });
  if (!thread) return fail(thread.error());
  restore_codex_remote(rt, shared_, panel, *client);
  rt.sink.send(Event::session(panel, *thread));
  return {};
}

Result<void> CodexProvider::dispatch(RuntimeState& rt, const SendCommand& command,
                                     const ShellEnvironment& environment) {
  Shared& s = *shared_;
  const uint64_t panel = command.panel;
  const uint64_t generation = command.generation;
  auto still_current = [&] {
    return !rt.was_interrupted(panel, generation) && rt.unfinished_turn(panel) == generation;
  };
  auto client = s.ensure_client(rt, environment, [&]() -> Result<std::string> {
    if (rt.executable) return *rt.executable;
    if (auto found = resolve_binary(kProviderName, environment)) return std::move(*found);
    return fail_message(std::string(kNotInstalled));
  });
  if (!client) return fail(client.error());
  // A mode the agent was switched to since the host sent the turn is the one in force.
  const std::string mode = rt.mode(panel).value_or(command.mode);
  auto sandbox = providers::codex_sandbox(mode, command.cwd);
  if (!sandbox) return fail(sandbox.error());

  auto thread = s.thread_of(panel);
  if (!thread) {
    // A panel whose thread went with an earlier app-server (or with its sleep) picks its
    // conversation up again.
    auto opened = open_thread(rt, s, *client, panel, command.provider_session, command.cwd, *sandbox,
                              command.model, mode, [&] { return !rt.stopping(); });
    if (!opened) {
      if (refused_resume(rt, panel, command.provider_session, opened.error()))
        report_resume_refused(rt, panel, opened.error().display());
      return fail(opened.error());
    }
    thread = std::move(*opened);
    restore_codex_remote(rt, shared_, panel, *client);
    rt.journal.session(panel, *thread);
    rt.sink.send(Event::session(panel, *thread));
  }
  if (!still_current()) return fail_message(std::string(kInterruptedBeforeDispatch));

  const std::string client_id = uuid_v4();
  // Known before the agent can echo it, so that the echo is never taken for a remote user's.
  s.remember_client_id(client_id);
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = command.text;
  text["text_elements"] = Json::array();
  Json params = Json::object();
  params["threadId"] = *thread;
  params["clientUserMessageId"] = client_id;
  params["input"] = Json::array({std::move(text)});
  params["cwd"] = command.cwd;
  params["approvalPolicy"] = sandbox->approval_policy;
  params["sandboxPolicy"] = sandbox->sandbox_policy;
  if (!command.model.empty()) params["model"] = command.model;
  if (!command.effort.empty()) params["effort"] = command.effort;
  // Every turn names its skill roots, none included: the app-server keeps the last ones set, and
  // it serves the other panels of this runtime too.
  s.expect_acceptance(panel, Shared::Acceptance{generation, command.text, client_id});
  auto started = (*client)->request_with_skill_extra_roots(rt.skill_roots(panel), "turn/start", params,
                                                           kTurnStartLimit);
  if (!started) {
    (void)s.take_acceptance(panel, generation);
    return fail(started.error());
  }
  std::optional<std::string> turn;
  if (auto id = member_string(object_member(*started, "turn"), "id")) turn = std::string(*id);
  if (turn) {
    s.record_turn(panel, *turn, generation);
    s.interrupt_if_asked(rt, *client, panel, *turn);
  }
  std::lock_guard order(s.turn_order);
  if (s.take_acceptance(panel, generation)) {
    rt.sink.provider_started(panel);
    rt.sink.send(Event::accepted(generation, panel, command.text, turn, client_id));
  }
  return {};
}

// ---- the client's events (runtime thread) ----

namespace {

void emit_codex_tool(RuntimeState& rt, uint64_t panel, const Json& item, std::string_view phase) {
  const std::string id(member_string(item, "id").value_or(""));
  for (Json& b : interaction::codex_collaboration_blocks(item, phase)) {
    const std::string kind(member_string(b, "kind").value_or(""));
    const std::string tool_use_id(member_string(b, "toolUseId").value_or(id));
    std::optional<std::string> label;
    if (auto l = member_string(b, "label")) label = std::string(*l);
    rt.sink.send(Event::block(panel, kind == "tool_result" ? tool_use_id + ":result" : tool_use_id,
                              std::string(member_string(b, "role").value_or("assistant")), kind,
                              std::string(member_string(b, "text").value_or("")), std::move(label), tool_use_id,
                              false));
  }

  std::string status(phase);
  if (auto given = member_string(item, "status")) {
    // "declined": the user refused it (or its approval was withdrawn), and it never ran.
    for (std::string_view known : {"completed", "failed", "declined", "running", "pending", "stopped"})
      if (*given == known) status = std::string(*given);
  }
  const std::string_view type = member_string(item, "type").value_or("");
  std::string name;
  Json input = nullptr;
  if (type == "commandExecution") {
    name = "command";
    input = copy(item, "command");
  } else if (type == "fileChange") {
    name = "file_change";
    input = copy(item, "changes");
  } else if (type == "mcpToolCall") {
    name = std::string(member_string(item, "server").value_or("MCP")) + "/" +
           std::string(member_string(item, "tool").value_or("tool"));
    input = copy(item, "arguments");
  } else if (type == "webSearch") {
    name = "web_search";
    input = copy(item, "query");
  } else if (type == "imageGeneration") {
    name = "image_generation";
    input = copy(item, "revisedPrompt");
  } else if (type == "imageView" || type == "ImageView") {
    if (phase != "completed") return;
    if (auto payload = interaction::codex_image_read_payload(copy(item, "path"))) {
      rt.sink.send(Event::block(panel, id.empty() ? std::string("image") : id, "assistant", "tool_use", *payload,
                                std::string("Read"), std::nullopt, false));
    }
    return;
  }
  if (name.empty()) return;
  rt.sink.send(Event::tool(panel, id, std::move(name), std::move(input), std::move(status)));
  if (phase != "completed") return;
  for (std::string_view key : {"aggregatedOutput", "result", "error"}) {
    const Json* output = member(item, key);
    if (!output || output->is_null()) continue;
    rt.sink.send(Event::block(panel, id + ":result", "tool", "tool_result", result_text(*output), std::nullopt, id,
                              false));
    break;
  }
}

}  // namespace

void CodexProvider::poll(RuntimeState& rt) {
  Shared& s = *shared_;
  std::shared_ptr<CodexClient> client;
  {
    // Only tried: a job may be launching the client, and the loop never waits for that. The slot
    // is let go again at once, so that the answers given while draining can take it.
    std::unique_lock lock(s.client_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !s.client) return;
    client = s.client;
  }

  auto gone = [&](const std::string& reason, std::optional<int32_t> code) {
    {
      // Brief: whoever holds the slot now finds this client dead and launches nothing.
      std::lock_guard lock(s.client_mutex);
      // One let go on purpose (every panel it served asleep) leaves nobody to tell.
      if (s.client != client) return;
      s.client.reset();
    }
    // Every panel that had a thread or a turn on this app-server loses it.
    std::set<uint64_t> affected;
    {
      std::lock_guard tables(s.mutex);
      for (const auto& [panel, thread] : s.threads) affected.insert(panel);
      for (uint64_t panel : s.panels)
        if (rt.unfinished_turn(panel)) affected.insert(panel);
      s.threads.clear();
      s.thread_panels.clear();
      s.turns.clear();
      s.turn_generations.clear();
      s.interrupted.clear();
      s.shown_errors.clear();
      s.acceptances.clear();
      // Remote access went with the app-server.
      s.remote_status.reset();
      s.remote_told.clear();
    }
    const std::string text = agent_text(reason);
    for (uint64_t panel : affected) {
      // What the agent had said is kept, as far as it got.
      streams_->close(rt, panel);
      rt.sink.send(Event::error(panel, text));
      const auto generation = rt.unfinished_turn(panel);
      if (generation && rt.finish_turn(panel, *generation)) {
        rt.clear_interrupt_deadline(panel);
        Json stats = Json::object();
        stats["failureReason"] = kProcessExit;
        rt.journal.complete(panel, *generation, kFailed, std::move(stats), rt.sink);
      }
      // Whatever the agent asked is gone with it.
      cancel_pending_ui(rt, panel);
      rt.sink.send(Event::exit(panel, code));
      rt.sink.send(Event::status(generation.value_or(0), panel, "Exited (" + std::to_string(code.value_or(-1)) + ")"));
    }
    streams_->panels.clear();
    streams_->waiting.clear();
  };

  for (size_t taken = 0;; ++taken) {
    if (taken == kEventsPerRound) {
      // More may be queued: the loop must come round again without sleeping.
      rt.wakeup->notify();
      return;
    }
    auto event = client->try_recv();
    if (!event) {
      // The stream ended without its closing event (it could not be queued).
      if (event.error() == RecvError::Disconnected) gone("Codex App Server stopped", std::nullopt);
      return;
    }
    switch (event->kind) {
      case RpcEvent::Kind::Closed:
        gone(event->reason, event->exit_code);
        return;
      case RpcEvent::Kind::Request: {
        std::lock_guard order(s.turn_order);
        server_request(rt, client, *event->id, event->method, event->params);
        break;
      }
      case RpcEvent::Kind::Notification: {
        std::lock_guard order(s.turn_order);
        notification(rt, client, event->method, event->params);
        break;
      }
    }
  }
}

void CodexProvider::server_request(RuntimeState& rt, const std::shared_ptr<CodexClient>& client, const RpcId& id,
                                   const std::string& method, const Json& params) {
  Shared& s = *shared_;
  auto thread = member_string(params, "threadId");
  if (!thread) thread = member_string(params, "conversationId");  // the legacy requests' name for it
  const auto panel = thread ? s.panel_of(*thread) : std::nullopt;
  if (!panel) {
    (void)client->respond_error(id, kMethodNotFound, kUnknownThread);
    return;
  }
  streams_->send_held(rt, *panel, rt.clock());
  const std::string key = request_key(id.to_json());
  HeldRequest held;
  held.provider = std::string(kProviderName);
  held.input = params;
  held.rpc_id = id.to_json();
  held.method = method;

  if (method == kUserInputMethod) {
    const Json* questions = member(params, "questions");
    if (!questions || !questions->is_array()) {
      Json empty = Json::object();
      empty["answers"] = Json::object();
      (void)client->respond(id, empty);
      return;
    }
    held.question = true;
    Json shown = Json::object();
    shown["requestId"] = key;
    shown["itemId"] = copy(params, "itemId");
    shown["questions"] = *questions;
    shown["autoResolutionMs"] = copy(params, "autoResolutionMs");
    hold_request(rt, *panel, key, std::move(held), std::move(shown));
    return;
  }

  const std::string label = approval_label(method);
  Json suggestion = Json::object();
  suggestion["type"] = "setMode";
  suggestion["mode"] = rt.mode(*panel).value_or("read-only");
  suggestion["destination"] = "session";
  Json shown = Json::object();
  shown["requestId"] = key;
  shown["toolName"] = label;
  shown["displayName"] = label;
  shown["input"] = params;
  shown["command"] = copy(params, "command");
  shown["path"] = copy(params, "cwd");
  shown["permissions"] = copy(params, "permissions");
  shown["description"] = copy(params, "reason");
  shown["suggestions"] = Json::array({std::move(suggestion)});
  hold_request(rt, *panel, key, std::move(held), std::move(shown));
}

void CodexProvider::notification(RuntimeState& rt, const std::shared_ptr<CodexClient>& client,
                                 const std::string& method, const Json& params) {
  Shared& s = *shared_;
  if (method == "remoteControl/status/changed") {
    // The app-server's remote access is one for all its threads.
    s.broadcast_remote_status(rt, params);
    return;
  }
  auto thread = member_string(params, "threadId");
  const auto found = thread ? s.panel_of(*thread) : std::nullopt;
  if (!found) return;
  const uint64_t panel = *found;
  if (method == kMessageDelta || method == kSummaryDelta || method == kSummaryPart || method == kReasoningDelta) {
    stream_piece(rt, panel, method, params);
    return;
  }
  const Json& item = object_member(params, "item");
  const std::string_view item_type = member_string(item, "type").value_or("");
  const bool streamed_item = item_type == "agentMessage" || item_type == "reasoning";
  const std::string item_id(member_string(item, "id").value_or(""));
  // What the panel streamed so far goes out before anything else it reports; an item's
  // completion replaces its own held-back frame, and the turn's end finishes every text.
  if (method != "turn/completed") {
    streams_->send_held(rt, panel, rt.clock(), std::nullopt,
                        method == "item/completed" && streamed_item ? std::string_view(item_id) : std::string_view());
  }

  if (method == "error") {
    const auto message = member_string(object_member(params, "error"), "message");
    if (is_true(params, "willRetry")) {
      // The agent keeps trying (with no network, for minutes): the running turn says so.
      if (auto generation = rt.unfinished_turn(panel); generation && message && !is_blank(*message))
        rt.sink.send(Event::status(*generation, panel, agent_text(*message)));
      return;
    }
    const std::string text = message ? std::string(*message) : std::string(kReportedError);
    if (auto turn = member_string(params, "turnId")) s.error_shown(std::string(*turn), text);
    rt.sink.send(Event::error(panel, agent_text(text)));
  } else if (method == "item/started") {
    // An item begins (again, when the agent retries a model request): its text starts afresh.
    if (streamed_item) (void)streams_->take(panel, item_id);
    if (item_type == "userMessage") {
      auto client_id = member_string(item, "clientId");
      if (client_id && s.ours(*client_id)) return;
      // Sent from elsewhere: a remote user of this thread.
      rt.sink.send(Event::block(panel, std::string(member_string(item, "id").value_or("remote-user")), "user", "text",
                                tool_result_text(copy(item, "content")), std::string("Remote"), std::nullopt, false));
      return;
    }
    emit_codex_tool(rt, panel, item, "running");
  } else if (method == "turn/started") {
    if (!rt.unfinished_turn(panel)) {
      // A turn the agent began itself (a remote user's message).
      rt.sink.begin(panel, 0);
      rt.journal.begin(panel, 0, s.thread_of(panel).value_or(""));
      rt.open_turn(panel, 0);
    }
    // Once per turn: the reply to "turn/start" may have reported it already.
    if (auto flags = rt.sink.flags(panel); !flags || !flags->accepted) rt.sink.provider_started(panel);
    std::optional<std::string> id;
    if (auto turn = member_string(object_member(params, "turn"), "id")) id = std::string(*turn);
    if (id) {
      s.record_turn(panel, *id, rt.unfinished_turn(panel));
      s.interrupt_if_asked(rt, client, panel, *id);
    }
    if (auto acceptance = s.take_acceptance(panel, rt.unfinished_turn(panel))) {
      rt.sink.send(Event::accepted(acceptance->generation, panel, std::move(acceptance->text), id,
                                   std::move(acceptance->client_id)));
    }
  } else if (method == "item/completed") {
    emit_codex_tool(rt, panel, item, "completed");
    const auto streamed = streamed_item ? streams_->take(panel, item_id) : std::nullopt;
    if (item_type == "reasoning") {
      std::string text = reasoning_text(item);
      // Reasoning the agent streamed but does not keep (raw content it was not asked to keep)
      // still ends as it was shown.
      if (text.empty() && streamed && streamed->visible) text = streamed->shown();
      if (!text.empty())
        rt.sink.send(Event::block(panel, item_id, "assistant", "thinking", std::move(text), std::nullopt, std::nullopt, false));
    } else if (item_type == "agentMessage") {
      rt.sink.send(Event::text(panel, item_id, std::string(member_string(item, "text").value_or("")), false));
    }
  } else if (method == "turn/completed") {
    turn_completed(rt, panel, params);
  } else if (method == "serverRequest/resolved") {
    if (const Json* id = member(params, "requestId"); id && (id->is_string() || id->is_number()))
      withdrawn_by_agent(rt, panel, request_key(*id));
  } else if (method == "thread/settings/updated") {
    const Json& settings = object_member(params, "threadSettings");
    auto type = member_string(object_member(settings, "sandboxPolicy"), "type");
    if (auto mode = type ? sandbox_mode(*type) : std::nullopt) {
      rt.set_mode(panel, *mode);
      Json meta = Json::object();
      meta["permissionMode"] = *mode;
      rt.sink.send(Event::meta(panel, std::move(meta)));
    }
  } else if (method == "thread/tokenUsage/updated") {
    const Json& usage = object_member(params, "tokenUsage");
    Json out = interaction::codex_context_usage(usage);
    const Json& last = object_member(usage, "last");
    for (std::string_view key : {"inputTokens", "outputTokens"})
      if (const Json* v = member(last, key); v && v->is_number()) out[std::string(key)] = *v;
    rt.sink.send(Event::usage(panel, std::move(out)));
  }
}

void CodexProvider::turn_completed(RuntimeState& rt, uint64_t panel, const Json& params) {
  Shared& s = *shared_;
  const Json& turn = object_member(params, "turn");
  const std::string id(member_string(turn, "id").value_or(""));
  const std::string_view status = member_string(turn, "status").value_or("");
  // The texts of the turn that ends (not of a newer one an old turn's late end arrives in) end
  // where they got to: an interrupted turn, or one whose model stream was cut, completes none.
  if (auto running = s.turn_of(panel); !running || *running == id) streams_->close(rt, panel);
  if (status == "failed") {
    auto message = member_string(object_member(turn, "error"), "message");
    const std::string text = message ? std::string(*message) : std::string(kTurnFailed);
    // The agent reports a failed turn twice, as an "error" and here: the host hears it once.
    if (!s.was_shown(id, text)) rt.sink.send(Event::error(panel, agent_text(text)));
  }
  cancel_pending(rt, panel);
  std::optional<uint64_t> generation = s.generation_of(id);
  if (!generation) {
    if (auto active = rt.active_turn(panel)) generation = active->generation;
  }
  s.forget_turn(panel, id);
  if (!generation || !rt.finish_turn(panel, *generation)) return;
  rt.clear_interrupt_deadline(panel);
  std::string_view outcome = kSuccess;
  if (status == "interrupted" || status == "cancelled") {
    outcome = kInterrupted;
  } else if (status == "failed") {
    outcome = kFailed;
  }
  Json stats = Json::object();
  stats["durationMs"] = copy(turn, "durationMs");
  rt.journal.complete(panel, *generation, outcome, std::move(stats), rt.sink);
  rt.sink.send(Event::status(*generation, panel, std::string(kReady)));
}

// ---- streamed texts (runtime thread) ----

void CodexProvider::stream_piece(RuntimeState& rt, uint64_t panel, const std::string& method, const Json& params) {
  const auto key = member_string(params, "itemId");
  // Pieces that come after their turn ended belong to nothing the host still shows.
  if (!key || key->empty() || !rt.unfinished_turn(panel)) return;
  std::map<uint64_t, std::string>* parts = nullptr;
  uint64_t index = 0;
  if (method != kMessageDelta) {
    const Json* at = member(params, method == kReasoningDelta ? "contentIndex" : "summaryIndex");
    if (!at || !at->is_number_unsigned() || at->get<uint64_t>() > kMaxReasoningPart) return;
    index = at->get<uint64_t>();
  }
  const std::string_view piece = member_string(params, "delta").value_or("");
  CodexStream* stream = streams_->find(panel, *key);
  if (!stream) {
    auto& list = streams_->panels[panel];
    if (list.size() >= kMaxStreamsPerPanel) return;
    list.emplace_back();
    stream = &list.back();
    stream->key = std::string(*key);
    stream->thinking = method != kMessageDelta;
  }
  if (stream->thinking == (method == kMessageDelta)) return;  // one item is either, not both
  if (stream->bytes + piece.size() > kMaxStreamBytes) return;
  if (method == kMessageDelta) {
    stream->text.append(piece);
  } else {
    parts = method == kReasoningDelta ? &stream->raw : &stream->summary;
    (*parts)[index].append(piece);
  }
  stream->bytes += piece.size();
  stream->visible = stream->visible || !is_blank(piece);
  if (!stream->visible) return;
  const Instant now = rt.clock();
  // Frames of other items held back belong before this one's.
  streams_->send_held(rt, panel, now, std::nullopt, stream->key);
  switch (stream->pacer.grew(stream->bytes, now)) {
    case FramePacer::Step::Skip:
      return;
    case FramePacer::Step::Send:
      rt.sink.send(stream->frame(panel, true));
      stream->pacer.sent(stream->bytes, now);
      return;
    case FramePacer::Step::Hold:
      streams_->waiting.insert(panel);
      return;
  }
}

std::optional<Instant> CodexProvider::next_deadline(RuntimeState&) {
  std::optional<Instant> next = lease_;
  for (auto it = streams_->waiting.begin(); it != streams_->waiting.end();) {
    bool held = false;
    if (auto found = streams_->panels.find(*it); found != streams_->panels.end()) {
      for (const auto& stream : found->second) {
        if (!stream.pacer.held()) continue;
        held = true;
        if (!next || stream.pacer.due() < *next) next = stream.pacer.due();
      }
    }
    it = held ? std::next(it) : streams_->waiting.erase(it);
  }
  return next;
}

void CodexProvider::tick(RuntimeState& rt, Instant now) {
  for (uint64_t panel : streams_->waiting) streams_->send_held(rt, panel, now, now);
  release_idle_client(rt, now);
}

// ---- sleeping (runtime thread, but for `wake`) ----

bool CodexProvider::can_sleep(RuntimeState&, uint64_t panel) {
  Shared& s = *shared_;
  // Remote access is the app-server's, for every thread of it.
  if (s.remote->wanted.load(std::memory_order_acquire)) return false;
  if (streams_->panels.contains(panel)) return false;
  std::lock_guard lock(s.mutex);
  return s.threads.contains(panel) && !s.turns.contains(panel) && !s.acceptances.contains(panel);
}

void CodexProvider::sleep(RuntimeState&, uint64_t panel) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (auto it = s.threads.find(panel); it != s.threads.end()) {
      s.thread_panels.erase(it->second);
      s.threads.erase(it);
    }
    s.remote_told.erase(panel);
  }
  streams_->panels.erase(panel);
  streams_->waiting.erase(panel);
}

Result<void> CodexProvider::wake(RuntimeState& rt, const WakeTicket& ticket, const ShellEnvironment& environment,
                                 const std::string& executable) {
  Shared& s = *shared_;
  const uint64_t panel = ticket.panel;
  auto settings = rt.settings(panel);
  auto mode = rt.mode(panel);
  if (!settings || !mode) return fail_message(std::string(kSessionStopped));
  auto sandbox = providers::codex_sandbox(*mode, settings->cwd);
  if (!sandbox) return fail(sandbox.error());
  auto client = s.ensure_client(rt, environment, [&]() -> Result<std::string> { return executable; });
  if (!client) return fail(client.error());
  auto thread = open_thread(rt, s, *client, panel, ticket.session, settings->cwd, *sandbox, settings->model, *mode,
                            [&] { return !rt.stopping() && rt.idle->wake_current(panel, ticket.token); });
  if (!thread) {
    if (refused_resume(rt, panel, ticket.session, thread.error()))
      report_resume_refused(rt, panel, thread.error().display());
    return fail(thread.error());
  }
  restore_codex_remote(rt, shared_, panel, *client);
  rt.sink.send(Event::session(panel, *thread));
  return {};
}

void CodexProvider::release_idle_client(RuntimeState& rt, Instant now) {
  Shared& s = *shared_;
  std::set<uint64_t> panels;
  {
    std::lock_guard lock(s.mutex);
    panels = s.panels;
  }
  const bool unused = !panels.empty() && !rt.idle->any_awake(panels) &&
                      !s.remote->wanted.load(std::memory_order_acquire) && s.try_client();
  if (!unused) {
    lease_.reset();
    return;
  }
  if (!lease_) {
    lease_ = now + rt.idle->second() * kAppServerLeaseSeconds;
    return;
  }
  if (now < *lease_) return;
  lease_.reset();
  // On a job: the app-server takes a moment to end. Let go of first, so that a panel woken
  // meanwhile launches a new one at once.
  std::weak_ptr<RuntimeState> weak = rt.weak_from_this();
  job([weak, s = shared_] {
    auto rt = weak.lock();
    if (!rt) return;
    std::shared_ptr<CodexClient> client;
    {
      std::lock_guard slot(s->client_mutex);
      std::set<uint64_t> now_panels;
      {
        // A panel started meanwhile is among them, awake.
        std::lock_guard lock(s->mutex);
        now_panels = s->panels;
      }
      if (!s->client || now_panels.empty() || rt->idle->any_awake(now_panels)) return;
      client = std::move(s->client);
    }
    client->shutdown();
  });
}

void CodexProvider::flush(RuntimeState& rt, uint64_t panel) {
  if (rt.unfinished_turn(panel)) {
    streams_->send_held(rt, panel, rt.clock());
  } else {
    streams_->close(rt, panel);
  }
}

// ---- commands (runtime thread) ----

void CodexProvider::interrupt(RuntimeState&, uint64_t panel, bool turn_running) {
  if (!turn_running) return;
  Shared& s = *shared_;
  auto turn = s.turn_of(panel);
  auto thread = s.thread_of(panel);
  if (!turn || !thread) return;  // not started yet: the dispatch interrupts it once its id is known
  if (auto client = s.try_client()) s.interrupt_once(client, *thread, *turn);
}

void CodexProvider::set_mode(RuntimeState& rt, uint64_t panel, const std::string& mode) {
  const auto settings = rt.settings(panel);
  auto sandbox = providers::codex_sandbox(mode, settings ? settings->cwd : std::string());
  if (!sandbox) {
    rt.sink.send(Event::error(panel, sandbox.error().display()));
    return;
  }
  rt.set_mode(panel, mode);
  rt.sink.send(Event::mode(panel, mode));
  auto thread = shared_->thread_of(panel);
  if (!thread) return;  // the next thread or turn carries the mode
  Json params = Json::object();
  params["threadId"] = *thread;
  params["approvalPolicy"] = sandbox->approval_policy;
  params["sandboxPolicy"] = sandbox->sandbox_policy;
  std::weak_ptr<RuntimeState> weak = rt.weak_from_this();
  job([weak, s = shared_, panel, params = std::move(params)] {
    auto client = s->current_client();
    if (!client) return;
    // Confirmed by "thread/settings/updated".
    auto updated = client->request_now("thread/settings/update", params, kSettingsLimit);
    // An app-server that ended meanwhile is reported by its exit; the thread it resumes on the
    // next one, and every turn, carries the mode anyway.
    if (updated || updated.error().kind() == ErrorKind::Closed) return;
    if (auto rt = weak.lock()) rt->sink.send(Event::error(panel, agent_text(updated.error().display())));
  });
}

void CodexProvider::stop(RuntimeState& rt, uint64_t panel) {
  Shared& s = *shared_;
  std::optional<std::string> thread, turn;
  {
    std::lock_guard lock(s.mutex);
    s.panels.erase(panel);
    if (auto it = s.threads.find(panel); it != s.threads.end()) {
      thread = it->second;
      s.thread_panels.erase(it->second);
      s.threads.erase(it);
    }
    s.remote_told.erase(panel);
    if (auto it = s.turns.find(panel); it != s.turns.end()) turn = it->second;
    s.acceptances.erase(panel);
  }
  s.remote->clear_pairing(panel);
  streams_->panels.erase(panel);
  // The app-server lives on for the other panels: the stopped panel's turn must not run on.
  if (thread && turn && rt.unfinished_turn(panel)) {
    std::weak_ptr<Shared> weak = shared_;
    job([weak, thread = *thread, turn = *turn] {
      auto shared = weak.lock();
      if (!shared) return;
      if (auto client = shared->current_client()) shared->interrupt_once(client, thread, turn);
    });
  }
}

void CodexProvider::remote_control(RuntimeState& rt, const RemoteControlCommand& command) {
  if (!shared_->thread_of(command.panel)) {
    rt.sink.send(Event::remote_control_result(command.request_id, command.panel, remote_failure(kNoLiveSession)));
    return;
  }
  // Taken here, on the runtime thread, so that a newer switch supersedes one still in flight.
  const RemoteTicket ticket = shared_->remote->request_ticket(command.enabled);
  std::weak_ptr<RuntimeState> weak = rt.weak_from_this();
  job([weak, s = shared_, command, ticket] {
    auto rt = weak.lock();
    if (!rt) return;
    auto client = s->current_client();
    Json result = client ? CodexRemoteControl::apply(s->remote, client, command.panel, ticket,
                                                     status_sink(weak, s, command.panel), rt->stop)
                         : remote_failure(kNoLiveSession);
    if (auto error = member_string(result, "error")) result["error"] = agent_text(*error);
    rt->sink.send(Event::remote_control_result(command.request_id, command.panel, std::move(result)));
  });
}

void CodexProvider::shutdown(RuntimeState&) {
  shared_->remote->clear_pairing(std::nullopt);
  std::unique_lock lock(shared_->client_mutex, std::try_to_lock);
  if (lock.owns_lock() && shared_->client) shared_->client->shutdown();
}

// ---- held requests ----

Result<void> CodexProvider::answer_permission(RuntimeState&, uint64_t, const std::string&,
                                              const HeldRequest& request, const PermissionCommand& answer) {
  auto client = shared_->try_client();
  auto id = RpcId::from_json(request.rpc_id);
  if (!client || !id) return fail(Error::closed());
  auto result = interaction::codex_approval(request.method, request.input, answer.allow, answer.scope == "session");
  if (!result) return fail(result.error());
  return client->respond(*id, *result);
}

Result<void> CodexProvider::answer_question(RuntimeState&, uint64_t, const std::string&,
                                            const HeldRequest& request, const Json& answers) {
  auto client = shared_->try_client();
  auto id = RpcId::from_json(request.rpc_id);
  if (!client || !id) return fail(Error::closed());
  Json result = Json::object();
  result["answers"] = answers;
  return client->respond(*id, result);
}

void CodexProvider::withdraw(RuntimeState&, uint64_t, const std::string&, const HeldRequest& request) {
  auto client = shared_->try_client();
  auto id = RpcId::from_json(request.rpc_id);
  if (!client || !id) return;
  if (request.question) {
    Json result = Json::object();
    result["answers"] = Json::object();
    (void)client->respond(*id, result);
    return;
  }
  if (auto result = interaction::codex_approval(request.method, request.input, false, false))
    (void)client->respond(*id, *result);
}

}  // namespace tavik::runtime
