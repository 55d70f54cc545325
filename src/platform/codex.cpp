/*
 * Runs a JSON-RPC client over an app-server child process that exchanges one JSON object per line
 * on its stdin and stdout. Launching spawns the process and starts a detached pump thread, plus a
 * cancel watcher when an owner flag is given, all sharing one Shared block. The pump sorts each
 * incoming object by its members. Replies go to the waiter registered under their id. Server
 * requests go to the installed handler or get a declining answer, and notifications go into a
 * bounded event channel. Requests are refused until the initialize exchange and the "initialized"
 * notice have both gone out. Clearing `alive` and then failing every waiter is how every stop path
 * ends outstanding requests.
 */
#include "platform/codex.hpp"

#include <cmath>
#include <thread>

#include "core/clock.hpp"
#include "core/thread.hpp"

namespace tavik {

namespace {

using std::chrono::milliseconds;

// send_request refuses an empty method, or one longer than this, with the closed error before any
// id is taken.
constexpr size_t kMaxMethodBytes = 256;
// The initialize reply may take up to 30 s. Control writes (replies to the server and the
// "initialized" notice) get 2 s each.
constexpr milliseconds kHandshakeLimit{30'000};
constexpr milliseconds kControlWriteLimit{2'000};
// The pump and the cancel watcher poll at these intervals, so a cleared `alive` is noticed within
// about 50 ms and 10 ms respectively.
constexpr milliseconds kPumpPoll{50};
constexpr milliseconds kCancelPoll{10};
// deliver retries a full event channel every 1 ms and gives up after 2 s.
constexpr milliseconds kStallLimit{2'000};
constexpr milliseconds kStallRetry{1};
constexpr milliseconds kPumpStopGrace{100};
constexpr milliseconds kCancelGrace{50};
constexpr milliseconds kShutdownGrace{1'500};
// The JSON-RPC "method not found" code, sent for server requests that neither the handler nor
// unowned_response answers.
constexpr int64_t kMethodNotFound = -32601;

constexpr std::string_view kOutputClosed = "Codex App Server output closed";
constexpr std::string_view kStopped = "Codex App Server stopped";
constexpr std::string_view kStalled = "Codex event consumer stopped or remained stalled";
constexpr std::string_view kRequestFailed = "Codex App Server request failed";
constexpr std::string_view kUnsupportedRequest = "Unsupported Codex request: ";
constexpr std::string_view kSkillRootsMethod = "skills/extraRoots/set";

using Reply = Result<Json>;

// A missing exit code is shown as -1. For example, code 3 gives "... exited (3)".
std::string exited_reason(std::optional<int32_t> code) {
  return "Codex App Server exited (" + std::to_string(code ? *code : -1) + ")";
}

// Outgoing requests always carry a numeric id taken from next_id.
Json rpc_request(uint64_t id, std::string_view method, const Json& params) {
  Json out = Json::object();
  out["id"] = id;
  out["method"] = std::string(method);
  out["params"] = params;
  return out;
}

// The id is echoed in the form the server used, number or string, through RpcId::to_json.
Json result_reply(const RpcId& id, const Json& result) {
  Json out = Json::object();
  out["id"] = id.to_json();
  out["result"] = result;
  return out;
}

Json error_reply(const RpcId& id, int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  Json out = Json::object();
  out["id"] = id.to_json();
  out["error"] = std::move(error);
  return out;
}

// The outcome of a reply object: its result, or the RPC error it carries. A reply with both
// counts as a success, as JSON-RPC peers that echo a stale error alongside a result intend.
Reply reply_outcome(const Json& reply) {
  // A present result, even a null one, is a success, whatever else the reply holds.
  if (const Json* result = member(reply, "result")) return *result;
  std::optional<int64_t> code;
  std::string message(kRequestFailed);
  if (const Json* error = member(reply, "error")) {
    if (const Json* c = member(*error, "code"); c && c->is_number_integer()) {
      // A code beyond int64 is not an integer the error can carry.
      if (c->is_number_unsigned()) {
        // A code above INT64_MAX, such as 9223372036854775808, is dropped, and the error then
        // carries no code.
        if (c->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) code = c->get<int64_t>();
      } else {
        code = c->get<int64_t>();
      }
    }
    // A non-string message leaves the generic failure text in place.
    if (auto m = member_string(*error, "message")) message = std::string(*m);
  }
  // A reply with neither member is not a success either: report it as a failed request rather
  // than hand the caller a null it did not ask for.
  return fail(Error::rpc(code, std::move(message)));
}

}  // namespace

// ---- RpcId / RpcEvent ---------------------------------------------------------------------

std::optional<RpcId> RpcId::from_json(const Json& value) {
  // Non-negative integers become numeric ids whether they are parsed as signed or unsigned, so 5
  // and 5u name the same request.
  if (value.is_number_unsigned()) return RpcId(value.get<uint64_t>());
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= 0) return RpcId(static_cast<uint64_t>(n));
    // Negative ids, like floats, null or objects below, give nullopt, and dispatch then treats the
    // message as if it had no id.
    return std::nullopt;
  }
  // String ids are kept apart from numbers, so "5" and 5 are different ids.
  if (value.is_string()) return RpcId(value.get<std::string>());
  return std::nullopt;
}

Json RpcId::to_json() const {
  if (auto n = std::get_if<uint64_t>(&value_)) return Json(*n);
  return Json(std::get<std::string>(value_));
}

RpcEvent RpcEvent::request(RpcId id, std::string method, Json params) {
  RpcEvent e;
  e.kind = Kind::Request;
  e.id = std::move(id);
  e.method = std::move(method);
  e.params = std::move(params);
  return e;
}

RpcEvent RpcEvent::notification(std::string method, Json params) {
  RpcEvent e;
  e.kind = Kind::Notification;
  e.method = std::move(method);
  e.params = std::move(params);
  return e;
}

RpcEvent RpcEvent::closed(std::string reason, std::optional<int32_t> exit_code) {
  RpcEvent e;
  e.kind = Kind::Closed;
  e.reason = std::move(reason);
  e.exit_code = exit_code;
  return e;
}

// Gives a declining answer for server requests that no handler took. The approvals are cancelled,
// permissions are granted empty for the turn, user input gets no answers and elicitations are
// cancelled. Any other method gives nullopt, and dispatch answers it with a method-not-found
// error.
std::optional<Json> unowned_response(std::string_view method) {
  if (method == "item/fileChange/requestApproval" ||
      method == "item/commandExecution/requestApproval") {
    Json r = Json::object();
    r["decision"] = "cancel";
    return r;
  }
  // The legacy requests refuse and stop the turn with their own word; "cancel" is not one.
  if (method == "applyPatchApproval" || method == "execCommandApproval") {
    Json r = Json::object();
    r["decision"] = "abort";
    return r;
  }
  if (method == "item/permissions/requestApproval") {
    Json r = Json::object();
    r["permissions"] = Json::object();
    r["scope"] = "turn";
    return r;
  }
  if (method == "item/tool/requestUserInput") {
    Json r = Json::object();
    r["answers"] = Json::object();
    return r;
  }
  if (method == "mcpServer/elicitation/request") {
    Json r = Json::object();
    r["action"] = "cancel";
    r["content"] = nullptr;
    return r;
  }
  return std::nullopt;
}

// ---- shared state -------------------------------------------------------------------------

struct CodexClient::Shared {
  std::shared_ptr<JsonlProcess> process;
  std::mutex pending_mutex;
  // Holds one single-slot sender per request in flight. Whichever comes first of a reply, a
  // timeout, a failed write or a close takes it out, so each waiter is answered at most once.
  std::map<RpcId, Sender<Reply>> pending;
  std::atomic<bool> alive{true};
  // Ids start at 1 and are never handed out twice by one client.
  std::atomic<uint64_t> next_id{1};
  std::mutex handler_mutex;
  // Kept behind a shared_ptr so that dispatch can copy it under the lock and call it outside the
  // lock while set_request_handler swaps in another.
  std::shared_ptr<const RpcRequestHandler> handler;
  // Keeps each extra-roots setting together with the request that follows it.
  std::mutex sequence_mutex;
  // Set only once the handshake has finished. request() refuses while it is false.
  std::atomic<bool> ready{false};

  // Fails every waiting request with the closed error. Called after `alive` is cleared, and
  // request_now inserts only while `alive` holds under the same lock, so nothing can be left
  // waiting for a reply that will never be read.
  void fail_pending() {
    // The map is swapped out under the lock and failed outside it, so no waiter is woken while
    // pending_mutex is held.
    std::map<RpcId, Sender<Reply>> drained;
    {
      std::lock_guard lock(pending_mutex);
      drained.swap(pending);
    }
    for (auto& [id, tx] : drained) (void)tx.try_send(fail(Error::closed()));
  }

  // Because the waiter is removed, a reply that arrives after a timeout or a failed write finds
  // nothing and is dropped.
  std::optional<Sender<Reply>> take_pending(const RpcId& id) {
    std::lock_guard lock(pending_mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Sender<Reply> tx = std::move(it->second);
    pending.erase(it);
    return tx;
  }
};

namespace {

enum class Delivery { Delivered, Stalled, NotAlive };

// Never blocks the pump indefinitely: a consumer that keeps the channel full for 2 s is treated
// as gone, so one stuck session cannot freeze the app-server's output for every other session.
Delivery deliver(CodexClient::Shared& s, Sender<RpcEvent>& tx, RpcEvent event) {
  // A disconnected receiver counts as Stalled, so the client ends with the stalled reason. A full
  // channel hands the event back to be retried.
  const auto start = SteadyClock::now();
  for (;;) {
    auto sent = tx.try_send(std::move(event));
    if (sent) return Delivery::Delivered;
    if (sent.error().kind == SendErrorKind::Disconnected) return Delivery::Stalled;
    event = std::move(sent.error().value);
    if (!s.alive.load(std::memory_order_acquire)) return Delivery::NotAlive;
    if (SteadyClock::now() - start >= kStallLimit) return Delivery::Stalled;
    std::this_thread::sleep_for(kStallRetry);
  }
}

std::optional<std::string> stop_reason(Delivery d) {
  if (d == Delivery::Stalled) return std::string(kStalled);
  if (d == Delivery::NotAlive) return std::string(kStopped);
  return std::nullopt;
}

// Handles one JSON object from the app-server; returns a stop reason when the client must end.
std::optional<std::string> dispatch(CodexClient::Shared& s, Sender<RpcEvent>& tx, Json& message) {
  std::optional<std::string> method;
  if (auto m = member_string(message, "method")) method = std::string(*m);
  std::optional<RpcId> id;
  if (const Json* raw = member(message, "id")) id = RpcId::from_json(*raw);
  Json params = nullptr;
  if (auto it = message.find("params"); it != message.end()) params = std::move(*it);

  if (method && id) {
    std::shared_ptr<const RpcRequestHandler> handler;
    {
      std::lock_guard lock(s.handler_mutex);
      handler = s.handler;
    }
    // A handler that returns true takes the request. The event then goes to the consumer, which
    // must answer through respond or respond_error.
    if (handler && (*handler)(*id, *method, params))
      return stop_reason(
          deliver(s, tx, RpcEvent::request(std::move(*id), std::move(*method), std::move(params))));
    auto result = unowned_response(*method);
    Json reply = result ? result_reply(*id, *result)
                        : error_reply(*id, kMethodNotFound, std::string(kUnsupportedRequest) + *method);
    (void)s.process->send_json_timeout(reply, kControlWriteLimit);
    return std::nullopt;
  }
  if (method)
    return stop_reason(deliver(s, tx, RpcEvent::notification(std::move(*method), std::move(params))));
  if (id) {
    // A reply whose id has no waiter (timed out, never sent, or already answered) is dropped.
    if (auto waiter = s.take_pending(*id)) (void)waiter->try_send(reply_outcome(message));
  }
  return std::nullopt;
}

// Loops until `alive` is cleared or a message yields a stop reason. Receive timeouts only loop
// again, and malformed lines are skipped.
void pump(std::shared_ptr<CodexClient::Shared> s, Sender<RpcEvent> tx) {
  std::string reason(kStopped);
  std::optional<int32_t> exit_code;
  while (s->alive.load(std::memory_order_acquire)) {
    auto event = s->process->recv_timeout(kPumpPoll);
    if (!event) {
      if (event.error() == RecvError::Disconnected) {
        reason = kOutputClosed;
        break;
      }
      continue;
    }
    std::optional<std::string> stop;
    switch (event->kind) {
      case ProcessEvent::Kind::Malformed:
        break;
      case ProcessEvent::Kind::Failed:
        stop = std::move(event->text);
        break;
      case ProcessEvent::Kind::Exited:
        stop = exited_reason(event->code);
        exit_code = event->code;
        break;
      case ProcessEvent::Kind::Json:
        if (event->value.is_object()) stop = dispatch(*s, tx, event->value);
        break;
    }
    if (stop) {
      reason = std::move(*stop);
      break;
    }
  }
  // When someone else stopped the client first, whatever the pump saw after that (usually the
  // exit that the stop caused) is not the reason.
  if (!s->alive.exchange(false, std::memory_order_acq_rel)) {
    reason = kStopped;
    exit_code.reset();
  }
  // Order matters here. Waiters are failed first, then the closed event is offered (it is dropped
  // if the channel is full). Resetting the sender lets the receiver see the disconnect, and only
  // then is the process shut down.
  s->fail_pending();
  (void)tx.try_send(RpcEvent::closed(std::move(reason), exit_code));
  tx.reset();
  s->process->shutdown(kPumpStopGrace);
}

// Ends by itself once any path clears `alive`. When the flag fires, it clears `alive` itself, so
// the pump reports "stopped".
void cancel_watcher(std::shared_ptr<CodexClient::Shared> s, OwnerFlag cancel) {
  while (s->alive.load(std::memory_order_acquire)) {
    if (cancel->load(std::memory_order_acquire)) {
      s->alive.store(false, std::memory_order_release);
      s->process->shutdown(kCancelGrace);
      return;
    }
    std::this_thread::sleep_for(kCancelPoll);
  }
}

}  // namespace

// ---- CodexClient --------------------------------------------------------------------------

CodexClient::CodexClient(std::shared_ptr<Shared> shared, Receiver<RpcEvent> events)
    : shared_(std::move(shared)), events_(std::move(events)) {}

// The detached threads hold their own references to Shared, so it outlives the client until they
// finish.
CodexClient::~CodexClient() { shutdown(); }

Result<std::shared_ptr<CodexClient>> CodexClient::launch_cancellable(const std::string& codex,
                                                                     const ShellEnvironment& env,
                                                                     std::string_view version,
                                                                     const OwnerFlag& cancel,
                                                                     std::shared_ptr<Wakeup> wakeup) {
  ProcessSpec spec(codex);
  spec.arguments = {"app-server", "--stdio"};
  auto overrides = env.child_overrides(codex);
  if (!overrides) return fail(overrides.error());
  spec.environment_overrides = std::move(*overrides);
  return launch_spec_cancellable(spec, version, cancel, std::move(wakeup));
}

Result<std::shared_ptr<CodexClient>> CodexClient::launch_spec_cancellable(
    const ProcessSpec& spec, std::string_view version, const OwnerFlag& cancel,
    std::shared_ptr<Wakeup> wakeup) {
  // An already-set flag refuses before anything is spawned.
  if (cancel && cancel->load(std::memory_order_acquire)) return fail(Error::closed());
  auto process = JsonlProcess::spawn(spec);
  if (!process) return fail(process.error());
  if (cancel) process->register_owner(cancel);

  auto shared = std::make_shared<Shared>();
  shared->process = std::make_shared<JsonlProcess>(std::move(*process));
  auto [tx, rx] = make_channel<RpcEvent>(kCodexEventCapacity, std::move(wakeup));
  // The pump and the watcher are detached and hold Shared by value. They end through `alive`, not
  // through a join.
  start_thread([s = shared, tx = std::move(tx)]() mutable { pump(std::move(s), std::move(tx)); })
      .detach();
  if (cancel) start_thread([s = shared, cancel] { cancel_watcher(s, cancel); }).detach();

  std::shared_ptr<CodexClient> client(new CodexClient(shared, std::move(rx)));

  Json client_info = Json::object();
  client_info["name"] = "tavik";
  client_info["title"] = "Tavik";
  client_info["version"] = std::string(version);
  Json capabilities = Json::object();
  capabilities["experimentalApi"] = true;
  capabilities["requestAttestation"] = false;
  capabilities["mcpServerOpenaiFormElicitation"] = false;
  Json params = Json::object();
  params["clientInfo"] = std::move(client_info);
  params["capabilities"] = std::move(capabilities);
  // request_now is used because request() refuses until `ready` is set. A failed handshake shuts
  // the process down before the error is returned.
  if (auto r = client->request_now("initialize", params, kHandshakeLimit); !r) {
    client->shutdown();
    return fail(r.error());
  }
  Json initialized = Json::object();
  initialized["method"] = "initialized";
  initialized["params"] = Json::object();
  if (auto r = shared->process->send_json_timeout(initialized, kControlWriteLimit); !r) {
    client->shutdown();
    return fail(r.error());
  }
  // Set only after "initialized" is written, so no request reaches the server ahead of the
  // handshake.
  shared->ready.store(true, std::memory_order_release);
  return client;
}

Result<Json> CodexClient::request(std::string_view method, const Json& params,
                                  milliseconds limit) {
  if (!is_ready() || !is_alive()) return fail(Error::closed());
  return request_now(method, params, limit);
}

// A request on the wire whose reply has not been taken yet.
struct CodexClient::Sent {
  uint64_t id = 0;
  std::string method;
  // `start` and `limit` let await_reply wait only for what is left of the limit after the write.
  SteadyClock::time_point start;
  milliseconds limit{0};
  Receiver<Reply> reply;
};

Result<CodexClient::Sent> CodexClient::send_request(std::string_view method, const Json& params,
                                                    milliseconds limit) {
  Shared& s = *shared_;
  if (method.empty() || method.size() > kMaxMethodBytes) return fail(Error::closed());
  const auto start = SteadyClock::now();
  // Relaxed ordering is enough because the counter only has to give each request a distinct value.
  const uint64_t id = s.next_id.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = make_channel<Reply>(1);
  {
    std::lock_guard lock(s.pending_mutex);
    // Checking `alive` under pending_mutex pairs with fail_pending's swap. A waiter inserted here
    // is either failed by it or inserted while the pump is still reading.
    if (!s.alive.load(std::memory_order_acquire)) return fail(Error::closed());
    s.pending.emplace(RpcId(id), std::move(tx));
  }
  if (auto w = s.process->send_json_timeout(rpc_request(id, method, params), limit); !w) {
    // Removes the waiter so that a failed write leaves nothing behind in `pending`.
    s.take_pending(RpcId(id));
    return fail(w.error());
  }
  return Sent{id, std::string(method), start, limit, std::move(rx)};
}

Result<Json> CodexClient::await_reply(Sent& sent) {
  // For example, with a 2000 ms limit and a write that took 500 ms, the wait is 1500 ms. If the
  // write used up the whole limit, the wait is zero, so only a reply already waiting is taken.
  const auto left =
      sent.limit - std::chrono::duration_cast<milliseconds>(SteadyClock::now() - sent.start);
  // Errors sent by fail_pending arrive here as values and are returned as they are.
  auto reply = sent.reply.recv_timeout(left > milliseconds::zero() ? left : milliseconds::zero());
  if (reply) return std::move(*reply);
  if (reply.error() == RecvError::Timeout) {
    // The waiter is removed so that a late reply is dropped rather than sent into a channel nobody
    // reads.
    shared_->take_pending(RpcId(sent.id));
    return fail(Error::timeout(sent.method));
  }
  return fail(Error::closed());
}

Result<Json> CodexClient::request_now(std::string_view method, const Json& params,
                                      milliseconds limit) {
  auto sent = send_request(method, params, limit);
  if (!sent) return fail(sent.error());
  return await_reply(*sent);
}

// Sets the skill roots and then sends the request under one lock, so no other caller's roots can
// be set between the two. If setting the roots fails, its error is returned and the main request
// is never sent.
Result<Json> CodexClient::request_with_skill_extra_roots(const std::vector<std::string>& roots,
                                                         std::string_view method,
                                                         const Json& params, milliseconds limit) {
  Json roots_params = Json::object();
  roots_params["extraRoots"] = Json::array();
  for (const auto& r : roots) roots_params["extraRoots"].push_back(r);
  std::optional<Sent> sent;
  {
    // Held until the request itself is on the wire, not until its reply: the app-server takes
    // requests in the order they arrive, and a slow reply (a turn that takes a minute to start)
    // must not hold up the requests of every other session sharing this client.
    std::lock_guard sequence(shared_->sequence_mutex);
    if (auto set = request_now(kSkillRootsMethod, roots_params, limit); !set) return set;
    // Checked again because the client may have stopped during the roots round trip.
    if (!is_ready() || !is_alive()) return fail(Error::closed());
    auto r = send_request(method, params, limit);
    if (!r) return fail(r.error());
    sent = std::move(*r);
  }
  return await_reply(*sent);
}

Result<void> CodexClient::respond(const RpcId& id, const Json& result) {
  return shared_->process->send_json_timeout(result_reply(id, result), kControlWriteLimit);
}

Result<void> CodexClient::respond_error(const RpcId& id, int64_t code, std::string_view message) {
  return shared_->process->send_json_timeout(error_reply(id, code, message), kControlWriteLimit);
}

void CodexClient::set_request_handler(RpcRequestHandler handler) {
  // An empty handler clears it, so every later server request gets the unowned_response answer or
  // method-not-found.
  auto shared = handler ? std::make_shared<const RpcRequestHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(shared_->handler_mutex);
  shared_->handler = std::move(shared);
}

RpcRecv CodexClient::try_recv() {
  // Serializes callers that poll the one receiver from several threads.
  std::lock_guard lock(events_mutex_);
  return events_.try_recv();
}

void CodexClient::shutdown() {
  // `ready` is cleared first so request() refuses, and then `alive` so send_request cannot
  // register new waiters. Outstanding ones are failed before the process gets its 1.5 s to exit.
  shared_->ready.store(false, std::memory_order_release);
  shared_->alive.store(false, std::memory_order_release);
  shared_->fail_pending();
  shared_->process->shutdown(kShutdownGrace);
}

bool CodexClient::is_ready() const { return shared_->ready.load(std::memory_order_acquire); }
bool CodexClient::is_alive() const { return shared_->alive.load(std::memory_order_acquire); }
pid_t CodexClient::pid() const { return shared_->process->pid(); }

}  // namespace tavik
